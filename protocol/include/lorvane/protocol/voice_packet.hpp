// Voice datagrams: "LRV1", sender session (u64, non-zero), seq (u32), timestamp (u32, 48 kHz
// samples), kind (0 audio with 1-512 Opus bytes, 1 empty); integers big-endian.
#pragma once

#include <array>
#include <cstdint>

#include "lorvane/common/result.hpp"
#include "lorvane/protocol/errors.hpp"
#include "lorvane/protocol/field.hpp"

namespace lorvane::protocol {

inline constexpr std::array<std::uint8_t, 4> VOICE_MAGIC = {'L', 'R', 'V', '1'};
inline constexpr std::size_t VOICE_HEADER_LEN = 21;
inline constexpr std::size_t MAX_VOICE_PAYLOAD = 512;

enum class VoicePacketKind : std::uint8_t {
    Audio = 0,
    Empty = 1,
};

struct VoicePacket {
    Bytes payload;
    std::uint64_t session = 0;
    std::uint32_t seq = 0;
    std::uint32_t timestamp = 0;
    VoicePacketKind kind = VoicePacketKind::Audio;

    bool operator==(const VoicePacket&) const = default;
};

Result<Bytes, EncodeError> encode_voice_packet(const VoicePacket& packet);
Result<VoicePacket, ProtocolError> decode_voice_packet(ByteSpan datagram);

}  // namespace lorvane::protocol
