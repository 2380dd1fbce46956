/*
 * Checks how start_up turns a command line, the two terminal flags and a settings file into one of
 * two outcomes: an EarlyExit with status and text, or a StartUp with the settings path and
 * effective config. Each test builds its inputs through the fixture, calls start_up and unpacks
 * the outcome with std::get, which throws and so fails the test if the other one came back. Status
 * 2 marks a command line that does not parse; status 1 marks a bad value, a missing terminal or an
 * unusable file. Several tests then look at the disk to see what was or was not written.
 */
#include "entry.hpp"

#include "cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace lorvane::main {
namespace {

namespace fs = std::filesystem;

class StartUpTest : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place; dir_ then takes
        // the resulting name.
        char tmpl[] = "/tmp/lorvane-entry-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Describes an interactive run, which tests then alter field by field. The resolve callback
    // captures this, so the result must not outlive the fixture.
    StartInputs inputs(std::vector<std::string> args) {
        StartInputs in;
        in.args = std::move(args);
        in.program = "lorvane";
        in.stdin_tty = true;
        in.stdout_tty = true;
        in.resolve = [this](const std::optional<fs::path>& given) -> Result<fs::path> {
            // Without --config the path lies in a "user" folder that the fixture does not create,
            // so tests can take that folder's absence as proof that no settings were written.
            return given ? *given : dir_ / "user" / "config.toml";
        };
        return in;
    }
    // A file that cannot be opened reads as an empty string, just like an empty file.
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

TEST_F(StartUpTest, HelpAndVersionGoToStandardOutputWithoutPause) {
    auto r = start_up(inputs({"--no-mouse", "--help"}));
    // A reference into r, so r has to be a named variable; the version case below copies out of a
    // temporary instead.
    auto& help = std::get<EarlyExit>(r);
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, help_text("lorvane", false));
    EXPECT_FALSE(help.pause);
    auto v = std::get<EarlyExit>(start_up(inputs({"-V"})));
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "lorvane 0.1.0\n");
}

TEST_F(StartUpTest, ACommandLineErrorExitsWithTwoAndMayPause) {
    auto e = std::get<EarlyExit>(start_up(inputs({"--no-mouse", "--no-mouse"})));
    EXPECT_EQ(e.code, 2);
    EXPECT_TRUE(e.out.empty());
    // rfind from position 0 can match at the start alone, which makes this a prefix check that
    // leaves the rest of the message open.
    EXPECT_EQ(e.err.rfind("error: the argument '--no-mouse' cannot be used multiple times\n", 0),
              0u);
    EXPECT_TRUE(e.pause);
    EXPECT_FALSE(fs::exists(dir_ / "user"));
}

TEST_F(StartUpTest, AnInvalidServerExitsWithOne) {
    // The empty value parses as an argument and is refused as a server, hence status 1 rather than
    // 2.
    auto e = std::get<EarlyExit>(start_up(inputs({"--server", ""})));
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.err,
              "lorvane: server must be a hostname or IP address with an optional nonzero port\n");
}

TEST_F(StartUpTest, WithoutATerminalNothingIsWritten) {
    // One stream is missing in each pair, so either one alone must be enough to refuse.
    for (const auto& [in_tty, out_tty] : {std::pair{false, true}, std::pair{true, false}}) {
        StartInputs in = inputs({});
        in.stdin_tty = in_tty;
        in.stdout_tty = out_tty;
        auto e = std::get<EarlyExit>(start_up(in));
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.err,
                  "lorvane: an interactive terminal is required; run lorvane in a terminal "
                  "window (see --help)\n");
    }
    EXPECT_FALSE(fs::exists(dir_ / "user"));
}

TEST_F(StartUpTest, TheFirstRunWritesTheEffectiveSettingsIncludingItsFolder) {
    const fs::path p = dir_ / "new" / "dir" / "c.toml";
    auto s = std::get<StartUp>(
        start_up(inputs({"--config", p.string(), "--server", "alpha.beta:7000", "--no-mouse"})));
    EXPECT_EQ(s.path, p);
    EXPECT_EQ(s.config, (config::ClientConfig{"alpha.beta", 7000, "", std::nullopt, false}));
    // "alpha.beta:7000" is split into server and port, and the unset optional field gets no line.
    EXPECT_EQ(read(p), "server = \"alpha.beta\"\nport = 7000\nusername = \"\"\nmouse = false\n");
}

