/*
 * Brings up an authorised voice link over QUIC, or returns the reason as text. One overall time
 * limit covers the whole sequence: TLS configuration on a blocking task, name resolution,
 * handshakes address by address, then the authorisation exchange. The first address whose
 * handshake succeeds is kept, and authorisation runs once on that link only. The link under
 * construction is owned by a local throughout, so an early return also closes the connection.
 */
#include "lorvane/voice/net/voice_connection.hpp"

#include <asio.hpp>
#include <utility>

#include "lorvane/net/frame_read.hpp"
#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/message.hpp"
#include "lorvane/protocol/request.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "quic_client.hpp"

namespace lorvane::voice {

namespace {

using VoiceResult = Result<VoiceLink, std::string>;

// Releases the authorisation stream before the frame it may still send from goes away.
class StreamRelease {
public:
    // Keeps a bare pointer, so the connection must outlive this guard.
    StreamRelease(QuicConnection& conn, std::int64_t id) : conn_(&conn), id_(id) {}
    // A copy would release the same stream id a second time.
    StreamRelease(const StreamRelease&) = delete;
    StreamRelease& operator=(const StreamRelease&) = delete;
    ~StreamRelease() { conn_->release_stream(id_); }

private:
    QuicConnection* conn_;
    std::int64_t id_;
};

// Steps after the handshake: the authorisation exchange on one bidirectional stream.
asio::awaitable<Result<void, std::string>> authorize(QuicConnection& conn,
                                                     const VoiceConnectionInputs& inputs,
                                                     const VoiceConnectOptions& options) {
    auto stream = conn.open_bidi_stream();
    if (!stream) co_return err(std::move(stream).error());
    const std::int64_t id = *stream;

    std::pmr::polymorphic_allocator<std::uint8_t> alloc(
        options.frame_memory != nullptr ? options.frame_memory : std::pmr::get_default_resource());
    // Empty at first because the size is known only after encoding, and declared outside the block
    // so that it outlives the encoder's buffer.
    std::optional<AuthFrameBuffer> frame;
    {
        const protocol::ClientRequest request{
            protocol::ClientRequest::VoiceAuthorize{inputs.token}};
        auto encoded = protocol::encode_request_secret(request, 1);
        if (!encoded) {
            // The guard below does not exist yet, so this exit must release the stream by hand.
            conn.release_stream(id);
            co_return err(encoded.error().message());
        }
        frame.emplace(encoded->size(), alloc);
        frame->append(encoded->bytes());
    }  // the encoder's own buffer is wiped here
    // Declared after the frame, so it runs first on every way out (the frame is wiped after).
    StreamRelease release(conn, id);

    if (auto w = co_await conn.write_stream(id, frame->bytes(), true); !w) {
        co_return err(std::move(w).error());
    }
    // The callback borrows the connection but copies the id; a length prefix outside the two
    // bounds comes back as BadLength.
    auto decoded = co_await net::read_length_prefixed_frame(
        [&conn, id](std::span<std::uint8_t> out) { return conn.read_stream_exact(id, out); },
        protocol::MIN_FRAME_LENGTH, kVoiceMaxReplyLength);
    if (!decoded) {
        net::FrameReadFailure& failure = decoded.error();
        // Which error field is read depends on the kind: a stream that ended early uses
        // read_error, a malformed frame uses frame_error.
        switch (failure.kind) {
            case net::FrameReadFailure::Kind::EndedInPrefix:
            case net::FrameReadFailure::Kind::EndedInBody:
                co_return err(std::move(failure.read_error));
            case net::FrameReadFailure::Kind::BadLength:
                co_return err(std::string(kInvalidVoiceResponseLength));
            case net::FrameReadFailure::Kind::BadFrame:
                co_return err(failure.frame_error->message());
        }
    }
    // The request was encoded with id 1, so a reply carrying 2, for example, is rejected before
    // its message is decoded.
    if (decoded->request_id != 1) co_return err(std::string(kInvalidVoiceResponseId));
    auto message = protocol::decode_server_message(*decoded);
    if (!message) co_return err(message.error().message());
    if (const auto* ok = std::get_if<protocol::ServerMessage::VoiceAuthorized>(&message->value)) {
        // A different session value falls through to the final error, just as an unexpected
        // message type does.
        if (ok->confirm == inputs.voice_session) co_return Result<void, std::string>{};
    } else if (const auto* refused = std::get_if<protocol::ServerMessage::Error>(&message->value)) {
        co_return err(refused->message);
    }
    co_return err(std::string(kInvalidVoiceAuthorization));
}

}  // namespace

// The host is taken by value so that it lives in the coroutine frame while the lookup is
// suspended.
asio::awaitable<Result<std::vector<VoiceAddress>, std::string>> resolve_voice_host(
    runtime::Runtime& rt, std::string host, std::uint16_t port) {
    asio::ip::udp::resolver resolver(rt.io_context());
    asio::error_code ec;
    auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(ec.message());
    std::vector<VoiceAddress> out;
    for (const auto& entry : results) {
        out.push_back(
            VoiceAddress{entry.endpoint().address().to_string(), entry.endpoint().port()});
    }
    co_return out;
}

asio::awaitable<VoiceResult> connect_voice(runtime::Runtime& rt,
                                           const VoiceConnectionInputs& inputs,
                                           const VoiceConnectOptions& options) {
    // The path is copied into the job, which therefore does not depend on the caller's inputs
    // while it runs on another thread.
    auto built = co_await runtime::spawn_blocking(rt, [ca = inputs.endpoint.ca_cert] {
                     return build_quic_client_config(ca);
                 }).join();
    // Two layers: the outer result is the blocking task itself, the inner one is the configuration
    // build.
    if (!built) co_return err(built.error().text());
    if (!*built) co_return err(std::move(*built).error());
    SharedQuicClientConfig config = std::move(**built);

    const std::string& host = inputs.endpoint.host;
    auto resolved = options.resolve ? co_await options.resolve(rt, host, inputs.port)
                                    : co_await resolve_voice_host(rt, host, inputs.port);
    if (!resolved) co_return err(std::move(resolved).error());

    // Returned unchanged if the address list is empty; otherwise each failed handshake overwrites
    // it. With two addresses, a timeout followed by a handshake error reports the second one.
    std::string last_error(kNoVoiceAddress);
    VoiceLink link;
    for (const VoiceAddress& address : *resolved) {
        auto started = start_quic_client(rt, config, address, host);
        // Failing to start ends the whole call, whereas a failed handshake moves on to the next
        // address.
        if (!started) co_return err(std::move(started).error().text);
        // Held as a link from here on: every way out closes it with code 0 and "voice ended".
        VoiceLink attempt(std::move(*started));
        auto handshake =
            co_await runtime::timeout(rt, kVoiceHandshakeLimit, attempt.connection().handshake());
        if (!handshake) {
            last_error = kVoiceHandshakeTimedOut;
            continue;
        }
        if (!*handshake) {
            last_error = std::move(*handshake).error();
            continue;
        }
        // Moved out before the iteration ends, since the local attempt is destroyed there.
        link = std::move(attempt);
        break;
    }
    if (!link) co_return err(std::move(last_error));

    if (auto r = co_await authorize(link.connection(), inputs, options); !r) {
        co_return err(std::move(r).error());
    }
    co_return std::move(link);
}

asio::awaitable<VoiceResult> voice_connection(runtime::Runtime& rt, VoiceConnectionInputs inputs,
                                              VoiceConnectOptions options) {
    // Inputs and options are held by value here because connect_voice only borrows them across its
    // suspensions.
    auto r = co_await runtime::timeout(rt, kVoiceConnectLimit, connect_voice(rt, inputs, options));
    if (!r) co_return err(std::string(kVoiceConnectTimedOut));
    co_return std::move(*r);
}

}  // namespace lorvane::voice
