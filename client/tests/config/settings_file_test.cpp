/*
 * Checks how a client config is loaded, saved and located, with real files in a new temporary
 * folder for each test. The load table writes a text to `client.toml`, calls `load_config` and
 * compares either the whole `ClientConfig` or the exact error. The save tests compare the bytes on
 * disk, and some load them back to close the circle. The path tests hand in the executable's path
 * and the user folder as arguments, so the machine's own settings play no part. What a test
 * creates lies under `dir_`, which `TearDown` removes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "lorvane/config/settings.hpp"

namespace lorvane::config {
namespace {

namespace fs = std::filesystem;

// The whole message for a bad host or a zero port, the same from loading and saving. It names
// neither path nor line.
const std::string kServerError =
    "server must be a hostname or IP address with an optional nonzero port";
// Follows straight after the line number in errors about the file's syntax, keys or types, hence
// the leading semicolon.
const std::string kExpected =
    "; expected server (hostname or IP), port (1..=65535), username, optional ca_cert, and "
    "mouse (boolean)";

// Gives each test an empty folder of its own, so leftovers of one test cannot change another.
class TempDir : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal: `mkdtemp` writes the chosen name over the
        // six X characters.
        char tmpl[] = "/tmp/lorvane-settings-XXXXXX";
        // A fatal failure in `SetUp` keeps the test body from running, so no test builds its paths
        // on an empty `dir_`.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // the file closed before the path is returned. Binary mode keeps the bytes as given, the
        // invalid UTF-8 ones included.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Returns the exact bytes. A file that cannot be opened reads as an empty string, which the
    // comparisons then report.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

ClientConfig with(std::string server, std::uint16_t port, std::string user,
                  std::optional<fs::path> ca, bool mouse) {
    return ClientConfig{std::move(server), port, std::move(user), std::move(ca), mouse};
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. `error` is not looked at when `expected` is set.
struct LoadCase {
    std::string name;
    std::string text;
    std::optional<ClientConfig> expected;  // none: fails with `error`
    std::string error;                     // "{path}" stands for the file's path
};

class LoadConfig : public TempDir, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadConfig, ReadsKeysOrRefusesTheWholeFile) {
    const LoadCase& c = GetParam();
    const fs::path p = write("client.toml", c.text);
    const auto r = load_config(p);
    if (c.expected) {
        ASSERT_TRUE(r.ok()) << r.error();
        ClientConfig expected = *c.expected;
        // The table is written without knowing the temporary folder, so a relative path is
        // completed here. It also states the rule: a relative `ca_cert` belongs to the config
        // file's folder, not to the current one.
        if (expected.ca_cert && expected.ca_cert->is_relative()) {
            expected.ca_cert = dir_ / *expected.ca_cert;
        }
        EXPECT_EQ(*r, expected);
    } else {
        ASSERT_FALSE(r.ok());
        std::string error = c.error;
        // Only errors that name the file hold the mark; others, such as `kServerError`, stay as
        // they are. 6 is the length of `{path}`.
        const auto at = error.find("{path}");
        if (at != std::string::npos) error.replace(at, 6, p.string());
        EXPECT_EQ(r.error(), error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadConfig,
    testing::Values(
        LoadCase{"Empty", "", with("localhost", 6667, "", std::nullopt, true), ""},
        LoadCase{"OnlyMouse", "mouse = false\n", with("localhost", 6667, "", std::nullopt, false),
                 ""},
        LoadCase{"AllKeys",
                 "server = \"chat.example\"\nport = 7000\nusername = \"ann\"\n"
                 "ca_cert = \"/etc/ca.pem\"\nmouse = true\n",
                 with("chat.example", 7000, "ann", fs::path("/etc/ca.pem"), true), ""},
        LoadCase{"ServerPortWinsOverPortKey", "server = \"alpha.beta:7000\"\nport = 6667\n",
                 with("alpha.beta", 7000, "", std::nullopt, true), ""},
        LoadCase{"PortZeroWithServerPort", "server = \"alpha.beta:80\"\nport = 0\n",
                 with("alpha.beta", 80, "", std::nullopt, true), ""},
        LoadCase{"TrimmedServer", "server = \"  alpha.beta  \"\n",
                 with("alpha.beta", 6667, "", std::nullopt, true), ""},
        LoadCase{"RelativeCaBesideTheFile", "ca_cert = \"ca.pem\"\n",
                 with("localhost", 6667, "", fs::path("ca.pem"), true), ""},
        LoadCase{"EmptyServer", "server = \"\"\n", std::nullopt, kServerError},
        LoadCase{"PortZero", "port = 0\n", std::nullopt, kServerError},
        LoadCase{"ServerEndsInColon", "server = \"alpha:\"\n", std::nullopt, kServerError},
        LoadCase{"PortTooLarge", "mouse = true\nport = 70000\n", std::nullopt,
                 "invalid client config {path} near line 2" + kExpected},
        LoadCase{"NegativePort", "port = -1\n", std::nullopt,
                 "invalid client config {path} near line 1" + kExpected},
        LoadCase{"ExtraKey", "server = \"a.b\"\n\nextra = 1\n", std::nullopt,
                 "invalid client config {path} near line 3" + kExpected},
        LoadCase{"RepeatedKey", "mouse = true\nmouse = false\n", std::nullopt,
                 "invalid client config {path} near line 2" + kExpected},
        LoadCase{"WrongType", "mouse = \"yes\"\n", std::nullopt,
                 "invalid client config {path} near line 1" + kExpected},
        LoadCase{"Table", "[server]\nhost = \"a\"\n", std::nullopt,
                 "invalid client config {path} near line 1" + kExpected},
        LoadCase{"Syntax", "server = \"a\"\nport = \n", std::nullopt,
                 "invalid client config {path} near line 2" + kExpected},
        LoadCase{"NotUtf8", "username = \"\xff\"\n", std::nullopt,
                 "cannot read client config {path}: stream did not contain valid UTF-8"},
        // Keys nested by the hundred thousand: refused before the reader recurses through them.
        LoadCase{"DeeplyDottedKey", "mouse = true\n" + repeat("a.", 200000) + "a = 1\n",
                 std::nullopt, "invalid client config {path} near line 2" + kExpected},
        LoadCase{"DeeplyDottedTable", "[" + repeat("a . ", 200000) + "a]\n", std::nullopt,
                 "invalid client config {path} near line 1" + kExpected},
        LoadCase{"DottedKeysNestedOverManyLines",
                 "a = [\n" + repeat("{" + repeat("b.", 100) + "b = [\n", 100), std::nullopt,
                 "invalid client config {path} near line 4" + kExpected},
        LoadCase{
            "DotsInsideStringsAreText",
            "username = \"" + repeat(".", 1000) + "\" # " + repeat(".", 1000) + "\nca_cert = '/" +
                repeat(".", 1000) + "'\n",
            with("localhost", 6667, repeat(".", 1000), fs::path("/" + repeat(".", 1000)), true),
            ""},
        LoadCase{"DotsInsideAMultiLineString",
                 "username = \"\"\"\n" + repeat(".", 1000) + "\\\"\"\"\"\n",
                 with("localhost", 6667, repeat(".", 1000) + "\"", std::nullopt, true), ""}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// A missing file is a normal first start, not an error. The missing folder must stay missing too,
// since loading never creates anything here.
TEST_F(TempDir, MissingFileLoadsTheDefaultsAndWritesNothing) {
    const auto r = load_config(dir_ / "sub" / "none.toml");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, default_settings());
    EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

// Opening a FIFO for reading normally blocks until a writer appears, so a loader that did so would
// hang this test instead of failing it.
TEST_F(TempDir, AFifoIsRefusedWithoutWaitingForAWriter) {
    const fs::path p = dir_ / "fifo.toml";
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    const auto r = load_config(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot read client config " + p.string() + ": not a regular file");
}

TEST_F(TempDir, AFileOverOneMebibyteIsAClearErrorNamingThePath) {
    // One byte over the limit. A text of `#` alone is a valid TOML comment, so size is the only
    // reason to refuse it.
    const fs::path p = write("big.toml", std::string(1024 * 1024 + 1, '#'));
    const auto r = load_config(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot read client config " + p.string() + ": file is larger than 1 MiB");
}

TEST_F(TempDir, SaveWritesTheKeysInOrderAndLoadsBackTheSame) {
    // Neither `a` nor `b` exists yet; the save has to create both.
    const fs::path p = dir_ / "a" / "b" / "config.toml";
    // The quote and the backslash in the username show that saving escapes them and loading undoes
    // it.
    const ClientConfig c = with("chat.example", 7001, "ann \"q\"\\", fs::path("/x/ca.pem"), false);
    ASSERT_TRUE(save_config(c, p).ok());
    EXPECT_EQ(read(p),
              "server = \"chat.example\"\nport = 7001\nusername = \"ann \\\"q\\\"\\\\\"\n"
              "ca_cert = \"/x/ca.pem\"\nmouse = false\n");
    const auto back = load_config(p);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
    // No temporary file is left behind.
    int files = 0;
    for (const auto& e : fs::directory_iterator(p.parent_path())) {
        (void)e;
        ++files;
    }
    // A temporary file left beside the target would make this 2.
    EXPECT_EQ(files, 1);
}

TEST_F(TempDir, SaveLeavesOutAnAbsentCaAndMakesARelativeOneAbsolute) {
    const fs::path p = dir_ / "c.toml";
    ASSERT_TRUE(save_config(with("a.b", 1, "", std::nullopt, true), p).ok());
    // An absent certificate leaves its key out, whereas an empty username is still written.
    EXPECT_EQ(read(p), "server = \"a.b\"\nport = 1\nusername = \"\"\nmouse = true\n");
    ClientConfig rel = with("a.b", 1, "", fs::path("ca.pem"), true);
    // Kept to show that the save makes the path absolute in what it writes and leaves the caller's
    // config alone.
    const ClientConfig before = rel;
    ASSERT_TRUE(save_config(rel, p).ok());
    EXPECT_EQ(rel, before);
    const auto back = load_config(p);
    ASSERT_TRUE(back.ok());
    // The path is completed from the current folder at the time of saving. Written as it stood, it
    // would be read back as relative to the config file's folder and could name another file.
    EXPECT_EQ(*back->ca_cert, fs::current_path() / "ca.pem");
}

// Loading has already split `alpha.beta:7000`, so the save writes 7000 as the port and the
// overruled 6667 is gone from the file.
TEST_F(TempDir, SaveAfterReloadWritesTheSplitHostAndPort) {
    const fs::path p = write("c.toml", "server = \"alpha.beta:7000\"\nport = 6667\n");
    const auto loaded = load_config(p);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(save_config(*loaded, p).ok());
    EXPECT_EQ(read(p), "server = \"alpha.beta\"\nport = 7000\nusername = \"\"\nmouse = true\n");
}

// The order matters: the server is checked before the parent folder is made, so a refused save
// leaves no empty `new` behind.
TEST_F(TempDir, AnInvalidServerIsRefusedBeforeAnythingIsCreated) {
    const fs::path p = dir_ / "new" / "c.toml";
    const auto r = save_config(with("bad host", 1, "", std::nullopt, true), p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kServerError);
    EXPECT_FALSE(fs::exists(dir_ / "new"));
}

TEST_F(TempDir, ALeftoverTemporaryFileMakesTheSaveMoveOn) {
    const fs::path p = dir_ / "c.toml";
    // Learn the counter's current value from a save, then block the next few names.
    ASSERT_TRUE(save_config(default_settings(), p).ok());
    // Takes the names for counter values 0 to 4095 of this process, wherever the counter stands by
    // now. The next save finds its name in use and has to go on to a free one rather than fail or
    // overwrite the file.
    for (std::uint64_t n = 0; n < 4096; ++n) {
        const fs::path t = dir_ / temp_config_name(::getpid(), n);
        // Unnamed, so each file is closed at once and the loop does not run out of file
        // descriptors.
        std::ofstream(t) << "x";
    }
    ASSERT_TRUE(save_config(with("b.c", 2, "", std::nullopt, false), p).ok());
    EXPECT_EQ(read(p), "server = \"b.c\"\nport = 2\nusername = \"\"\nmouse = false\n");
}

TEST_F(TempDir, AFailedSaveLeavesThePreviousFileAndNoTemporaryFile) {
    const fs::path p = dir_ / "c.toml";
    ASSERT_TRUE(save_config(default_settings(), p).ok());
    const std::string before = read(p);
    // The target is a non-empty folder: the rename fails.
    const fs::path blocked = dir_ / "blocked";
    fs::create_directories(blocked / "inside");
    // `blocked` lies directly in `dir_`, so the loop below looks through the folder where this
    // save's target stands.
    const auto r = save_config(default_settings(), blocked);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(read(p), before);
    // Only `c.toml` and the `blocked` folder, which has no extension, may remain; any other entry
    // with an extension fails the comparison.
    for (const auto& e : fs::directory_iterator(dir_)) {
        EXPECT_EQ(e.path().extension(), e.path().filename() == "c.toml" ? ".toml" : "");
    }
}

TEST_F(TempDir, ResolvePrefersTheGivenPathThenThePortableFileThenTheUserFolder) {
    // Only the folder is created, not the executable: the lookup needs just the path's parent.
    const fs::path exe = dir_ / "bin" / "lorvane";
    fs::create_directories(exe.parent_path());
    const auto user = std::optional<fs::path>(dir_ / "cfg");
    // A given path comes back as it is, relative and without a check that the file exists.
    auto r = resolve_config_path_from(fs::path("rel/x.toml"), Result<fs::path>(exe), user);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, fs::path("rel/x.toml"));

    // No `client.toml` stands beside the executable yet, so the user folder is used, with
    // `lorvane/config.toml` added to it.
    r = resolve_config_path_from(std::nullopt, Result<fs::path>(exe), user);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, dir_ / "cfg" / "lorvane" / "config.toml");

    // With neither a portable file nor a user folder there is nothing to fall back on, and the
    // error points to the option that helps.
    r = resolve_config_path_from(std::nullopt, Result<fs::path>(exe), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot locate the platform config directory; use --config");

    // A portable entry of any kind wins, and the user folder is never consulted.
    fs::create_directories(exe.parent_path() / "client.toml");
    // No user folder is passed, so success can only come from the portable entry. It is a folder
    // here, which shows that its kind is not checked at this stage.
    r = resolve_config_path_from(std::nullopt, Result<fs::path>(exe), std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, exe.parent_path() / "client.toml");
}

TEST_F(TempDir, AnUninspectablePortableFileIsReported) {
    // The executable's folder is a regular file: the portable file cannot be looked up there
    // (this holds for root too, which ignores folder permissions).
    const fs::path bin = dir_ / "bin";
    std::ofstream(bin) << "not a folder";
    // A usable user folder is passed on purpose: falling back to it would succeed and hide the
    // failed lookup. Only an entry known to be absent may lead on to the user folder.
    const auto r =
        resolve_config_path_from(std::nullopt, Result<fs::path>(bin / "lorvane"), dir_ / "cfg");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot inspect portable client config " + (bin / "client.toml").string() +
                             ": Not a directory");
}

}  // namespace
}  // namespace lorvane::config
