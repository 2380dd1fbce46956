// The radio's media connection and stream: the chunk rules as a table, then the connection
// against the scripted TLS server on loopback. Deadlines run on the test clock.
#include "media.hpp"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <atomic>

#include "lorvane/protocol/request.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "support/side_server.hpp"
#include "support/test_helpers.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace lorvane::radio {
namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;
using Bytes = std::vector<std::uint8_t>;
using test::frame_bytes;
using test::pump_until;
using test::with_length;

constexpr std::string_view kTicket = "media-ticket-7d2a91c0";
constexpr std::uint64_t kRoom = 42;

ServerMessage audio(std::uint64_t room, std::uint64_t item, std::uint64_t offset,
                    std::uint32_t rate, std::uint32_t channels, std::size_t bytes) {
    // The size is given in bytes, not frames, so that a case can ask for half a frame. The pattern
    // i * 7 is cut to a byte (37 gives 259, stored as 3) and repeats after 256 bytes, so lost or
    // shifted samples show up in a comparison.
    Bytes pcm(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        pcm[i] = static_cast<std::uint8_t>(i * 7);
    return ServerMessage::RadioAudio{room, item, offset, rate, channels, std::move(pcm)};
}

TEST(RadioChunkTest, AcceptsExactlyTheChunksWithinEveryRule) {
    struct Case {
        const char* what;
        ServerMessage message;
        bool accepted;
    };
    // Samples are 16 bits wide, and a chunk may hold 20 ms plus one frame: 960 + 1 mono frames at
    // 48 kHz are 1,922 bytes, 160 + 1 stereo frames at 8 kHz are 644. Limits are mostly tested in
    // pairs, the last value accepted and the first one refused. Item 0 stands for nothing playing
    // and must have neither samples nor an offset; any other item needs samples.
    const Case cases[] = {
        {"961 mono frames at 48 kHz", audio(kRoom, 1, 0, 48000, 1, 1922), true},
        {"962 mono frames at 48 kHz", audio(kRoom, 1, 0, 48000, 1, 1924), false},
        {"161 stereo frames at 8 kHz", audio(kRoom, 1, 0, 8000, 2, 644), true},
        {"162 stereo frames at 8 kHz", audio(kRoom, 1, 0, 8000, 2, 648), false},
        {"4,096 bytes at 48 kHz stereo", audio(kRoom, 1, 0, 48000, 2, 3844), true},
        {"4,098 bytes", audio(kRoom, 1, 0, 48000, 1, 4098), false},
        {"stereo bytes not whole frames", audio(kRoom, 1, 0, 48000, 2, 6), false},
        {"odd mono bytes", audio(kRoom, 1, 0, 48000, 1, 3), false},
        {"offset 600,000", audio(kRoom, 1, 600'000, 48000, 1, 2), true},
        {"offset 600,001", audio(kRoom, 1, 600'001, 48000, 1, 2), false},
        {"item 0 without samples", audio(kRoom, 0, 0, 48000, 2, 0), true},
        {"item 0 with offset 5", audio(kRoom, 0, 5, 48000, 2, 0), false},
        {"item 3 without samples", audio(kRoom, 3, 0, 48000, 2, 0), false},
        {"item 0 with samples", audio(kRoom, 0, 0, 48000, 2, 4), false},
        {"another room", audio(kRoom + 1, 1, 0, 48000, 2, 4), false},
        {"rate 7,999", audio(kRoom, 1, 0, 7999, 1, 2), false},
        {"rate 8,000", audio(kRoom, 1, 0, 8000, 1, 2), true},
        {"rate 48,001", audio(kRoom, 1, 0, 48001, 1, 2), false},
        {"no channels", audio(kRoom, 1, 0, 48000, 0, 2), false},
        {"three channels", audio(kRoom, 1, 0, 48000, 3, 6), false},
    };
    for (const auto& c : cases) {
        // Never null here, as the table is built with audio() throughout.
        const auto* sent = c.message.get_if<ServerMessage::RadioAudio>();
        auto chunk = check_radio_chunk(c.message, kRoom);
        ASSERT_EQ(static_cast<bool>(chunk), c.accepted) << c.what;
        if (chunk) {
            // The chunk carries the message's fields over unchanged; the channel count fits the
            // narrower type because accepted chunks have one or two channels.
            EXPECT_EQ(*chunk,
                      (RadioChunk{sent->pcm, sent->track_id, sent->position_ms, sent->sample_rate,
                                  static_cast<std::uint16_t>(sent->channels)}))
                << c.what;
        } else {
            // All broken rules share one error text, so `what` is the way to tell which case
            // failed.
            EXPECT_EQ(chunk.error(), kInvalidPcmChunk) << c.what;
        }
    }
    // A message of another type gets an error of its own, distinct from that of a chunk that
    // breaks a rule.
    const auto other = check_radio_chunk(ServerMessage::Error{1, "stop"}, kRoom);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), kUnexpectedRadioMessage);
}

// The handshake and exactly the authorisation the client must send.
bool authorised(test::ServerConnection& c) {
    // The request is read only after a successful handshake. Its id is 1, which the reply must
    // repeat; on false the scripts return without answering.
    return c.handshake() &&
           test::read_request(
               c, protocol::ClientRequest::MediaAuthorize{protocol::SecretString(kTicket)}, 1);
}

// `rt` is declared first because the queue is built from it, and members are destroyed in reverse
// order, so the runtime outlives the queue.
class MediaTest : public testing::Test {
protected:
    runtime::Runtime rt{runtime::test_clock};
    test::TempDir dir;
    test::TlsTestServer server;
    // The room for 8 commands matters: one test reads the queue only after the stream has ended,
    // so its three chunks must fit without a reader.
    runtime::Queue<PlayerCommand> player = runtime::make_queue<PlayerCommand>(rt, 8);

    config::ServerEndpoint endpoint() {
        return {"127.0.0.1", dir.write("ca.pem", test::test_pki().ca_pem), server.port()};
    }

    // Runs the runtime until the opening has succeeded or failed, which suits scripts that answer
    // unprompted. `expected` is the number the server's MediaReady must carry: 0 for a stream, the
    // size for an upload.
    Result<net::SideConnection> open(std::uint64_t expected) {
        return runtime::block_on(
            rt, open_media_connection(rt, endpoint(), protocol::SecretString(kTicket), expected));
    }

    // Returns while the stream is still running, so a test can move the clock or release frames in
    // between. The generation comes back in the StreamResult; tests that pass none expect 7.
    runtime::Task<StreamResult> start_stream(std::uint64_t playback_generation = 7) {
        return runtime::spawn(
            rt, radio_media_connection(rt, {endpoint(), protocol::SecretString(kTicket),
                                            player.sender, playback_generation, kRoom}));
    }

    StreamResult finish(runtime::Task<StreamResult>& task) {
        auto joined = runtime::block_on(rt, task.join());
        EXPECT_TRUE(joined);
        // If the join failed, an empty result is returned in place of reading a missing one, and
        // the caller's comparison fails as well.
        return joined ? std::move(*joined) : StreamResult{};
    }
};

TEST_F(MediaTest, TheAuthorisationReplyDecidesTheConnection) {
    struct Case {
        const char* what;
        Bytes reply;
        std::uint64_t expected;
        std::string error;  // empty: the connection is given
    };
    // Control characters and a line break are included to show that the server's text is passed on
    // byte for byte.
    const std::string refusal = "Ticket \x1b[31mexpired\r\n";
    // An Error with no text, less the 4-byte length prefix, gives the bytes that surround the
    // text. Filling up the rest makes a body of exactly 8,192 bytes: with 20 bytes of overhead the
    // text would be 8,172 letters.
    const std::size_t error_overhead = frame_bytes(ServerMessage::Error{1, ""}, 1).size() - 4;
    const std::string longest(8192 - error_overhead, 'e');
    // Lengths 5 and 8,193 are refused, 8,192 is read. The 8,193 case sends no body and still
    // reports the length, so the prefix is judged before any body is awaited. Length 20 passes
    // that check and then fails because 6 bytes follow.
    const Case cases[] = {
        {"ready for 0", frame_bytes(ServerMessage::MediaReady{0}, 1), 0, ""},
        {"ready for the upload size", frame_bytes(ServerMessage::MediaReady{1000}, 1), 1000, ""},
        {"ready for 1 on a stream", frame_bytes(ServerMessage::MediaReady{1}, 1), 0,
         std::string(kInvalidMediaResponse)},
        {"another message", frame_bytes(ServerMessage::Pong{}, 1), 0,
         std::string(kInvalidMediaResponse)},
        {"refused: the text unchanged", frame_bytes(ServerMessage::Error{3, refusal}, 1), 0,
         refusal},
        {"a reply of length 8,192 is read", frame_bytes(ServerMessage::Error{3, longest}, 1), 0,
         longest},
        {"request id 0", frame_bytes(ServerMessage::MediaReady{0}, 0), 0,
         std::string(kInvalidMediaResponseId)},
        {"length 5", with_length(5, Bytes(5, 0)), 0, std::string(kInvalidMediaFrameLength)},
        {"length 8,193", with_length(8193), 0, std::string(kInvalidMediaFrameLength)},
        {"ends inside the prefix", Bytes{0, 0}, 0, std::string(kMediaEndedInPrefix)},
        {"ends inside the body", with_length(20, Bytes(6, 0)), 0, std::string(kMediaEarlyEof)},
    };
    for (const auto& c : cases) {
        server.add_script([reply = c.reply](test::ServerConnection& conn) {
            if (!authorised(conn)) return;
            conn.send_raw(reply);
            // Ends the connection after the reply, which the two cut-off cases need: without it
            // the client would go on waiting for the missing bytes and not see an early end.
            conn.close_notify();
        });
        auto conn = open(c.expected);
        if (c.error.empty()) {
            EXPECT_TRUE(conn) << c.what << ": " << conn.error();
        } else {
            ASSERT_FALSE(conn) << c.what;
            EXPECT_EQ(conn.error(), c.error) << c.what;
        }
    }
    // Checks that the server got through one script per case, so no case passed without its
    // exchange.
    EXPECT_TRUE(server.wait_finished(std::size(cases)));
}

TEST_F(MediaTest, TheAuthorisationFrameIsWipedWhenReleased) {
    std::atomic<bool> asked{false};
    server.add_script([&](test::ServerConnection& c) {
        if (!authorised(c)) return;
        c.send(ServerMessage::MediaReady{0}, 1);
        c.wait_closed();
    });
    server.add_script([&](test::ServerConnection& c) {
        if (!authorised(c)) return;
        asked = true;
        c.stay_silent();
    });
    test::WatchingResource answered;
    auto conn = runtime::block_on(
        rt, open_media_connection(rt, endpoint(), protocol::SecretString(kTicket), 0, &answered));
    EXPECT_TRUE(conn);
    // One allocation means that the frame never moved to a larger buffer, which would have left a
    // second copy of the ticket to wipe.
    EXPECT_EQ(answered.allocated, 1u);
    EXPECT_EQ(answered.released_zeroed, std::vector<bool>{true});

    test::WatchingResource abandoned;
    auto task = runtime::spawn(
        rt, open_media_connection(rt, endpoint(), protocol::SecretString(kTicket), 0, &abandoned));
    // The server has read the request by now, so the client is waiting for the reply. Moving the
    // clock earlier could time out the connecting instead and miss the case meant here.
    ASSERT_TRUE(pump_until(rt, [&] { return asked.load(); }));
    EXPECT_TRUE(abandoned.released_zeroed.empty()) << "held while the reply is awaited";
    // Nothing answers, so the opening is given up at its limit, and that way out must wipe the
    // frame just as the answered one does.
    rt.advance(20s);
    auto timed_out = runtime::block_on(rt, task.join());
    // Two layers: the outer value says that the task was joined, the inner one whether the
    // connection was opened.
    ASSERT_TRUE(timed_out);
    ASSERT_FALSE(*timed_out);
    EXPECT_EQ(timed_out->error(), kMediaTimedOut);
    EXPECT_EQ(abandoned.released_zeroed, std::vector<bool>{true});
    server.stop();
}

TEST_F(MediaTest, OpeningIsBoundedByTwentySecondsAsAWhole) {
    std::atomic<bool> asked{false};
    std::atomic<bool> answer{false};
    server.add_script([&](test::ServerConnection& c) {
        if (!authorised(c)) return;
        asked = true;
        // Holds the reply back until the test has moved its clock. The sleep is real time, but the
        // 19 seconds pass on the test clock and cost none.
        while (!answer && !c.stopping())
            std::this_thread::sleep_for(1ms);
        c.send(ServerMessage::MediaReady{0}, 1);
        c.wait_closed();
    });
    server.add_script([&](test::ServerConnection& c) {
        if (!authorised(c)) return;
        asked = true;
        c.stay_silent();
    });
    // Answered after 19 s: still served.
    auto slow = runtime::spawn(
        rt, open_media_connection(rt, endpoint(), protocol::SecretString(kTicket), 0));
    ASSERT_TRUE(pump_until(rt, [&] { return asked.load(); }));
    rt.advance(19s);
    answer = true;
    {
        // The block drops the connection at its end, so the first script can get past wait_closed
        // before the second opening starts.
        auto served = runtime::block_on(rt, slow.join());
        ASSERT_TRUE(served);
        EXPECT_TRUE(*served);
    }

    // Without the reset the next pump_until would be satisfied at once by the first connection's
    // request.
    asked = false;
    auto silent = runtime::spawn(
        rt, open_media_connection(rt, endpoint(), protocol::SecretString(kTicket), 0));
    ASSERT_TRUE(pump_until(rt, [&] { return asked.load(); }));
    rt.advance(19s);
    // Lets everything that is due run, so that the check below would catch a deadline that fired
    // early. One more second then makes 19 + 1 = 20.
    rt.run_until_idle();
    EXPECT_FALSE(silent.is_finished());
    rt.advance(1s);
    auto timed_out = runtime::block_on(rt, silent.join());
    ASSERT_TRUE(timed_out);
    ASSERT_FALSE(*timed_out);
    EXPECT_EQ(timed_out->error(), kMediaTimedOut);
    server.stop();
}

TEST_F(MediaTest, StreamHandsEachChunkToThePlayerUntilAFailureEndsIt) {
    // 3,840 bytes are 960 stereo frames of 4 bytes, 20 ms at 48 kHz, hence the second chunk's
    // offset of 20. The third is item 0, which must reach the player like the others although it
    // has no samples.
    const ServerMessage chunks[] = {audio(kRoom, 5, 0, 48000, 2, 3840),
                                    audio(kRoom, 5, 20, 48000, 2, 3840),
                                    audio(kRoom, 0, 0, 48000, 2, 0)};
    server.add_script([&](test::ServerConnection& c) {
        if (!authorised(c)) return;
        c.send(ServerMessage::MediaReady{0}, 1);
        for (const auto& m : chunks)
            c.send(m, 0);
        // Once the stream runs, an Error is just a message that is not audio: the result has the
        // fixed text and not "stream over". In reply to the authorisation, the server's own text
        // would be reported.
        c.send(ServerMessage::Error{9, "stream over"}, 0);
        c.wait_closed();
    });
    auto task = start_stream(7);
    const auto result = finish(task);
    EXPECT_EQ(result, (StreamResult{7, std::string(kUnexpectedRadioMessage)}));
    for (const auto& m : chunks) {
        const auto& a = *m.get_if<ServerMessage::RadioAudio>();
        auto got = player.receiver.try_receive();
        ASSERT_TRUE(got);
        // Each command is stamped with the generation given to start_stream, here 7, next to the
        // fields of the message.
        EXPECT_EQ(*got, PlayerCommand(PlayerCommand::Play{a.pcm, a.track_id, a.position_ms,
                                                          a.sample_rate, 2, 7}));
    }
    // The failure is reported through the task's result alone; nothing about it is put in the
    // player's queue.
    EXPECT_FALSE(player.receiver.try_receive());
}

TEST_F(MediaTest, StreamFailuresEndItWithTheirTexts) {
    struct Case {
        const char* what;
        Bytes after_ready;
        std::string error;
    };
    // Each case gets past the authorisation first. Stream frames must have request id 0, unlike
    // the reply to the authorisation, which has 1.
    const Case cases[] = {
        {"a stream frame with request id 1", frame_bytes(audio(kRoom, 1, 0, 48000, 1, 2), 1),
         std::string(kInvalidMediaResponseId)},
        {"a chunk of another room", frame_bytes(audio(kRoom + 1, 1, 0, 48000, 1, 2), 0),
         std::string(kInvalidPcmChunk)},
        {"a broken length", with_length(8193), std::string(kInvalidMediaFrameLength)},
    };
    for (const auto& c : cases) {
        server.add_script([bytes = c.after_ready](test::ServerConnection& conn) {
            if (!authorised(conn)) return;
            conn.send(ServerMessage::MediaReady{0}, 1);
            conn.send_raw(bytes);
            conn.wait_closed();
        });
        auto task = start_stream(3);
        EXPECT_EQ(finish(task), (StreamResult{3, c.error})) << c.what;
    }
    // A failure while opening ends the task in the same way as one in mid-stream: with a
    // StreamResult that names the generation.
    server.add_script([&](test::ServerConnection& conn) {
        if (!authorised(conn)) return;
        conn.send(ServerMessage::MediaReady{1}, 1);
        conn.wait_closed();
    });
    auto refused = start_stream(4);
    EXPECT_EQ(finish(refused), (StreamResult{4, std::string(kInvalidMediaResponse)}));
}

TEST_F(MediaTest, TenSilentSecondsEndTheStreamAndEachFrameRearmsTheDeadline) {
    // Shared with the server's thread: the script sends while `sent` is below `wanted`, so raising
    // `wanted` releases one frame at a moment the test chooses.
    std::atomic<int> sent{0};
    std::atomic<int> wanted{1};
    server.add_script([&](test::ServerConnection& c) {
        if (!authorised(c)) return;
        c.send(ServerMessage::MediaReady{0}, 1);
        while (!c.stopping()) {
            if (sent < wanted) {
                c.send(audio(kRoom, 1, static_cast<std::uint64_t>(sent) * 20, 48000, 1, 2), 0);
                ++sent;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    auto task = start_stream();
    // The predicate takes the command out of the queue, so the second wait needs a second frame. A
    // chunk that has arrived also shows that the client is past the opening, and the clock may be
    // moved.
    ASSERT_TRUE(pump_until(rt, [&] { return static_cast<bool>(player.receiver.try_receive()); }));
    rt.advance(9s);
    wanted = 2;
    ASSERT_TRUE(pump_until(rt, [&] { return static_cast<bool>(player.receiver.try_receive()); }));
    // Now 18 s after the first frame but 9 s after the second: a deadline that was not set again
    // would have ended the stream already. The last second makes it 10.
    rt.advance(9s);
    rt.run_until_idle();
    EXPECT_FALSE(task.is_finished()) << "the deadline counts from the last frame";
    rt.advance(1s);
    EXPECT_EQ(finish(task), (StreamResult{7, std::string(kNoRadioAudio)}));
    // The script loops on `sent` and `wanted`, locals that go away before the fixture's server
    // does, so the server is stopped while they still exist.
    server.stop();
}

TEST_F(MediaTest, AClosedPlayerQueueEndsTheStream) {
    server.add_script([&](test::ServerConnection& c) {
        if (!authorised(c)) return;
        c.send(ServerMessage::MediaReady{0}, 1);
        c.send(audio(kRoom, 1, 0, 48000, 1, 2), 0);
        c.wait_closed();
    });
    // Closed before the stream starts, yet the opening still succeeds; the failure comes when the
    // first chunk is handed over.
    player.receiver.close();
    auto task = start_stream();
    EXPECT_EQ(finish(task), (StreamResult{7, std::string(kAudioWorkerStopped)}));
}

}  // namespace
}  // namespace lorvane::radio
