/*
 * Checks the frame wire format from three sides: encode_frame, the one-shot decode_frame, and
 * FrameDecoder, which receives a stream in arbitrary pieces. Input for the decoder tests is
 * assembled by hand with the small helpers at the top, so a mistake shared by encoder and decoder
 * cannot hide itself. The decoder tests push chunks, collect the frames each call completes and
 * compare them with the originals, also looking at how many bytes stay buffered. A bad length
 * prefix ends a decoder's life: the tests require every later push tried on it to fail.
 */
#include "lorvane/protocol/frame.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace lorvane::protocol {
namespace {

using PE = ProtocolError;

// Writes length, opcode and request id in big-endian order, then the payload. The length is taken
// as given rather than computed, so a test can announce a size that disagrees with the bytes that
// follow.
Bytes wire(std::uint32_t length, std::uint16_t opcode, std::uint32_t request_id, ByteSpan payload) {
    Bytes out = {
        static_cast<std::uint8_t>(length >> 24),     static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8),      static_cast<std::uint8_t>(length),
        static_cast<std::uint8_t>(opcode >> 8),      static_cast<std::uint8_t>(opcode),
        static_cast<std::uint8_t>(request_id >> 24), static_cast<std::uint8_t>(request_id >> 16),
        static_cast<std::uint8_t>(request_id >> 8),  static_cast<std::uint8_t>(request_id)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The announced length covers the 2-byte opcode, the 4-byte request id and the payload, but not
// the 4 length bytes themselves. A 50-byte payload therefore gives length 56 and 60 bytes on the
// wire.
Bytes wire(const Frame& f) {
    return wire(static_cast<std::uint32_t>(f.payload.size() + 6), f.opcode, f.request_id,
                f.payload);
}

// Produces the four length bytes alone, for cases where the prefix by itself must decide the
// outcome.
Bytes prefix(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Yields 3, 10, 17 and so on, modulo 256. Since 7 is odd, the values repeat only after 256 bytes,
// so a lost, doubled or shifted byte shows up in a comparison where a constant fill would hide it.
FrameBytes pattern(std::size_t n) {
    FrameBytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

TEST(EncodeFrameTest, LayoutAndRoundTrip) {
    // Frame is initialised as payload, request id, opcode, whereas the wire carries the opcode
    // before the request id.
    const Frame frame{FrameBytes{0xAA, 0xBB}, 0x01020304, 0x0A01};
    auto bytes = encode_frame(frame);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (Bytes{0, 0, 0, 8, 0x0A, 0x01, 1, 2, 3, 4, 0xAA, 0xBB}));
    auto back = decode_frame(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, frame);
}

TEST(EncodeFrameTest, PayloadLimit) {
    // 1048570 payload bytes plus the 6 header bytes make length 1048576, the largest one accepted;
    // the prefix brings the total to 1048580.
    Frame largest{FrameBytes(1048570, 0x5A), 1, 2};
    auto ok = encode_frame(largest);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 1048580u);
    EXPECT_EQ(Bytes(ok->begin(), ok->begin() + 4), prefix(1048576));
    EXPECT_EQ(*decode_frame(*ok), largest);

    // One more byte moves the length to 1048577. The error carries that length, not the payload
    // size of 1048571.
    largest.payload.push_back(0);
    auto too_big = encode_frame(largest);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), EncodeError(EncodeError::FrameTooLarge{1048577}));
    EXPECT_EQ(too_big.error().message(), "frame length 1048577 exceeds the protocol limit");
}

