// The command line: five long options, the parser's own help and version, and the texts of
// its errors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/config/settings.hpp"

namespace lorvane::main {

inline constexpr std::string_view kProgramName = "lorvane";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kAbout = "The lorvane secure terminal chat client";
inline constexpr std::string_view kInvalidUtf8Arguments =
    "invalid UTF-8 was detected in one or more arguments";
inline constexpr std::string_view kHelpClosing = "For more information, try '--help'.";

struct Args {
    std::optional<std::string> server;
    std::optional<std::string> username;
    std::optional<std::filesystem::path> ca_cert;
    std::optional<std::filesystem::path> config;
    bool no_mouse = false;

    bool operator==(const Args&) const = default;
};

struct HelpRequested {};
struct VersionRequested {};
struct ParseError {
    std::string message;  // without "error: "
    std::optional<std::string> tip;

    bool operator==(const ParseError&) const = default;
};
using ParseOutcome = std::variant<Args, HelpRequested, VersionRequested, ParseError>;

// Outside text (arguments, the program's file name, paths) as it may appear in a message on
// standard output or error: control and bidirectional-control characters become escapes
// ("\x1b", "\u{202e}"), so the terminal shows them instead of obeying them; invalid bytes
// become U+FFFD.
std::string escape_controls(std::string_view text);

// "tip: a similar argument exists: '{}'"
std::string similar_argument_tip(std::string_view option);
// "unexpected argument '{}' found"
std::string unexpected_argument_text(std::string_view arg);
// "a value is required for '{}' but none was supplied"
std::string value_required_text(std::string_view option);
// "the argument '{}' cannot be used multiple times"
std::string used_multiple_times_text(std::string_view option);
// "unexpected value '{}' for '{}' found; no more were expected"
std::string unexpected_value_text(std::string_view value, std::string_view option);

// The arguments after the program name.
ParseOutcome parse_args(const std::vector<std::string>& args);

// Terminal styling of the parser's output: for a stream that is a terminal, unless the colour
// variables say otherwise.
struct ColourEnv {
    bool is_terminal = false;
    const char* no_color = nullptr;
    const char* clicolor = nullptr;
    const char* clicolor_force = nullptr;
    const char* term = nullptr;
    const char* ci = nullptr;
};
bool use_colour(const ColourEnv& env);
ColourEnv colour_env_for(int fd);

// `program` is the file name the program was started under.
std::string help_text(std::string_view program, bool colour);
std::string version_text();
std::string error_text(const ParseError& error, std::string_view program, bool colour);

// Applies --server, --username, --ca-cert and --no-mouse to the loaded settings.
Result<void> apply_args(const Args& args, config::ClientConfig& config);

}  // namespace lorvane::main
