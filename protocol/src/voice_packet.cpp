/*
 * Converts voice packets to and from single datagrams with big-endian numbers. Encoder and decoder
 * enforce the same rules: a nonzero session, and a payload that fits the kind.
 */
#include "lorvane/protocol/voice_packet.hpp"

#include <algorithm>

#include "lorvane/common/big_endian.hpp"

namespace lorvane::protocol {
namespace {

// Sends the highest byte first: 0x01020304 at width 4 becomes 01 02 03 04.
void put_be(Bytes& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Result<Bytes, EncodeError> encode_voice_packet(const VoicePacket& packet) {
    // Audio needs 1 to MAX_VOICE_PAYLOAD bytes and Empty needs none; any other kind is refused.
    const bool shape_ok =
        packet.kind == VoicePacketKind::Audio
            ? !packet.payload.empty() && packet.payload.size() <= MAX_VOICE_PAYLOAD
            : packet.kind == VoicePacketKind::Empty && packet.payload.empty();
    if (packet.session == 0 || !shape_ok) {
        return err(EncodeError::InvalidValue{invalid::kVoicePacket});
    }
    Bytes out;
    out.reserve(VOICE_HEADER_LEN + packet.payload.size());
    out.insert(out.end(), VOICE_MAGIC.begin(), VOICE_MAGIC.end());
    put_be(out, packet.session, 8);
    put_be(out, packet.seq, 4);
    put_be(out, packet.timestamp, 4);
    // The decoder reads 0 as Audio and 1 as Empty, so the enumerators must keep those values.
    out.push_back(static_cast<std::uint8_t>(packet.kind));
    out.insert(out.end(), packet.payload.begin(), packet.payload.end());
    return out;
}

Result<VoicePacket, ProtocolError> decode_voice_packet(ByteSpan datagram) {
    // At least 21 bytes are needed, since the kind sits at offset 20. This also covers the fixed
    // reads below.
    if (datagram.size() <= 20) return err(ProtocolError::Truncated{});
    if (!std::equal(VOICE_MAGIC.begin(), VOICE_MAGIC.end(), datagram.begin())) {
        return err(ProtocolError::InvalidValue{invalid::kVoiceMagic});
    }
    VoicePacket packet;
    packet.session = read_be(datagram.data() + 4, 8);
    if (packet.session == 0) return err(ProtocolError::InvalidValue{invalid::kVoicePacket});
    const std::uint8_t kind = datagram[20];
    const std::size_t n = datagram.size();
    const bool audio =
        kind == 0 && n > VOICE_HEADER_LEN && n <= VOICE_HEADER_LEN + MAX_VOICE_PAYLOAD;
    const bool empty = kind == 1 && n == VOICE_HEADER_LEN;
    // An unknown kind such as 2 leaves both flags false, as does Empty with trailing bytes.
    if (!audio && !empty) return err(ProtocolError::InvalidValue{invalid::kVoicePacket});
    packet.seq = read_be32(datagram.data() + 12);
    packet.timestamp = read_be32(datagram.data() + 16);
    packet.kind = audio ? VoicePacketKind::Audio : VoicePacketKind::Empty;
    packet.payload.assign(datagram.begin() + VOICE_HEADER_LEN, datagram.end());
    return packet;
}

}  // namespace lorvane::protocol
