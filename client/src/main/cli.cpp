/*
 * Turns the command line into settings, a request for help or version, or an error, and writes the
 * text shown for the last three. One table of options drives the parsing, the help screen and the
 * tips for misspelt names, so an option's spelling lives in one place. parse_args stops at the
 * first thing that settles the outcome and escapes the user's text before quoting it. Its Args are
 * laid over the loaded settings by apply_args, except for the config path, which the caller needs
 * earlier to find the file.
 */
#include "cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "lorvane/common/utf8.hpp"

namespace lorvane::main {
namespace {

// The values index `seen` in parse_args, which has seven places, so a new field needs a larger
// array there.
enum class Field { Server, Username, CaCert, Config, NoMouse, Help, Version };

struct OptionDef {
    Field field;
    std::string_view short_name;  // empty: none
    std::string_view long_name;
    std::string_view value_name;  // empty: a flag
    std::string_view help;
    bool text = false;  // the value must be valid UTF-8
};

// The order here is the order of the help screen. The names must stay distinct, since parse_args
// takes the last entry that matches.
constexpr OptionDef kOptions[] = {
    {Field::Server, "", "server", "HOST:PORT",
     "Server hostname or IP address, optionally followed by :port", true},
    {Field::Username, "", "username", "NAME", "Prefill the account username", true},
    {Field::CaCert, "", "ca-cert", "PATH",
     "Extra trusted CA certificate in PEM format; verification remains enabled", false},
    {Field::Config, "", "config", "PATH",
     "TOML config file (otherwise portable client.toml, then the user config directory)", false},
    {Field::NoMouse, "", "no-mouse", "",
     "Disable mouse capture, leaving selection to the terminal (F2 toggles it)", false},
    {Field::Help, "h", "help", "", "Print help", false},
    {Field::Version, "V", "version", "", "Print version", false},
};

// "--server <HOST:PORT>" or "--no-mouse".
std::string option_display(const OptionDef& o) {
    std::string s = "--" + std::string(o.long_name);
    if (!o.value_name.empty()) s += " <" + std::string(o.value_name) + ">";
    return s;
}

struct Styles {
    bool on;
    // The reset at the end clears every style, so wrapped pieces are joined side by side: one
    // nested in another would end the outer style early.
    std::string wrap(std::string_view text, std::string_view style) const {
        if (!on) return std::string(text);
        return std::string(style) + std::string(text) + "\x1b[0m";
    }
    std::string header(std::string_view t) const { return wrap(t, "\x1b[1m\x1b[4m"); }
    std::string literal(std::string_view t) const { return wrap(t, "\x1b[1m"); }
    std::string error(std::string_view t) const { return wrap(t, "\x1b[1m\x1b[31m"); }
    std::string invalid(std::string_view t) const { return wrap(t, "\x1b[33m"); }
};

std::string usage_line(std::string_view program, const Styles& st) {
    // The program's name comes from how it was started, so it is outside text and is escaped
    // before styling adds real escape sequences.
    return st.header("Usage:") + " " + st.literal(escape_controls(program)) + " [OPTIONS]\n";
}

// Jaro similarity of two short ASCII texts, from 0 (nothing alike) to 1 (equal).
double jaro(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // How far apart two equal characters may stand and still match: half the longer length, less
    // one. Lengths 5 and 6 give 6 / 2 - 1 = 2. For a longest length of 1 the half is already 0,
    // and subtracting would wrap the unsigned value.
    const std::size_t window =
        std::max(a.size(), b.size()) / 2 - (std::max(a.size(), b.size()) >= 2 ? 1 : 0);
    std::vector<bool> a_hit(a.size()), b_hit(b.size());
    std::size_t matches = 0;
    // Pairs each character of `a` with the first equal, still unpaired one of `b` inside the
    // window, so none is counted twice.
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > window ? i - window : 0;
        const std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            if (b_hit[j] || a[i] != b[j]) continue;
            a_hit[i] = b_hit[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0;
    // Walks the paired characters of both texts in order and counts the places where they differ;
    // the score takes off half that count.
    for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!a_hit[i]) continue;
        // Needs no bound check: both sides have the same number of hits, so one remains in `b` for
        // each hit of `a`.
        while (!b_hit[j])
            ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    const double m = static_cast<double>(matches);
    // The mean of three shares: matched in `a`, matched in `b`, and matches in order. "sever"
    // against "server" has 5 matches and 3 places out of order, so (5/5 + 5/6 + 3.5/5) / 3 is
    // about 0.84. `matches` is not zero here, so the division holds.
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions) / 2.0) / m) /
           3.0;
}

// The tip for an unknown long option that resembles a defined one.
std::optional<std::string> similar_option_tip(std::string_view name) {
    const OptionDef* best = nullptr;
    // A score must be above 0.7 to earn a tip, and on a tie the earlier table entry stays.
    double best_score = 0.7;
    for (const auto& o : kOptions) {
        const double score = jaro(name, o.long_name);
        if (score > best_score) {
            best = &o;
            best_score = score;
        }
    }
    if (best == nullptr) return std::nullopt;
    return similar_argument_tip("--" + std::string(best->long_name));
}

