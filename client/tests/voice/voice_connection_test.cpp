// The voice connection against the QUIC peer on loopback: address walk, authorisation replies,
// datagrams, the close, and the wipe of the authorisation frame.
#include "lorvane/voice/net/voice_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory_resource>
#include <thread>

#include "lorvane/runtime/task.hpp"
#include "support/quic_voice_peer.hpp"
#include "support/test_pki.hpp"
#include "voice_net_helpers.hpp"

namespace lorvane::voice {
namespace {

using namespace std::chrono_literals;
using test::QuicVoicePeer;
using test::SilentUdpPort;
using test::VoiceReply;

// Covers a whole session: the protocol name offered in the handshake, the token the peer received,
// and a close that the peer sees as an application close with code 0.
TEST(VoiceConnection, ConnectsAuthorizesAndClosesWithVoiceEnded) {
    QuicVoicePeer peer;
    peer.add_session("tok-a", 41);
    VoiceNetHarness h;
    auto task = h.start(h.inputs("tok-a", 41), {h.v4(peer.port_v4())});
    auto result = h.finish(task);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(peer.last_alpn(), "lorvane-voice/1");
    EXPECT_EQ(peer.tokens(), std::vector<std::string>{"tok-a"});
    EXPECT_EQ(peer.wait_for_authorized(1, 2s), 1u);

    // The link is moved out of the result, so this local owns the connection that is closed next.
    VoiceLink link = std::move(*result);
    close_voice_link(link);
    const auto closes = peer.wait_for_closes(1, 2s);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_TRUE(closes[0].application);
    EXPECT_EQ(closes[0].code, 0u);
    EXPECT_EQ(closes[0].reason, "voice ended");
}

TEST(VoiceConnection, RelaysDatagramsBothWaysBetweenTwoSessions) {
    QuicVoicePeer peer;
    peer.add_session("tok-a", 1);
    peer.add_session("tok-b", 2);
    VoiceNetHarness h;
    auto ta = h.start(h.inputs("tok-a", 1), {h.v4(peer.port_v4())});
    auto a = h.finish(ta);
    // The second session uses the IPv6 port, so the relay also crosses address families.
    auto tb = h.start(h.inputs("tok-b", 2), {h.v6(peer.port_v6())});
    auto b = h.finish(tb);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // Both sessions must be authorised at the peer before the first datagram, which has to be
    // passed on to the other one.
    ASSERT_EQ(peer.wait_for_authorized(2, 2s), 2u);

    const std::vector<std::uint8_t> hello{'h', 'i'};
    ASSERT_TRUE(a->connection().send_datagram(hello));
    EXPECT_EQ(h.receive(b->connection()), hello);
    const std::vector<std::uint8_t> back{'y', 'o', '!'};
    ASSERT_TRUE(b->connection().send_datagram(back));
    EXPECT_EQ(h.receive(a->connection()), back);
}

TEST(VoiceConnection, SendQueueRefusesDatagramsBeyondItsBudget) {
    QuicVoicePeer peer;
    peer.add_session("tok-a", 1);
    VoiceNetHarness h;
    auto t = h.start(h.inputs("tok-a", 1), {h.v4(peer.port_v4())});
    auto link = h.finish(t);
    ASSERT_TRUE(link) << link.error();
    // One byte over the whole budget is refused even with an empty queue. Half the budget is then
    // accepted, so the refused datagram used up none of it.
    EXPECT_FALSE(
        link->connection().send_datagram(std::vector<std::uint8_t>(kDatagramSendBuffer + 1)));
    EXPECT_TRUE(
        link->connection().send_datagram(std::vector<std::uint8_t>(kDatagramSendBuffer / 2)));
    close_voice_link(*link);
    // Closing empties the link: it tests false afterwards.
    EXPECT_FALSE(static_cast<bool>(*link));
}

TEST(VoiceConnection, UnreachableFirstAddressFallsThroughAfterThreeSeconds) {
    QuicVoicePeer peer;
    peer.add_session("tok-a", 7);
    SilentUdpPort silent(true);
    VoiceNetHarness h;
    auto task = h.start(h.inputs("tok-a", 7), {h.v6(silent.port()), h.v4(peer.port_v4())});
    // The harness clock moves only when the test advances it. Advancing before the addresses are
    // resolved would spend the time before the first attempt starts.
    h.wait_resolved();
    h.rt.advance(2999ms);
    // One millisecond short of the limit the second address has not been tried, so the peer has
    // seen no token.
    EXPECT_TRUE(peer.tokens().empty());
    EXPECT_FALSE(task.is_finished());
    h.rt.advance(1ms);
    auto result = h.finish(task);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(peer.tokens(), std::vector<std::string>{"tok-a"});
}

// A single silent address fails at its own 3 s handshake limit. Four of them would need 4 * 3 = 12
// s, so the overall 10 s limit ends the walk during the fourth attempt and gives the other text.
TEST(VoiceConnection, SilentAddressesGiveTheFirewallTextOrTheOverallTimeOut) {
    struct Case {
        int addresses;
        std::chrono::milliseconds advance;
        std::string_view text;
    };
    for (const Case c :
         {Case{1, 3000ms, kVoiceHandshakeTimedOut}, Case{4, 10000ms, kVoiceConnectTimedOut}}) {
        // Owned here so that the ports stay open until the attempt is over.
        std::vector<std::unique_ptr<SilentUdpPort>> ports;
        std::vector<VoiceAddress> addresses;
        for (int i = 0; i < c.addresses; ++i) {
            ports.push_back(std::make_unique<SilentUdpPort>());
            addresses.push_back(VoiceNetHarness::v4(ports.back()->port()));
        }
        VoiceNetHarness h;
        auto task = h.start(h.inputs("tok", 1), addresses);
        h.wait_resolved();
        h.rt.advance(c.advance - 1ms);
        EXPECT_FALSE(task.is_finished()) << c.addresses;
        h.rt.advance(1ms);
        auto result = h.finish(task);
        ASSERT_FALSE(result) << c.addresses;
        EXPECT_EQ(result.error(), c.text);
    }
}

TEST(VoiceConnection, NoAddressGivesItsText) {
    VoiceNetHarness h;
    auto task = h.start(h.inputs("tok", 1), {});
    auto result = h.finish(task);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kNoVoiceAddress);
}

// Each reply arrives after a good handshake, so a failure must carry its own text and still close
// the connection. Lengths 5 and 16385 lie just outside the accepted range of 6 to 16384.
TEST(VoiceConnection, RepliesAreJudged) {
    struct Case {
        VoiceReply reply;
        std::string error_text;
        std::string expected;  // empty: any text but the length error
    };
    const std::string long_text = "x";
    const Case cases[] = {
        {VoiceReply::Length5, "", std::string(kInvalidVoiceResponseLength)},
        {VoiceReply::Length16385, "", std::string(kInvalidVoiceResponseLength)},
        {VoiceReply::Length6, "", ""},
        {VoiceReply::WrongRequestId, "", std::string(kInvalidVoiceResponseId)},
        {VoiceReply::OtherSession, "", std::string(kInvalidVoiceAuthorization)},
        {VoiceReply::Error, "Voice room is full \x1b[2J", "Voice room is full \x1b[2J"},
    };
    for (const Case& c : cases) {
        QuicVoicePeer peer;
        peer.add_session("tok", 5);
        peer.set_reply(c.reply, c.error_text);
        VoiceNetHarness h;
        auto task = h.start(h.inputs("tok", 5), {h.v4(peer.port_v4())});
        auto result = h.finish(task);
        ASSERT_FALSE(result) << static_cast<int>(c.reply);
        // Length 6 passes the length check, so the reply must fail for some other reason, with a
        // text that is not empty.
        if (c.expected.empty()) {
            EXPECT_NE(result.error(), kInvalidVoiceResponseLength);
            EXPECT_FALSE(result.error().empty());
        } else {
            EXPECT_EQ(result.error(), c.expected) << static_cast<int>(c.reply);
        }
        // A failure after the handshake closes the connection as a release does.
        const auto closes = peer.wait_for_closes(1, 2s);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].reason, "voice ended");
    }
}

