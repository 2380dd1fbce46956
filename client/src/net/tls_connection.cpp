/*
 * Runs one TLS connection to a server with asio: resolve and connect, handshake, then reads and
 * writes. Each asynchronous step only starts an operation; its completion handler stores the
 * outcome in the shared State and notifies the wait list, and the caller, once woken, polls the
 * matching result method. The order is start_connect, set_no_delay if wanted, start_handshake,
 * then reading and writing, each after the step before it succeeded. Handlers hold the State by
 * shared_ptr, so it outlives the TlsConnection until the last of them has run.
 */
#include "tls_connection.hpp"

#include <array>
#include <variant>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

namespace lorvane::net {
namespace {

using asio::ip::tcp;

IoResult io_result(const std::error_code& ec) {
    if (!ec) return {};
    // Alerts and failed certificate checks come from the TLS layer as invalid data.
    return err(StreamError{ec.message(), ec.category() == asio::error::get_ssl_category()});
}

// A handshake's result. The TLS layer's text of a failed certificate check reads the same for
// an expired certificate, a wrong name and an unknown CA; what verification found tells them
// apart.
IoResult handshake_result_of(const std::error_code& ec, const SSL* ssl) {
    // A success or an error from outside OpenSSL, such as a reset connection, keeps its plain
    // text.
    IoResult result = io_result(ec);
    if (result || ec.category() != asio::error::get_ssl_category()) return result;
    const auto code = static_cast<unsigned long>(ec.value());
    const long verify = SSL_get_verify_result(ssl);
    if (ERR_GET_REASON(code) != SSL_R_CERTIFICATE_VERIFY_FAILED || verify == X509_V_OK)
        return result;
    const char* reason = ERR_reason_error_string(code);
    // Gives for example "certificate verify failed: certificate has expired".
    result.error().text = std::string(reason != nullptr ? reason : "certificate verify failed") +
                          ": " + X509_verify_cert_error_string(verify);
    return result;
}

}  // namespace

// Everything a completion handler touches lives here and not in TlsConnection, which may be
// destroyed while an operation is pending.
struct TlsConnection::State {
    explicit State(asio::io_context& io) : resolver(io), socket(io) {}

    ~State() { secure_wipe(read_buf.data(), read_buf.size()); }

    // Every completion wakes the task's waits.
    void completed() { changed.notify_all(); }

    tcp::resolver resolver;
    // Holds the socket only until start_handshake moves it into tls; from then on the connection
    // is reached through tls.
    tcp::socket socket;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
    runtime::WaitList changed;
    // Set once by close(). Handlers that run later see it and publish no result.
    bool closed = false;

    std::optional<IoResult> connected;
    std::optional<IoResult> handshaken;

    // Received plaintext: wiped before the buffer is read into again and when it is freed.
    std::array<std::uint8_t, kReadChunk> read_buf{};
    std::size_t read_held = 0;  // bytes of the last read still in read_buf
    bool reading = false;
    // Set when a read has finished, also on success, where it holds an error code of zero. Empty
    // means no finished read is waiting to be taken.
    std::optional<std::error_code> read_error;

    // Owns the bytes of the write in progress, since asio keeps only a pointer to them. Ordinary
    // and secret frames have different types, hence the variant.
    std::variant<std::monostate, std::vector<std::uint8_t>, SecretBuffer> write_buf;
    std::optional<IoResult> written;
};

TlsConnection::TlsConnection(runtime::Runtime& rt)
    : state_(std::make_shared<State>(rt.io_context())) {}

TlsConnection::~TlsConnection() {
    close();
}

void TlsConnection::start_connect(const std::string& host, std::uint16_t port) {
    auto s = state_;
    s->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                              [s](const std::error_code& ec, tcp::resolver::results_type results) {
                                  // close() may have run during the lookup. Going on would let
                                  // async_connect open the closed socket again.
                                  if (s->closed) return;
                                  if (ec) {
                                      s->connected = io_result(ec);
                                      s->completed();
                                      return;
                                  }
                                  // Tries the resolved addresses one after another until one
                                  // accepts; the error reported is that of the last attempt.
                                  asio::async_connect(
                                      s->socket, results,
                                      [s](const std::error_code& ec2, const tcp::endpoint&) {
                                          if (s->closed) return;
                                          s->connected = io_result(ec2);
                                          s->completed();
                                      });
                              });
}

std::optional<IoResult> TlsConnection::connect_result() const {
    return state_->connected;
}

// Works on the plain socket, so it belongs between the connect and start_handshake, which moves
// that socket away.
IoResult TlsConnection::set_no_delay() {
    std::error_code ec;
    state_->socket.set_option(tcp::no_delay(true), ec);
    return io_result(ec);
}

