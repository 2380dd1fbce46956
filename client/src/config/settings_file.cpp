/*
 * Finds, reads and writes the settings file. Loading goes from load_config to parse_config, which
 * scans the raw text, runs the TOML reader, takes the keys with read_keys, then checks the address
 * and completes a relative certificate path. Saving checks the address, opens a fresh temporary
 * file, fills it with config_text and renames it over the target. The reader's parse errors are
 * caught and returned as message texts. The counter for temporary names is the only state kept
 * between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "lorvane/common/unique_fd.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/platform/files.hpp"
#include "lorvane/platform/folders.hpp"

namespace lorvane::config {
namespace {

namespace fs = std::filesystem;

// Shared by every save of the process, so two saves never pick the same temporary name.
std::atomic<std::uint64_t> g_temp_counter{0};

// A key that breaks the rules, and where the reader saw it.
struct Invalid {
    std::optional<std::size_t> line;
};

std::optional<std::size_t> line_of(const toml::source_region& src) {
    // toml++ counts lines from 1, and 0 means no known position; the message then leaves the line
    // out.
    if (src.begin.line == 0) return std::nullopt;
    return static_cast<std::size_t>(src.begin.line);
}

// Fills `config` from the document's keys; every key is optional.
Result<void, Invalid> read_keys(const toml::table& doc, ClientConfig& config) {
    // A toml++ table iterates in key order, not file order, so of several bad keys the first by
    // name is reported. An error leaves config partly filled, and parse_config then discards it.
    for (const auto& [key, node] : doc) {
        const std::string_view name = key.str();
        const Invalid bad{line_of(node.source())};
        if (name == "server") {
            const auto* v = node.as_string();
            if (v == nullptr) return err(bad);
            config.server = v->get();
        } else if (name == "port") {
            const auto* v = node.as_integer();
            // Tested before the narrowing cast, which would turn 65537 into 1. Zero passes here;
            // parse_server_address refuses it unless the server text has its own port.
            if (v == nullptr || v->get() < 0 || v->get() > 0xFFFF) return err(bad);
            config.port = static_cast<std::uint16_t>(v->get());
        } else if (name == "username") {
            const auto* v = node.as_string();
            if (v == nullptr) return err(bad);
            config.username = v->get();
        } else if (name == "ca_cert") {
            const auto* v = node.as_string();
            if (v == nullptr) return err(bad);
            config.ca_cert = fs::path(v->get());
        } else if (name == "mouse") {
            const auto* v = node.as_boolean();
            if (v == nullptr) return err(bad);
            config.mouse = v->get();
        } else {
            // An unknown key is an error, so a new setting needs a branch here before config_text
            // may write it.
            return err(Invalid{line_of(key.source())});
        }
    }
    return {};
}

// More dots than this outside strings and comments: no settings file needs even one, and the
// reader recurses once per dotted key part, so a long chain (on one line, or continued over
// many lines through nested arrays) would exhaust the stack.
constexpr std::size_t kMaxDots = 256;

// The line (from 1) on which the text passes kMaxDots dots outside strings and comments.
std::optional<std::size_t> deeply_dotted_line(std::string_view text) {
    std::size_t line = 1;
    std::size_t dots = 0;
    std::size_t i = 0;
    const auto starts = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
    // Skips a string opened at i by `quote` (one or three characters long).
    const auto skip_string = [&](std::string_view quote, bool escapes) {
        const bool multi_line = quote.size() == 3;
        i += quote.size();
        while (i < text.size()) {
            if (escapes && text[i] == '\\') {
                // An escape takes two characters, so an escaped quote does not end the string. i
                // may end up beyond the text, which both loops test before reading on.
                if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
                i += 2;
            } else if (starts(quote)) {
                i += quote.size();
                return;
            } else if (text[i] == '\n') {
                // i stays on the newline, so the outer loop counts the line.
                if (!multi_line) return;  // unterminated: the reader reports it
                ++line;
                ++i;
            } else {
                ++i;
            }
        }
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else if (starts("\"\"\"")) {
            // Triple quotes are tested before single ones; otherwise the opening three would read
            // as an empty string and the start of another.
            skip_string("\"\"\"", true);
        } else if (starts("'''")) {
            skip_string("'''", false);
        } else if (c == '"') {
            skip_string("\"", true);
        } else if (c == '\'') {
            skip_string("'", false);
        } else {
            // The count runs over the whole text, and dots in numbers such as 1.5 add to it. Dot
            // 256 passes, dot 257 gives its line.
            if (c == '.' && ++dots > kMaxDots) return line;
            ++i;
        }
    }
    return std::nullopt;
}

void append_toml_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (char ch : s) {
        // Where char is signed, bytes of multi-byte UTF-8 characters would be negative and pass
        // for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// write may take fewer bytes than asked, so the loop goes on with the rest: 60 taken of 100 leaves
// 40. EINTR is tried again, and a write of nothing is an error, since it could repeat forever.
Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(platform::errno_reason(errno));
        }
        if (n == 0) return err(std::string(kWriteZero));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes, flushes and closes the temporary file, then renames it over the target.
Result<void> finish_temp(int fd, const std::string& text, const fs::path& temp,
                         const fs::path& target) {
    // fd is closed on each path from here, so the caller must not close it. On failure the
    // temporary file stays for save_config to remove.
    Result<void> written = write_all(fd, text);
    if (!written) {
        ::close(fd);
        return written;
    }
    // Flushed before the rename, so the target name does not come to stand for data that a power
    // loss could still take.
    if (::fsync(fd) != 0) {
        // Kept first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return err(platform::errno_reason(e));
    }
    // close can report a late write error, so its failure also stops the rename.
    if (::close(fd) != 0) return err(platform::errno_reason(errno));
    // The rename replaces the target in one step: a reader opens the old file or the new one, not
    // a half-written one.
    if (::rename(temp.c_str(), target.c_str()) != 0) return err(platform::errno_reason(errno));
    return {};
}

}  // namespace

std::string cannot_inspect_portable_text(const fs::path& path, std::string_view reason) {
    return "cannot inspect portable client config " + path.string() + ": " + std::string(reason);
}

std::string cannot_read_config_text(const fs::path& path, std::string_view reason) {
    return "cannot read client config " + path.string() + ": " + std::string(reason);
}

std::string invalid_config_text(const fs::path& path, std::optional<std::size_t> line) {
    std::string text = "invalid client config " + path.string();
    if (line) text += " near line " + std::to_string(*line);
    text +=
        "; expected server (hostname or IP), port (1..=65535), username, optional ca_cert, and "
        "mouse (boolean)";
    return text;
}

std::string temp_config_name(long pid, std::uint64_t n) {
    return ".lorvane-config-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp";
}

ClientConfig default_settings() {
    ClientConfig c;
    c.server = std::string(kDefaultServer);
    c.port = kDefaultPort;
    c.mouse = true;
    return c;
}

Result<fs::path> resolve_config_path_from(const std::optional<fs::path>& given,
                                          const Result<fs::path>& executable,
                                          const std::optional<fs::path>& config_folder) {
    if (given) return *given;
    // Without the executable's path a portable file could be missed, so this fails even when
    // config_folder is known.
    if (!executable) return err(executable.error());
    const fs::path portable = executable->parent_path() / kPortableConfigName;
    std::error_code ec;
    // Links are not followed, so a dangling link named client.toml still counts as present and is
    // chosen.
    const fs::file_status st = fs::symlink_status(portable, ec);
    // A missing file may be reported through ec, and that code alone leads on to the per-user
    // path. Others, such as permission denied, end the search.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return err(cannot_inspect_portable_text(portable, ec.message()));
    }
    if (!ec && fs::exists(st)) return portable;
    if (!config_folder) return err(std::string(kNoConfigFolder));
    return *config_folder / kConfigFolderName / kConfigFileName;
}

Result<fs::path> resolve_config_path(const std::optional<fs::path>& given) {
    if (given) return *given;
    return resolve_config_path_from(given, platform::executable_path(),
                                    platform::user_config_folder());
}

Result<ClientConfig> parse_config(std::string_view text, const fs::path& path) {
    ClientConfig config = default_settings();
    // Must come before toml::parse, because a stack overflow in the reader cannot be caught as an
    // exception.
    if (const auto line = deeply_dotted_line(text)) return err(invalid_config_text(path, line));
    try {
        const toml::table doc = toml::parse(text, path.string());
        Result<void, Invalid> keys = read_keys(doc, config);
        if (!keys) return err(invalid_config_text(path, keys.error().line));
    } catch (const toml::parse_error& e) {
        return err(invalid_config_text(path, line_of(e.source())));
    }
    // config.port is only the default here, so a port in the server text wins: "example.org:7000"
    // with port = 6667 gives example.org and 7000.
    Result<ServerAddress> address = parse_server_address(config.server, config.port);
    if (!address) return err(std::move(address).error());
    config.server = std::move(address->host);
    config.port = address->port;
    // A relative certificate path counts from the settings file's folder: ca.pem in
    // /etc/app/config.toml becomes /etc/app/ca.pem.
    if (config.ca_cert && !config.ca_cert->is_absolute()) {
        config.ca_cert = path.parent_path() / *config.ca_cert;
    }
    return config;
}

Result<ClientConfig> load_config(const fs::path& path) {
    auto text = platform::read_small_file(path);
    if (!text) {
        // Only a missing file means defaults; one that exists but cannot be read is an error.
        if (text.error().not_found) return default_settings();
        return err(cannot_read_config_text(path, text.error().reason));
    }
    if (!is_valid_utf8(*text)) {
        return err(cannot_read_config_text(path, kNotUtf8Reason));
    }
    return parse_config(*text, path);
}

Result<std::string> config_text(const ClientConfig& config) {
    std::string out = "server = ";
    append_toml_string(out, config.server);
    out += "\nport = " + std::to_string(config.port) + "\nusername = ";
    append_toml_string(out, config.username);
    out += '\n';
    if (config.ca_cert) {
        fs::path ca = *config.ca_cert;
        // A path loaded through a relative settings path is still relative to the working
        // directory. With /srv as that directory, conf/ca.pem is written as /srv/conf/ca.pem, so
        // the next load does not join it to the file's folder again.
        if (!ca.is_absolute()) {
            std::error_code ec;
            const fs::path cwd = fs::current_path(ec);
            if (ec) return err(ec.message());
            ca = cwd / ca;
        }
        const std::string s = ca.string();
        // A POSIX path may hold bytes that are not UTF-8, and load_config would refuse a file
        // containing them.
        if (!is_valid_utf8(s)) return err(std::string(kPathNotUtf8));
        out += "ca_cert = ";
        append_toml_string(out, s);
        out += '\n';
    }
    out += config.mouse ? "mouse = true\n" : "mouse = false\n";
    return out;
}

Result<void> save_config(const ClientConfig& config, const fs::path& path) {
    // Checked before the disk is touched, so a bad address leaves no folder or temporary file
    // behind. config.server is still written as given; the next load splits off a port inside it.
    Result<ServerAddress> address = parse_server_address(config.server, config.port);
    if (!address) return err(std::move(address).error());

    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(ec.message());

    fs::path temp;
    int fd = -1;
    for (;;) {
        const std::uint64_t n = g_temp_counter.fetch_add(1);
        temp = folder / temp_config_name(static_cast<long>(::getpid()), n);
        // O_EXCL refuses an existing name, such as one left by an earlier process with the same
        // pid, and the loop takes the next number. The target's own folder is used because rename
        // cannot cross file systems.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) break;
        if (errno != EEXIST) return err(platform::errno_reason(errno));
    }

    Result<void> done = [&]() -> Result<void> {
        Result<std::string> text = config_text(config);
        if (!text) {
            ::close(fd);
            return err(std::move(text).error());
        }
        return finish_temp(fd, *text, temp, path);
    }();
    // A failure up to and including the rename leaves the old settings file as it was, so only the
    // temporary file has to go.
    if (!done) ::unlink(temp.c_str());
    return done;
}

}  // namespace lorvane::config
