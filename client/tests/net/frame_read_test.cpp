// The length-prefixed frame read shared by the side connections and the voice stream, over
// bytes in memory: what it reads, where it stops, and which failure it reports.
#include "lorvane/net/frame_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"

namespace lorvane::net {
namespace {

using Kind = FrameReadFailure::Kind;
using Bytes = std::vector<std::uint8_t>;

// The wire bytes of a frame whose length field says `length`: opcode 0x0102, request id
// 0x80000003, then `length - 6` payload bytes counting up from 0xF0 (cut to `keep` bytes in all).
Bytes frame_bytes(std::uint32_t length, std::size_t keep = SIZE_MAX) {
    Bytes out = {static_cast<std::uint8_t>(length >> 24),
                 static_cast<std::uint8_t>(length >> 16),
                 static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length),
                 0x01,
                 0x02,
                 0x80,
                 0x00,
                 0x00,
                 0x03};
    out.resize(std::min(out.size(), keep));
    for (std::uint32_t i = 6; i < length && out.size() < keep; ++i)
        out.push_back(static_cast<std::uint8_t>(0xF0 + i));
    return out;
}

Bytes followed_by(Bytes bytes, std::uint8_t extra) {
    bytes.push_back(extra);
    return bytes;
}

// A stream of fixed bytes. Each exact read takes its bytes or, when too few are left, fails.
struct MemoryStream {
    Bytes bytes;
    std::size_t taken = 0;

    bool take(std::span<std::uint8_t> out) {
        if (bytes.size() - taken < out.size()) return false;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), out.size(), out.begin());
        taken += out.size();
        return true;
    }
    // As a side connection answers: only whether it worked.
    asio::awaitable<bool> read_exact(std::span<std::uint8_t> out) { co_return take(out); }
    // As the voice stream answers: why not.
    asio::awaitable<Result<void, std::string>> read_with_reason(std::span<std::uint8_t> out) {
        if (take(out)) co_return Result<void, std::string>{};
        co_return err(std::string("stream reset"));
    }
};

struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t min_length;
    std::uint32_t max_length;
    std::optional<Kind> failure;  // none: the frame is read
    std::size_t taken;            // bytes read from the stream either way
};

std::vector<Case> cases() {
    return {
        {"empty stream", {}, 6, 16, Kind::EndedInPrefix, 0},
        {"prefix cut", frame_bytes(6, 3), 6, 16, Kind::EndedInPrefix, 0},
        {"below the lower bound", frame_bytes(6), 7, 16, Kind::BadLength, 4},
        {"above the upper bound", frame_bytes(17), 6, 16, Kind::BadLength, 4},
        {"length with its high bit set", frame_bytes(0x80000006, 10), 6, 16, Kind::BadLength, 4},
        {"body cut", frame_bytes(16, 19), 6, 16, Kind::EndedInBody, 4},
        {"shortest frame", frame_bytes(6), 6, 16, std::nullopt, 10},
        {"longest frame", frame_bytes(16), 6, 16, std::nullopt, 20},
        {"bytes after the frame stay unread", followed_by(frame_bytes(8), 0xAA), 6, 16,
         std::nullopt, 12},
        {"within the bounds but not a frame", frame_bytes(5), 0, 16, Kind::BadFrame, 9},
    };
}

template <class ReadExact>
Result<protocol::Frame, FrameReadFailure> read(ReadExact read_exact, const Case& c) {
    runtime::Runtime rt;
    return runtime::block_on(rt,
                             read_length_prefixed_frame(read_exact, c.min_length, c.max_length));
}

void expect_outcome(const Case& c, const Result<protocol::Frame, FrameReadFailure>& result,
                    const MemoryStream& stream, const std::string& read_error) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream.taken, c.taken);
    if (!c.failure) {
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result->opcode, 0x0102);
        EXPECT_EQ(result->request_id, 0x80000003u);
        const Bytes whole = frame_bytes(static_cast<std::uint32_t>(c.taken - 4));
        EXPECT_EQ(Bytes(result->payload.begin(), result->payload.end()),
                  Bytes(whole.begin() + 10, whole.end()));
        return;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, *c.failure);
    EXPECT_EQ(result.error().frame_error.has_value(), *c.failure == Kind::BadFrame);
    const bool ended = *c.failure == Kind::EndedInPrefix || *c.failure == Kind::EndedInBody;
    EXPECT_EQ(result.error().read_error, ended ? read_error : "");
}

TEST(FrameRead, ReadsWithinTheCallersBoundsAndNamesEachFailure) {
    for (const Case& c : cases()) {
        MemoryStream side{c.bytes};
        const auto from_side =
            read([&side](std::span<std::uint8_t> out) { return side.read_exact(out); }, c);
        expect_outcome(c, from_side, side, "");

        MemoryStream voice{c.bytes};
        const auto from_voice =
            read([&voice](std::span<std::uint8_t> out) { return voice.read_with_reason(out); }, c);
        expect_outcome(c, from_voice, voice, "stream reset");
    }
}

}  // namespace
}  // namespace lorvane::net
