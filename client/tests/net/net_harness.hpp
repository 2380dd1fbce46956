// Drives net_task as the main loop does: the real queues, the real sockets, the test clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lorvane/net/messages.hpp"
#include "lorvane/net/net_task.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace lorvane::net::testing {

using namespace std::chrono_literals;
using protocol::ClientRequest;
using protocol::ServerMessage;

struct HarnessOptions {
    NetOptions options = NetOptions::defaults();
    std::size_t event_capacity = kEventQueueCapacity;
    // The first branch of the session loop's main wait (the reader by default).
    std::size_t start_branch = 0;
};

class NetHarness {
public:
    explicit NetHarness(HarnessOptions options = {});
    ~NetHarness();

    runtime::Runtime& rt() { return rt_; }

    // Runs the runtime and its sockets until an event arrives (real time, at most `limit`).
    std::optional<NetEvent> next_event(std::chrono::milliseconds limit = 10s);
    // Runs ready work and socket completions for a while without expecting anything.
    void settle(std::chrono::milliseconds real = 30ms);
    // Moves the test clock, then settles.
    void advance(runtime::Duration by);
    // True once no event arrives within `real` of settling.
    bool quiet(std::chrono::milliseconds real = 100ms);

    void send(NetCommand command);
    void connect(ConnectParams params) { send(NetCommand::Connect{std::move(params)}); }
    // An application request made for `session`.
    void request(ClientRequest request, std::uint64_t session,
                 std::optional<protocol::ConversationKey> conversation = std::nullopt);
    void shutdown() { send(NetCommand::Shutdown{}); }
    // Drops the main loop's receiver.
    void close_events() { events_.close(); }

    bool task_finished() { return task_.is_finished(); }
    // Runs until the task ends (real time, at most `limit`).
    bool wait_finished(std::chrono::milliseconds limit = 10s);

    // Parameters for the test server, trusting the test CA.
    ConnectParams params(const test::TlsTestServer& server, const std::string& user = "alice",
                         std::optional<std::string> invite = std::nullopt) const;

private:
    bool pump(std::chrono::milliseconds real);

    runtime::Runtime rt_;
    runtime::Sender<NetCommand> commands_;
    runtime::Receiver<NetEvent> events_;
    runtime::Task<void> task_;
    test::TempDir dir_;
    std::filesystem::path ca_path_;
};

// ---- expectations with full texts ----

void expect_progress(const std::optional<NetEvent>& e, std::uint64_t session, ConnectStep step);
void expect_message(const std::optional<NetEvent>& e, std::uint64_t session,
                    std::uint32_t request_id, const ServerMessage& message);
void expect_closed(const std::optional<NetEvent>& e, std::uint64_t session, const std::string& text,
                   bool registering = false);
void expect_disconnected(const std::optional<NetEvent>& e, std::uint64_t session,
                         const std::string& text, runtime::Duration delay);
void expect_failed(const std::optional<NetEvent>& e, std::uint64_t session, const std::string& text,
                   std::optional<std::uint32_t> request_id);
void expect_sent(const std::optional<NetEvent>& e, std::uint64_t session, std::uint32_t request_id);

// ---- server scripts ----

// Reads the Hello and answers it; false when the client did not send one.
bool greet(test::ServerConnection& c, const ServerMessage& welcome);
// Handshake, Hello/Welcome, sign-in and the Authenticated reply for `user`.
bool sign_in(test::ServerConnection& c, const std::string& user = "alice");

// A standard authenticated reply.
ServerMessage authenticated(const std::string& user);

// Runs the five events of a successful sign-in for `session`.
void expect_signed_in(NetHarness& h, std::uint64_t session, const std::string& user = "alice");

}  // namespace lorvane::net::testing
