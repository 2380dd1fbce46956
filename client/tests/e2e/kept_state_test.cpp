// The real program against the real lorvane-test-server started with a state folder: the
// server stops and starts again with the same state on the same port, and the signed-in
// clients reconnect by themselves to find their conversation still there.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lorvane_fixture.hpp"

namespace lorvane::e2e {
namespace {

// Set by the build: the test server for manual runs.
const std::filesystem::path kTestServer = LORVANE_TEST_SERVER;

class KeptState : public LorvaneTest {
protected:
    std::filesystem::path state() const { return dir_.path() / "server-state"; }

    // lorvane-test-server with `args` in tmux, once it printed where it listens.
    std::unique_ptr<TmuxSession> start_server(const std::vector<std::string>& args) {
        const auto dir = dir_.path() / ("server" + std::to_string(servers_++));
        std::filesystem::create_directories(dir);
        std::vector<std::string> command = {kTestServer.string()};
        command.insert(command.end(), args.begin(), args.end());
        auto s = std::make_unique<TmuxSession>(
            TmuxSession::Options{dir, std::move(command), environment(), 240, 12, {}});
        EXPECT_TRUE(s->wait_for("try: lorvane")) << s->screen();
        return s;
    }

    // The value of a "NAME value" line the server printed.
    static std::string printed(TmuxSession& s, const std::string& name) {
        std::smatch m;
        const std::string screen = s.screen();
        if (!std::regex_search(screen, m, std::regex("(^|\n)" + name + " ([^ \n]+)"))) return {};
        return m[2];
    }

    // SIGTERM, as a service manager or `kill` stops it.
    static void stop(TmuxSession& s) {
        ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
        EXPECT_EQ(s.wait_exit(), 0) << s.screen();
    }

    int servers_ = 0;
};

TEST_F(KeptState, ClientsReconnectToARestartedServerWithTheirHistory) {
    auto server = start_server({"--state", state().string()});
    const std::string port = printed(*server, "port");
    const std::string ca = printed(*server, "ca");
    ASSERT_FALSE(port.empty()) << server->screen();
    EXPECT_EQ(ca, (state() / "ca.pem").string());
    EXPECT_EQ(printed(*server, "state"), state().string());

    const auto args = [&](const std::string& user) {
        return std::vector<std::string>{"--server", "127.0.0.1:" + port, "--ca-cert",
                                        ca,         "--username",        user};
    };
    auto alice = start(args("alice"));
    auto bob = start(args("bob"));
    sign_in(*alice);
    sign_in(*bob);
    alice->type("morning from alice");
    alice->keys({"Enter"});
    ASSERT_TRUE(bob->wait_for("morning from alice")) << bob->screen();
    bob->type("evening from bob");
    bob->keys({"Enter"});
    ASSERT_TRUE(alice->wait_for("evening from bob")) << alice->screen();

    stop(*server);
    // A stop keeps every file of the folder.
    for (const char* name : {"ca.pem", "server-cert.pem", "server-key.pem", "chat.state"})
        EXPECT_TRUE(std::filesystem::is_regular_file(state() / name)) << name;

    auto again = start_server({"--state", state().string(), "--port", port});
    EXPECT_EQ(printed(*again, "port"), port) << again->screen();
    for (auto* client : {alice.get(), bob.get()}) {
        EXPECT_TRUE(client->wait_for("reconnected")) << client->screen();
        EXPECT_TRUE(client->wait_for("morning from alice")) << client->screen();
        EXPECT_TRUE(client->wait_for("evening from bob")) << client->screen();
    }
    // The history is the server's, not only what the clients kept on screen: a client that
    // signs in only now reads it.
    auto carol = start(args("carol"));
    sign_in(*carol);
    EXPECT_TRUE(carol->wait_for("morning from alice")) << carol->screen();
    EXPECT_TRUE(carol->wait_for("evening from bob")) << carol->screen();
    stop(*again);
}

}  // namespace
}  // namespace lorvane::e2e