TEST(DecodeFrameTest, ChecksInOrder) {
    // The length range is judged before the body is looked for: a lone prefix of 5 is an invalid
    // length although its body is absent too, while a lone prefix of 6 is in range and so counts
    // as truncated.
    const std::pair<Bytes, ProtocolError> cases[] = {
        {Bytes{}, PE::Truncated{}},
        {Bytes{0, 0, 0}, PE::Truncated{}},
        {prefix(0), PE::InvalidFrameLength{0}},
        {prefix(5), PE::InvalidFrameLength{5}},
        {prefix(1048577), PE::FrameTooLarge{1048577}},
        {prefix(0xFFFFFFFF), PE::FrameTooLarge{0xFFFFFFFF}},
        {prefix(6), PE::Truncated{}},
        {wire(10, 1, 2, Bytes(3)), PE::Truncated{}},      // 9 bytes follow the prefix
        {wire(10, 1, 2, Bytes(5)), PE::TrailingBytes{}},  // 11 bytes follow
    };
    for (const auto& [bytes, error] : cases) {
        auto r = decode_frame(bytes);
        ASSERT_FALSE(r) << bytes.size();
        EXPECT_EQ(r.error(), error) << error.debug();
    }
    EXPECT_EQ(ProtocolError(PE::InvalidFrameLength{5}).message(),
              "frame length 5 is smaller than the 6-byte header");
}

TEST(DecodeFrameTest, EmptyPayload) {
    auto r = decode_frame(wire(6, 0x0005, 9, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->opcode, 0x0005);
    EXPECT_EQ(r->request_id, 9u);
    EXPECT_TRUE(r->payload.empty());
}

TEST(DecodeFrameTest, LargestFrame) {
    const Bytes bytes = wire(1048576, 7, 8, pattern(1048570));
    auto r = decode_frame(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, pattern(1048570));
}

class FrameDecoderTest : public ::testing::Test {
protected:
    // Uses EXPECT because the ASSERT macros need a function returning void. On failure it hands
    // back an empty vector, so the caller's own size checks still run.
    std::vector<Frame> push_ok(ByteSpan chunk) {
        auto r = decoder.push(chunk);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? std::move(*r) : std::vector<Frame>{};
    }
    // GoogleTest builds a new fixture object for each test, so no bytes carry over from one test
    // to another.
    FrameDecoder decoder;
};

TEST_F(FrameDecoderTest, EmptyPayloadFrame) {
    auto frames = push_ok(wire(6, 3, 7, {}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Frame{{}, 7, 3}));
    EXPECT_EQ(decoder.buffered(), 0u);
}

TEST_F(FrameDecoderTest, ThreeFramesAndTheStartOfAFourth) {
    const Frame a{pattern(1), 1, 0x0310}, b{{}, 2, 0x0005}, c{pattern(300), 3, 0x0004},
        d{pattern(50), 4, 0x0002};
    Bytes stream;
    for (const Frame* f : {&a, &b, &c, &d}) {
        const Bytes w = wire(*f);
        stream.insert(stream.end(), w.begin(), w.end());
    }
    // The frames take 11, 10, 310 and 60 bytes, 391 in all. Cutting at 371 delivers three whole
    // frames and the first 40 bytes of the fourth.
    const std::size_t cut = stream.size() - 20;
    auto first = push_ok(ByteSpan(stream).first(cut));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], a);
    EXPECT_EQ(first[1], b);
    EXPECT_EQ(first[2], c);
    EXPECT_EQ(decoder.buffered(), 60u - 20u);
    auto rest = push_ok(ByteSpan(stream).subspan(cut));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], d);
}

TEST_F(FrameDecoderTest, EverySplitPointOfTwoFrames) {
    const Frame a{pattern(13), 0xDEADBEEF, 0x0410}, b{{}, 5, 0x0006};
    Bytes stream = wire(a);
    const Bytes wb = wire(b);
    stream.insert(stream.end(), wb.begin(), wb.end());
    // The stream is 23 + 10 = 33 bytes. With i <= j, both running up to 33, this covers 595 ways
    // to cut it into three parts, including empty ones and cuts inside a prefix or header.
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        for (std::size_t j = i; j <= stream.size(); ++j) {
            // A local decoder per split keeps one combination from affecting the next.
            FrameDecoder d;
            std::vector<Frame> all;
            for (auto part : {ByteSpan(stream).subspan(0, i), ByteSpan(stream).subspan(i, j - i),
                              ByteSpan(stream).subspan(j)}) {
                auto r = d.push(part);
                ASSERT_TRUE(r);
                all.insert(all.end(), r->begin(), r->end());
            }
            ASSERT_EQ(all.size(), 2u) << i << " " << j;
            EXPECT_EQ(all[0], a);
            EXPECT_EQ(all[1], b);
        }
    }
}

