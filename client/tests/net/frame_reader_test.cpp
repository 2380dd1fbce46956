// The frame reader without a stream: reads handed in by hand, time given by hand.
#include "frame_reader.hpp"

#include <gtest/gtest.h>

#include "support/server_messages.hpp"

namespace lorvane::net {
namespace {

using protocol::ServerMessage;
using std::chrono::seconds;

const TimePoint t0{};
constexpr Duration kLimit = seconds(30);

ReadResult bytes(std::span<const std::uint8_t> b) {
    return ReadResult{std::nullopt, b};
}

// A coin that must not be asked.
bool never_asked() {
    ADD_FAILURE() << "the reader asked for a coin without a tie";
    return true;
}

protocol::Bytes two_frames() {
    auto all = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
    auto second = test::server_frame(ServerMessage::Ack{}, 7);
    all.insert(all.end(), second.begin(), second.end());
    return all;
}

TEST(FrameReader, TwoFramesInOneReadAreHandedOutOneByOneWithoutReading) {
    FrameReader r;
    EXPECT_EQ(r.next(t0, kLimit, false, never_asked), FrameReader::Step::Wait);
    EXPECT_EQ(r.next(t0, kLimit, true, never_asked), FrameReader::Step::Read);
    auto both = two_frames();
    EXPECT_FALSE(r.feed(bytes(both), t0));
    // Queued frames come first, whether or not a read is ready.
    EXPECT_EQ(r.next(t0, kLimit, true, never_asked), FrameReader::Step::Frame);
    EXPECT_EQ(r.take_frame().request_id, 0u);
    EXPECT_EQ(r.next(t0, kLimit, true, never_asked), FrameReader::Step::Frame);
    EXPECT_EQ(r.take_frame().request_id, 7u);
    EXPECT_FALSE(r.has_frame());
    EXPECT_EQ(r.partial_deadline(kLimit), std::nullopt) << "no timer without a partial frame";
}

// When an incomplete frame's limit starts: the read that brought its first bytes, a read that
// completed a frame and left the start of the next; never a read that only added bytes.
TEST(FrameReader, PartialFrameLimitRunsFromTheReadThatBeganTheFrame) {
    auto all = two_frames();
    const std::size_t first_len =
        test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0).size();
    std::span<const std::uint8_t> s(all);
    FrameReader r;

    ASSERT_FALSE(r.feed(bytes(s.first(3)), t0));  // not even a whole length prefix
    EXPECT_EQ(r.partial_deadline(kLimit), t0 + kLimit);
    ASSERT_FALSE(r.feed(bytes(s.subspan(3, 5)), t0 + seconds(20)));
    EXPECT_EQ(r.partial_deadline(kLimit), t0 + kLimit) << "more bytes extended the limit";

    // Completes the first frame and brings 4 bytes of the second.
    ASSERT_FALSE(r.feed(bytes(s.subspan(8, first_len - 8 + 4)), t0 + seconds(25)));
    EXPECT_TRUE(r.has_frame());
    EXPECT_EQ(r.partial_deadline(kLimit), t0 + seconds(25) + kLimit);

    ASSERT_FALSE(r.feed(bytes(s.subspan(first_len + 4)), t0 + seconds(40)));
    EXPECT_EQ(r.partial_deadline(kLimit), std::nullopt);
}

TEST(FrameReader, ExpiredLimitAndReadyReadRaceByTheCoin) {
    auto frame = test::server_frame(ServerMessage::Ack{}, 1);
    FrameReader r;
    ASSERT_FALSE(r.feed(bytes(std::span(frame).first(4)), t0));
    const TimePoint before = t0 + kLimit - seconds(1);
    const TimePoint at = t0 + kLimit;

    EXPECT_EQ(r.next(before, kLimit, false, never_asked), FrameReader::Step::Wait);
    EXPECT_EQ(r.next(before, kLimit, true, never_asked), FrameReader::Step::Read);
    EXPECT_EQ(r.next(at, kLimit, false, never_asked), FrameReader::Step::TimedOut);
    int asked = 0;
    EXPECT_EQ(r.next(at, kLimit, true, [&] { return ++asked, true; }), FrameReader::Step::TimedOut);
    EXPECT_EQ(r.next(at, kLimit, true, [&] { return ++asked, false; }), FrameReader::Step::Read);
    EXPECT_EQ(asked, 2);
}

struct FeedFailure {
    const char* what;
    ReadResult read;
    std::string text;
};

TEST(FrameReader, ReadsThatEndTheSession) {
    static const std::uint8_t length_five[] = {0, 0, 0, 5, 0, 1, 0, 0, 0, 0};
    const FeedFailure cases[] = {
        {"read error", {StreamError{"stream truncated"}, {}}, "Read failed: stream truncated"},
        {"clean end of the stream", {}, "Server disconnected"},
        {"length prefix of 5", bytes(length_five),
         "Malformed server frame: frame length 5 is smaller than the 6-byte header"},
    };
    for (const FeedFailure& c : cases) {
        FrameReader r;
        auto end = r.feed(c.read, t0);
        ASSERT_TRUE(end) << c.what;
        auto* retry = std::get_if<SessionEnd::Retry>(&end->value);
        ASSERT_NE(retry, nullptr) << c.what;
        EXPECT_EQ(retry->text, c.text) << c.what;
        EXPECT_FALSE(r.has_frame()) << c.what;
    }
}

TEST(FrameReader, WipeFrameZeroesTheWholeAllocation) {
    protocol::Frame f;
    f.payload.reserve(64);
    f.payload.assign(40, 0xAB);
    const unsigned char* storage = f.payload.data();
    const std::size_t capacity = f.payload.capacity();
    wipe_frame(f);
    EXPECT_TRUE(f.payload.empty());
    ASSERT_EQ(f.payload.data(), storage) << "the allocation was not kept to check";
    for (std::size_t i = 0; i < capacity; ++i)
        ASSERT_EQ(storage[i], 0) << i;
}

}  // namespace
}  // namespace lorvane::net
