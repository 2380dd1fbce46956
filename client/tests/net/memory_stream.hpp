// An in-memory server for the network task: each connection the task opens is a MemoryStream
// whose other end, a MemoryPeer, the test drives by hand on the test's own thread. Nothing
// here waits in real time: the connect and the handshake are answered as the connection's
// plan says, bytes the peer sends complete the task's read at once, and the task's writes are
// decoded into frames for the test to read.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/message.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "stream.hpp"

namespace lorvane::net::testing {

// How the server answers the connect or the handshake of one connection.
struct StepAnswer {
    enum class Kind { Accept, Fail, Hang };
    Kind kind = Kind::Accept;
    StreamError error;  // for Fail

    static StepAnswer accept() { return {}; }
    static StepAnswer fail(std::string text, bool invalid_data = false) {
        return {Kind::Fail, {std::move(text), invalid_data}};
    }
    // Never answered: the task's deadline decides.
    static StepAnswer hang() { return {Kind::Hang, {}}; }
};

struct ConnectionPlan {
    StepAnswer connect;
    std::optional<StreamError> no_delay_error;
    bool tls_session = true;  // false: no TLS session can be made for the handshake
    StepAnswer handshake;

    static ConnectionPlan connect_answer(StepAnswer a) {
        ConnectionPlan p;
        p.connect = std::move(a);
        return p;
    }
    static ConnectionPlan no_delay_fails(std::string text) {
        ConnectionPlan p;
        p.no_delay_error = StreamError{std::move(text), false};
        return p;
    }
    static ConnectionPlan no_tls_session() {
        ConnectionPlan p;
        p.tls_session = false;
        return p;
    }
    static ConnectionPlan handshake_answer(StepAnswer a) {
        ConnectionPlan p;
        p.handshake = std::move(a);
        return p;
    }
};

struct Link;

// The server end of one connection.
class MemoryPeer {
public:
    MemoryPeer(std::shared_ptr<Link> link, std::function<void()> run_client);

    // ---- what the client did (each runs the client until it waits first) ----
    // True once the handshake has succeeded.
    bool handshake();
    // The next frame the client wrote that the test has not read; none when there is none.
    std::optional<protocol::Frame> read_frame();
    // Every frame the client wrote on this connection.
    const std::vector<protocol::Frame>& frames() const;
    // The client has dropped the connection.
    bool closed();
    const std::string& host() const;
    std::uint16_t port() const;
    // The server name the handshake was started for.
    const std::optional<TlsServerName>& server_name() const;

    // ---- what the server does ----
    // Sends one message, or raw bytes, as one chunk (one read of the client gets at most one
    // chunk, as with TLS records); false once the client has gone.
    bool send(const protocol::ServerMessage& message, std::uint32_t request_id);
    bool send_raw(std::span<const std::uint8_t> bytes);
    // The client reads a clean end of the stream after what was sent.
    void close_notify();
    // The client's reads fail with this text after what was sent.
    void fail_reads(std::string text);
    // The client's writes stop completing (the server reads nothing more).
    void stop_reading();
    // The client's writes fail with this text.
    void fail_writes(std::string text);
    // Answers every frame the client writes from now on, as the server loop of a script would.
    void respond(std::function<void(MemoryPeer&, const protocol::Frame&)> responder);

    // Runs the responder on unread frames; how many it answered.
    std::size_t answer();

private:
    std::shared_ptr<Link> link_;
    std::function<void()> run_client_;
    std::function<void(MemoryPeer&, const protocol::Frame&)> responder_;
};

// Makes the task's streams and keeps their server ends.
class MemoryServer {
public:
    explicit MemoryServer(runtime::Runtime& rt) : rt_(rt) {}

    // The plan of the next connection; connections beyond the queued plans accept everything.
    void plan(ConnectionPlan plan) { plans_.push_back(std::move(plan)); }

    StreamFactory factory();

    std::size_t connections() const { return peers_.size(); }
    // The i-th connection the task opened (0 first); throws when there is none.
    MemoryPeer& peer(std::size_t i);
    // The latest connection; throws when there is none.
    MemoryPeer& last();

    // Runs the client and the responders until neither has anything left to do.
    void run();

private:
    runtime::Runtime& rt_;
    std::deque<ConnectionPlan> plans_;
    std::vector<std::unique_ptr<MemoryPeer>> peers_;
};

}  // namespace lorvane::net::testing
