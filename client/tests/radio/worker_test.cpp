// The radio worker's loop with the player's queues held by the test: commands in, events and
// player commands out, on the test clock; the stream runs against the scripted TLS server.
#include "worker.hpp"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <atomic>
#include <cmath>
#include <numbers>

#include "lorvane/radio/radio_worker.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "support/fake_audio_host.hpp"
#include "support/side_server.hpp"
#include "support/test_helpers.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"
#include "worker_core.hpp"

namespace lorvane::radio {
namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;
using test::pump_until;

// Runs the real worker loop on a runtime whose clock moves when the test advances it. The fixture
// hands one end of each queue to the worker and keeps the other, so the test plays the part of
// both the application and the player thread. send() lets the worker react before it returns, and
// the results are then collected from the event and player queues. Closing the command queue ends
// the worker, which is how each fixture test is cleaned up. The last test instead starts the
// complete worker with its own player thread and a fake audio host.
constexpr std::uint64_t kSession = 2;
constexpr std::uint64_t kRoom = 11;

class RadioWorkerTest : public ::testing::Test {
protected:
    runtime::Runtime rt{runtime::test_clock};
    test::TempDir dir;
    test::TlsTestServer server;
    runtime::Queue<RadioCommand> commands = runtime::make_queue<RadioCommand>(rt, 64);
    runtime::Queue<RadioEvent> events = runtime::make_queue<RadioEvent>(rt, 256);
    // This queue has just eight places, so tests that produce many player commands must keep
    // emptying it.
    runtime::Queue<PlayerCommand> player = runtime::make_queue<PlayerCommand>(rt, 8);
    runtime::Queue<PlayerError> errors = runtime::make_queue<PlayerError>(rt, 16);
    // Shared with the worker, so a test can push samples as the player would.
    std::shared_ptr<SpectrumTap> tap = std::make_shared<SpectrumTap>();
    runtime::Task<void> worker;

    void SetUp() override {
        config::ServerEndpoint endpoint{"127.0.0.1", dir.write("ca.pem", test::test_pki().ca_pem),
                                        server.port()};
        worker = runtime::spawn(
            rt, run_radio_worker(rt, {std::move(endpoint), std::move(commands.receiver),
                                      std::move(events.sender), std::move(player.sender),
                                      std::move(errors.receiver), tap}));
        send(RadioCommand::Reset{kSession});
        // Removes whatever the reset sent to the player, so each test starts with an empty queue.
        drain_player();
    }

    void TearDown() override {
        // Dropping the sender closes the queue, and the wait lets the worker finish before the
        // fixture's members are destroyed. Both steps also work when a test has already ended the
        // worker.
        commands.sender = {};
        runtime::block_on(rt, worker.wait());
    }

    void send(RadioCommand command) {
        ASSERT_TRUE(commands.sender.try_send(std::move(command)));
        rt.run_until_idle();
    }

    // Takes what is queued now and does not run the runtime. After advancing the clock, call
    // drain_player() first so that the worker has had its turn.
    std::vector<RadioEvent> take_events() {
        std::vector<RadioEvent> out;
        while (auto e = events.receiver.try_receive())
            out.push_back(std::move(*e));
        return out;
    }

    std::vector<PlayerCommand> drain_player() {
        std::vector<PlayerCommand> out;
        while (auto c = player.receiver.try_receive())
            out.push_back(std::move(*c));
        // Runs after the queue has been emptied, so a worker waiting for space can continue.
        // Commands it sends at this point are left for the next call.
        rt.run_until_idle();
        return out;
    }

    RadioEvent stream_request(std::uint64_t generation) const {
        return RadioEvent::SendRequest{generation, protocol::ClientRequest::OpenRadioStream{kRoom},
                                       kSession};
    }
};

TEST_F(RadioWorkerTest, ClosingTheCommandQueueEndsPlayerAndWorkerWithoutAnEvent) {
    // Puts another command in front of the final Stop, which shows that closing the queue keeps
    // the order.
    send(RadioCommand::SetVolume{30});
    commands.sender = {};
    runtime::block_on(rt, worker.wait());
    auto sent = drain_player();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), PlayerCommand(PlayerCommand::Stop{}));
    EXPECT_EQ(player.receiver.try_receive().error(), runtime::ReceiveFailure::Closed)
        << "the worker released the player's queue";
    EXPECT_EQ(events.receiver.try_receive().error(), runtime::ReceiveFailure::Closed)
        << "no event, and the event queue closed";
}

TEST_F(RadioWorkerTest, TheCheckBeatStopsAnUnansweredRequestThirtyToThirtyOneSecondsLater) {
    // The request is sent between beats. After 30 s more, no beat can have seen a wait above 30 s,
    // so nothing is reported; the next second contains a beat that does.
    rt.advance(300ms);  // between two check beats
    send(RadioCommand::NowPlaying{{}, kRoom, kSession, 4});
    EXPECT_EQ(take_events(), std::vector<RadioEvent>{stream_request(4)});
    rt.advance(30s);
    drain_player();
    EXPECT_TRUE(take_events().empty());
    rt.advance(1s);
    drain_player();
    EXPECT_EQ(take_events(),
              (std::vector<RadioEvent>{
                  RadioEvent::Notice{std::string(kAuthorizationTimedOut), kSession, true},
                  RadioEvent::Stopped{kSession, 4}}));
}