// A variable set to the empty string counts as unset.
bool set_env(const char* v) {
    return v != nullptr && v[0] != '\0';
}

}  // namespace

std::string escape_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decode_utf8(text, pos);
        pos += c.len;
        // These code points are below 0x80, so two hex digits are enough: 0x1b has the digits 1
        // and b.
        if (c.cp < 0x20 || c.cp == 0x7F) {
            out += "\\x";
            out += kHex[c.cp >> 4];
            out += kHex[c.cp & 0xF];
        } else if (is_control_char(c.cp) || is_bidi_control(c.cp)) {
            char code[16];
            std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(c.cp));
            out += code;
        } else {
            append_utf8(out, c.cp);
        }
    }
    return out;
}

std::string similar_argument_tip(std::string_view option) {
    return "tip: a similar argument exists: '" + std::string(option) + "'";
}

// `arg` is quoted as it stands, so outside text must go through escape_controls first, as
// parse_args does.
std::string unexpected_argument_text(std::string_view arg) {
    return "unexpected argument '" + std::string(arg) + "' found";
}

std::string value_required_text(std::string_view option) {
    return "a value is required for '" + std::string(option) + "' but none was supplied";
}

std::string used_multiple_times_text(std::string_view option) {
    return "the argument '" + std::string(option) + "' cannot be used multiple times";
}

std::string unexpected_value_text(std::string_view value, std::string_view option) {
    return "unexpected value '" + std::string(value) + "' for '" + std::string(option) +
           "' found; no more were expected";
}

// Reads from left to right and returns at the first error, help or version: "--help --bogus"
// prints help, while "--bogus --help" is an error.
ParseOutcome parse_args(const std::vector<std::string>& args) {
    Args out;
    bool seen[7] = {};
    bool only_positional = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto unexpected = [&](std::string_view shown) {
            return ParseError{unexpected_argument_text(escape_controls(shown)), std::nullopt};
        };
        // No positional arguments are taken. The empty string and a lone "-" count as positional,
        // and so does whatever follows "--", even a valid option.
        if (only_positional || arg.size() < 2 || arg[0] != '-') return unexpected(arg);
        if (arg == "--") {
            only_positional = true;
            continue;
        }
        const OptionDef* def = nullptr;
        std::optional<std::string> inline_value;
        if (arg[1] == '-') {
            std::string_view name = std::string_view(arg).substr(2);
            // Only the first '=' splits, so "--config=a=b" has the value "a=b". "--config="
            // supplies an empty value, which is not the same as none.
            const std::size_t eq = name.find('=');
            if (eq != std::string_view::npos) {
                inline_value = std::string(name.substr(eq + 1));
                name = name.substr(0, eq);
            }
            for (const auto& o : kOptions) {
                if (o.long_name == name) def = &o;
            }
            if (def == nullptr) {
                // Only the name is quoted, without its "=value". The tip needs no escaping,
                // because it is built from the table's spelling and not from the user's.
                ParseError e = unexpected("--" + std::string(name));
                e.tip = similar_option_tip(name);
                return e;
            }
        } else {
            // The whole rest must equal a short name, so joined flags such as "-hV" are refused.
            const std::string_view name = std::string_view(arg).substr(1);
            for (const auto& o : kOptions) {
                if (!o.short_name.empty() && o.short_name == name) def = &o;
            }
            if (def == nullptr) return unexpected(arg);
        }
        const std::string shown = option_display(*def);
        if (def->field == Field::Help || def->field == Field::Version ||
            def->field == Field::NoMouse) {
            // Checked before the flag takes effect, so "--help=x" is an error and prints no help.
            if (inline_value) {
                return ParseError{unexpected_value_text(escape_controls(*inline_value), shown),
                                  std::nullopt};
            }
            if (def->field == Field::Help) return HelpRequested{};
            if (def->field == Field::Version) return VersionRequested{};
        }
        auto& was_seen = seen[static_cast<int>(def->field)];
        // A repeat is refused before its value is looked at, so neither the first nor the last
        // value silently wins.
        if (was_seen) return ParseError{used_multiple_times_text(shown), std::nullopt};
        was_seen = true;
        if (def->field == Field::NoMouse) {
            out.no_mouse = true;
            continue;
        }
        std::string value;
        if (inline_value) {
            value = std::move(*inline_value);
        } else {
            // An argument that starts with '-' and is longer than one character is taken for an
            // option, not a value. "-" and the empty string do pass as values; a value such as
            // "-x" has to be written "--config=-x".
            const bool next_is_value =
                i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-');
            if (!next_is_value) return ParseError{value_required_text(shown), std::nullopt};
            value = args[++i];
        }
        // Paths skip this check, since a file name on this platform may hold bytes that are not
        // UTF-8. The message does not quote the value.
        if (def->text && !is_valid_utf8(value)) {
            return ParseError{std::string(kInvalidUtf8Arguments), std::nullopt};
        }
        switch (def->field) {
            case Field::Server:
                out.server = std::move(value);
                break;
            case Field::Username:
                out.username = std::move(value);
                break;
            case Field::CaCert:
                out.ca_cert = std::filesystem::path(value);
                break;
            case Field::Config:
                out.config = std::filesystem::path(value);
                break;
            // The three fields without a value have left the loop body or the function before this
            // point.
            default:
                break;
        }
    }
    return out;
}

