// Decoders of outside data must not allocate on the strength of an announced length: these
// tests count the bytes requested from operator new while a decoder runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lorvane/protocol/field.hpp"
#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/message.hpp"
#include "test_bytes.hpp"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_bytes{0};
}  // namespace

void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_bytes.fetch_add(size);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace lorvane::protocol {
namespace {

using namespace test;

template <class F>
std::size_t bytes_allocated(F&& run) {
    g_bytes = 0;
    g_counting = true;
    run();
    g_counting = false;
    return g_bytes;
}

Bytes prefix(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

TEST(AllocationTest, FrameDecoderHoldsOnlyWhatArrived) {
    FrameDecoder decoder;
    Bytes start = prefix(MAX_FRAME_LENGTH);
    start.resize(4 + 6 + 100, 0x11);
    const std::size_t used = bytes_allocated([&] { ASSERT_TRUE(decoder.push(start)); });
    EXPECT_LT(used, 4096u);
    EXPECT_EQ(decoder.buffered(), start.size());
}

TEST(AllocationTest, DecodeFrameRefusesBeforeCopying) {
    Bytes bytes = prefix(MAX_FRAME_LENGTH);
    bytes.resize(64, 0);
    const std::size_t used = bytes_allocated([&] {
        auto r = decode_frame(bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ProtocolError(ProtocolError::Truncated{}));
    });
    EXPECT_EQ(used, 0u);
}

TEST(AllocationTest, FieldLengthBeyondTheInputIsNotReserved) {
    // A Str field announcing 65,535 bytes with 3 present, inside a message frame.
    const Frame frame{FrameBytes{1, 3, 0xFF, 0xFF, 'a', 'b', 'c'}, 0, 0x0310};
    const std::size_t used = bytes_allocated([&] {
        auto r = decode_server_message(frame);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ProtocolError(ProtocolError::Truncated{}));
    });
    EXPECT_LT(used, 256u);
}

TEST(AllocationTest, MessageDecodingIsProportionalToTheInput) {
    // Many empty room records: every allocation is paid for by bytes of input.
    Bytes payload;
    for (int i = 0; i < 1000; ++i) {
        const Bytes room = cat({uint_field(1, 1, 1), str_field(2, ""), str_field(3, ""),
                                str_field(4, ""), uint_field(5, 0, 1)});
        payload.insert(payload.end(), {1, 5, 0, static_cast<std::uint8_t>(room.size())});
        payload.insert(payload.end(), room.begin(), room.end());
    }
    const Frame frame{frame_bytes(payload), 0, 0x0202};
    const std::size_t used = bytes_allocated([&] { ASSERT_TRUE(decode_server_message(frame)); });
    EXPECT_GT(used, 0u);  // the counter sees the decoder's allocations
    EXPECT_LT(used, 64 * payload.size());
}

}  // namespace
}  // namespace lorvane::protocol
