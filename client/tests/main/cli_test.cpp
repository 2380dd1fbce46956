/*
 * Checks the command line from raw arguments to final settings. parse_args runs over lists of
 * arguments and must give values, a help or version request, or an error with exact wording.
 * error_text and help_text must turn errors and the option list into exact terminal text, and
 * apply_args must lay parsed values over a configuration that was loaded before. The builders
 * all_set and server_only serve both tables, so the Args expected from the parser are the same
 * ones handed to the override step.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvane::main {
namespace {

// One row of the parser table. The name becomes the suffix of the test's name, so it must be
// unique in the table and hold only characters that GoogleTest accepts there: letters, digits and
// underscores.
struct CliCase {
    std::string name;
    std::vector<std::string> args;
    // The alternative held here selects the comparison: an error by its message, Args as a whole,
    // and a help or version request by its kind alone.
    ParseOutcome expected;
};

class ParseArgs : public testing::TestWithParam<CliCase> {};

TEST_P(ParseArgs, GivesValuesHelpVersionOrTheParserMessage) {
    const CliCase& c = GetParam();
    const ParseOutcome got = parse_args(c.args);
    // This check is fatal because the std::get calls below would throw if the parser had returned
    // another alternative.
    ASSERT_EQ(got.index(), c.expected.index());
    // Only the message is compared. The rows are built without a tip, although the parser can add
    // one for a name like '--serve'; the tip has its own test below.
    if (const auto* e = std::get_if<ParseError>(&c.expected)) {
        EXPECT_EQ(std::get<ParseError>(got).message, e->message);
    }
    if (const auto* a = std::get_if<Args>(&c.expected)) EXPECT_EQ(std::get<Args>(got), *a);
}

// Sets each option once. The separate and the '=' spelling must both give this value, whatever the
// order of the options.
Args all_set() {
    Args a;
    a.server = "alpha.beta:7000";
    a.username = "ann";
    a.ca_cert = "ca.pem";
    a.config = "/c.toml";
    a.no_mouse = true;
    return a;
}

// Leaves the other fields at their defaults, so a comparison of whole Args also catches an option
// that was set by mistake. The text is not checked here: an empty server is a valid parse result
// and is refused later by apply_args.
Args server_only(std::string s) {
    Args a;
    a.server = std::move(s);
    return a;
}

ParseError error(std::string m) {
    return ParseError{std::move(m), std::nullopt};
}

// Arguments are read from the left and the first decisive one wins: '-h' before '--bogus' still
// gives help. A lone '-' counts as a value, but '--config' followed by '--no-mouse' counts as a
// missing value. After '--' even a known option is positional, and no positional argument is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseArgs,
    testing::Values(
        CliCase{"None", {}, Args{}},
        CliCase{"AllSeparate",
                {"--server", "alpha.beta:7000", "--username", "ann", "--ca-cert", "ca.pem",
                 "--config", "/c.toml", "--no-mouse"},
                all_set()},
        CliCase{"AllWithEquals",
                {"--no-mouse", "--config=/c.toml", "--ca-cert=ca.pem", "--username=ann",
                 "--server=alpha.beta:7000"},
                all_set()},
        CliCase{"EmptyServerParses", {"--server", ""}, server_only("")},
        CliCase{"EmptyServerAfterEquals", {"--server="}, server_only("")},
        CliCase{"LoneDashIsAValue", {"--server", "-"}, server_only("-")},
        CliCase{"Help", {"--help"}, HelpRequested{}}, CliCase{"ShortHelp", {"-h"}, HelpRequested{}},
        CliCase{"HelpBeforeAnError", {"--no-mouse", "-h", "--bogus"}, HelpRequested{}},
        CliCase{"Version", {"--version"}, VersionRequested{}},
        CliCase{"ShortVersion", {"-V"}, VersionRequested{}},
        CliCase{"Positional", {"chat.example"}, error("unexpected argument 'chat.example' found")},
        CliCase{"UnknownLong", {"--serve=x"}, error("unexpected argument '--serve' found")},
        CliCase{"UnknownShort", {"-s"}, error("unexpected argument '-s' found")},
        CliCase{"AfterDoubleDash",
                {"--", "--no-mouse"},
                error("unexpected argument '--no-mouse' found")},
        CliCase{"ValueMissingAtEnd",
                {"--server"},
                error("a value is required for '--server <HOST:PORT>' but none was supplied")},
        CliCase{"ValueMissingBeforeOption",
                {"--config", "--no-mouse"},
                error("a value is required for '--config <PATH>' but none was supplied")},
        CliCase{"FlagTwice",
                {"--no-mouse", "--no-mouse"},
                error("the argument '--no-mouse' cannot be used multiple times")},
        CliCase{"OptionTwice",
                {"--username", "a", "--username=b"},
                error("the argument '--username <NAME>' cannot be used multiple times")},
        CliCase{"FlagWithValue",
                {"--no-mouse=yes"},
                error("unexpected value 'yes' for '--no-mouse' found; no more were expected")},
        CliCase{"TextNotUtf8",
                {"--username", "\xff"},
                error("invalid UTF-8 was detected in one or more arguments")}),
    [](const testing::TestParamInfo<CliCase>& info) { return info.param.name; });

// Paths may hold bytes that are not UTF-8, so the byte that makes '--username' fail in the table
// must pass through '--ca-cert' unchanged.
TEST(ParseArgs, PathOptionsTakeBytesThatAreNotUtf8) {
    const ParseOutcome got = parse_args({"--ca-cert", "\xff.pem"});
    ASSERT_TRUE(std::holds_alternative<Args>(got));
    EXPECT_EQ(std::get<Args>(got).ca_cert->string(), "\xff.pem");
}

TEST(ParseArgs, AnUnknownOptionLikeADefinedOneGetsATip) {
    // The unknown option ends the parse, so the 'x' after it is not reported as a second error.
    const auto e = std::get<ParseError>(parse_args({"--serve", "x"}));
    EXPECT_EQ(e.message, "unexpected argument '--serve' found");
    EXPECT_EQ(e.tip, "tip: a similar argument exists: '--server'");
    EXPECT_EQ(std::get<ParseError>(parse_args({"--no-mose"})).tip,
              "tip: a similar argument exists: '--no-mouse'");
    // Nothing among the defined options is close enough to '--colour', so the tip must be absent,
    // not empty.
    EXPECT_FALSE(std::get<ParseError>(parse_args({"--colour"})).tip.has_value());
    // The tip is indented by two spaces and stands between the message and the usage line, with a
    // blank line on each side.
    EXPECT_EQ(error_text(e, "lorvane", false),
              "error: unexpected argument '--serve' found\n"
              "\n"
              "  tip: a similar argument exists: '--server'\n"
              "\n"
              "Usage: lorvane [OPTIONS]\n"
              "\n"
              "For more information, try '--help'.\n");
}

TEST(HelpText, IsTheParserLayout) {
    // The text is compared byte for byte. Descriptions start after 28 characters: 6 of indent, 20
    // for the longest option '--server <HOST:PORT>' and 2 of gap. An option longer than that does
    // not fit the column as written.
    EXPECT_EQ(help_text("lorvane", false),
              "The lorvane secure terminal chat client\n"
              "\n"
              "Usage: lorvane [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --server <HOST:PORT>  Server hostname or IP address, optionally followed by "
              ":port\n"
              "      --username <NAME>     Prefill the account username\n"
              "      --ca-cert <PATH>      Extra trusted CA certificate in PEM format; "
              "verification remains enabled\n"
              "      --config <PATH>       TOML config file (otherwise portable client.toml, then "
              "the user config directory)\n"
              "      --no-mouse            Disable mouse capture, leaving selection to the "
              "terminal (F2 toggles it)\n"
              "  -h, --help                Print help\n"
              "  -V, --version             Print version\n");
    // The version is spelled out here, so raising it means changing this line too.
    EXPECT_EQ(version_text(), "lorvane 0.1.0\n");
}

TEST(ErrorText, HasMessageUsageAndClosingLine) {
    EXPECT_EQ(error_text(ParseError{"unexpected argument 'x' found", std::nullopt}, "lv", false),
              "error: unexpected argument 'x' found\n"
              "\n"
              "Usage: lv [OPTIONS]\n"
              "\n"
              "For more information, try '--help'.\n");
    // With styling on, only fragments are searched for: a bold red 'error:' and the argument in
    // yellow between quotes that stay unstyled.
    const std::string styled =
        error_text(ParseError{"unexpected argument 'x' found", std::nullopt}, "lv", true);
    EXPECT_NE(styled.find("\x1b[1m\x1b[31merror:\x1b[0m"), std::string::npos);
    EXPECT_NE(styled.find("'\x1b[33mx\x1b[0m'"), std::string::npos);
}

// Whatever the user typed comes back in the message with its control and bidirectional-control
// characters shown as escapes, so the terminal never obeys them; the words stay.
TEST(ErrorText, EchoedArgumentsShowControlsAsEscapes) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--\x1b]2;TITLE\x07"}, "unexpected argument '--\\x1b]2;TITLE\\x07' found"},
        {{"--\x1b]2;TITLE\x07=x"}, "unexpected argument '--\\x1b]2;TITLE\\x07' found"},
        {{"-\x1b"}, "unexpected argument '-\\x1b' found"},
        {{"\x7f"}, "unexpected argument '\\x7f' found"},
        {{"--", "a\r\nb\tc"}, "unexpected argument 'a\\x0d\\x0ab\\x09c' found"},
        {{"abc\xE2\x80\xAE"
          "fed"},
         "unexpected argument 'abc\\u{202e}fed' found"},
        {{"x\xE2\x81\xA6y\xE2\x80\x8F\xD8\x9C"},
         "unexpected argument 'x\\u{2066}y\\u{200f}\\u{61c}' found"},
        {{"ok\xC2\x9B"
          "2J"},
         "unexpected argument 'ok\\u{9b}2J' found"},
        {{"caf\xC3\xA9\xFF"}, "unexpected argument 'caf\xC3\xA9\xEF\xBF\xBD' found"},
        {{"--no-mouse=\x1b[2J"},
         "unexpected value '\\x1b[2J' for '--no-mouse' found; no more were expected"},
        {{"--help=\xC2\x9B"},
         "unexpected value '\\u{9b}' for '--help' found; no more were expected"},
    };
    for (const auto& c : cases) {
        const ParseOutcome got = parse_args(c.args);
        // The rows have no names, so the expected message identifies the one that failed.
        ASSERT_TRUE(std::holds_alternative<ParseError>(got)) << c.message;
        const ParseError& e = std::get<ParseError>(got);
        EXPECT_EQ(e.message, c.message);
        // The escapes are already in the message when error_text gets it. It must add only the
        // frame and leave their backslashes as they are.
        EXPECT_EQ(error_text(e, "lorvane", false), "error: " + c.message +
                                                       "\n\nUsage: lorvane [OPTIONS]\n\n" +
                                                       "For more information, try '--help'.\n");
    }
}

// The program name does not pass through parse_args, so error_text and help_text have to escape it
// themselves when they build the usage line.
TEST(ErrorText, TheProgramNameShowsControlsAsEscapes) {
    const std::string program = "lv\x1b]2;T\x07\xE2\x80\xAE";
    const std::string usage = "Usage: lv\\x1b]2;T\\x07\\u{202e} [OPTIONS]\n";
    EXPECT_EQ(error_text(ParseError{"unexpected argument 'x' found", std::nullopt}, program, false),
              "error: unexpected argument 'x' found\n\n" + usage +
                  "\nFor more information, try '--help'.\n");
    const std::string help = help_text(program, false);
    // Only the part before the option list depends on the program name, so the comparison stops
    // there.
    EXPECT_EQ(help.substr(0, help.find("Options:")),
              "The lorvane secure terminal chat client\n\n" + usage + "\n");
}

// The first field is the stream; the others are variables, null when unset. A true stream gives
// colour with "xterm", but not with "dumb", nor when the second or third field is set, even to
// "0". A "1" in the fourth field gives colour although the stream is false. In the last row the
// sixth field is enough without a terminal name.
TEST(UseColour, FollowsTheStreamAndTheColourVariables) {
    EXPECT_FALSE(use_colour({false, nullptr, nullptr, nullptr, "xterm", nullptr}));
    EXPECT_TRUE(use_colour({true, nullptr, nullptr, nullptr, "xterm", nullptr}));
    EXPECT_FALSE(use_colour({true, "1", nullptr, nullptr, "xterm", nullptr}));
    EXPECT_FALSE(use_colour({true, nullptr, "0", nullptr, "xterm", nullptr}));
    EXPECT_FALSE(use_colour({true, nullptr, nullptr, nullptr, "dumb", nullptr}));
    EXPECT_TRUE(use_colour({false, nullptr, nullptr, "1", nullptr, nullptr}));
    EXPECT_TRUE(use_colour({true, nullptr, nullptr, nullptr, nullptr, "true"}));
}

// One row of the override table. An empty expected value means that apply_args must fail.
struct ApplyCase {
    std::string name;
    Args args;
    config::ClientConfig loaded;
    std::optional<config::ClientConfig> expected;
};

class ApplyArgs : public testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyArgs, OverridesTheLoadedSettings) {
    const ApplyCase& c = GetParam();
    // apply_args changes the configuration in place, so it works on a copy of the row's value.
    config::ClientConfig config = c.loaded;
    const auto r = apply_args(c.args, config);
    if (c.expected) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(config, *c.expected);
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(),
                  "server must be a hostname or IP address with an optional nonzero port");
    }
}

// Host, username and mouse setting differ from what all_set leads to, so an override that was not
// applied shows up in the comparison.
const config::ClientConfig kLoaded{"file.host", 7000, "file-user", std::nullopt, true};

// A server without a port keeps the 7000 of the file, while 'alpha.beta:80' replaces it with 80.
// In '[::1]' the brackets are removed and the inner colons are not taken for a port separator, so
// 7000 stays here too.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyArgs,
    testing::Values(
        ApplyCase{"Nothing", Args{}, kLoaded, kLoaded},
        ApplyCase{"ServerKeepsFilePort", server_only("alpha.beta"), kLoaded,
                  config::ClientConfig{"alpha.beta", 7000, "file-user", std::nullopt, true}},
        ApplyCase{"ServerWithPort", server_only("alpha.beta:80"), kLoaded,
                  config::ClientConfig{"alpha.beta", 80, "file-user", std::nullopt, true}},
        ApplyCase{"BracketedV6", server_only("[::1]"), kLoaded,
                  config::ClientConfig{"::1", 7000, "file-user", std::nullopt, true}},
        ApplyCase{"EmptyServer", server_only(""), kLoaded, std::nullopt},
        ApplyCase{"Everything", all_set(), kLoaded,
                  config::ClientConfig{"alpha.beta", 7000, "ann", std::filesystem::path("ca.pem"),
                                       false}}),
    [](const testing::TestParamInfo<ApplyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace lorvane::main
