// The voice worker over a real voice connection through the QUIC peer, with a fake audio side.
#include <gtest/gtest.h>

#include "lorvane/protocol/voice_packet.hpp"
#include "support/quic_voice_peer.hpp"
#include "support/test_pki.hpp"
#include "voice_worker_harness.hpp"

namespace lorvane::voice {
namespace {

using namespace std::chrono_literals;

// Runs real I/O while the test clock stands. The fatal assertion leaves only this function, so a
// test goes on after a time-out and must check the result it waited for.
template <class P>
void wait_real(runtime::Runtime& rt, P pred) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no progress in 5 s";
        if (rt.run_one() == 0) std::this_thread::yield();
    }
}

TEST(VoiceWorkerPeer, JoinsAndRoutesDatagramsBothWaysThroughTheRelay) {
    test::QuicVoicePeer peer;
    // Token and session number match what WorkerHarness::join() sends by default.
    peer.add_session("tok", 10);        // the worker's session
    peer.add_session("bob-token", 11);  // a second client in the room
    test::TempDir dir;
    const auto ca = dir.write("ca.pem", test::test_pki().ca_pem);
    const VoiceAddress address{"127.0.0.1", peer.port_v4()};
    // The lookup supplies the peer's real port, so the 4433 in the join and the 1 in Bob's inputs
    // do not decide where the packets go.
    auto resolve = [address](runtime::Runtime&, std::string, std::uint16_t)
        -> asio::awaitable<Result<std::vector<VoiceAddress>, std::string>> {
        co_return std::vector<VoiceAddress>{address};
    };

    WorkerHarness h;
    // This lambda is not a coroutine: it copies the resolver into the options and returns the
    // connection's awaitable, so nothing has to outlive the call on its account.
    h.connect_override = [resolve](runtime::Runtime& rt, VoiceConnectionInputs in) {
        return voice_connection(rt, std::move(in), VoiceConnectOptions{resolve, nullptr});
    };
    h.start();
    // Sent before the join, because the harness starts the worker with "voice.example" and no CA
    // certificate, while the peer is reached as "localhost" with a test certificate.
    h.send(VoiceCommand::SetServer{config::ServerEndpoint{"localhost", ca, 7000}});
    h.send(WorkerHarness::join(3));
    // The Start command shows that the connection is up, as the worker sends it only then. Each
    // poll drains the queue, so the commands ahead of Start are dropped here.
    wait_real(h.rt, [&] {
        for (const auto& c : h.audio_commands())
            if (std::holds_alternative<AudioCommand::Start>(c.value)) return true;
        return false;
    });
    // The fake audio side has to confirm the start itself; without this the worker would not
    // report Connected.
    h.audio(AudioEvent::Started{3});
    EXPECT_EQ(h.events(), std::vector<VoiceEvent>{VoiceEvent::Connected{3}});

    // Bob connects on his own and speaks: the worker hands his packet to the audio thread.
    VoiceConnectionInputs bob_inputs{config::ServerEndpoint{"localhost", ca, 7000}, 1, "bob-token",
                                     11};
    // Bob's connection runs on the worker's runtime, so waiting for either one also moves the
    // other along.
    auto bob_task = runtime::spawn(
        h.rt, voice_connection(h.rt, std::move(bob_inputs), VoiceConnectOptions{resolve, nullptr}));
    wait_real(h.rt, [&] { return bob_task.is_finished(); });
    auto bob = bob_task.take_result();
    ASSERT_TRUE(bob && *bob) << (bob ? bob->error() : bob.error().text());
    // Both sessions have to be admitted by the relay before Bob speaks, or his packet might have
    // nobody to go to.
    ASSERT_EQ(peer.wait_for_authorized(2, 2s), 2u);
    VoiceLink& bob_link = **bob;
    // Session 11 is the one the joined roster lists as "bob", which is how the worker gets the
    // name checked below.
    const protocol::VoicePacket spoken{{7, 7}, 11, 1, 960, protocol::VoicePacketKind::Audio};
    ASSERT_TRUE(bob_link.connection().send_datagram(*protocol::encode_voice_packet(spoken)));
    std::vector<AudioCommand::Packet> heard;
    wait_real(h.rt, [&] {
        // audio_commands() removes what it returns, so packets are collected across polls.
        for (auto& c : h.audio_commands())
            if (auto* p = std::get_if<AudioCommand::Packet>(&c.value)) heard.push_back(*p);
        return !heard.empty();
    });
    EXPECT_EQ(heard[0].user, "bob");
    EXPECT_EQ(heard[0].packet, spoken);

    // The worker's own frame reaches Bob.
    h.talking->store(true);
    h.audio(AudioEvent::Frame{
        {4, 4, 4}, h.rt.now(), 3, h.talk_counter->load(), 2, 1920, FRAME_KIND_AUDIO});
    std::optional<Result<std::vector<std::uint8_t>, std::string>> got;
    wait_real(h.rt,
              [&] { return (got = bob_link.connection().try_receive_datagram()).has_value(); });
    ASSERT_TRUE(*got);
    auto packet = protocol::decode_voice_packet(**got);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->session, 10u);
    EXPECT_EQ(packet->payload, (protocol::Bytes{4, 4, 4}));

    // Leaving closes the worker's connection with code 0 and "voice ended".
    h.send(VoiceCommand::Leave{});
    // This wait does not run the worker's runtime, so the close has to be sent while h.send() runs
    // it.
    const auto closes = peer.wait_for_closes(1, 2s);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_TRUE(closes[0].application);
    EXPECT_EQ(closes[0].code, 0u);
    EXPECT_EQ(closes[0].reason, "voice ended");
    // A leave the user asked for gives no Ended event.
    EXPECT_TRUE(h.events().empty());
}

}  // namespace
}  // namespace lorvane::voice
