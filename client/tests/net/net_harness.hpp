// Drives the network task as the main loop does: the real queues and the test clock.
//
// With the in-memory transport (the default) the task's connections are MemoryStreams whose
// server ends the test drives itself (h.peer()); everything runs on the test's thread, so
// next_event() and quiet() are exact and nothing waits in real time. With the TLS transport
// the task opens real connections to a scripted TlsTestServer on loopback, and the harness
// pumps the sockets in real time (bounded) while deadlines still follow the test clock.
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
#include "memory_stream.hpp"
#include "support/server_messages.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace lorvane::net::testing {

using namespace std::chrono_literals;
using protocol::ClientRequest;
using protocol::ServerMessage;

enum class Transport { Memory, Tls };

struct HarnessOptions {
    NetOptions options = NetOptions::defaults();
    std::size_t event_capacity = kEventQueueCapacity;
    // The first branch of every random-start wait (the reader by default).
    std::size_t start_branch = 0;
    Transport transport = Transport::Memory;
};

class NetHarness {
public:
    explicit NetHarness(HarnessOptions options = {});
    ~NetHarness();

    runtime::Runtime& rt() { return rt_; }

    // The next event. In memory: runs the task until it waits and takes what it emitted. Over
    // TLS: pumps the sockets until an event arrives (real time, at most `limit`).
    std::optional<NetEvent> next_event(std::chrono::milliseconds limit = 10s);
    // Runs ready work (over TLS: and socket completions for `real`).
    void settle(std::chrono::milliseconds real = 30ms);
    // Runs what is ready, moves the test clock, and runs what that set off.
    void advance(runtime::Duration by);
    // True when no event is waiting once the task has run (over TLS: for `real`).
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
    // Runs until the task ends (over TLS: real time, at most `limit`).
    bool wait_finished(std::chrono::milliseconds limit = 10s);

    // ---- in memory ----
    // Parameters for the in-memory server, trusting the test CA.
    ConnectParams params(const std::string& user = "alice",
                         std::optional<std::string> invite = std::nullopt) const;
    MemoryServer& server() { return memory_; }
    // The server end of the latest connection.
    MemoryPeer& peer() { return memory_.last(); }

    // ---- over TLS ----
    // Parameters for the test server, trusting the test CA.
    ConnectParams params(const test::TlsTestServer& server, const std::string& user = "alice",
                         std::optional<std::string> invite = std::nullopt) const;

private:
    void run();
    bool pump(std::chrono::milliseconds real);

    Transport transport_;
    runtime::Runtime rt_;
    MemoryServer memory_{rt_};
    runtime::Sender<NetCommand> commands_;
    runtime::Receiver<NetEvent> events_;
    runtime::Task<void> task_;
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

// ---- server scripts (for a TLS ServerConnection and for a MemoryPeer) ----

// A standard authenticated reply.
ServerMessage authenticated(const std::string& user);

// Reads the Hello and answers it; false when the client did not send one.
template <class Connection>
bool greet(Connection& c, const ServerMessage& welcome) {
    auto hello = c.read_frame();
    if (!hello) return false;
    return c.send(welcome, hello->request_id);
}

// Handshake, Hello/Welcome, sign-in and the Authenticated reply for `user`.
template <class Connection>
bool sign_in(Connection& c, const std::string& user = "alice") {
    if (!c.handshake() || !greet(c, test::welcome())) return false;
    auto login = c.read_frame();
    if (!login) return false;
    return c.send(authenticated(user), login->request_id);
}

// The five events of a successful sign-in for `session`.
void expect_signed_in(NetHarness& h, std::uint64_t session, const std::string& user = "alice");

// In memory: signs the latest connection in as the server, checking the five events as they
// come (so that a small event queue does not stall it); gives the connection's server end.
MemoryPeer& sign_in_session(NetHarness& h, std::uint64_t session,
                            const std::string& user = "alice");

}  // namespace lorvane::net::testing
