// The socket and TLS stream of one session, with at most one operation of each kind in flight.
//
// Every operation is started here and completes on its own; its result is kept until the
// network task collects it, and a wake-up callback tells the task that something finished.
// A read is never cancelled to let another wait win: the one outstanding read stays in
// flight across waits, and its bytes are collected by whichever wait looks next. Destroying
// the connection closes the socket; completions that arrive afterwards touch only the
// shared state they hold.
//
// Only the network module includes this header (it pulls in no asio header itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "lorvane/common/secret_buffer.hpp"

struct ssl_st;

namespace lorvane::net {

class TlsConnection {
public:
    // `context` is the asio::io_context the operations run on (passed as void* to keep asio out
    // of this header); `wake` is called after every completion.
    TlsConnection(void* io_context, std::function<void()> wake);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // Resolves the host and connects to the first address that accepts.
    void start_connect(const std::string& host, std::uint16_t port);
    std::optional<std::error_code> connect_result() const;

    // Switches off packet coalescing.
    std::error_code set_no_delay();

    // Takes ownership of `ssl` and starts the client handshake.
    void start_handshake(ssl_st* ssl);
    std::optional<std::error_code> handshake_result() const;

    // Starts a read of at most 8192 bytes unless one is in flight or its result is uncollected.
    void ensure_read();
    bool read_done() const;
    // The collected read: an error, or the bytes (empty at a clean end of stream).
    struct ReadResult {
        std::error_code error;
        std::span<const std::uint8_t> bytes;  // valid until the next ensure_read
    };
    ReadResult take_read();

    // Writes all bytes and flushes them to the socket. The connection keeps the buffer until
    // the write ends (a secret buffer wipes itself when released).
    void start_write(std::vector<std::uint8_t> bytes);
    void start_write(SecretBuffer bytes);
    bool write_in_flight() const;
    std::optional<std::error_code> write_result() const;
    void clear_write();

    // Closes the socket; operations in flight complete with an error.
    void close();

private:
    void begin_write(const std::uint8_t* data, std::size_t size);

    struct State;
    std::shared_ptr<State> state_;
};

// The text of an I/O error as reported to the user.
std::string io_error_text(const std::error_code& error);

// Handshake failures that the TLS layer reports as invalid data (alerts, certificate
// verification) are final; transport failures may be retried.
bool is_tls_protocol_error(const std::error_code& error);

// A read that ended the stream: asio's end-of-file after close_notify.
bool is_clean_end_of_stream(const std::error_code& error);

}  // namespace lorvane::net