// The first rule that applies decides. CLICOLOR=0 beats the rest, and CLICOLOR_FORCE beats both
// NO_COLOR and a stream that is no terminal, so colour can be forced into a pipe.
bool use_colour(const ColourEnv& env) {
    if (env.clicolor != nullptr && std::strcmp(env.clicolor, "0") == 0) return false;
    if (set_env(env.clicolor_force) && std::strcmp(env.clicolor_force, "0") != 0) return true;
    if (set_env(env.no_color)) return false;
    if (!env.is_terminal) return false;
    const bool dumb = env.term != nullptr && std::strcmp(env.term, "dumb") == 0;
    // On a terminal one sign of colour support is enough: with TERM=dumb, a non-empty CI or any
    // CLICOLOR that got past the first test still turns it on.
    return (set_env(env.term) && !dumb) || env.clicolor != nullptr || set_env(env.ci);
}

// The result points into the process environment, so use it before anything changes those
// variables.
ColourEnv colour_env_for(int fd) {
    return ColourEnv{::isatty(fd) == 1,       std::getenv("NO_COLOR"),
                     std::getenv("CLICOLOR"), std::getenv("CLICOLOR_FORCE"),
                     std::getenv("TERM"),     std::getenv("CI")};
}

std::string help_text(std::string_view program, bool colour) {
    const Styles st{colour};
    // Width of the longest "--name <VALUE>", which sets where the help column starts. With this
    // table it is 20, from "--server <HOST:PORT>".
    std::size_t width = 0;
    for (const auto& o : kOptions)
        width = std::max(width, option_display(o).size());
    std::string out = std::string(kAbout) + "\n\n" + usage_line(program, st) + "\n" +
                      st.header("Options:") + "\n";
    for (const auto& o : kOptions) {
        // Four blanks stand in for a missing "-h, ", so the long names line up.
        std::string names = o.short_name.empty() ? "    " : "-" + std::string(o.short_name) + ", ";
        std::string literal = names + "--" + std::string(o.long_name);
        std::string shown = st.literal(literal);
        // Counted on the unstyled text: escape sequences take no room on screen and would upset
        // the padding.
        std::size_t len = literal.size();
        if (!o.value_name.empty()) {
            const std::string value = " <" + std::string(o.value_name) + ">";
            shown += value;
            len += value.size();
        }
        // The 4 is the short-name column and the 2 the smallest gap. "--server <HOST:PORT>" has
        // length 24 and gets 20 + 6 - 24 = 2 blanks, "--help" has 10 and gets 16. `len` is at most
        // width + 4, so the subtraction cannot wrap.
        out += "  " + shown + std::string(width + 4 + 2 - len, ' ') + std::string(o.help) + "\n";
    }
    return out;
}

std::string version_text() {
    return std::string(kProgramName) + " " + std::string(kVersion) + "\n";
}

// The message is printed as it stands, so outside text in it must have been escaped when the
// ParseError was built.
std::string error_text(const ParseError& error, std::string_view program, bool colour) {
    const Styles st{colour};
    std::string message = error.message;
    if (colour) {
        // The quoted piece of the message is what the user typed.
        const std::size_t a = message.find('\'');
        // Only the first quoted piece is coloured. A message without a pair of quotes leaves `b`
        // at npos and stays plain.
        const std::size_t b = a == std::string::npos ? a : message.find('\'', a + 1);
        if (b != std::string::npos) {
            message = message.substr(0, a + 1) + st.invalid(message.substr(a + 1, b - a - 1)) +
                      message.substr(b);
        }
    }
    std::string out = st.error("error:") + " " + message + "\n";
    if (error.tip) out += "\n  " + *error.tip + "\n";
    out += "\n" + usage_line(program, st) + "\n";
    // The coloured line repeats the wording of kHelpClosing, so a change to one belongs in both.
    out += colour ? "For more information, try '" + st.literal("--help") + "'.\n"
                  : std::string(kHelpClosing) + "\n";
    return out;
}

// The server is the only part that can fail and it comes first, so on an error `config` is
// unchanged.
Result<void> apply_args(const Args& args, config::ClientConfig& config) {
    if (args.server) {
        Result<config::ServerAddress> address =
            config::parse_server_address(*args.server, config.port);
        if (!address) return err(std::move(address).error());
        config.server = std::move(address->host);
        config.port = address->port;
    }
    if (args.username) config.username = *args.username;
    if (args.ca_cert) config.ca_cert = *args.ca_cert;
    // The flag can only switch the mouse off; without it the loaded setting stands.
    if (args.no_mouse) config.mouse = false;
    return {};
}

}  // namespace lorvane::main