TEST_F(StartUpTest, AnExistingFileIsUsedWithTheOverridesButNotRewritten) {
    const fs::path p = dir_ / "c.toml";
    std::ofstream(p) << "server = \"file.host\"\nport = 7000\n";
    auto s = std::get<StartUp>(
        start_up(inputs({"--config", p.string(), "--server", "[::1]", "--username", "bob"})));
    // "[::1]" loses its brackets and carries no port, so the port stays at the file's 7000. Mouse
    // is true although neither source names it.
    EXPECT_EQ(s.config, (config::ClientConfig{"::1", 7000, "bob", std::nullopt, true}));
    EXPECT_EQ(read(p), "server = \"file.host\"\nport = 7000\n");
}

// An empty file counts as existing: it yields the default settings and is not treated as a first
// run.
TEST_F(StartUpTest, AnEmptyFileIsNotRewritten) {
    const fs::path p = dir_ / "c.toml";
    std::ofstream(p) << "";
    auto s = std::get<StartUp>(start_up(inputs({"--config", p.string()})));
    EXPECT_EQ(s.config, config::default_settings());
    EXPECT_EQ(read(p), "");
}

TEST_F(StartUpTest, AnInvalidFileEndsTheStartUp) {
    const fs::path p = dir_ / "c.toml";
    std::ofstream(p) << "colour = 1\n";
    auto e = std::get<EarlyExit>(start_up(inputs({"--config", p.string()})));
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.err, fatal_text(config::invalid_config_text(p, 1)));
}

// Start-up errors name the settings path as given: its control and bidirectional-control
// characters are shown as escapes, and the exit status stays.
TEST_F(StartUpTest, ErrorsShowControlsInTheSettingsPathAsEscapes) {
    // The last three bytes before the extension are the UTF-8 form of U+202E, the right-to-left
    // override.
    const std::string name = "a\x1b]2;TITLE\x07\xE2\x80\xAE.toml";
    const std::string shown = (dir_ / "a\\x1b]2;TITLE\\x07\\u{202e}.toml").string();
    const fs::path invalid = dir_ / name;
    std::ofstream(invalid) << "colour = 1\n";
    const fs::path folder = dir_ / "d" / name;
    // A directory at the settings path exists but cannot be read as a file, which leads to the
    // read error instead of the parse error.
    fs::create_directories(folder);

    const struct {
        fs::path path;
        std::string err;
    } cases[] = {
        {invalid, "lorvane: invalid client config " + shown +
                      " near line 1; expected server (hostname or IP), port (1..=65535), username, "
                      "optional ca_cert, and mouse (boolean)\n"},
        {folder, "lorvane: cannot read client config " +
                     (dir_ / "d" / "a\\x1b]2;TITLE\\x07\\u{202e}.toml").string() + ": "},
    };
    for (const auto& c : cases) {
        auto e = std::get<EarlyExit>(start_up(inputs({"--config", c.path.string()})));
        EXPECT_EQ(e.code, 1);
        EXPECT_TRUE(e.pause);
        // Compares just the expected length, since the folder case ends at ": " and the reason
        // after it is left open. The search for a raw escape below covers that tail too.
        EXPECT_EQ(e.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(e.err.find('\x1b'), std::string::npos) << e.err;
    }
}

// A command-line error names the argument and the program as typed, escaped, with status 2.
TEST_F(StartUpTest, ACommandLineErrorShowsControlsAsEscapes) {
    StartInputs in = inputs({"--\x1b]2;TITLE\x07"});
    in.program = "lv\x1b[2J";
    auto e = std::get<EarlyExit>(start_up(in));
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.err,
              "error: unexpected argument '--\\x1b]2;TITLE\\x07' found\n\n"
              "Usage: lv\\x1b[2J [OPTIONS]\n\nFor more information, try '--help'.\n");
}

}  // namespace
}  // namespace lorvane::main
