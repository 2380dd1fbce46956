/*
 * Keeps a test server's CA, certificate, key and chat state on disk between starts.
 * open_state_folder() sends a missing or empty directory to create(), and one with any entry to
 * load(), which reads the four files and checks them before it returns a StateFolder. Both
 * create() and save_chat_state() write through replace_file(), so a target name never shows a
 * half-written file. Failures travel up as text in the Result.
 */
#include "support/state_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace lorvane::test {
namespace {

namespace fs = std::filesystem;

// Certificates and keys are small; anything larger is not one.
constexpr std::size_t kMaxPemBytes = 1024 * 1024;

// Reads errno, so it has to run before another call can change it. In the returns below the text
// is built before Fd's destructor calls close().
std::string errno_text() {
    return std::strerror(errno);
}

// Closes its descriptor on every way out of a scope. It is built in place and not copied, since
// each copy would close the same descriptor number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole of a regular file of at most `limit` bytes.
Result<std::string, std::string> read_file(const fs::path& path, std::size_t limit) {
    const std::string name = path.filename().string();
    // O_NONBLOCK: opening a named pipe would wait for a writer; it is refused below instead.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) {
        if (errno == ENOENT) return err(name + " is missing");
        return err(name + ": " + errno_text());
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file checked is the one read even if
    // the name is replaced meanwhile.
    if (::fstat(f.fd, &st) != 0) return err(name + ": " + errno_text());
    if (!S_ISREG(st.st_mode)) return err(name + " is not a file");
    if (static_cast<std::uint64_t>(st.st_size) > limit) return err(name + " is too large");
    std::string out;
    char buf[65536];
    for (;;) {
        const auto n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(name + ": " + errno_text());
        if (n == 0) break;
        // The file can grow after fstat(), so the limit is applied again before each append and
        // `out` never exceeds it.
        if (out.size() + static_cast<std::size_t>(n) > limit) return err(name + " is too large");
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Writes NAME.new, flushes it to the disk and renames it over NAME.
Result<void, std::string> replace_file(const fs::path& dir, std::string_view name,
                                       std::string_view content, mode_t mode) {
    const fs::path target = dir / name;
    // The temporary file sits in the same directory because rename() is atomic only within one
    // file system. On failure the old target stays untouched.
    const fs::path next = dir / (std::string(name) + ".new");
    const std::string what(name);
    {
        // O_TRUNC clears a .new file left by an interrupted run. `mode` applies only when the file
        // is created, and the umask can narrow it.
        Fd f{::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode)};
        if (f.fd < 0) return err(what + ": " + errno_text());
        std::size_t done = 0;
        while (done < content.size()) {
            // write() may take fewer bytes than asked: if 4,096 of 10,000 are taken, the next
            // round starts at offset 4,096 with 5,904 left.
            const auto n = ::write(f.fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return err(what + ": " + errno_text());
            done += static_cast<std::size_t>(n);
        }
        // The content must reach the disk before the rename; otherwise a crash could leave the
        // final name on a file with missing data.
        if (::fsync(f.fd) != 0) return err(what + ": " + errno_text());
    }
    if (::rename(next.c_str(), target.c_str()) != 0) return err(what + ": " + errno_text());
    return {};
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads the string's memory without copying it, so `pem` must outlive the BIO. The cast to
// int fits because load() limits these texts to kMaxPemBytes.
std::unique_ptr<BIO, BioFree> bio_of(const std::string& pem) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

std::unique_ptr<X509, X509Free> read_cert(const std::string& pem) {
    auto bio = bio_of(pem);
    return std::unique_ptr<X509, X509Free>(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Whether the three PEM texts are a CA, a certificate and the certificate's key.
Result<void, std::string> check_pki(const StateFolder& folder) {
    if (!read_cert(folder.ca_pem))
        return err(std::string(state_file::kCa) + " holds no certificate");
    const auto cert = read_cert(folder.cert.cert_pem);
    if (!cert) return err(std::string(state_file::kCert) + " holds no certificate");
    auto bio = bio_of(folder.cert.key_pem);
    const std::unique_ptr<EVP_PKEY, PkeyFree> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return err(std::string(state_file::kKey) + " holds no private key");
    // Catches files that are each readable but come from different sets, for example a certificate
    // replaced without its key.
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return err(std::string(state_file::kKey) + " is not the key of " +
                   std::string(state_file::kCert));
    return {};
}

// Fills a new or empty folder. The files are written one after another with the chat state last,
// so a run cut short leaves a folder that load() refuses for a missing file, not one that looks
// complete.
Result<StateFolder, std::string> create(const fs::path& dir, const SavedChat& initial) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(ec.message());
    // Passwords and a private key live here.
    if (::chmod(dir.c_str(), 0700) != 0) return err(errno_text());
    StateFolder folder{dir, test_pki().ca_pem, test_pki().good, initial, true};
    for (auto [name, text, mode] : {std::tuple{state_file::kCa, folder.ca_pem, 0644},
                                    std::tuple{state_file::kCert, folder.cert.cert_pem, 0644},
                                    std::tuple{state_file::kKey, folder.cert.key_pem, 0600}}) {
        auto written = replace_file(dir, name, text, static_cast<mode_t>(mode));
        if (!written) return err(std::move(written.error()));
    }
    auto saved = save_chat_state(dir, initial);
    if (!saved) return err(std::move(saved.error()));
    return folder;
}

Result<StateFolder, std::string> load(const fs::path& dir) {
    StateFolder folder;
    folder.dir = dir;
    // The pairs hold pointers into `folder`, so each text read lands directly in its field.
    for (auto [name, text] : {std::pair{state_file::kCa, &folder.ca_pem},
                              std::pair{state_file::kCert, &folder.cert.cert_pem},
                              std::pair{state_file::kKey, &folder.cert.key_pem}}) {
        auto read = read_file(dir / name, kMaxPemBytes);
        if (!read) return err(std::move(read.error()));
        *text = std::move(*read);
    }
    auto read = read_file(dir / state_file::kChat, kMaxSavedChatBytes);
    if (!read) return err(std::move(read.error()));
    auto pki = check_pki(folder);
    if (!pki) return err(std::move(pki.error()));
    const auto* data = reinterpret_cast<const std::uint8_t*>(read->data());
    // The span only borrows the bytes of `read`, which therefore has to live until decoding is
    // done.
    auto chat = decode_saved_chat(protocol::ByteSpan(data, read->size()));
    if (!chat) return err(std::string(state_file::kChat) + ": " + chat.error());
    folder.chat = std::move(*chat);
    return folder;
}

}  // namespace

Result<StateFolder, std::string> open_state_folder(const fs::path& dir, const SavedChat& initial) {
    std::error_code ec;
    const auto status = fs::status(dir, ec);
    // A path that does not exist may set `ec` as well, so the error counts only when the type is
    // something other than not_found.
    if (ec && status.type() != fs::file_type::not_found) return err(ec.message());
    if (status.type() == fs::file_type::not_found) return create(dir, initial);
    if (status.type() != fs::file_type::directory) return err("it is not a folder");
    fs::directory_iterator entries(dir, ec);
    if (ec) return err(ec.message());
    // A default-constructed iterator is the end, so equality means that the directory has no
    // entries.
    if (entries == fs::directory_iterator()) return create(dir, initial);
    return load(dir);
}

Result<void, std::string> save_chat_state(const fs::path& dir, const SavedChat& chat) {
    // Encoding comes before any disk access: a state that cannot be encoded leaves the saved one
    // as it was.
    auto bytes = encode_saved_chat(chat);
    if (!bytes) return err(std::move(bytes.error()));
    const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return replace_file(dir, state_file::kChat, content, 0600);
}

std::string state_folder_refused(const fs::path& dir, std::string_view why) {
    return "cannot use the state folder " + dir.string() + ": " + std::string(why);
}

}  // namespace lorvane::test
