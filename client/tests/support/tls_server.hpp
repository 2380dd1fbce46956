// A scripted TLS server on loopback for the network tests.
//
// It listens on 127.0.0.1 or ::1 (on any free port unless told one), and runs one script per
// accepted connection on that connection's own thread, with blocking sockets: nothing here shares
// the client's io_context or its clock. Every wait of the server uses real time with generous
// limits; the client's deadlines are driven by the test clock instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/message.hpp"
#include "support/test_pki.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace lorvane::test {

using namespace std::chrono_literals;

// One accepted connection, handed to a script.
class ServerConnection {
public:
    ServerConnection(int fd, ssl_ctx_st* ctx, const std::atomic<bool>& stopping);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // The TLS handshake; false when it failed (the client refused the certificate, closed...).
    bool handshake(std::chrono::milliseconds limit = 10s);

    // Up to max bytes of application data; empty on end of stream, error, time-out or stop.
    std::vector<std::uint8_t> read_some(std::size_t max = 65536,
                                        std::chrono::milliseconds limit = 10s);
    // Exactly n bytes, or nullopt.
    std::optional<std::vector<std::uint8_t>> read_exact(std::size_t n,
                                                        std::chrono::milliseconds limit = 10s);

    // The next frame the client sent, through the production frame decoder; every frame read
    // is also recorded. Nullopt on end of stream, error, a framing error or time-out.
    std::optional<protocol::Frame> read_frame(std::chrono::milliseconds limit = 10s);
    const std::vector<protocol::Frame>& frames() const { return recorded_; }

    // Sends one message in its own record.
    bool send(const protocol::ServerMessage& message, std::uint32_t request_id);

    // Sends bytes as one TLS record per call (up to 16 KiB each).
    bool send_raw(std::span<const std::uint8_t> bytes);
    // Sends each chunk as its own record, waiting between chunks.
    bool send_trickle(std::span<const std::uint8_t> bytes, std::size_t chunk,
                      std::chrono::milliseconds pause);

    // close_notify then a normal close.
    void close_notify();
    // A FIN without close_notify.
    void close_abrupt();
    // A TCP reset (SO_LINGER 0).
    void reset();

    // Reads and discards until the client closes or the server stops; true when the client
    // closed (end of stream or error), false on stop or time-out.
    bool wait_closed(std::chrono::milliseconds limit = 30s);
    // Does nothing until the server stops or the limit passes (the client's writes back up).
    void stay_silent(std::chrono::milliseconds limit = 60s);

    // The server name the client sent (SNI); empty when none.
    std::string sni() const;

    // Makes the reads end, as a time-out does, as soon as `fd` is readable (an eventfd through
    // which other threads hand the script work); writes are not cut short.
    void set_wake_fd(int fd) { wake_fd_ = fd; }
    // Whether a read saw the end of the stream, an error or a framing error (and not a time-out,
    // a wake or a stop).
    bool ended() const { return ended_; }

    int fd() const { return fd_; }
    bool stopping() const { return stopping_.load(); }

private:
    int fd_;
    ssl_st* ssl_ = nullptr;
    const std::atomic<bool>& stopping_;
    bool closed_ = false;
    int wake_fd_ = -1;
    bool ended_ = false;
    protocol::FrameDecoder decoder_;
    std::deque<protocol::Frame> decoded_;
    std::vector<protocol::Frame> recorded_;
};

class TlsTestServer {
public:
    using Script = std::function<void(ServerConnection&)>;

    struct Options {
        CertAndKey cert = test_pki().good;
        bool ipv6 = false;
        // 0: any free port.
        std::uint16_t port = 0;
        // A small receive buffer so that a client's writes back up when the script stops reading.
        int receive_buffer = 0;
    };

    TlsTestServer();
    explicit TlsTestServer(Options options);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    static bool ipv6_available();

    std::uint16_t port() const { return port_; }
    std::string host() const { return ipv6_ ? "::1" : "127.0.0.1"; }

    // Scripts are used in order, one per accepted connection; a connection beyond the list
    // runs the default script (handshake, then wait until closed).
    void add_script(Script script);
    // Runs on every connection beyond the added scripts (instead of handshake, then wait until
    // closed).
    void set_default_script(Script script);
    std::size_t accepted() const;
    // Waits (real time) until at least n connections have been accepted and their scripts
    // have ended.
    bool wait_finished(std::size_t n, std::chrono::milliseconds limit = 30s);

    // Stops accepting, unblocks every script and joins every thread.
    void stop();

private:
    void accept_loop();

    bool ipv6_ = false;
    Script default_script_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    ssl_ctx_st* ctx_ = nullptr;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Script> scripts_;
    std::vector<std::thread> threads_;
    std::size_t accepted_ = 0;
    std::size_t finished_ = 0;
    std::thread acceptor_;
};

// A listener whose accept queue is full: a connect to it neither succeeds nor fails, so a
// client's connect time-out can be reached without leaving loopback.
class FullBacklogListener {
public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    std::uint16_t port() const { return port_; }
    // False when the kernel kept accepting (the time-out could not be arranged).
    bool full() const { return full_; }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

}  // namespace lorvane::test