TEST_F(RadioWorkerTest, ThePlayerThreadEndingIsReportedAndEndsTheWorker) {
    send(RadioCommand::NowPlaying{{}, kRoom, kSession, 1});
    // Discards the stream request so that the final comparison sees just the closing events.
    take_events();
    // Closing the error queue is how the worker learns that the player thread has ended. The
    // command queue stays open, so the worker must finish for this reason alone.
    errors.sender = {};
    rt.run_until_idle();
    drain_player();
    runtime::block_on(rt, worker.wait());
    EXPECT_EQ(take_events(),
              (std::vector<RadioEvent>{RadioEvent::Notice{std::string(kPlayerGone), kSession, true},
                                       RadioEvent::Stopped{kSession, 1}}));
}

TEST_F(RadioWorkerTest, AStreamFeedsThePlayerUntilItFailsAndThenStopsTheRadio) {
    std::atomic<bool> go_on{false};
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake() || !c.read_frame()) return;
        c.send(ServerMessage::MediaReady{0}, 1);
        c.send(ServerMessage::RadioAudio{kRoom, 1, 0, 48000, 2, std::vector<std::uint8_t>(8, 1)},
               0);
        // Holds the stream open until the test has finished its checks. The stopping() test lets
        // the script end even if an assertion failed before `go_on` was set.
        while (!go_on && !c.stopping())
            std::this_thread::sleep_for(1ms);
        c.send(ServerMessage::Error{5, "over"}, 0);
        c.wait_closed();
    });
    send(RadioCommand::SetVolume{80});
    send(RadioCommand::SetDucked{true});
    send(RadioCommand::SetSpectrum{true});
    send(RadioCommand::NowPlaying{{}, kRoom, kSession, 6});
    send(RadioCommand::MediaTicket{6, protocol::SecretString("tk"), kSession, kRoom, 0});
    EXPECT_EQ(take_events(), std::vector<RadioEvent>{stream_request(6)});

    std::vector<PlayerCommand> played;
    // The audio arrives over a real connection, so the test keeps running the worker until Play is
    // the newest command.
    ASSERT_TRUE(pump_until(rt, [&] {
        for (auto& c : drain_player())
            played.push_back(std::move(c));
        return !played.empty() && played.back().is<PlayerCommand::Play>();
    }));
    // Searches from the end because several volume commands were sent and the latest one counts.
    // It must be 0.8 times the ducking quarter, which is 0.2.
    const auto volume = std::find_if(played.rbegin(), played.rend(), [](const PlayerCommand& c) {
        return c.is<PlayerCommand::SetVolume>();
    });
    ASSERT_NE(volume, played.rend());
    EXPECT_FLOAT_EQ(volume->get_if<PlayerCommand::SetVolume>()->factor, 0.2F);
    const auto* play = played.back().get_if<PlayerCommand::Play>();
    EXPECT_EQ(play->samples, std::vector<std::uint8_t>(8, 1));
    EXPECT_EQ(play->item, 1u);

    // The played samples come back through the tap as Spectrum events on the 50 ms beat.
    tap->rate = 48000;
    // Pushes about 0.17 s of a 440 Hz tone, 8192 samples at 48000 per second.
    for (std::size_t i = 0; i < 8192; ++i) {
        tap->push(static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / 48000.0)));
    }
    rt.advance(50ms);
    const auto spectrum = take_events();
    ASSERT_EQ(spectrum.size(), 1u);
    const auto* bars = spectrum[0].get_if<RadioEvent::Spectrum>();
    ASSERT_NE(bars, nullptr);
    EXPECT_EQ(bars->session_number, kSession);
    EXPECT_EQ(bars->generation, 6u);
    ASSERT_EQ(bars->bars.size(), kSpectrumBars);
    EXPECT_GT(*std::max_element(bars->bars.begin(), bars->bars.end()), 0.5F);

    go_on = true;
    std::vector<RadioEvent> ended;
    ASSERT_TRUE(pump_until(rt, [&] {
        drain_player();
        for (auto& e : take_events()) {
            // Further beats may add Spectrum events while the stream is ending, so they are left
            // out of the comparison.
            if (!e.is<RadioEvent::Spectrum>()) ended.push_back(std::move(e));
        }
        return ended.size() >= 2;
    }));
    // The server's text "over" is not shown: an Error message in the middle of a stream counts as
    // an unexpected message.
    EXPECT_EQ(ended,
              (std::vector<RadioEvent>{
                  RadioEvent::Notice{stream_stopped_text(kUnexpectedRadioMessage), kSession, true},
                  RadioEvent::Stopped{kSession, 6}}));
}

TEST(RadioWorkerThreadTest, ThePlayerThreadEndsWithTheWorkerAndNoEventIsSent) {
    runtime::Runtime rt{runtime::test_clock};
    auto commands = runtime::make_queue<RadioCommand>(rt, kCommandQueueCapacity);
    auto events = runtime::make_queue<RadioEvent>(rt, kEventQueueCapacity);
    // Lets the player thread run without a sound device. The endpoint is not contacted either,
    // because no tune-in is sent.
    auto host = std::make_shared<testing::FakeAudioHost>();
    auto worker =
        runtime::spawn(rt, radio_worker(rt, std::move(commands.receiver), std::move(events.sender),
                                        RadioWorkerOptions{{"127.0.0.1", std::nullopt, 1}, host}));
    ASSERT_TRUE(commands.sender.try_send(RadioCommand::SetVolume{70}));
    ASSERT_TRUE(commands.sender.try_send(RadioCommand::Stop{}));
    commands.sender = {};
    // Ends only once the player thread has been joined.
    EXPECT_TRUE(pump_until(rt, [&] { return worker.is_finished(); }));
    // An event still in the queue would be returned before the closed state, so this also shows
    // that none was sent.
    EXPECT_EQ(events.receiver.try_receive().error(), runtime::ReceiveFailure::Closed);
}

}  // namespace
}  // namespace lorvane::radio
