// The end-to-end fixture: the real lorvane executable with a private HOME and XDG folders, the
// test chat server with the demo world on 127.0.0.1, and helpers to run lorvane plainly or in
// tmux.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/chat_server.hpp"
#include "support/test_pki.hpp"
#include "tmux_driver.hpp"

namespace lorvane::e2e {

// Set by the build: the program under test.
inline const std::filesystem::path kLorvane = LORVANE_EXECUTABLE;

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Signs in from the login screen: the fixture's settings name the server and user, so only the
// password is typed.
inline void sign_in(TmuxSession& t) {
    ASSERT_TRUE(t.wait_for("Log in")) << t.screen();
    t.type(std::string(test::demo::kPassword));
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for(std::string(test::demo::kWelcomeText))) << t.screen();
}

class LorvaneTest : public ::testing::Test {
protected:
    LorvaneTest() : LorvaneTest(test::ChatServer::Options{}) {}
    explicit LorvaneTest(test::ChatServer::Options options) : server_(std::move(options)) {
        server_.update([](test::ChatState& s) {
            test::demo::seed(s);
            return std::vector<test::Delivery>{};
        });
        ca_ = dir_.write("ca.pem", test::test_pki().ca_pem);
        std::filesystem::create_directories(home());
    }

    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path settings_path() const {
        return home() / ".config" / "lorvane" / "config.toml";
    }
    std::string server_address() const {
        return server_.host() + ":" + std::to_string(server_.port());
    }

    // The program's whole environment: nothing of the test's own but the sanitizer settings.
    std::vector<std::string> environment() const {
        std::vector<std::string> env = {
            "HOME=" + home().string(),
            "XDG_CONFIG_HOME=" + (home() / ".config").string(),
            "XDG_DATA_HOME=" + (home() / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home() / ".cache").string(),
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "TERM=tmux-256color",
        };
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        }
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        return env;
    }

    // The options that point the program at the test server as `user`.
    std::vector<std::string> server_args(const std::string& user) const {
        return {"--server", server_address(), "--ca-cert", ca_.string(), "--username", user};
    }

    ProcessResult run(const std::vector<std::string>& args,
                      const std::filesystem::path& stdin_path = "/dev/null") const {
        std::vector<std::string> argv = {kLorvane.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, environment(), stdin_path);
    }

    // lorvane with `args` in its own tmux server, in a folder of its own under the test's; the
    // pane gets `title` before the program starts, when it is not empty.
    std::unique_ptr<TmuxSession> start(const std::vector<std::string>& args, int cols = 100,
                                       int rows = 30, const std::string& title = {}) {
        const auto dir = dir_.path() / ("tmux" + std::to_string(sessions_++));
        std::filesystem::create_directories(dir);
        std::vector<std::string> command = {kLorvane.string()};
        command.insert(command.end(), args.begin(), args.end());
        return std::make_unique<TmuxSession>(
            TmuxSession::Options{dir, std::move(command), environment(), cols, rows, title});
    }

    test::TempDir dir_;
    test::ChatServer server_;
    std::filesystem::path ca_;
    // Added to the program's environment ("NAME=value"): a sound server or display of the test's.
    std::vector<std::string> extra_env_;
    int sessions_ = 0;
};

}  // namespace lorvane::e2e
