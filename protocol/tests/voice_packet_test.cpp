/*
 * Checks the voice datagram codec in both directions: exact bytes out, round trips at the size
 * limits, and the shapes that each side refuses. The encoder is compared with literal bytes, while
 * the decoder is mostly fed by a local builder that writes the header by hand, so it can produce
 * datagrams the encoder rejects. Both sides are held to the same rules on session, kind and
 * payload size.
 */
#include "lorvane/protocol/voice_packet.hpp"

#include <gtest/gtest.h>

namespace lorvane::protocol {
namespace {

using PE = ProtocolError;

// Builds magic, big-endian session, fixed seq and timestamp, kind, then payload, without checking
// any of them. The magic must have at least four characters, since exactly four are copied.
Bytes datagram(std::uint64_t session, std::uint8_t kind, std::size_t payload,
               const char* magic = "LRV1") {
    Bytes out(magic, magic + 4);
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(session >> (8 * i)));
    // Seq 1 and timestamp 960 (0x03C0 = 3 * 256 + 192), which DecodeAcceptedShapes expects back.
    const Bytes seq_ts = {0, 0, 0, 1, 0, 0, 3, 0xC0};
    out.insert(out.end(), seq_ts.begin(), seq_ts.end());
    out.push_back(kind);
    for (std::size_t i = 0; i < payload; ++i)
        out.push_back(static_cast<std::uint8_t>(i));
    return out;
}

TEST(VoicePacketTest, EncodeLayout) {
    // Every session byte differs, so a wrong byte order would show in the comparison.
    const VoicePacket packet{Bytes{0xAB}, 0x0102030405060708ULL, 0xFFFFFFFF, 960,
                             VoicePacketKind::Audio};
    auto bytes = encode_voice_packet(packet);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (Bytes{'L', 'R',  'V',  '1',  1,    2, 3, 4, 5,    6, 7,
                             8,   0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 3, 0xC0, 0, 0xAB}));
}

TEST(VoicePacketTest, RoundTripsAtTheLimits) {
    const VoicePacket packets[] = {
        {Bytes(1, 7), 1, 0, 0, VoicePacketKind::Audio},
        {Bytes(512, 9), UINT64_MAX, 0xFFFFFFFF, 0xFFFFFFFF, VoicePacketKind::Audio},
        {{}, 42, 0xFFFFFFFF, 0xFFFFFFFF, VoicePacketKind::Empty},
    };
    for (const auto& packet : packets) {
        auto bytes = encode_voice_packet(packet);
        ASSERT_TRUE(bytes);
        // The header takes 4 + 8 + 4 + 4 + 1 = 21 bytes.
        EXPECT_EQ(bytes->size(), 21 + packet.payload.size());
        auto back = decode_voice_packet(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, packet);
    }
}

TEST(VoicePacketTest, EncodeRefusesBadShapes) {
    // Each entry breaks one rule: zero session, audio without payload, 513 bytes where 512 is the
    // limit, an empty kind with payload, and a kind that is neither 0 nor 1.
    const VoicePacket bad[] = {
        {Bytes(1), 0, 0, 0, VoicePacketKind::Audio},    {{}, 1, 0, 0, VoicePacketKind::Audio},
        {Bytes(513), 1, 0, 0, VoicePacketKind::Audio},  {Bytes(1), 1, 0, 0, VoicePacketKind::Empty},
        {{}, 1, 0, 0, static_cast<VoicePacketKind>(2)},
    };
    for (const auto& packet : bad) {
        auto r = encode_voice_packet(packet);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), EncodeError(EncodeError::InvalidValue{invalid::kVoicePacket}));
        EXPECT_EQ(r.error().message(), "invalid field value: invalid voice packet");
    }
}

// Length is checked before magic, and the remaining faults share one error. The LRV2 case is a
// full 21 bytes and otherwise valid, so only its magic can fail.
TEST(VoicePacketTest, DecodeChecksInOrder) {
    const std::pair<Bytes, ProtocolError> cases[] = {
        {Bytes{}, PE::Truncated{}},
        // 20 bytes with a wrong magic is still Truncated.
        {Bytes(20, 'x'), PE::Truncated{}},
        {datagram(1, 1, 0, "LRV2"), PE::InvalidValue{invalid::kVoiceMagic}},
        {datagram(0, 1, 0), PE::InvalidValue{invalid::kVoicePacket}},
        {datagram(0, 0, 5), PE::InvalidValue{invalid::kVoicePacket}},
        {datagram(1, 0, 0), PE::InvalidValue{invalid::kVoicePacket}},
        {datagram(1, 0, 513), PE::InvalidValue{invalid::kVoicePacket}},
        {datagram(1, 1, 1), PE::InvalidValue{invalid::kVoicePacket}},
        {datagram(1, 2, 0), PE::InvalidValue{invalid::kVoicePacket}},
        {datagram(1, 255, 10), PE::InvalidValue{invalid::kVoicePacket}},
    };
    for (const auto& [bytes, error] : cases) {
        auto r = decode_voice_packet(bytes);
        ASSERT_FALSE(r) << bytes.size();
        EXPECT_EQ(r.error(), error) << bytes.size() << " " << error.debug();
    }
    EXPECT_EQ(ProtocolError(PE::InvalidValue{invalid::kVoiceMagic}).message(),
              "invalid field value: invalid voice magic");
}

TEST(VoicePacketTest, DecodeAcceptedShapes) {
    auto empty = decode_voice_packet(datagram(5, 1, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, VoicePacketKind::Empty);
    EXPECT_TRUE(empty->payload.empty());
    EXPECT_EQ(empty->session, 5u);
    EXPECT_EQ(empty->seq, 1u);
    EXPECT_EQ(empty->timestamp, 960u);

    auto one = decode_voice_packet(datagram(5, 0, 1));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->kind, VoicePacketKind::Audio);
    // The builder numbers payload bytes from 0, so a single byte is 0.
    EXPECT_EQ(one->payload, Bytes{0});

    auto full = decode_voice_packet(datagram(5, 0, 512));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->payload.size(), 512u);
    // The largest datagram is 21 + 512 = 533 bytes.
    EXPECT_EQ(datagram(5, 0, 512).size(), 533u);
}

}  // namespace
}  // namespace lorvane::protocol
