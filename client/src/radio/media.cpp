/*
 * Turns a side connection into a checked feed of audio for the player. open_media_connection puts
 * one deadline around media_connection_steps, which loads the TLS settings, connects, sends the
 * ticket and judges the answer. radio_media_connection then loops: read_media_reply takes a frame
 * and matches its request id, check_radio_chunk validates the decoded message, and the result goes
 * to the player's queue. Each step hands its failure back as text, and the first one ends the
 * stream with that text in StreamResult.
 */
#include "media.hpp"

#include <utility>

#include "lorvane/net/tls.hpp"
#include "lorvane/protocol/request.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"

namespace lorvane::radio {

// Accepts a message only if it is radio audio and its fields agree with each other. The PCM buffer
// is moved out after every check has passed, so the sizes are read before it is emptied.
Result<RadioChunk> check_radio_chunk(protocol::ServerMessage message, std::uint64_t room_id) {
    auto* audio = message.get_if<protocol::ServerMessage::RadioAudio>();
    if (audio == nullptr) return err(std::string(kUnexpectedRadioMessage));
    const std::uint32_t channels = audio->channels;
    const std::uint32_t rate = audio->sample_rate;
    const std::size_t bytes = audio->pcm.size();
    // The channel test must come first: it short-circuits, which keeps the modulus and division by
    // 2 * channels away from zero. A chunk holds at most rate / 50 + 1 frames, so 48,000 Hz stereo
    // allows 961 frames, or 3,844 bytes, which also fits the 4,096 byte cap. Track 0 and an empty
    // buffer must occur together, and then the position must be 0 too.
    const bool valid =
        (channels == 1 || channels == 2) && rate >= kMinChunkRate && rate <= kMaxChunkRate &&
        audio->stream_key == room_id && bytes <= kMaxChunkBytes && bytes % (2 * channels) == 0 &&
        bytes / (2 * channels) <= rate / 50 + 1 && audio->position_ms <= kMaxChunkOffset &&
        (audio->track_id == 0) == (bytes == 0) && (audio->track_id != 0 || audio->position_ms == 0);
    if (!valid) return err(std::string(kInvalidPcmChunk));
    return RadioChunk{std::move(audio->pcm), audio->track_id, audio->position_ms, rate,
                      static_cast<std::uint16_t>(channels)};
}

asio::awaitable<Result<protocol::ServerMessage>> read_media_reply(net::SideConnection& conn,
                                                                  std::uint32_t request_id) {
    auto frame = co_await net::read_side_frame(conn, kMinMediaFrameLength, kMaxMediaFrameLength);
    if (!frame) {
        using Kind = net::SideFrameFailure::Kind;
        // Gives each way a frame can fail its own text. Only a malformed frame carries a nested
        // error whose message is passed on.
        switch (frame.error().kind) {
            case Kind::EndedInPrefix:
                co_return err(std::string(kMediaEndedInPrefix));
            case Kind::EndedInBody:
                co_return err(std::string(kMediaEarlyEof));
            case Kind::BadLength:
                co_return err(std::string(kInvalidMediaFrameLength));
            case Kind::BadFrame:
                co_return err(frame.error().frame_error->message());
        }
    }
    // The id is compared before decoding, so a frame that answers another request is refused
    // whatever its body holds. Authorisation replies carry id 1 and streamed chunks carry id 0.
    if (frame->request_id != request_id) co_return err(std::string(kInvalidMediaResponseId));
    auto message = protocol::decode_server_message(*frame);
    if (!message) co_return err(message.error().message());
    co_return std::move(*message);
}

namespace {

asio::awaitable<Result<net::SideConnection>> media_connection_steps(
    runtime::Runtime& rt, config::ServerEndpoint endpoint, protocol::SecretString ticket,
    std::uint64_t expected, std::pmr::memory_resource* frame_memory) {
    // Building the TLS configuration from a path is handed to a blocking job so that it does not
    // stall the coroutine's executor. The lambda owns a copy of the path.
    auto job = runtime::spawn_blocking(
        rt, [ca = endpoint.ca_cert] { return net::tls_client_config_from_path(ca); });
    auto config = co_await job.join();
    // Two layers can fail here: the outer result says whether the job delivered anything, the
    // inner one whether the configuration could be built.
    if (!config) co_return err(std::string(kMediaTlsUnavailable));
    if (!*config) co_return err(std::move(config->error()));

    auto name = net::make_tls_server_name(endpoint.host);
    if (!name) co_return err(std::string(kMediaInvalidServerName));
    auto conn = co_await net::SideConnection::open(rt, endpoint.host, endpoint.port,
                                                   std::move(**config), std::move(*name));
    if (!conn) {
        switch (conn.error()) {
            case net::SideConnectFailure::Connect:
                co_return err(std::string(kMediaConnectFailed));
            case net::SideConnectFailure::NoDelay:
                co_return err(std::string(kMediaNoDelayFailed));
            case net::SideConnectFailure::Handshake:
                co_return err(std::string(kMediaHandshakeFailed));
        }
    }

    // The encoded ticket is held until the reply has been judged and wiped on every way out.
    auto frame = net::encode_secret_frame(protocol::ClientRequest::MediaAuthorize{ticket},
                                          kMediaAuthorizeRequestId, frame_memory);
    if (!frame) co_return err(std::string(kMediaInvalidTicket));
    if (!co_await conn->write_all(frame->bytes())) co_return err(std::string(kMediaWriteFailed));
    auto reply = co_await read_media_reply(*conn, kMediaAuthorizeRequestId);
    if (!reply) co_return err(std::move(reply.error()));
    // Shown to the user as the server wrote it; the screen sanitises it when drawn.
    if (const auto* refused = reply->get_if<protocol::ServerMessage::Error>()) {
        co_return err(refused->message);
    }
    const auto* ready = reply->get_if<protocol::ServerMessage::MediaReady>();
    // The server must echo the value the caller expects; a ready message with another value counts
    // as a failed authorisation.
    if (ready == nullptr || ready->confirm != expected) {
        co_return err(std::string(kInvalidMediaResponse));
    }
    co_return std::move(*conn);
}

}  // namespace

asio::awaitable<Result<net::SideConnection>> open_media_connection(
    runtime::Runtime& rt, config::ServerEndpoint endpoint, protocol::SecretString ticket,
    std::uint64_t expected, std::pmr::memory_resource* frame_memory) {
    // The limit covers all the steps together, so a slow connect leaves less time for the
    // handshake and reply. The outer result reports the timeout and the inner one the outcome of
    // the steps.
    auto opened = co_await runtime::timeout(
        rt, kMediaOpenLimit,
        media_connection_steps(rt, std::move(endpoint), std::move(ticket), expected, frame_memory));
    if (!opened) co_return err(std::string(kMediaTimedOut));
    co_return std::move(*opened);
}

asio::awaitable<StreamResult> radio_media_connection(runtime::Runtime& rt, StreamArgs args) {
    // The generation is recorded first, so every exit below returns it and the receiver can tell
    // which playback the error belongs to.
    StreamResult result{args.playback_generation, {}};
    // A radio stream expects the confirmation value 0.
    auto conn =
        co_await open_media_connection(rt, std::move(args.endpoint), std::move(args.ticket), 0);
    if (!conn) {
        result.error = std::move(conn.error());
        co_return result;
    }
    for (;;) {
        // The limit applies to each frame and starts afresh on every pass, so a stream may run for
        // hours but not pause for ten seconds. Empty chunks count as frames and keep it alive.
        auto reply = co_await runtime::timeout(rt, kStreamFrameLimit,
                                               read_media_reply(*conn, kStreamRequestId));
        if (!reply) {
            result.error = std::string(kNoRadioAudio);
            co_return result;
        }
        if (!*reply) {
            result.error = std::move(reply->error());
            co_return result;
        }
        auto chunk = check_radio_chunk(std::move(**reply), args.room_id);
        if (!chunk) {
            result.error = std::move(chunk.error());
            co_return result;
        }
        // Empty chunks are forwarded as well, because the player reacts to item 0 by silencing
        // what is queued. The generation travels with each chunk so that the player can notice a
        // new playback.
        auto sent = co_await args.player.send(
            PlayerCommand::Play{std::move(chunk->samples), chunk->item, chunk->offset, chunk->rate,
                                chunk->channels, args.playback_generation});
        if (!sent) {
            result.error = std::string(kAudioWorkerStopped);
            co_return result;
        }
    }
}

}  // namespace lorvane::radio
