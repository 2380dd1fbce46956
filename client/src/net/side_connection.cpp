/*
 * Opens a TLS connection for one transfer and moves exact byte counts over it. The steps of
 * opening run in a fixed order (resolve, connect, socket option, handshake), and a failure in one
 * ends the attempt with the matching code. Operations report errors through an error code, which
 * is first checked for cancellation: that is thrown, while other errors become a failure result.
 * Frames are read on top of read_exact, and authorising requests are encoded into a buffer that
 * wipes itself.
 */
#include "lorvane/net/side_connection.hpp"

#include <system_error>
#include <tuple>
#include <utility>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "lorvane/runtime/runtime.hpp"

namespace lorvane::net {
namespace {

using asio::ip::tcp;

// An operation cancelled by an abort or a time-out ends the caller's coroutine: it must unwind
// rather than report an ordinary failure, or the time-out would see a finished operation.
void rethrow_cancelled(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

}  // namespace

// Members are destroyed in reverse order, so the stream and its SSL object go before the
// configuration; keep config declared first.
struct SideConnection::Impl {
    // The stream takes ownership of `ssl` and frees it.
    explicit Impl(tcp::socket socket, ssl_st* ssl, SharedTlsConfig cfg)
        : config(std::move(cfg)), stream(std::move(socket), ssl) {}

    SharedTlsConfig config;  // outlives the SSL object made from it
    asio::ssl::stream<tcp::socket> stream;
};

SideConnection::SideConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from connection has a null impl_ and must not be read or written.
SideConnection::SideConnection(SideConnection&&) noexcept = default;
SideConnection& SideConnection::operator=(SideConnection&&) noexcept = default;
SideConnection::~SideConnection() = default;

// The arguments are taken by value because the coroutine still uses them after it suspends.
// `config` must not be null, as it is dereferenced below.
asio::awaitable<Result<SideConnection, SideConnectFailure>> SideConnection::open(
    runtime::Runtime& rt, std::string host, std::uint16_t port, SharedTlsConfig config,
    TlsServerName name) {
    tcp::resolver resolver(rt.io_context());
    std::error_code resolve_ec;
    // numeric_service makes the resolver take the port as a number rather than look it up as a
    // service name.
    auto results =
        co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                        asio::redirect_error(asio::use_awaitable, resolve_ec));
    rethrow_cancelled(resolve_ec);
    if (resolve_ec) co_return err(SideConnectFailure::Connect);

    tcp::socket socket(rt.io_context());
    std::error_code connect_ec;
    // Goes through the resolved addresses until one accepts; an error here means that none did.
    co_await asio::async_connect(socket, results,
                                 asio::redirect_error(asio::use_awaitable, connect_ec));
    rethrow_cancelled(connect_ec);
    if (connect_ec) co_return err(SideConnectFailure::Connect);

    std::error_code option_ec;
    socket.set_option(tcp::no_delay(true), option_ec);
    if (option_ec) co_return err(SideConnectFailure::NoDelay);

    // Must come before the move of `config` into Impl below, which leaves the local pointer null.
    ssl_st* ssl = new_client_ssl(*config, name);
    if (ssl == nullptr) co_return err(SideConnectFailure::Handshake);
    auto impl = std::make_unique<Impl>(std::move(socket), ssl, std::move(config));
    std::error_code handshake_ec;
    co_await impl->stream.async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, handshake_ec));
    rethrow_cancelled(handshake_ec);
    // Returning destroys `impl`, which closes the connected socket.
    if (handshake_ec) co_return err(SideConnectFailure::Handshake);
    co_return SideConnection(std::move(impl));
}

// One call may take only part of the data: if 4,000 of 10,000 bytes go out, the next round sends
// the remaining 6,000. The bytes behind the span must stay valid until this ends. An empty span
// succeeds without touching the stream.
asio::awaitable<bool> SideConnection::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        std::error_code ec;
        const std::size_t n =
            co_await impl_->stream.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        rethrow_cancelled(ec);
        // Without the zero check, a write that takes nothing and reports no error would repeat
        // forever.
        if (ec || n == 0) co_return false;
        bytes = bytes.subspan(n);
    }
    co_return true;
}

asio::awaitable<bool> SideConnection::read_exact(std::span<std::uint8_t> out) {
    if (out.empty()) co_return true;
    std::error_code ec;
    // Completes only when `out` is full or an error occurs. If the stream ends early, the bytes
    // already read are consumed, so a false result cannot be retried from the same place.
    const std::size_t n =
        co_await asio::async_read(impl_->stream, asio::buffer(out.data(), out.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
    rethrow_cancelled(ec);
    co_return !ec && n == out.size();
}

Result<SecretFrame, protocol::EncodeError> encode_secret_frame(
    const protocol::ClientRequest& request, std::uint32_t request_id,
    std::pmr::memory_resource* memory) {
    auto encoded = protocol::encode_request_secret(request, request_id);
    if (!encoded) return err(std::move(encoded.error()));
    // Sized from the encoded bytes up front, so the append has no need to grow the buffer. The
    // frame keeps using `memory`, which must outlive it.
    SecretFrame frame(encoded->size(), std::pmr::polymorphic_allocator<std::uint8_t>(memory));
    frame.append(encoded->bytes());
    return frame;
}

// The lambda holds `conn` by reference, so the connection must be neither moved nor destroyed
// until the read ends.
asio::awaitable<Result<protocol::Frame, SideFrameFailure>> read_side_frame(
    SideConnection& conn, std::uint32_t min_length, std::uint32_t max_length) {
    co_return co_await read_length_prefixed_frame(
        [&conn](std::span<std::uint8_t> out) { return conn.read_exact(out); }, min_length,
        max_length);
}

}  // namespace lorvane::net