// False means that no SSL object could be made: nothing was started, no completion will come, and
// the socket is still in place for close().
bool TlsConnection::start_handshake(const TlsClientConfig& config, const TlsServerName& name) {
    ssl_st* ssl = new_client_ssl(config, name);
    if (ssl == nullptr) return false;
    auto s = state_;
    // The stream takes ownership of ssl along with the socket, so neither is freed here.
    s->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(s->socket), ssl);
    s->tls->async_handshake(asio::ssl::stream_base::client, [s](const std::error_code& ec) {
        if (s->closed) return;
        s->handshaken = handshake_result_of(ec, s->tls->native_handle());
        s->completed();
    });
    return true;
}

std::optional<IoResult> TlsConnection::handshake_result() const {
    return state_->handshaken;
}

// May be called on every round of a wait loop: it does nothing while a read is running, while a
// finished one has not been taken, after close(), or before the handshake has created the stream.
// Starting a read wipes the bytes of the last one, so a span from take_read must be used up before
// the next call.
void TlsConnection::ensure_read() {
    auto s = state_;
    if (s->reading || s->read_error || s->closed || !s->tls) return;
    secure_wipe(s->read_buf.data(), s->read_held);
    s->read_held = 0;
    s->reading = true;
    s->tls->async_read_some(asio::buffer(s->read_buf),
                            [s](const std::error_code& ec, std::size_t n) {
                                s->reading = false;
                                s->read_held = n;
                                if (s->closed) return;
                                s->read_error = ec;
                                s->completed();
                            });
}

bool TlsConnection::read_done() const {
    return state_->read_error.has_value();
}

// Call only after read_done(). Taking the result clears read_error, which lets ensure_read start
// again. The bytes are a view into read_buf, not a copy.
ReadResult TlsConnection::take_read() {
    auto& s = *state_;
    ReadResult r;
    std::error_code ec = s.read_error.value_or(std::error_code{});
    // A clean end is returned as r was constructed, with neither bytes nor an error filled in.
    s.read_error.reset();
    // asio reports the end of the stream after close_notify as end-of-file.
    if (ec == asio::error::eof) return r;
    if (ec) {
        r.error = io_result(ec).error();
        return r;
    }
    r.bytes = std::span<const std::uint8_t>(s.read_buf.data(), s.read_held);
    return r;
}

// The bytes are moved into the State first and the pointer is taken from there, because it must
// stay valid until the write completes. Only one write may run at a time: a second would replace
// the buffer that the first is still sending.
void TlsConnection::start_write(std::vector<std::uint8_t> bytes) {
    state_->write_buf = std::move(bytes);
    auto& held = std::get<std::vector<std::uint8_t>>(state_->write_buf);
    begin_write(held.data(), held.size());
}

void TlsConnection::start_write(SecretBuffer bytes) {
    state_->write_buf = std::move(bytes);
    auto& held = std::get<SecretBuffer>(state_->write_buf);
    begin_write(held.data(), held.size());
}

void TlsConnection::begin_write(const std::uint8_t* data, std::size_t size) {
    auto s = state_;
    // An earlier write's result must not be mistaken for this one's.
    s->written.reset();
    asio::async_write(*s->tls, asio::buffer(data, size),
                      [s](const std::error_code& ec, std::size_t) {
                          // The buffer is released before the closed check, so this happens for a
                          // write cut short by close() as well.
                          s->write_buf = std::monostate{};  // a secret frame is wiped here
                          if (s->closed) return;
                          s->written = io_result(ec);
                          s->completed();
                      });
}

std::optional<IoResult> TlsConnection::write_result() const {
    return state_->written;
}

void TlsConnection::clear_write() {
    state_->written.reset();
}

void TlsConnection::watch(runtime::WaitSet& ws) {
    ws.watch(state_->changed, state_);
}

// Can be called repeatedly; the destructor calls it too. Pending operations are cancelled, and
// their handlers still run later but find closed already set, which is why the flag comes first.
void TlsConnection::close() {
    auto& s = *state_;
    if (s.closed) return;
    s.closed = true;
    std::error_code ignored;
    s.resolver.cancel();
    // The socket is in one of two places, depending on whether start_handshake has moved it.
    if (s.tls) {
        s.tls->next_layer().cancel(ignored);
        s.tls->next_layer().close(ignored);
    } else {
        s.socket.cancel(ignored);
        s.socket.close(ignored);
    }
}

// Each call gives a fresh connection, as connect and handshake results are never reset for a
// second use. The runtime is captured by reference and must outlive the factory.
StreamFactory tls_stream_factory(runtime::Runtime& rt) {
    return [&rt]() -> std::unique_ptr<ServerStream> { return std::make_unique<TlsConnection>(rt); };
}

}  // namespace lorvane::net
