#include "tls_connection.hpp"

#include <array>
#include <variant>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

namespace lorvane::net {

using asio::ip::tcp;

struct TlsConnection::State : std::enable_shared_from_this<TlsConnection::State> {
    State(asio::io_context& io, std::function<void()> w)
        : io(io), resolver(io), socket(io), wake(std::move(w)) {}

    void notify() {
        if (wake) wake();
    }

    asio::io_context& io;
    tcp::resolver resolver;
    tcp::socket socket;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
    std::function<void()> wake;
    bool closed = false;

    std::optional<std::error_code> connected;
    std::optional<std::error_code> handshaken;

    std::array<std::uint8_t, 8192> read_buf{};
    bool reading = false;
    std::optional<std::error_code> read_error;
    std::size_t read_bytes = 0;

    std::variant<std::monostate, std::vector<std::uint8_t>, SecretBuffer> write_buf;
    bool writing = false;
    std::optional<std::error_code> written;
};

TlsConnection::TlsConnection(void* io_context, std::function<void()> wake)
    : state_(
          std::make_shared<State>(*static_cast<asio::io_context*>(io_context), std::move(wake))) {}

TlsConnection::~TlsConnection() {
    state_->wake = nullptr;
    close();
}

void TlsConnection::start_connect(const std::string& host, std::uint16_t port) {
    auto s = state_;
    s->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                              [s](const std::error_code& ec, tcp::resolver::results_type results) {
                                  if (s->closed) return;
                                  if (ec) {
                                      s->connected = ec;
                                      s->notify();
                                      return;
                                  }
                                  asio::async_connect(
                                      s->socket, results,
                                      [s](const std::error_code& ec2, const tcp::endpoint&) {
                                          if (s->closed) return;
                                          s->connected = ec2;
                                          s->notify();
                                      });
                              });
}

std::optional<std::error_code> TlsConnection::connect_result() const {
    return state_->connected;
}

std::error_code TlsConnection::set_no_delay() {
    std::error_code ec;
    state_->socket.set_option(tcp::no_delay(true), ec);
    return ec;
}

void TlsConnection::start_handshake(ssl_st* ssl) {
    auto s = state_;
    s->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(s->socket), ssl);
    s->tls->async_handshake(asio::ssl::stream_base::client, [s](const std::error_code& ec) {
        if (s->closed) return;
        s->handshaken = ec;
        s->notify();
    });
}

std::optional<std::error_code> TlsConnection::handshake_result() const {
    return state_->handshaken;
}

void TlsConnection::ensure_read() {
    auto s = state_;
    if (s->reading || s->read_error || s->closed || !s->tls) return;
    s->reading = true;
    s->tls->async_read_some(asio::buffer(s->read_buf),
                            [s](const std::error_code& ec, std::size_t n) {
                                if (s->closed) return;
                                s->reading = false;
                                s->read_error = ec;
                                s->read_bytes = n;
                                s->notify();
                            });
}

bool TlsConnection::read_done() const {
    return state_->read_error.has_value();
}

TlsConnection::ReadResult TlsConnection::take_read() {
    auto& s = *state_;
    ReadResult r;
    r.error = s.read_error.value_or(std::error_code{});
    if (!r.error) r.bytes = std::span<const std::uint8_t>(s.read_buf.data(), s.read_bytes);
    s.read_error.reset();
    s.read_bytes = 0;
    return r;
}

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
    s->writing = true;
    s->written.reset();
    asio::async_write(*s->tls, asio::buffer(data, size),
                      [s](const std::error_code& ec, std::size_t) {
                          s->writing = false;
                          s->write_buf = std::monostate{};  // a secret frame is wiped here
                          if (s->closed) return;
                          s->written = ec;
                          s->notify();
                      });
}

bool TlsConnection::write_in_flight() const {
    return state_->writing;
}

std::optional<std::error_code> TlsConnection::write_result() const {
    return state_->written;
}

void TlsConnection::clear_write() {
    state_->written.reset();
}

void TlsConnection::close() {
    auto& s = *state_;
    if (s.closed) return;
    s.closed = true;
    std::error_code ignored;
    s.resolver.cancel();
    if (s.tls) {
        s.tls->next_layer().cancel(ignored);
        s.tls->next_layer().close(ignored);
    } else {
        s.socket.cancel(ignored);
        s.socket.close(ignored);
    }
}

std::string io_error_text(const std::error_code& error) {
    return error.message();
}

bool is_tls_protocol_error(const std::error_code& error) {
    return error.category() == asio::error::get_ssl_category();
}

bool is_clean_end_of_stream(const std::error_code& error) {
    return error == asio::error::eof;
}

}  // namespace lorvane::net
