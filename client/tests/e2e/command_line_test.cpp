// The command line of the real program: help and version texts, parse errors, start-up
// failures and their exit codes, run without a terminal (none of these needs one).
#include <gtest/gtest.h>

#include <string>

#include "lorvane_fixture.hpp"

namespace lorvane::e2e {
namespace {

constexpr std::string_view kHelp =
    "The lorvane secure terminal chat client\n"
    "\n"
    "Usage: lorvane [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --server <HOST:PORT>  Server hostname or IP address, optionally followed by :port\n"
    "      --username <NAME>     Prefill the account username\n"
    "      --ca-cert <PATH>      Extra trusted CA certificate in PEM format; verification "
    "remains enabled\n"
    "      --config <PATH>       TOML config file (otherwise portable client.toml, then the "
    "user config directory)\n"
    "      --no-mouse            Disable mouse capture, leaving selection to the terminal (F2 "
    "toggles it)\n"
    "  -h, --help                Print help\n"
    "  -V, --version             Print version\n";

using CommandLine = LorvaneTest;

TEST_F(CommandLine, HelpAndVersionPrintTheirTextsAndSucceed) {
    struct Case {
        std::string arg;
        std::string_view out;
    };
    const Case cases[] = {
        {"--help", kHelp},
        {"-h", kHelp},
        {"--version", "lorvane 0.1.0\n"},
        {"-V", "lorvane 0.1.0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const auto r = run({c.arg});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // Nothing was written: help and version come before the settings.
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST_F(CommandLine, ErrorsEndWithTheirCodeAndMessage) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;  // the whole of standard error, or its first line for parse errors
    };
    const Case cases[] = {
        {{"--no-mouse", "--no-mouse"},
         2,
         "error: the argument '--no-mouse' cannot be used multiple times"},
        // Typed control bytes come back as escapes: the terminal's title stays.
        {{"--\x1b]2;TITLE\x07"}, 2, "error: unexpected argument '--\\x1b]2;TITLE\\x07' found"},
        {{"--server", ""},
         1,
         "lorvane: server must be a hostname or IP address with an optional nonzero port\n"},
        // Standard input is /dev/null: no terminal.
        {{},
         1,
         "lorvane: an interactive terminal is required; run lorvane in a terminal window (see "
         "--help)\n"},
        {server_args("alice"), 1,
         "lorvane: an interactive terminal is required; run lorvane in a terminal window (see "
         "--help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const auto r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos)
            << "no escape sequence reaches the terminal";
        if (c.exit_code == 2) {
            // The parser's layout: the error, an empty line, the usage line, an empty line and
            // a pointer to --help.
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
            EXPECT_NE(r.err.find("\n\nUsage: lorvane [OPTIONS]\n\n"), std::string::npos) << r.err;
            const auto last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
            EXPECT_NE(last.find("'--help'"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // A start that failed before the terminal test writes no settings file.
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

}  // namespace
}  // namespace lorvane::e2e