TEST(VoiceConnection, ReplyOfMaximumLengthIsRead) {
    QuicVoicePeer peer;
    peer.add_session("tok", 5);
    peer.set_reply(VoiceReply::Length16384);
    VoiceNetHarness h;
    auto task = h.start(h.inputs("tok", 5), {h.v4(peer.port_v4())});
    auto result = h.finish(task);
    ASSERT_FALSE(result);
    // The padded Error text arrives whole: 16,384 bytes were read.
    EXPECT_GT(result.error().size(), 16'000u);
    // The text must be padding from end to end, so no stray bytes were read into it.
    EXPECT_EQ(result.error().find_first_not_of('x'), std::string::npos);
}

// The frame holds the token, so its memory must be zero by the time it is given back. The three
// cases cover the ways out: accepted, refused, and abandoned at the overall time limit.
TEST(VoiceConnection, AuthorizationFrameIsZeroWhenReleased) {
    struct Case {
        VoiceReply reply;
        bool abandon;
    };
    for (const Case c : {Case{VoiceReply::Authorized, false}, Case{VoiceReply::Error, false},
                         Case{VoiceReply::Silent, true}}) {
        QuicVoicePeer peer;
        peer.add_session("secret-token-123", 9);
        peer.set_reply(c.reply, "no");
        // Declared before the harness, so it is destroyed after it and outlives whatever the
        // harness allocated from it.
        ReleaseRecorder memory;
        VoiceNetHarness h;
        h.options.frame_memory = &memory;
        auto task = h.start(h.inputs("secret-token-123", 9), {h.v4(peer.port_v4())});
        if (c.abandon) {
            h.wait_resolved();
            // Waits in real time until the peer has the token. Only then is the frame known to
            // have been built and sent before the clock jumps to the time limit.
            h.wait_real([&] { return !peer.tokens().empty(); });
            h.rt.advance(10s);
        }
        auto result = h.finish(task);
        EXPECT_EQ(result.ok(), c.reply == VoiceReply::Authorized);
        if (c.abandon) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), kVoiceConnectTimedOut);
        }
        EXPECT_EQ(peer.tokens(), std::vector<std::string>{"secret-token-123"});
        // One release means the frame was never regrown, which would have left a second block
        // behind. The token is 16 bytes, so more than 20 shows that the block held the token
        // together with its framing.
        ASSERT_EQ(memory.releases.size(), 1u) << static_cast<int>(c.reply);
        EXPECT_GT(memory.releases[0].bytes, 20u);
        EXPECT_TRUE(memory.releases[0].all_zero) << static_cast<int>(c.reply);
    }
}

TEST(VoiceConnection, UntrustedCertificateFailsTheHandshake) {
    QuicVoicePeer peer;
    VoiceNetHarness h;
    auto inputs = h.inputs("tok", 1);
    inputs.endpoint.ca_cert.reset();  // only the built-in roots: the test CA is unknown
    auto task = h.start(std::move(inputs), {h.v4(peer.port_v4())});
    auto result = h.finish(task);
    ASSERT_FALSE(result);
    // The wording after the handshake failure is not fixed; the text only has to name TLS.
    EXPECT_NE(result.error().find("TLS"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace lorvane::voice
