// The connection to the chat server as the network task sees it: a TCP connect, a TLS
// handshake, then a byte stream with at most one read and one write in flight.
//
// Every operation is started here and completes on its own; its result is kept until the task
// collects it, and every completion notifies the wait list that watch() adds to a wait, so the
// task's selects wake for it. A read is never cancelled to let another wait win: the one
// outstanding read stays in flight across waits and its bytes go to whichever wait looks next.
// Dropping the stream closes the connection.
//
// TlsConnection (tls_connection.hpp) is the real one; the network tests use an in-memory one
// driven on the test clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/common/secret_buffer.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/net/tls.hpp"
#include "lorvane/runtime/wait.hpp"

namespace lorvane::net {

// A failed operation: the I/O error's text as the user is shown it.
struct StreamError {
    std::string text;
    // The TLS layer reported invalid data (an alert, a certificate that failed verification):
    // a handshake that fails this way is not retried.
    bool invalid_data = false;

    bool operator==(const StreamError&) const = default;
};

// Success, or the error of a connect, handshake, write or socket option.
using IoResult = Result<void, StreamError>;

// A collected read: an error, or the bytes; no error and no bytes is the server's clean end of
// the stream. The bytes stay valid until the next ensure_read.
struct ReadResult {
    std::optional<StreamError> error;
    std::span<const std::uint8_t> bytes;
};

// The most bytes one read gives.
inline constexpr std::size_t kReadChunk = 8192;

class ServerStream {
public:
    virtual ~ServerStream() = default;

    // Resolves the host and connects to the first address that accepts.
    virtual void start_connect(const std::string& host, std::uint16_t port) = 0;
    virtual std::optional<IoResult> connect_result() const = 0;

    // Switches off packet coalescing on the connected socket.
    virtual IoResult set_no_delay() = 0;

    // Starts the client handshake with a new TLS session for `name`; false (nothing started)
    // when no session could be made.
    virtual bool start_handshake(const TlsClientConfig& config, const TlsServerName& name) = 0;
    virtual std::optional<IoResult> handshake_result() const = 0;

    // Starts a read of at most kReadChunk bytes unless one is in flight or its result is
    // uncollected. The buffer of the previous read is wiped first.
    virtual void ensure_read() = 0;
    virtual bool read_done() const = 0;
    virtual ReadResult take_read() = 0;

    // Writes all bytes and flushes them. The stream keeps the buffer until the write ends (a
    // secret buffer wipes itself when released).
    virtual void start_write(std::vector<std::uint8_t> bytes) = 0;
    virtual void start_write(SecretBuffer bytes) = 0;
    virtual std::optional<IoResult> write_result() const = 0;
    virtual void clear_write() = 0;

    // Adds the stream's completions to a wait.
    virtual void watch(runtime::WaitSet& ws) = 0;
};

// Opens a new, unconnected stream for each connection attempt.
using StreamFactory = std::function<std::unique_ptr<ServerStream>()>;

// Builds the TLS configuration of each connection attempt.
using TlsConfigSource = std::function<Result<SharedTlsConfig>(const ConnectParams&)>;

// What the network task connects with: tls_client_config_from_settings and TLS connections
// in the program.
struct Connector {
    TlsConfigSource tls_config;
    StreamFactory open;
};

}  // namespace lorvane::net
