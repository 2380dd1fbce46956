// What the voice audio thread waits for between passes: the wake-up that the capture callback
// and command senders give without a lock, the decision of how long to wait, the block while
// idle, the playback FIFO held near the least it needs, the codec's delay and the trace a
// measurement reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <thread>

#include "audio/audio_thread_state.hpp"
#include "audio/playback_level.hpp"
#include "audio/thread_wake.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_key_source.hpp"

namespace lorvane::voice {
namespace {

using namespace std::chrono_literals;
using lorvane::testing::fake_device;
using lorvane::testing::FakeAudioHost;
using lorvane::testing::FakeKeySource;
using Event = AudioEvent;

const Instant T0 = Instant{} + std::chrono::seconds(1000);
// Only reached when a wake-up was lost.
constexpr auto kLimit = 10s;

// The thread's wake-up.

TEST(ThreadWake, AWakeBetweenTheCheckAndTheSleepIsNotLost) {
    ThreadWake wake;
    const auto seen = wake.epoch();
    wake.wake();
    EXPECT_TRUE(wake.wait(seen, kLimit));
    // The epoch moved on: a later check of the same condition sleeps on the new one.
    EXPECT_NE(wake.epoch(), seen);
    EXPECT_FALSE(wake.wait(wake.epoch(), 0ms));
}

TEST(ThreadWake, AWakeFromAnotherThreadEndsTheSleep) {
    ThreadWake wake;
    const auto seen = wake.epoch();
    bool woken = false;
    std::thread sleeper([&] { woken = wake.wait(seen, kLimit); });
    wake.wake();
    sleeper.join();
    EXPECT_TRUE(woken);
}

// The audio thread's state with fake devices, driven pass by pass.
struct Passes {
    Passes() {
        host->add_device(Direction::Input, fake_device("Mic", {48'000, 1, SampleFormat::F32}),
                         true);
        host->add_device(Direction::Output, fake_device("Speakers", {48'000, 2, SampleFormat::F32}),
                         true);
        auto [ctx, crx] = runtime::make_queue<AudioCommand>(rt, 64);
        auto [etx, erx] = runtime::make_queue<AudioEvent>(rt, 512);
        commands = std::move(ctx);
        events = std::move(erx);
        AudioThreadDeps deps{
            host,
            [](std::string, const CaptureFlags& flags) -> Result<PushToTalkHandle> {
                return PushToTalkHandle(new_flag(), flags, std::thread{}, new_flag());
            },
            clock, std::make_shared<ThreadWake>(), trace};
        state = std::make_unique<AudioThreadState>(std::move(crx), std::move(etx), talking,
                                                   talk_counter, audio_stop, std::move(deps));
    }

    void pass_at(Instant t) {
        clock->set(t);
        state->run_pass();
    }
    void start() {
        ASSERT_TRUE(commands.try_send(
            AudioCommand::Start{7, "F9", std::nullopt, std::nullopt, false, false}));
        pass_at(T0);
        ASSERT_NE(state->session(), nullptr);
    }
    // The key thread's doing, then the arming buffer of the spurt.
    void start_talking(Instant at) {
        const auto& flags = state->session()->flags;
        flags.talk_counter->fetch_add(1);
        flags.talking->store(true);
        flags.capture_open->store(true);
        pass_at(at);
        capture(1, at);
    }
    void capture(std::size_t count, Instant at) {
        std::vector<float> samples(count, 0.25f);
        host->open_stream(Direction::Input)->feed(std::span<const float>(samples), at);
    }
    // The output device takes `frames` samples of the playback FIFO.
    void play(std::size_t frames) {
        std::vector<float> out(2 * frames);
        host->open_stream(Direction::Output)->pull(std::span<float>(out));
    }

    struct Clock final : ThreadClock {
        Instant now() const override { return now_.load(); }
        void sleep_for(std::chrono::steady_clock::duration) override {}
        void set(Instant t) { now_ = t; }
        std::atomic<Instant> now_{T0};
    };

    runtime::Runtime rt{runtime::test_clock};
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    std::shared_ptr<Clock> clock = std::make_shared<Clock>();
    std::shared_ptr<AudioTrace> trace = std::make_shared<AudioTrace>(256);
    SharedFlag talking = new_flag();
    SharedCounter talk_counter = new_counter();
    SharedFlag audio_stop = new_flag();
    runtime::Sender<AudioCommand> commands;
    runtime::Receiver<AudioEvent> events;
    std::unique_ptr<AudioThreadState> state;
};

TEST(AudioThreadWait, IdleWaitsForACommandAndOtherwiseAtMost5MsOrUntilTheNextMixingSlot) {
    Passes p;
    p.pass_at(T0);
    EXPECT_EQ(p.state->pass_wait(T0), PassWait{});

    ASSERT_TRUE(p.commands.try_send(AudioCommand::MicTest{std::nullopt}));
    p.pass_at(T0);
    ASSERT_NE(p.state->mic_test(), nullptr);
    EXPECT_EQ(p.state->pass_wait(T0 + 1ms), PassWait{T0 + 6ms});

    p.start();  // the test ends; the session's first slot was mixed at T0, the next is at T0 + 20
    ASSERT_EQ(p.state->mic_test(), nullptr);
    ASSERT_EQ(p.state->session()->next_playback_at, T0 + 20ms);
    struct Case {
        Instant pass_end;
        Instant until;
    };
    for (const auto& c : {Case{T0 + 1ms, T0 + 6ms}, Case{T0 + 15ms, T0 + 20ms},
                          Case{T0 + 17ms, T0 + 20ms}, Case{T0 + 19'999us, T0 + 20ms},
                          // A slot already due is caught up one frame per pass, 5 ms apart.
                          Case{T0 + 20ms, T0 + 25ms}, Case{T0 + 30ms, T0 + 35ms}}) {
        EXPECT_EQ(p.state->pass_wait(c.pass_end), PassWait{c.until}) << (c.pass_end - T0).count();
    }

    ASSERT_TRUE(p.commands.try_send(AudioCommand::Stop{}));
    p.pass_at(T0 + 1ms);
    EXPECT_EQ(p.state->pass_wait(T0 + 1ms), PassWait{});
}

TEST(AudioThreadWait, TheCaptureCallbackWakesTheThreadForEveryCompleteFrame) {
    Passes p;
    p.start();
    // The session's streams ask the device layer for the small buffers.
    ASSERT_EQ(p.host->streams().size(), 2u);
    EXPECT_EQ(p.host->streams()[0]->buffer, std::optional(CAPTURE_BUFFER));
    EXPECT_EQ(p.host->streams()[1]->buffer, std::optional(PLAYBACK_BUFFER));

    const ThreadWake& wake = p.state->wake();
    p.start_talking(T0);  // the arming buffer counts for nothing
    const auto before = wake.epoch();
    p.capture(959, T0 + 1ms);
    EXPECT_EQ(wake.epoch(), before);
    p.capture(1, T0 + 2ms);
    EXPECT_EQ(wake.epoch(), before + 1);
    p.capture(480, T0 + 3ms);
    p.capture(479, T0 + 4ms);
    EXPECT_EQ(wake.epoch(), before + 1);
    // One wake-up for a buffer that completes two frames.
    p.capture(1 + 960 + 10, T0 + 5ms);
    EXPECT_EQ(wake.epoch(), before + 2);
    // The woken pass finds the frames complete.
    p.pass_at(T0 + 6ms);
    EXPECT_EQ(p.state->session()->frame_queue.size(), 10u);

    // A new spurt counts from its own first sample: the 950 left of the old frame are gone.
    const auto& flags = p.state->session()->flags;
    flags.capture_open->store(false);
    end_talk_spurt(*flags.talking, *flags.talk_counter);
    p.capture(1, T0 + 7ms);  // gate shut: disarms
    p.start_talking(T0 + 8ms);
    const auto spurt = wake.epoch();
    p.capture(950, T0 + 9ms);
    EXPECT_EQ(wake.epoch(), spurt);
    p.capture(10, T0 + 10ms);
    EXPECT_EQ(wake.epoch(), spurt + 1);
}

TEST(AudioThreadWait, ThePlaybackFifoIsBroughtBackToItsCushionDuringSilence) {
    Passes p;
    p.start();  // one frame mixed at T0
    // The device was held up for two frames: 40 ms more stay queued than needed.
    p.pass_at(T0 + 20ms);
    p.pass_at(T0 + 40ms);
    // The device never found the FIFO empty: the cushion is where it starts.
    const std::size_t cushion =
        48'000 * PLAYBACK_CUSHION_STEP.count() / 1'000'000 * PLAYBACK_CUSHION_START_STEPS;
    std::size_t lowest = SIZE_MAX;
    for (int k = 3; k < 3 + 2 * static_cast<int>(PLAYBACK_LEVEL_WINDOW); ++k) {
        p.play(960);
        lowest = std::min(lowest, p.state->session()->playback.fifo->size());
        p.pass_at(T0 + k * 20ms);
    }
    // The FIFO no longer holds the 40 ms; playing on never finds it short.
    EXPECT_EQ(lowest, cushion);
    for (int k = 3 + 2 * static_cast<int>(PLAYBACK_LEVEL_WINDOW); k < 120; ++k) {
        p.play(960);
        EXPECT_EQ(p.state->session()->playback.fifo->size(), cushion);
        p.pass_at(T0 + k * 20ms);
    }
}

TEST(PlaybackLevel, DropsOnlySilenceAndOnlyWhatStayedAboveTheCushionForAWindow) {
    constexpr std::size_t kStep = 100;
    constexpr std::size_t kFrame = 960;
    // A window of pushes, each onto `level` queued samples (or 50 more), pushing silence or
    // sound: what was dropped.
    auto window = [](PlaybackLevel& level, std::size_t queued, bool silent) {
        std::ptrdiff_t dropped = 0;
        for (std::size_t i = 0; i < PLAYBACK_LEVEL_WINDOW; ++i) {
            dropped += level.adjust(queued + (i % 2) * 50, 0);
            level.pushed(kFrame, silent);
        }
        return dropped;
    };
    {
        PlaybackLevel level(kStep, 10);
        EXPECT_EQ(window(level, 700, true), 600);  // at the window's end: lowest 700
        EXPECT_EQ(window(level, 100, true), 0);    // at the cushion
    }
    {
        // Sound in the FIFO: the excess waits until silence has filled it.
        PlaybackLevel level(kStep, 10);
        EXPECT_EQ(window(level, 700, false), 0);
        level.pushed(kFrame, true);
        EXPECT_EQ(level.adjust(1'000, 0), 0);  // 960 silent samples, 1000 queued
        level.pushed(kFrame, true);
        EXPECT_EQ(level.adjust(1'000, 0), 600);
        EXPECT_EQ(level.adjust(1'000, 0), 0);  // once
    }
    {
        // An emptied FIFO starts the watch over: what was seen before it does not count.
        PlaybackLevel level(kStep, 10);
        for (std::size_t i = 0; i + 1 < PLAYBACK_LEVEL_WINDOW; ++i) {
            (void)level.adjust(700, 0);
            level.pushed(kFrame, false);
        }
        level.reset();
        EXPECT_EQ(window(level, 700, true), 600);
    }
}

TEST(PlaybackLevel, AFifoShortOfTheCushionIsToppedUpWithSilenceAtOnce) {
    constexpr std::size_t kFrame = 960;
    struct Case {
        const char* what;
        std::size_t queued;
        bool silent;
        std::ptrdiff_t expected;
    };
    const Case cases[] = {
        {"empty", 0, true, -100},
        {"short", 40, true, -60},
        {"at the cushion", 100, true, 0},
        {"above it, before a window has passed", 400, true, 0},
        {"short, with sound still queued", 40, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlaybackLevel level(100, 10);
        level.pushed(kFrame, c.silent);
        EXPECT_EQ(level.adjust(c.queued, 0), c.expected);
    }
    // The cushion that grew is the one topped up to.
    PlaybackLevel level(100, 10);
    level.pushed(kFrame, true);
    EXPECT_EQ(level.adjust(100, 3), 0);
    EXPECT_EQ(level.adjust(100, 4), -100);
}

TEST(PlaybackLevel, TheCushionGrowsWhenTheDeviceFindsTheFifoEmptyAndShrinksWhenItNoLongerDoes) {
    PlaybackLevel level(100, 3);
    std::uint64_t empty = 5;  // the count before the first push is the device's start
    auto push = [&] {
        (void)level.adjust(0, empty);
        level.pushed(960, true);
    };
    push();
    EXPECT_EQ(level.cushion(), 100u);
    for (std::size_t expected : {200u, 300u, 300u}) {
        ++empty;
        push();
        EXPECT_EQ(level.cushion(), expected);
    }
    // Emptying the FIFO itself is no sign: the device finding it empty next is expected.
    level.reset();
    empty += 3;
    push();
    EXPECT_EQ(level.cushion(), 300u);
    // A minute of calm windows takes one step off, down to the first.
    for (std::size_t expected : {200u, 100u, 100u}) {
        for (std::size_t i = 0; i < PLAYBACK_CALM_WINDOWS * PLAYBACK_LEVEL_WINDOW; ++i)
            push();
        EXPECT_EQ(level.cushion(), expected);
    }
    // A cushion that starts above the first step comes down to it the same way.
    PlaybackLevel started(100, 3, 2);
    EXPECT_EQ(started.cushion(), 200u);
    for (std::size_t i = 0; i < PLAYBACK_CALM_WINDOWS * PLAYBACK_LEVEL_WINDOW; ++i) {
        (void)started.adjust(0, 0);
        started.pushed(960, true);
    }
    EXPECT_EQ(started.cushion(), 100u);
}

TEST(AudioThreadWait, APlaybackFifoTheDeviceDrainedIsToppedUpToItsCushionBeforeEachFrame) {
    Passes p;
    const std::size_t cushion =
        48'000 * PLAYBACK_CUSHION_STEP.count() / 1'000'000 * PLAYBACK_CUSHION_START_STEPS;
    p.start();  // the first frame, mixed at T0, onto an empty FIFO
    EXPECT_EQ(p.state->session()->playback.fifo->size(), cushion + 960);
    for (int k = 1; k < 5; ++k) {
        // The device takes everything queued just before the next slot, without finding the
        // FIFO short: the next frame again finds it empty.
        p.play(cushion + 960);
        EXPECT_EQ(p.state->session()->playback.empty_count->load(), 0u);
        p.pass_at(T0 + k * 20ms);
        EXPECT_EQ(p.state->session()->playback.fifo->size(), cushion + 960);
    }
}

TEST(AudioThreadWait, TheTraceFollowsAFrameFromEncodingToMixing) {
    Passes p;
    p.start();
    p.start_talking(T0 + 1ms);
    // A frame whose first 300 samples are quiet.
    std::vector<float> samples(960, 0.5f);
    std::fill_n(samples.begin(), 300, 0.05f);
    p.host->open_stream(Direction::Input)->feed(std::span<const float>(samples), T0 + 2ms);
    p.pass_at(T0 + 3ms);
    protocol::VoicePacket packet;
    packet.session = 11;
    packet.seq = 41;
    packet.payload = protocol::Bytes{0xF8, 0xFF, 0xFE};
    ASSERT_TRUE(p.commands.try_send(AudioCommand::Packet{"bob", packet}));
    p.pass_at(T0 + 4ms);
    p.play(500);  // the device left 500 of the first frame's samples queued
    p.pass_at(T0 + 20ms);

    using Kind = AudioTraceRecord::Kind;
    std::vector<AudioTraceRecord> records;
    while (auto r = p.trace->next())
        records.push_back(*r);
    auto of = [&](Kind kind) {
        std::vector<AudioTraceRecord> out;
        for (const auto& r : records)
            if (r.kind == kind) out.push_back(r);
        return out;
    };
    const auto encoded = of(Kind::Encoded);
    ASSERT_EQ(encoded.size(), 1u);
    EXPECT_EQ(encoded[0].at, T0 + 3ms);
    EXPECT_EQ(encoded[0].sequence, 0u);
    EXPECT_EQ(encoded[0].loud_at, 300);
    const auto arrived = of(Kind::Arrived);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].at, T0 + 4ms);
    EXPECT_EQ(arrived[0].sequence, 41u);
    const auto mixed = of(Kind::Mixed);
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0].at, T0);
    EXPECT_EQ(mixed[1].at, T0 + 20ms);
    EXPECT_EQ(mixed[1].loud_at, -1);  // Bob's packet waits out its play-out delay
    const std::size_t cushion =
        48'000 * PLAYBACK_CUSHION_STEP.count() / 1'000'000 * PLAYBACK_CUSHION_START_STEPS;
    EXPECT_EQ(mixed[0].queued, cushion);  // topped up before the push
    EXPECT_EQ(mixed[1].queued, cushion + 960 - 500);
    EXPECT_EQ(mixed[1].device_rate, 48'000u);
    EXPECT_EQ(mixed[1].underruns, 0u);
}

TEST(AudioThreadWait, TheTraceCountsCapturedSamplesLostToTheAgeRules) {
    Passes p;
    p.start();
    p.start_talking(T0 + 1ms);
    p.capture(100, T0 + 2ms);
    p.pass_at(T0 + 2ms + MAX_SAMPLE_AGE);  // aged exactly 80 ms: discarded
    p.capture(960, T0 + 100ms);
    p.pass_at(T0 + 100ms);  // kept, and a whole frame: encoded
    std::vector<AudioTraceRecord> dropped;
    std::size_t encoded = 0;
    while (auto r = p.trace->next()) {
        if (r->kind == AudioTraceRecord::Kind::Dropped) dropped.push_back(*r);
        if (r->kind == AudioTraceRecord::Kind::Encoded) ++encoded;
    }
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].at, T0 + 2ms + MAX_SAMPLE_AGE);
    EXPECT_EQ(dropped[0].queued, 100u);
    EXPECT_EQ(encoded, 1u);
}

TEST(AudioTrace, FindsTheFirstLoudSampleAndLosesRecordsWhenFull) {
    EXPECT_EQ(first_loud_sample(std::vector<float>{0.0f, 0.1f, -0.1f}), -1);
    EXPECT_EQ(first_loud_sample(std::vector<float>{0.0f, 0.1f, -0.11f, 0.5f}), 2);
    EXPECT_EQ(first_loud_sample(std::vector<float>{}), -1);
    AudioTrace trace(2);
    for (std::uint32_t seq : {1u, 2u, 3u})
        trace.record({AudioTraceRecord::Kind::Arrived, T0, seq, -1, 0, 0, 0});
    EXPECT_EQ(trace.next()->sequence, 1u);
    EXPECT_EQ(trace.next()->sequence, 2u);
    EXPECT_FALSE(trace.next());
}

TEST(AudioThreadWait, ThePlaybackCallbackCountsTheBuffersThatFindTheFifoEmpty) {
    FakeAudioHost host;
    host.add_device(Direction::Output, fake_device("Out", {48'000, 2, SampleFormat::F32}), true);
    auto flags = new_capture_flags(new_flag(), new_counter(), new_flag());
    auto playback = open_playback_stream(host, std::nullopt, false, flags);
    ASSERT_TRUE(playback);
    auto pull = [&](std::size_t frames) {
        std::vector<float> out(2 * frames);
        host.streams().at(0)->pull(std::span<float>(out));
        return playback->empty_count->load();
    };
    EXPECT_EQ(pull(4), 1u);  // nothing queued
    for (int i = 0; i < 6; ++i)
        playback->fifo->push(0.5f);
    EXPECT_EQ(pull(4), 1u);
    EXPECT_EQ(pull(4), 2u);  // two of four: one buffer
    playback->silenced->store(true);
    EXPECT_EQ(pull(4), 3u);  // silenced, the FIFO still runs dry
}

// The thread itself, idle: it blocks until something needs it.

struct IdleThread {
    IdleThread() {
        auto [etx, erx] = runtime::make_queue<AudioEvent>(rt, 32);
        events = std::move(erx);
        auto started = start_audio_thread(
            rt, std::move(etx), {std::make_shared<FakeAudioHost>(), keys.factory(), nullptr});
        EXPECT_TRUE(started);
        if (started) handle.emplace(std::move(*started));
    }
    // A command is answered; the thread is idle afterwards.
    bool answers() {
        if (!handle->commands.try_send(AudioCommand::ListDevices{})) return false;
        auto e = events.receive_blocking_for(kLimit);
        return e && *e == Event(Event::Devices{{}, {}});
    }
    bool ended() {
        auto e = events.receive_blocking_for(kLimit);
        if (e || e.error() != runtime::ReceiveFailure::Closed) return false;
        handle->join();
        return handle->finished();
    }

    runtime::Runtime rt{runtime::test_clock};
    FakeKeySource keys;
    runtime::Receiver<AudioEvent> events;
    std::optional<AudioThreadHandle> handle;
};

TEST(AudioThreadIdle, ACommandWakesIt) {
    IdleThread t;
    ASSERT_TRUE(t.handle);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(t.answers());
}

TEST(AudioThreadIdle, ClosingTheCommandQueueWakesItToEnd) {
    IdleThread t;
    ASSERT_TRUE(t.handle);
    ASSERT_TRUE(t.answers());
    t.handle->commands.reset();
    EXPECT_TRUE(t.ended());
    EXPECT_TRUE(t.handle->audio_stop->load());
}

TEST(AudioThreadIdle, TheStopFlagWakesItToEnd) {
    IdleThread t;
    ASSERT_TRUE(t.handle);
    ASSERT_TRUE(t.answers());
    // The command queue stays open: the flag alone ends the thread.
    mark_audio_failed(*t.handle);
    EXPECT_TRUE(t.ended());
}

}  // namespace
}  // namespace lorvane::voice
