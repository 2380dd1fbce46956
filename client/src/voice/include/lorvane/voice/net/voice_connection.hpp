// The voice connection attempt: TLS set-up, the address walk, the QUIC handshake and the
// authorisation exchange on one bidirectional stream, all within 10 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/common/secret_buffer.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/protocol/secret_string.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/voice/net/quic_connection.hpp"

namespace lorvane::voice {

inline constexpr std::chrono::seconds kVoiceConnectLimit{10};
inline constexpr std::chrono::seconds kVoiceHandshakeLimit{3};
inline constexpr std::uint32_t kVoiceMaxReplyLength = 16'384;

inline constexpr std::string_view kVoiceConnectTimedOut = "Voice connection timed out";
inline constexpr std::string_view kNoVoiceAddress = "No voice server address found";
inline constexpr std::string_view kVoiceHandshakeTimedOut =
    "Voice UDP handshake timed out; check the server UDP firewall";
inline constexpr std::string_view kInvalidVoiceResponseLength = "Invalid voice response length";
inline constexpr std::string_view kInvalidVoiceResponseId = "Invalid voice response id";
inline constexpr std::string_view kInvalidVoiceAuthorization =
    "Invalid voice authorization response";
inline constexpr std::string_view kInvalidVoiceServerName = "invalid server name";

// One resolved address of the voice server.
struct VoiceAddress {
    std::string ip;  // literal, IPv4 or IPv6
    std::uint16_t port = 0;
    bool operator==(const VoiceAddress&) const = default;
};

// The system resolver; its text on failure.
using VoiceResolver = std::function<asio::awaitable<Result<std::vector<VoiceAddress>, std::string>>(
    runtime::Runtime&, std::string host, std::uint16_t port)>;
asio::awaitable<Result<std::vector<VoiceAddress>, std::string>> resolve_voice_host(
    runtime::Runtime& rt, std::string host, std::uint16_t port);

// The buffer of the encoded authorisation frame. Its storage comes from a memory resource so
// that a test can see the bytes as they are handed back; they are zero over the whole capacity.
using AuthFrameBuffer = BasicSecretBuffer<std::pmr::polymorphic_allocator<std::uint8_t>>;

struct VoiceConnectionInputs {
    config::ServerEndpoint endpoint;  // host and extra CA; its port is not used
    std::uint16_t port = 0;           // the voice port
    protocol::SecretString token;
    std::uint64_t voice_session = 0;  // expected in the reply
};

struct VoiceConnectOptions {
    VoiceResolver resolve;                              // empty: resolve_voice_host
    std::pmr::memory_resource* frame_memory = nullptr;  // empty: the default resource
};

// The whole attempt under the 10 s limit (as its own task, started by the worker).
asio::awaitable<Result<VoiceLink, std::string>> voice_connection(runtime::Runtime& rt,
                                                                 VoiceConnectionInputs inputs,
                                                                 VoiceConnectOptions options = {});

asio::awaitable<Result<VoiceLink, std::string>> connect_voice(runtime::Runtime& rt,
                                                              const VoiceConnectionInputs& inputs,
                                                              const VoiceConnectOptions& options);

}  // namespace lorvane::voice