TEST_F(FrameDecoderTest, ByteAtATime) {
    const Frame f{pattern(1000), 77, 0x0613};
    const Bytes w = wire(f);
    std::vector<Frame> got;
    for (std::size_t i = 0; i < w.size(); ++i) {
        auto r = push_ok(ByteSpan(w).subspan(i, 1));
        // The frame must appear with its last byte and no earlier: the first 1009 pushes return
        // nothing, the 1010th returns the frame.
        EXPECT_EQ(r.empty(), i + 1 < w.size());
        got.insert(got.end(), r.begin(), r.end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f);
}

TEST_F(FrameDecoderTest, LargestFrameInChunks) {
    const Frame f{pattern(1048570), 1, 2};
    const Bytes w = wire(f);
    std::vector<Frame> got;
    for (std::size_t i = 0; i < w.size(); i += 8192) {
        // The stream is 128 * 8192 + 4 bytes, so the last chunk has only 4. Without the min,
        // subspan would reach past the end, which is undefined.
        auto r = push_ok(ByteSpan(w).subspan(i, std::min<std::size_t>(8192, w.size() - i)));
        got.insert(got.end(), r.begin(), r.end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f);
}

struct BadPrefix {
    std::uint32_t length;
    ProtocolError error;
};

class FrameDecoderPoisonTest : public ::testing::TestWithParam<BadPrefix> {};

TEST_P(FrameDecoderPoisonTest, BadPrefixDiscardsTheChunkAndPoisons) {
    FrameDecoder decoder;
    // A complete, valid frame precedes the bad prefix. The push still returns only the error, so
    // that frame is not delivered.
    Bytes chunk = wire(Frame{pattern(4), 1, 1});
    const Bytes bad = prefix(GetParam().length);
    chunk.insert(chunk.end(), bad.begin(), bad.end());
    chunk.insert(chunk.end(), 20, 0);
    auto r = decoder.push(chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
    EXPECT_TRUE(decoder.poisoned());
    EXPECT_EQ(decoder.buffered(), 0u);
    const Bytes good = wire(Frame{{}, 1, 1});
    // Neither an empty chunk nor a well-formed frame revives the decoder, and the error is now
    // BufferPoisoned instead of the original one.
    for (ByteSpan next : {ByteSpan{}, ByteSpan(good)}) {
        auto again = decoder.push(next);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), ProtocolError(PE::BufferPoisoned{}));
        EXPECT_EQ(again.error().message(), "frame buffer cannot continue after a framing error");
    }
}

// The values sit just outside the accepted range of 6 to 1048576, plus both extremes of 32 bits.
// Adding the 4 prefix bytes to 0xFFFFFFFF in 32-bit arithmetic would wrap to 3.
INSTANTIATE_TEST_SUITE_P(Lengths, FrameDecoderPoisonTest,
                         ::testing::Values(BadPrefix{0, PE::InvalidFrameLength{0}},
                                           BadPrefix{5, PE::InvalidFrameLength{5}},
                                           BadPrefix{1048577, PE::FrameTooLarge{1048577}},
                                           BadPrefix{0xFFFFFFFF, PE::FrameTooLarge{0xFFFFFFFF}}));

TEST_F(FrameDecoderTest, PrefixSplitAcrossCallsIsCheckedWhenComplete) {
    // The bytes are 00 10 00 01. After three of them the length could still become 1048576, which
    // is legal, so the decoder can reject it only on the fourth.
    const Bytes bad = prefix(1048577);
    EXPECT_TRUE(push_ok(ByteSpan(bad).first(1)).empty());
    EXPECT_TRUE(push_ok(ByteSpan(bad).subspan(1, 2)).empty());
    auto r = decoder.push(ByteSpan(bad).subspan(3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProtocolError(PE::FrameTooLarge{1048577}));
}

TEST_F(FrameDecoderTest, LargestLengthIsAccepted) {
    EXPECT_TRUE(push_ok(prefix(1048576)).empty());
    EXPECT_FALSE(decoder.poisoned());
    // Storage follows the bytes that arrived, not the announced length.
    EXPECT_EQ(decoder.buffered(), 4u);
}

}  // namespace
}  // namespace lorvane::protocol
