// The radio's media connection: a side connection to the chat server authorised with a media
// ticket, then either a stream of PCM chunks (the stream task) or a track upload.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "lorvane/common/result.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/net/side_connection.hpp"
#include "lorvane/protocol/message.hpp"
#include "lorvane/protocol/secret_string.hpp"
#include "lorvane/runtime/queue.hpp"
#include "player_messages.hpp"

namespace lorvane::runtime {
class Runtime;
}

namespace lorvane::radio {

inline constexpr std::string_view kMediaTimedOut = "Media connection timed out";
inline constexpr std::string_view kMediaTlsUnavailable = "Media TLS is unavailable";
inline constexpr std::string_view kMediaInvalidServerName = "Invalid TLS server hostname";
inline constexpr std::string_view kMediaConnectFailed = "Media connection failed";
inline constexpr std::string_view kMediaNoDelayFailed = "Could not configure media connection";
inline constexpr std::string_view kMediaHandshakeFailed = "Media TLS handshake failed";
inline constexpr std::string_view kMediaInvalidTicket = "Invalid media ticket";
inline constexpr std::string_view kMediaWriteFailed = "Could not send media authorization";
inline constexpr std::string_view kInvalidMediaResponse = "Invalid media transfer response";
inline constexpr std::string_view kInvalidMediaFrameLength = "Invalid media frame length";
inline constexpr std::string_view kMediaEndedInPrefix = "Media connection ended unexpectedly";
inline constexpr std::string_view kMediaEarlyEof = "early eof";
inline constexpr std::string_view kInvalidMediaResponseId = "Invalid media response id";
inline constexpr std::string_view kUnexpectedRadioMessage = "Unexpected radio stream message";
inline constexpr std::string_view kInvalidPcmChunk = "Invalid PCM radio chunk";
inline constexpr std::string_view kNoRadioAudio = "No radio audio received for ten seconds";
inline constexpr std::string_view kAudioWorkerStopped = "Audio worker stopped";

inline constexpr std::uint32_t kMediaAuthorizeRequestId = 1;
inline constexpr std::uint32_t kStreamRequestId = 0;
inline constexpr std::uint32_t kMinMediaFrameLength = 6;
inline constexpr std::uint32_t kMaxMediaFrameLength = 8192;
inline constexpr std::size_t kMaxChunkBytes = 4096;
inline constexpr std::uint64_t kMaxChunkOffset = 600'000;
inline constexpr std::uint32_t kMinChunkRate = 8000;
inline constexpr std::uint32_t kMaxChunkRate = 48000;
inline constexpr std::chrono::seconds kMediaOpenLimit{20};
inline constexpr std::chrono::seconds kStreamFrameLimit{10};

// One accepted chunk of the stream.
struct RadioChunk {
    protocol::Bytes samples;
    std::uint64_t item = 0;
    std::uint64_t offset = 0;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    bool operator==(const RadioChunk&) const = default;
};

// Takes the PCM bytes out of `message` when it is accepted.
Result<RadioChunk> check_radio_chunk(protocol::ServerMessage message, std::uint64_t room_id);

// Reads one frame of 6 to 8,192 bytes carrying `request_id` and decodes it.
asio::awaitable<Result<protocol::ServerMessage>> read_media_reply(net::SideConnection& conn,
                                                                  std::uint32_t request_id);

// Connects, authorises with `ticket` and waits for the server to confirm `expected`, all within
// 20 s. The encoded authorisation lives in `frame_memory` and is wiped when released.
asio::awaitable<Result<net::SideConnection>> open_media_connection(
    runtime::Runtime& rt, config::ServerEndpoint endpoint, protocol::SecretString ticket,
    std::uint64_t expected,
    std::pmr::memory_resource* frame_memory = std::pmr::new_delete_resource());

struct StreamArgs {
    config::ServerEndpoint endpoint;
    protocol::SecretString ticket;
    runtime::Sender<PlayerCommand> player;
    std::uint64_t playback_generation = 0;
    std::uint64_t room_id = 0;
};

struct StreamResult {
    std::uint64_t playback_generation = 0;
    std::string error;
    bool operator==(const StreamResult&) const = default;
};

// Streams until a failure ends it (it never ends otherwise); aborting it releases everything.
asio::awaitable<StreamResult> radio_media_connection(runtime::Runtime& rt, StreamArgs args);

}  // namespace lorvane::radio
