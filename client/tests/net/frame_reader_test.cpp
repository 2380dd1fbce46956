// The frame reader without a stream: reads handed in by hand, time given by hand.
#include "frame_reader.hpp"

#include <gtest/gtest.h>

#include "lorvane/net/event_queue.hpp"
#include "support/server_messages.hpp"

namespace lorvane::net {
namespace {

using protocol::ServerMessage;
using std::chrono::seconds;

const Instant t0{};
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
    const Instant before = t0 + kLimit - seconds(1);
    const Instant at = t0 + kLimit;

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

// Frames are decoded when their read comes in, but each one's outcome is handed out only in its
// turn: a frame that does not decode, between two that do, comes out second, as its error.
TEST(FrameReader, DecodedFramesComeOutInStreamOrderEachWithItsOutcomeAndCost) {
    auto all = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
    auto bad = test::server_frame(ServerMessage::MemberJoined{3, "carol"}, 5);
    bad.back() = 0xFF;  // the name is no longer UTF-8
    auto last = test::server_frame(ServerMessage::Ack{}, 7);
    all.insert(all.end(), bad.begin(), bad.end());
    all.insert(all.end(), last.begin(), last.end());

    FrameReader r;
    ASSERT_FALSE(r.feed(bytes(all), t0));
    ReceivedFrame first = r.take_frame();
    ASSERT_TRUE(first.message.ok());
    EXPECT_TRUE(*first.message == ServerMessage(ServerMessage::PresenceChanged{"bob", true}));
    EXPECT_EQ(first.cost, event_cost(NetEvent::Message{*first.message, 4, 0}))
        << "the queue would count the event differently";

    ReceivedFrame second = r.take_frame();
    EXPECT_EQ(second.request_id, 5u);
    ASSERT_FALSE(second.message.ok());
    EXPECT_EQ(second.message.error().message(), "invalid UTF-8 string");

    ReceivedFrame third = r.take_frame();
    EXPECT_EQ(third.request_id, 7u);
    EXPECT_TRUE(third.message.ok());
    EXPECT_FALSE(r.has_frame());
}

// A frame split over reads is decoded once its last byte is in, like one that came whole.
TEST(FrameReader, FrameSplitOverReadsDecodesOnceComplete) {
    const ServerMessage message = ServerMessage::TopicChanged{9, "a topic", "aux"};
    auto frame = test::server_frame(message, 0);
    std::span<const std::uint8_t> s(frame);
    FrameReader r;
    for (std::size_t at = 0; at < frame.size(); at += 3) {
        EXPECT_FALSE(r.has_frame()) << at;
        ASSERT_FALSE(r.feed(bytes(s.subspan(at, std::min<std::size_t>(3, frame.size() - at))), t0));
    }
    ASSERT_TRUE(r.has_frame());
    ReceivedFrame got = r.take_frame();
    ASSERT_TRUE(got.message.ok());
    EXPECT_TRUE(*got.message == message);
    EXPECT_EQ(got.cost, event_cost(NetEvent::Message{message, 1, 0}));
}

// Frames that a read completed before a bad length prefix go with the read: none is handed out.
TEST(FrameReader, FramesBeforeABadPrefixInTheSameReadAreDiscarded) {
    auto all = test::server_frame(ServerMessage::Ack{}, 1);
    const std::uint8_t length_five[] = {0, 0, 0, 5, 0, 1, 0, 0, 0, 0};
    all.insert(all.end(), std::begin(length_five), std::end(length_five));
    FrameReader r;
    auto end = r.feed(bytes(all), t0);
    ASSERT_TRUE(end);
    EXPECT_FALSE(r.has_frame());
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
