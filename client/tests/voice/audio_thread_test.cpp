/*
 * Feeds commands, captured samples and remote packets into an audio thread's state and checks the
 * events, flags and queues that come out. Samples enter through a fake input stream with a chosen
 * time stamp, and a pass turns them into level and frame events; packets go through the mixer into
 * the playback FIFO. Most tests set a manual clock and run single passes, so limits can be probed
 * at their exact edge. A session must be started before its flags are touched, and a new spurt
 * needs one arming batch before samples count. The last tests run the real thread and wait for its
 * events.
 */
#include "audio/audio_thread_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "lorvane/runtime/runtime.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_key_source.hpp"

namespace lorvane::voice {
namespace {

using namespace std::chrono_literals;
using lorvane::testing::fake_device;
using lorvane::testing::FakeAudioHost;
using lorvane::testing::FakeDeviceSpec;
using lorvane::testing::FakeKeySource;
using ::testing::ElementsAre;
using Event = AudioEvent;

const Instant T0 = Instant{} + std::chrono::seconds(1000);
// Silence queued ahead of the first frame pushed onto an empty playback FIFO (48 kHz device).
const std::size_t kCushion =
    48'000 * PLAYBACK_CUSHION_STEP.count() / 1'000'000 * PLAYBACK_CUSHION_START_STEPS;

// Time that moves only when the test says so.
class ManualClock final : public ThreadClock {
public:
    Instant now() const override { return now_.load(); }
    // Ignores the requested duration and really sleeps 1 ms, while now() stays where it is.
    // Waiting therefore neither ages samples nor reaches a deadline.
    void sleep_for(std::chrono::steady_clock::duration) override {
        std::this_thread::sleep_for(1ms);
    }
    void set(Instant t) { now_ = t; }

private:
    // Atomic, so a thread may read now() while the test calls set().
    std::atomic<Instant> now_{T0};
};

// Returns packet number index of a continuous 1 kHz tone. The encoder keeps state between frames,
// so each call starts a fresh one and encodes all frames from 0 up to index, keeping only the
// last. One frame is 960 samples, which is 20 ms at 48 kHz.
std::vector<std::uint8_t> tone_packet(std::uint32_t index) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    std::vector<float> pcm(960);
    std::vector<std::uint8_t> out(512);
    int n = 0;
    for (std::uint32_t p = 0; p <= index; ++p) {
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            // The phase comes from the position in the whole stream, p * 960 + i, so the tone runs
            // on without a jump between frames.
            pcm[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                        static_cast<double>(p * 960 + i) / 48000));
        }
        n = opus_encode_float(enc, pcm.data(), 960, out.data(), 512);
    }
    opus_encoder_destroy(enc);
    // opus_encode_float returns a negative code on failure, which becomes an empty packet here
    // instead of a huge size.
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// The audio thread's state driven pass by pass, with fake devices and a key thread that the test
// plays itself through the session's flags.
struct Harness {
    explicit Harness(std::size_t event_capacity = 512) {
        host->add_device(Direction::Input, fake_device("Mic", {48'000, 1, SampleFormat::F32}),
                         true);
        host->add_device(Direction::Output, fake_device("Speakers", {48'000, 2, SampleFormat::F32}),
                         true);
        auto [ctx, crx] = runtime::make_queue<AudioCommand>(rt, 64);
        auto [etx, erx] = runtime::make_queue<AudioEvent>(rt, event_capacity);
        commands = std::move(ctx);
        events = std::move(erx);
        AudioThreadDeps deps{
            host,
            [this](std::string, const CaptureFlags& flags) -> Result<PushToTalkHandle> {
                // Counted before the error check, so a refused attempt counts as well, and zero
                // proves that the factory was never called.
                ++key_threads;
                if (key_error) return err(*key_error);
                // The handle holds an empty std::thread: nothing runs behind it, and the flags
                // change only through press(), release() and the code under test.
                return PushToTalkHandle(new_flag(), flags, std::thread{}, new_flag());
            },
            clock};
        // The three flags are shared with the harness, so tests can read them before a session
        // exists and after it has ended.
        state = std::make_unique<AudioThreadState>(std::move(crx), std::move(etx), talking,
                                                   talk_counter, audio_stop, std::move(deps));
    }

    // The queue holds 64 commands and is emptied only by passes, so a test that queues more
    // without a pass fails here.
    void command(AudioCommand c) { ASSERT_TRUE(commands.try_send(std::move(c))); }
    void pass_at(Instant t) {
        // The clock must move first, because the pass judges ages and deadlines by now().
        clock->set(t);
        state->run_pass();
    }
    std::vector<Event> drain() {
        std::vector<Event> out;
        while (auto e = events.try_receive())
            out.push_back(std::move(*e));
        return out;
    }
    // Empties the whole queue and keeps only events of type V. The others are lost, so a test that
    // needs two kinds must call drain() once and sort them itself.
    template <class V>
    std::vector<V> drain_of() {
        std::vector<V> out;
        for (auto& e : drain()) {
            if (auto* v = e.get_if<V>()) out.push_back(*v);
        }
        return out;
    }

    // A session of generation 7 started at T0.
    void start(bool muted = false, bool deafened = false) {
        command(AudioCommand::Start{7, "F9", std::nullopt, std::nullopt, muted, deafened});
        pass_at(T0);
        ASSERT_NE(state->session(), nullptr);
    }
    // Valid only while a session exists; after a failed start or a device error, check
    // state->session() for null instead. flags() has the same condition.
    AudioSession& session() { return *state->session(); }
    const CaptureFlags& flags() { return session().flags; }

    // The key thread's doing.
    void press() {
        // Each press raises the counter, so a new spurt can be told from the last one even if
        // talking reads true both times.
        flags().talk_counter->fetch_add(1);
        flags().talking->store(true);
        flags().capture_open->store(true);
    }
    void release() {
        // Capture closes before the spurt is ended. end_talk_spurt then clears talking and raises
        // the counter, so a release followed by a press adds two in total.
        flags().capture_open->store(false);
        end_talk_spurt(*flags().talking, *flags().talk_counter);
    }
    // Press, let a pass see it, and let the capture callback arm.
    void start_talking(Instant at) {
        press();
        pass_at(at);
        // The first batch after a press only arms the capture callback and is not kept, so one
        // silent sample is spent on it. The drain then removes the events of the start, leaving
        // tests with their own.
        capture(1, 0.0f, at);
        drain();
    }
    // Feeds count equal samples stamped with at. An input stream must be open, since the host
    // returns null without one.
    void capture(std::size_t count, float value, Instant at) {
        std::vector<float> samples(count, value);
        host->open_stream(Direction::Input)->feed(std::span<const float>(samples), at);
    }

    // Declared before the queues and the state made from it, so it is destroyed after them.
    runtime::Runtime rt{runtime::test_clock};
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    SharedFlag talking = new_flag();
    SharedCounter talk_counter = new_counter();
    SharedFlag audio_stop = new_flag();
    runtime::Sender<AudioCommand> commands;
    runtime::Receiver<AudioEvent> events;
    std::unique_ptr<AudioThreadState> state;
    int key_threads = 0;
    std::optional<std::string> key_error;
};

TEST(AudioThread, StartWithARefusedKeyFailsBeforeAnyDeviceIsOpened) {
    Harness h;
    h.command(AudioCommand::Start{3, "F2", std::nullopt, std::nullopt, false, false});
    h.pass_at(T0);
    // F2 lies just below the accepted range. The key is checked first, so neither a stream nor a
    // key thread has to be undone.
    EXPECT_THAT(h.drain(),
                ElementsAre(Event(Event::Failed{"Push-to-talk key must be F3 through F12", 3})));
    EXPECT_TRUE(h.host->streams().empty());
    EXPECT_EQ(h.key_threads, 0);
    EXPECT_EQ(h.state->session(), nullptr);
}

TEST(AudioThread, StartFailuresReportTheirTextWithTheGenerationAndLeaveNothing) {
    {
        Harness h;
        h.command(AudioCommand::Start{4, "F9", std::string("Nope"), std::nullopt, false, false});
        h.pass_at(T0);
        EXPECT_THAT(h.drain(),
                    ElementsAre(Event(Event::Failed{"Audio device not found: Nope", 4})));
    }
    {
        Harness h;
        h.key_error = "Global push-to-talk initialization failed";
        h.command(AudioCommand::Start{5, "F9", std::nullopt, std::nullopt, false, false});
        h.pass_at(T0);
        EXPECT_THAT(
            h.drain(),
            ElementsAre(Event(Event::Failed{"Global push-to-talk initialization failed", 5})));
        // The key thread is started after both streams are open, so its failure has to release the
        // two of them again.
        ASSERT_EQ(h.host->streams().size(), 2u);
        EXPECT_TRUE(h.host->streams()[0]->released);
        EXPECT_TRUE(h.host->streams()[1]->released);
        EXPECT_EQ(h.state->session(), nullptr);
    }
}

TEST(AudioThread, StartOpensBothStreamsAndAllowsCaptureUnlessMutedOrDeafened) {
    for (auto [muted, deafened] : {std::pair{false, false}, {true, false}, {false, true}}) {
        Harness h;
        h.start(muted, deafened);
        EXPECT_THAT(h.drain(), ElementsAre(Event(Event::Started{7})));
        // Muting and deafening both close the microphone, but only deafening silences playback.
        EXPECT_EQ(h.flags().capture_allowed->load(), !muted && !deafened);
        EXPECT_EQ(h.session().playback.silenced->load(), deafened);
        EXPECT_EQ(h.key_threads, 1);
    }
}

TEST(AudioThread, SampleAgeLimitIsBelow80Ms) {
    for (auto [age, kept] : {std::pair{std::chrono::microseconds(79'900), true},
                             {std::chrono::microseconds(80'000), false}}) {
        SCOPED_TRACE(age.count());
        Harness h;
        h.start();
        h.start_talking(T0);
        // Half a frame, 10 ms of sound, so kept samples stay visible in frame_queue instead of
        // being encoded at once.
        h.capture(480, 0.5f, T0 + 10ms);
        h.pass_at(T0 + 10ms + age);
        // The limit is exclusive: at 79.9 ms all 480 samples are kept and 0.5 is reported as 50
        // percent, while at exactly 80 ms they are dropped and give no level either.
        EXPECT_EQ(h.session().frame_queue.size(), kept ? 480u : 0u);
        const auto levels = h.drain_of<Event::Level>();
        if (kept) {
            EXPECT_THAT(levels, ElementsAre(Event::Level{7, 50}));
        } else {
            EXPECT_TRUE(levels.empty());
        }
    }
}

TEST(AudioThread, AFrameIsEncodedWhenItsFirstSampleIsAtMost100MsOld) {
    for (auto [age, encoded] : {std::pair{std::chrono::microseconds(100'000), true},
                                {std::chrono::microseconds(100'001), false}}) {
        SCOPED_TRACE(age.count());
        Harness h;
        h.start();
        h.start_talking(T0);
        h.capture(480, 0.25f, T0 + 10ms);
        // This pass takes the first half while it is only 10 ms old, so the 80 ms limit on fresh
        // samples can't remove it. From here on, only the age of the whole frame matters.
        h.pass_at(T0 + 20ms);
        h.capture(480, 0.25f, T0 + 90ms);  // 80 ms after the last pass: no capture gap
        h.pass_at(T0 + 10ms + age);
        const auto frames = h.drain_of<Event::Frame>();
        // Empty either way: a full frame that is too old is thrown away whole, not trimmed to its
        // younger half.
        EXPECT_TRUE(h.session().frame_queue.empty());
        if (encoded) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].captured_at, T0 + 10ms);
            EXPECT_EQ(frames[0].generation, 7u);
            EXPECT_EQ(frames[0].talk_counter, h.talk_counter->load());
            EXPECT_EQ(frames[0].sequence, 0u);
            EXPECT_EQ(frames[0].timestamp, 0u);
            EXPECT_EQ(frames[0].kind, FRAME_KIND_AUDIO);
            EXPECT_FALSE(frames[0].payload.empty());
            EXPECT_LE(frames[0].payload.size(), 512u);
            EXPECT_EQ(h.session().sequence, 1u);
            // The timestamp counts samples, 960 for each encoded frame.
            EXPECT_EQ(h.session().timestamp, 960u);
        } else {
            EXPECT_TRUE(frames.empty());
            // A discarded frame uses up neither a sequence number nor a timestamp.
            EXPECT_EQ(h.session().sequence, 0u);
            EXPECT_EQ(h.session().timestamp, 0u);
        }
    }
}

TEST(AudioThread, ACaptureGapOver80MsRestartsTheFrame) {
    for (auto [gap, reset] : {std::pair{81ms, true}, {80ms, false}}) {
        SCOPED_TRACE(gap.count());
        Harness h;
        h.start();
        h.start_talking(T0);
        h.capture(480, 0.25f, T0 + 10ms);
        h.pass_at(T0 + 20ms);
        // The gap is counted from the pass at T0 + 20 ms that took the first half.
        h.capture(480, 0.25f, T0 + 20ms + gap);
        // The first half is now 95 or 96 ms old, still under the 100 ms frame limit, so the gap
        // alone decides whether it is dropped.
        h.pass_at(T0 + 25ms + gap);
        const auto frames = h.drain_of<Event::Frame>();
        if (reset) {
            EXPECT_TRUE(frames.empty());
            // Only the second half is left, as the start of a new frame; joining the halves would
            // hide the hole between them.
            EXPECT_EQ(h.session().frame_queue.size(), 480u);
        } else {
            EXPECT_EQ(frames.size(), 1u);
            EXPECT_TRUE(h.session().frame_queue.empty());
        }
    }
}

TEST(AudioThread, SamplesOfAnEarlierTalkSpurtAreDiscarded) {
    Harness h;
    h.start();
    h.press();
    h.capture(1, 0.0f, T0);  // arming
    h.capture(100, 0.5f, T0);
    // Release and press leave talking and capture_open true again, as before. The counter, now two
    // higher, is what separates the 100 waiting samples from the new spurt.
    h.release();
    h.press();  // a new spurt before the pass looked
    h.pass_at(T0 + 1ms);
    EXPECT_TRUE(h.session().frame_queue.empty());
    h.capture(100, 0.5f, T0 + 2ms);  // arming the new spurt
    h.capture(100, 0.5f, T0 + 2ms);
    h.pass_at(T0 + 3ms);
    // The first batch of 100 armed the callback and was dropped, so only the second one is queued.
    EXPECT_EQ(h.session().frame_queue.size(), 100u);
}

TEST(AudioThread, PlaybackMoreThan60MsLateRestarts) {
    for (auto [late, reset] : {std::pair{61ms, true}, {60ms, false}}) {
        SCOPED_TRACE(late.count());
        Harness h;
        h.start();
        protocol::VoicePacket packet{tone_packet(0), 5, 1, 0, protocol::VoicePacketKind::Audio};
        h.command(AudioCommand::Packet{"bob", packet});
        h.pass_at(T0);
        ASSERT_EQ(h.session().mixer.sender_count(), 1u);
        // Nothing reads from the fake output, so the size shows exactly what was pushed: the
        // cushion of silence plus one mixed frame of 960 samples.
        EXPECT_EQ(h.session().playback.fifo->size(), kCushion + 960);
        EXPECT_EQ(h.session().next_playback_at, T0 + 20ms);
        // Lateness is measured from next_playback_at, here T0 + 20 ms. The two cases therefore run
        // at T0 + 81 ms and T0 + 80 ms.
        const Instant now = T0 + 20ms + late;
        h.pass_at(now);
        if (reset) {
            EXPECT_EQ(h.session().mixer.sender_count(), 0u);
            EXPECT_EQ(h.session().playback.fifo->size(), kCushion + 960);
            // A restart forgets the senders, refills the FIFO from empty and plans the next frame
            // from the present, not from the missed deadline.
            EXPECT_EQ(h.session().next_playback_at, now + 20ms);
        } else {
            EXPECT_EQ(h.session().mixer.sender_count(), 1u);
            EXPECT_EQ(h.session().playback.fifo->size(), kCushion + 1920);
            // Without a restart, the deadline moves by one frame from its old value, and a late
            // pass mixes just one frame instead of catching up at once.
            EXPECT_EQ(h.session().next_playback_at, T0 + 40ms);
        }
    }
}

TEST(AudioThread, RemoteTalkersArePlayedAndNamed) {
    Harness h;
    h.start();
    // Sequence rises by one and timestamp by 960 for each packet, so the eight form one unbroken
    // 160 ms stream.
    for (std::uint32_t i = 0; i < 8; ++i) {
        h.command(AudioCommand::Packet{
            "bob", {tone_packet(i), 5, i, i * 960, protocol::VoicePacketKind::Audio}});
    }
    for (int k = 0; k <= 6; ++k)
        h.pass_at(T0 + k * 20ms);
    const auto talking = h.drain_of<Event::Talking>();
    ASSERT_FALSE(talking.empty());
    EXPECT_EQ(talking[0], (Event::Talking{"bob", 7}));
    // The FIFO was emptied rather than overflowing; the last mixed frame is audible.
    float peak = 0.0f;
    while (auto x = h.session().playback.fifo->pop())
        peak = std::max(peak, std::fabs(*x));
    // The tone was encoded with an amplitude of 0.5, so a peak above 0.1 rules out silence without
    // depending on the exact decoded level.
    EXPECT_GT(peak, 0.1f);
}

TEST(AudioThread, WhileDeafenedNothingIsHeardAndUndeafeningRestartsPlayback) {
    Harness h;
    h.start(false, true);
    for (std::uint32_t i = 0; i < 8; ++i) {
        h.command(AudioCommand::Packet{
            "bob", {tone_packet(i), 5, i, i * 960, protocol::VoicePacketKind::Audio}});
    }
    for (int k = 0; k <= 6; ++k)
        h.pass_at(T0 + k * 20ms);
    // Packets that arrive while deafened are dropped, not stored, so no sender appears and no old
    // speech can play after undeafening.
    EXPECT_EQ(h.session().mixer.sender_count(), 0u);
    EXPECT_EQ(h.session().playback.fifo->size(), 0u);
    EXPECT_TRUE(h.drain_of<Event::Talking>().empty());

    h.command(AudioCommand::SetDeafened{false});
    // Commands are handled before playback in a pass, so this same pass already pushes the cushion
    // and the first frame.
    h.pass_at(T0 + 140ms);
    EXPECT_FALSE(h.session().playback.silenced->load());
    EXPECT_TRUE(h.flags().capture_allowed->load());
    EXPECT_EQ(h.session().playback.fifo->size(), kCushion + 960);
    h.command(
        AudioCommand::Packet{"bob", {tone_packet(0), 5, 0, 0, protocol::VoicePacketKind::Audio}});
    h.pass_at(T0 + 160ms);
    EXPECT_EQ(h.session().mixer.sender_count(), 1u);
    EXPECT_EQ(h.session().playback.fifo->size(), kCushion + 1920);

    h.command(AudioCommand::SetDeafened{true});
    // Only 1 ms after the last frame, so no new one is due and the emptied FIFO stays empty.
    h.pass_at(T0 + 161ms);
    EXPECT_EQ(h.session().mixer.sender_count(), 0u);
    EXPECT_EQ(h.session().playback.fifo->size(), 0u);
    EXPECT_TRUE(h.session().playback.silenced->load());
    EXPECT_FALSE(h.flags().capture_allowed->load());
}

TEST(AudioThread, MutingWhileTalkingEndsTheSpurtWithItsEventsInOrder) {
    Harness h;
    h.start();
    h.start_talking(T0);
    // Values other than zero show that the closing frame continues the session's numbering instead
    // of starting over.
    h.session().sequence = 41;
    h.session().timestamp = 9600;
    const std::uint64_t counter = h.talk_counter->load();
    h.command(AudioCommand::SetMuted{true});
    h.pass_at(T0 + 5ms);
    const auto events = h.drain();
    ASSERT_EQ(events.size(), 3u);
    const auto* frame = events[0].get_if<Event::Frame>();
    ASSERT_NE(frame, nullptr);
    // An empty frame marks the end of the spurt for receivers. It takes sequence 41 and moves the
    // session on to 42, but carries no samples, so the timestamp stays at 9600.
    EXPECT_TRUE(frame->payload.empty());
    EXPECT_EQ(frame->kind, FRAME_KIND_EMPTY);
    EXPECT_EQ(frame->sequence, 41u);
    EXPECT_EQ(frame->timestamp, 9600u);
    // The spurt is ended before the frame is built, so the frame carries the raised counter.
    EXPECT_EQ(frame->talk_counter, counter + 1);
    EXPECT_EQ(events[1], Event(Event::Level{7, 0}));
    EXPECT_EQ(events[2], Event(Event::TalkStateChanged{7, false}));
    EXPECT_EQ(h.session().sequence, 42u);
    EXPECT_EQ(h.session().timestamp, 9600u);
    EXPECT_FALSE(h.flags().capture_allowed->load());
    EXPECT_FALSE(h.flags().capture_open->load());
    EXPECT_EQ(h.flags().allow_counter->load(), 1u);
}

TEST(AudioThread, ReleaseAndPressWithinOnePassRestartsCaptureWithoutAnEmptyFrame) {
    Harness h;
    h.start();
    h.start_talking(T0);
    h.capture(480, 0.25f, T0 + 1ms);
    h.pass_at(T0 + 2ms);
    ASSERT_EQ(h.session().frame_queue.size(), 480u);
    h.drain();
    const std::uint64_t counter = h.talk_counter->load();
    h.release();
    h.press();
    h.pass_at(T0 + 3ms);
    // One event with true stands for both changes: the pass never saw talking as false, so no
    // closing frame, zero level or false state is sent.
    EXPECT_THAT(h.drain(), ElementsAre(Event(Event::TalkStateChanged{7, true})));
    // The 480 samples of the old spurt are dropped, or the next frame would join two spurts.
    EXPECT_TRUE(h.session().frame_queue.empty());
    EXPECT_EQ(h.session().last_talk_counter, counter + 2);
}

TEST(AudioThread, AStartDuringATalkSpurtEndsTheOldSessionsEventsFirst) {
    Harness h;
    h.start();
    h.start_talking(T0);
    h.command(AudioCommand::Start{8, "F10", std::nullopt, std::nullopt, false, false});
    h.pass_at(T0 + 5ms);
    const auto events = h.drain();
    ASSERT_EQ(events.size(), 4u);
    const auto* frame = events[0].get_if<Event::Frame>();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->kind, FRAME_KIND_EMPTY);
    // The closing events must still carry generation 7 and come before Started, so that a receiver
    // can assign each to the right session.
    EXPECT_EQ(frame->generation, 7u);
    EXPECT_EQ(events[1], Event(Event::Level{7, 0}));
    EXPECT_EQ(events[2], Event(Event::TalkStateChanged{7, false}));
    EXPECT_EQ(events[3], Event(Event::Started{8}));
    EXPECT_EQ(h.session().generation, 8u);
    // The fake host also keeps released streams in its list: the first two belong to the old
    // session, the last two to the new one.
    ASSERT_EQ(h.host->streams().size(), 4u);
    EXPECT_TRUE(h.host->streams()[0]->released);
    EXPECT_TRUE(h.host->streams()[1]->released);
}

TEST(AudioThread, WithoutASessionStopOnlyCountsAndMuteOrDeafenDoNothing) {
    Harness h;
    h.command(AudioCommand::SetMuted{true});
    h.command(AudioCommand::SetDeafened{true});
    h.command(AudioCommand::SetUserVolume{"bob", 50});
    h.command(AudioCommand::Roster{{1, 2}});
    h.pass_at(T0);
    EXPECT_EQ(h.talk_counter->load(), 0u);
    // Set by hand, as there is no session or key thread to do it; Stop has to clear the flag all
    // the same.
    h.talking->store(true);
    h.command(AudioCommand::Stop{});
    h.pass_at(T0);
    EXPECT_FALSE(h.talking->load());
    EXPECT_EQ(h.talk_counter->load(), 1u);
    EXPECT_TRUE(h.drain().empty());
}

TEST(AudioThread, ARosterChangeEmptiesThePlaybackFifoButKeepsTheRemainingTalkers) {
    Harness h;
    h.start();
    h.command(
        AudioCommand::Packet{"bob", {tone_packet(0), 5, 0, 0, protocol::VoicePacketKind::Audio}});
    h.command(
        AudioCommand::Packet{"amy", {tone_packet(0), 6, 0, 0, protocol::VoicePacketKind::Audio}});
    h.pass_at(T0);
    // Both packets are mixed into one frame, so two talkers add 960 samples, not 1920.
    ASSERT_EQ(h.session().playback.fifo->size(), kCushion + 960);
    // Both talkers are still listed, so nothing is emptied, and the unknown 9 creates no sender.
    h.command(AudioCommand::Roster{{5, 6, 9}});
    h.pass_at(T0 + 1ms);
    EXPECT_EQ(h.session().mixer.sender_count(), 2u);
    EXPECT_EQ(h.session().playback.fifo->size(), kCushion + 960);
    h.command(AudioCommand::Roster{{6}});
    h.pass_at(T0 + 2ms);
    EXPECT_EQ(h.session().mixer.sender_count(), 1u);
    EXPECT_NE(h.session().mixer.find_sender(6), nullptr);
    // Sound already mixed can't be separated again, so removing sender 5 discards everything
    // queued, including the share of 6. The next frame isn't due until T0 + 20 ms, so the FIFO is
    // still empty here.
    EXPECT_EQ(h.session().playback.fifo->size(), 0u);
}

TEST(AudioThread, SequenceAndTimestampWrapAndFullEventQueuesStillUseTheirNumbers) {
    // Room for three events only, so one pass with five frames overflows the queue.
    Harness h(3);
    h.start();
    h.start_talking(T0);
    h.session().sequence = 0xFFFF'FFFFu;
    h.session().timestamp = 0xFFFF'FFFFu - 100;
    h.drain();
    for (int i = 0; i < 5; ++i)
        h.capture(960, 0.25f, T0 + 1ms);
    h.pass_at(T0 + 2ms);
    const auto events = h.drain();
    ASSERT_EQ(events.size(), 3u);  // the other frames found the queue full
    // One level is sent for the whole pass, ahead of its frames, and takes the first of the three
    // places.
    EXPECT_EQ(events[0].get_if<Event::Level>()->percent, 25);
    EXPECT_EQ(events[1].get_if<Event::Frame>()->sequence, 0xFFFF'FFFFu);
    EXPECT_EQ(events[2].get_if<Event::Frame>()->sequence, 0u);
    // Unsigned arithmetic wraps past 2^32, which gives 859 here.
    EXPECT_EQ(events[2].get_if<Event::Frame>()->timestamp, 0xFFFF'FFFFu - 100 + 960);
    // All five frames took a number: 0xFFFFFFFF, 0, 1, 2 and 3. The three that found no place
    // therefore appear to a receiver as lost packets, not as an unbroken sequence.
    EXPECT_EQ(h.session().sequence, 4u);
    EXPECT_EQ(h.session().timestamp, 0xFFFF'FFFFu - 100 + 5 * 960);
}

TEST(AudioThread, ADeviceErrorWhileTalkingEndsTheSession) {
    Harness h;
    h.start();
    h.start_talking(T0);
    const std::uint64_t counter = h.talk_counter->load();
    // The error callback ends the spurt itself: talking is already false and the counter raised
    // before any pass runs. The pass then closes the session and reports the failure.
    h.host->open_stream(Direction::Output)->fail();
    EXPECT_FALSE(h.talking->load());
    EXPECT_EQ(h.talk_counter->load(), counter + 1);
    h.pass_at(T0 + 5ms);
    EXPECT_EQ(h.state->session(), nullptr);
    const auto events = h.drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], Event(Event::Failed{
                             "Audio device or global push-to-talk failed; microphone closed", 7}));
    EXPECT_EQ(h.talk_counter->load(), counter + 2);  // the session failure counts again
    for (const auto& s : h.host->streams())
        EXPECT_TRUE(s->released);
}

TEST(AudioThread, MicrophoneTestReportsLevelsEvery100MsAndEndsAfter5s) {
    Harness h;
    h.command(AudioCommand::MicTest{std::nullopt});
    h.pass_at(T0);
    EXPECT_THAT(h.drain(), ElementsAre(Event(Event::Level{0, 0})));
    ASSERT_NE(h.state->mic_test(), nullptr);
    // The reference stays usable after the test has ended, because the host keeps released
    // streams; the last check depends on that.
    auto& mic = *h.host->open_stream(Direction::Input);
    // Negative samples show that the level is taken from the absolute value: -0.75 gives 75
    // percent.
    std::vector<float> loud(480, -0.75f);
    mic.feed(std::span<const float>(loud), T0);  // arming
    mic.feed(std::span<const float>(loud), T0);
    h.pass_at(T0 + 50ms);
    EXPECT_TRUE(h.drain().empty());
    h.pass_at(T0 + 100ms);
    EXPECT_THAT(h.drain(), ElementsAre(Event(Event::Level{0, 75})));
    h.pass_at(T0 + 200ms);
    // The peak is cleared with each report, so an interval without samples reads 0 instead of
    // repeating 75.
    EXPECT_THAT(h.drain(), ElementsAre(Event(Event::Level{0, 0})));
    h.pass_at(T0 + 5s);
    // Only one event comes although many intervals have passed since T0 + 200 ms: missed reports
    // are not made up for.
    EXPECT_THAT(h.drain(), ElementsAre(Event(Event::Level{0, 0})));
    EXPECT_EQ(h.state->mic_test(), nullptr);
    EXPECT_TRUE(mic.released);
}

TEST(AudioThread, MicrophoneTestStopAndFailure) {
    {
        Harness h;
        h.command(AudioCommand::MicTest{std::nullopt});
        h.pass_at(T0);
        h.drain();
        h.command(AudioCommand::Stop{});
        h.pass_at(T0 + 1ms);
        // A requested stop is silent, whereas a device failure sends its text and then a zero
        // level to reset the meter.
        EXPECT_TRUE(h.drain().empty());
        EXPECT_EQ(h.state->mic_test(), nullptr);
    }
    {
        Harness h;
        h.command(AudioCommand::MicTest{std::nullopt});
        h.pass_at(T0);
        h.drain();
        h.host->open_stream(Direction::Input)->fail();
        h.pass_at(T0 + 1ms);
        EXPECT_THAT(
            h.drain(),
            ElementsAre(Event(Event::Failed{"Microphone test stopped: audio device failed", 0}),
                        Event(Event::Level{0, 0})));
    }
    {
        Harness h;
        h.start();
        h.drain();
        h.command(AudioCommand::MicTest{std::nullopt});
        h.pass_at(T0 + 1ms);
        EXPECT_THAT(
            h.drain(),
            ElementsAre(Event(Event::Failed{"Leave voice before testing the microphone", 0})));
        // The refused microphone test carries generation 0 and leaves the running session as it
        // was.
        EXPECT_NE(h.state->session(), nullptr);
        EXPECT_EQ(h.state->mic_test(), nullptr);
    }
}

TEST(AudioThread, ListDevicesReportsBothListsOrTheLayersError) {
    {
        Harness h;
        h.command(AudioCommand::ListDevices{});
        h.pass_at(T0);
        EXPECT_THAT(h.drain(), ElementsAre(Event(Event::Devices{{"Mic"}, {"Speakers"}})));
    }
    {
        Harness h;
        auto host = std::make_shared<FakeAudioHost>();
        auto [ctx, crx] = runtime::make_queue<AudioCommand>(h.rt, 4);
        auto [etx, erx] = runtime::make_queue<AudioEvent>(h.rt, 4);
        // Built by hand because this case needs a host without devices. The key factory can stay
        // empty, since listing devices never starts a key thread.
        AudioThreadState state(std::move(crx), std::move(etx), new_flag(), new_counter(),
                               new_flag(), AudioThreadDeps{host, {}, h.clock});
        ASSERT_TRUE(ctx.try_send(AudioCommand::ListDevices{}));
        state.run_pass();
        // Having no devices is a valid answer with two empty lists, not an error.
        EXPECT_EQ(*erx.try_receive(), Event(Event::Devices{{}, {}}));
        host->fail_enumeration(Direction::Output, "A backend-specific error has occurred: x");
        ASSERT_TRUE(ctx.try_send(AudioCommand::ListDevices{}));
        state.run_pass();
        // Failing to list the outputs is enough to replace the whole answer with the error text;
        // the inputs are not reported on their own.
        EXPECT_EQ(*erx.try_receive(),
                  Event(Event::Failed{"A backend-specific error has occurred: x", 0}));
    }
}

TEST(AudioThread, AtMost32CommandsPerPassAndAClosedQueueStopsTheLoop) {
    Harness h;
    for (int i = 0; i < 40; ++i)
        h.command(AudioCommand::ListDevices{});
    h.pass_at(T0);
    // Each command yields one event, so the count shows that 32 were handled and 8 stayed in the
    // queue for the next pass.
    EXPECT_EQ(h.drain().size(), 32u);
    EXPECT_FALSE(h.state->stopping());
    h.commands.reset();
    h.pass_at(T0);
    // The rest is still handled; the closed, empty queue then stops the loop.
    EXPECT_EQ(h.drain().size(), 8u);
    EXPECT_TRUE(h.state->stopping());
}

// The thread itself, on real time.

TEST(AudioThreadRun, ReleasingEveryCommandSenderEndsTheThreadAndClosesTheEvents) {
    runtime::Runtime rt{runtime::test_clock};
    auto [etx, erx] = runtime::make_queue<AudioEvent>(rt, 32);
    auto host = std::make_shared<FakeAudioHost>();
    // Integer formats and a 44.1 kHz output, unlike the float devices of the harness, so the
    // session also has to start with these.
    host->add_device(Direction::Input, fake_device("Mic", {48'000, 1, SampleFormat::I16}), true);
    host->add_device(Direction::Output, fake_device("Out", {44'100, 2, SampleFormat::U16}), true);
    FakeKeySource keyboard;
    auto handle = start_audio_thread(rt, std::move(etx), {host, keyboard.factory(), nullptr});
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->commands.try_send(
        AudioCommand::Start{2, "F9", std::nullopt, std::nullopt, false, false}));
    auto started = erx.receive_blocking_for(10s);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, Event(Event::Started{2}));
    keyboard.press("F9");
    auto talking = erx.receive_blocking_for(10s);
    ASSERT_TRUE(talking);
    EXPECT_EQ(*talking, Event(Event::TalkStateChanged{2, true}));

    // Drops the only command sender while the key is still held, so the thread has to end the
    // spurt on its way out.
    handle->commands.reset();
    std::vector<Event> rest;
    for (;;) {
        auto e = erx.receive_blocking_for(10s);
        if (!e) {
            // Only Closed is accepted: a timeout after 10 s also ends the loop, but fails the
            // test.
            EXPECT_EQ(e.error(), runtime::ReceiveFailure::Closed);
            break;
        }
        rest.push_back(std::move(*e));
    }
    ASSERT_FALSE(rest.empty());
    // The end of the spurt must be the last event sent before the queue closes, or a listener
    // would be left believing that the user still talks.
    EXPECT_EQ(rest.back(), Event(Event::TalkStateChanged{2, false}));
    EXPECT_TRUE(handle->audio_stop->load());
    EXPECT_FALSE(handle->talking->load());
    handle->join();
    EXPECT_TRUE(handle->finished());
    EXPECT_TRUE(host->open_stream(Direction::Input) == nullptr);
}

TEST(AudioThreadRun, MarkAudioFailedStopsTheThread) {
    runtime::Runtime rt{runtime::test_clock};
    auto [etx, erx] = runtime::make_queue<AudioEvent>(rt, 32);
    auto handle =
        start_audio_thread(rt, std::move(etx),
                           {std::make_shared<FakeAudioHost>(), FakeKeySource{}.factory(), nullptr});
    ASSERT_TRUE(handle);
    handle->talking->store(true);
    mark_audio_failed(*handle);
    // These flags are read right after the call without waiting for the thread, so
    // mark_audio_failed has to change them itself.
    EXPECT_TRUE(handle->audio_stop->load());
    EXPECT_FALSE(handle->talking->load());
    // A lower bound, because the thread shares this counter and may still be winding down.
    EXPECT_GE(handle->talk_counter->load(), 1u);
    auto e = erx.receive_blocking_for(10s);
    // The handle still holds the command sender, so audio_stop alone ended the thread, and it
    // closed the queue without sending an event.
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), runtime::ReceiveFailure::Closed);
    handle->join();
}

}  // namespace
}  // namespace lorvane::voice
