// The audio thread against a real sound server: a private PulseAudio whose "microphone" is the
// monitor of a null sink that the test plays a tone into, and whose speaker's monitor the test
// records; the push-to-talk key is pressed on a private X server with xdotool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <iostream>
#include <map>
#include <numbers>
#include <set>
#include <thread>

#include "audio/devices/devices.hpp"
#include "audio/push_to_talk.hpp"
#include "lorvane/platform/key_source.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/voice/audio/audio_thread.hpp"
#include "support/audio_fixture.hpp"
#include "support/audio_tone.hpp"

namespace lorvane::voice {
namespace {

using namespace std::chrono_literals;
using lorvane::testing::AudioFixture;
using lorvane::testing::ChildProcess;
using lorvane::testing::kFeedMonitor;
using lorvane::testing::kFeedSink;
using lorvane::testing::kSpeakerMonitor;
using lorvane::testing::kSpeakerSink;
using lorvane::testing::tone_share;
using Event = AudioEvent;

constexpr double kToneHz = 1000.0;
// Every wait here is for something the sound server or X server does; none should come near.
constexpr auto kEventLimit = 10s;
// Frames of a talk spurt judged as one stretch of the tone (400 ms), those before it that the
// codec may spend starting up, and how many the key is held for at most.
constexpr std::size_t kSteadyFrames = 20;
constexpr std::size_t kCodecStartFrames = 10;
constexpr std::size_t kMostFrames = 400;
// The frames past the codec's start-up watched for discards (5 s), and how many of them may be
// cut into: under three busy loops per core none was, while a path that discards every 450 ms
// cuts 11.
constexpr std::size_t kWatchedFrames = 250;
constexpr std::size_t kMostCutFrames = 4;
constexpr int kHoldSeconds = 12;

// The frames into which the audio thread's own rules on sample age and capture gaps cut, read
// from its trace. Starved of CPU time, the thread discards captured audio by those rules rather
// than fall behind, so that the tone in its frames breaks where it did. The record of a pass
// that discarded samples follows that pass's encoded frames: the first of them carries the cut,
// or, when the pass encoded none, the next frame does. Once a later pass has encoded a frame,
// every record of the earlier passes has been read.
class DiscardWatch {
public:
    explicit DiscardWatch(std::shared_ptr<AudioTrace> trace) : trace_(std::move(trace)) {}

    void read() {
        while (auto r = trace_->next()) {
            if (r->kind == AudioTraceRecord::Kind::Encoded) {
                if (!passes_ || r->at != pass_at_) {
                    ++passes_;
                    pass_at_ = r->at;
                    pass_first_ = r->sequence;
                }
                pass_of_[r->sequence] = passes_;
            } else if (r->kind == AudioTraceRecord::Kind::Dropped) {
                const auto frame = passes_ && r->at == pass_at_ ? pass_first_ : r->sequence;
                cut_.insert(frame);
                lost_[frame] += r->queued;
                ++records_;
            }
        }
    }
    // How many frames of [first, end) were cut into; nothing while that is not known yet.
    std::optional<std::size_t> cuts(std::uint32_t first, std::uint32_t end) const {
        const auto last = pass_of_.find(end - 1);
        if (last == pass_of_.end() || last->second == passes_) return std::nullopt;
        return static_cast<std::size_t>(
            std::distance(cut_.lower_bound(first), cut_.lower_bound(end)));
    }
    std::optional<bool> untouched(std::uint32_t first, std::uint32_t end) const {
        const auto n = cuts(first, end);
        if (!n) return std::nullopt;
        return *n == 0;
    }
    std::string describe() const {
        std::string text = "frames cut into by discards:";
        for (auto s : cut_)
            text += " " + std::to_string(s) + "(" + std::to_string(lost_.at(s)) + ")";
        return text + "; records " + std::to_string(records_);
    }

private:
    std::shared_ptr<AudioTrace> trace_;
    std::uint64_t passes_ = 0;
    Instant pass_at_{};
    std::uint32_t pass_first_ = 0;
    std::map<std::uint32_t, std::uint64_t> pass_of_;
    std::set<std::uint32_t> cut_;
    std::map<std::uint32_t, std::uint64_t> lost_;
    std::size_t records_ = 0;
};

// Records a source as mono float samples.
class Recorder {
public:
    Recorder(AudioHost& host, std::string_view source) {
        auto device = find_audio_device(host, std::string(source), true);
        EXPECT_TRUE(device) << device.error();
        if (!device) return;
        const auto config = *(*device)->default_config();
        rate_ = config.sample_rate;
        const std::size_t channels = config.channels;
        auto fifo = fifo_;
        auto built = host.build_input_stream(
            **device, config,
            [fifo, channels](const InputBuffer& buffer, Instant) {
                std::visit(
                    [&](auto span) {
                        for (std::size_t i = 0; i + channels <= span.size(); i += channels) {
                            fifo->push(sample_to_float(span[i]));
                        }
                    },
                    buffer);
            },
            [] {});
        EXPECT_TRUE(built) << built.error();
        if (!built) return;
        stream_ = std::move(*built);
        EXPECT_TRUE(stream_->play());
    }
    std::vector<float> take() {
        std::vector<float> out;
        while (auto x = fifo_->pop())
            out.push_back(*x);
        return out;
    }
    double rate() const { return rate_; }

private:
    std::shared_ptr<SpscFifo<float>> fifo_ = std::make_shared<SpscFifo<float>>(48'000 * 20);
    std::unique_ptr<AudioStream> stream_;
    double rate_ = 48'000;
};

class AudioE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lorvane::testing::schedule_real_time();
        auto started = AudioFixture::start(lorvane::testing::DevicePairs::One,
                                           lorvane::testing::ServerPriority::RealTime);
        if (started) {
            fixture_ = std::move(*started);
        } else {
            start_error_ = started.error();
        }
    }
    static void TearDownTestSuite() { fixture_.reset(); }

    void SetUp() override {
        ASSERT_NE(fixture_, nullptr) << start_error_;
        auto [etx, erx] = runtime::make_queue<AudioEvent>(rt_, 64);
        events_ = std::move(erx);
        AudioThreadOptions options;
        options.trace = trace_;
        auto handle = start_audio_thread(rt_, std::move(etx), std::move(options));
        ASSERT_TRUE(handle) << handle.error();
        audio_.emplace(std::move(*handle));
    }
    void TearDown() override {
        if (!audio_) return;
        audio_->commands.reset();
        // The thread ends at its next pass; draining until the queue closes bounds the wait.
        while (events_.receive_blocking_for(kEventLimit)) {
        }
        audio_->join();
    }

    void command(AudioCommand c) { ASSERT_TRUE(audio_->commands.try_send(std::move(c))); }
    // The next event that `pick` accepts, skipping others, within the limit.
    template <class F>
    std::optional<Event> next_event(F pick,
                                    std::chrono::steady_clock::duration limit = kEventLimit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= 0s) return std::nullopt;
            auto e = events_.receive_blocking_for(left);
            if (!e) return std::nullopt;
            if (pick(*e)) return std::move(*e);
        }
    }
    // A session on the feed's monitor and the speaker.
    void start_session(std::uint64_t generation) {
        command(AudioCommand::Start{generation, "F9", std::string(kFeedMonitor),
                                    std::string(kSpeakerSink), false, false});
        auto started = next_event(
            [](const Event& e) { return e.is<Event::Started>() || e.is<Event::Failed>(); });
        ASSERT_TRUE(started);
        ASSERT_TRUE(started->is<Event::Started>()) << started->get_if<Event::Failed>()->message;
    }
    Result<ChildProcess> hold_key(std::string_view key, int seconds) {
        return fixture_->spawn_on_display({"xdotool", "keydown", std::string(key), "sleep",
                                           std::to_string(seconds), "keyup", std::string(key)});
    }
    void release_key(std::string_view key) {
        auto up = fixture_->spawn_on_display({"xdotool", "keyup", std::string(key)});
        ASSERT_TRUE(up);
        EXPECT_EQ(up->wait_for(10'000ms), 0);
    }

    static inline std::unique_ptr<AudioFixture> fixture_;
    static inline std::string start_error_;
    runtime::Runtime rt_{runtime::test_clock};
    runtime::Receiver<AudioEvent> events_;
    std::optional<AudioThreadHandle> audio_;
    std::shared_ptr<AudioHost> host_ = make_cubeb_host();
    std::shared_ptr<AudioTrace> trace_ = std::make_shared<AudioTrace>();
};

TEST_F(AudioE2E, DeviceListingShowsBothSinksByName) {
    command(AudioCommand::ListDevices{});
    auto e =
        next_event([](const Event& e) { return e.is<Event::Devices>() || e.is<Event::Failed>(); });
    ASSERT_TRUE(e);
    const auto* devices = e->get_if<Event::Devices>();
    ASSERT_NE(devices, nullptr) << e->get_if<Event::Failed>()->message;
    EXPECT_THAT(devices->inputs,
                ::testing::IsSupersetOf({std::string(kFeedMonitor), std::string(kSpeakerMonitor)}));
    EXPECT_THAT(devices->outputs,
                ::testing::IsSupersetOf({std::string(kFeedSink), std::string(kSpeakerSink)}));
}

TEST_F(AudioE2E, MicrophoneTestFollowsTheToneOnTheFeed) {
    auto tone = fixture_->play_feed_tone(static_cast<std::uint32_t>(kToneHz));
    ASSERT_TRUE(tone) << tone.error();
    command(AudioCommand::MicTest{std::string(kFeedMonitor)});
    auto loud = next_event([](const Event& e) {
        const auto* level = e.get_if<Event::Level>();
        return e.is<Event::Failed>() || (level && level->generation == 0 && level->percent >= 40);
    });
    ASSERT_TRUE(loud) << "no level of the tone";
    ASSERT_TRUE(loud->is<Event::Level>()) << loud->get_if<Event::Failed>()->message;
    EXPECT_LE(loud->get_if<Event::Level>()->percent, 55);

    tone->reset();
    auto quiet = next_event([](const Event& e) {
        const auto* level = e.get_if<Event::Level>();
        return level && level->percent <= 1;
    });
    ASSERT_TRUE(quiet) << "the level did not fall with the tone";
    command(AudioCommand::Stop{});
}

TEST_F(AudioE2E, HeldPushToTalkKeySendsOpusFramesOfTheTone) {
    auto tone = fixture_->play_feed_tone(static_cast<std::uint32_t>(kToneHz));
    ASSERT_TRUE(tone) << tone.error();
    ASSERT_NO_FATAL_FAILURE(start_session(1));

    auto key = hold_key("F9", kHoldSeconds);
    ASSERT_TRUE(key) << key.error();
    auto talking = next_event([](const Event& e) {
        const auto* t = e.get_if<Event::TalkStateChanged>();
        return t && t->talking;
    });
    ASSERT_TRUE(talking) << "the key was not seen";

    // Frames are taken until 400 ms of them past the codec's start-up that the thread's rules
    // did not cut into can be judged, and until the discards in the watched span are known.
    int error = 0;
    // Released however the test ends (an assertion in the loop below returns early).
    const std::unique_ptr<OpusDecoder, decltype(&opus_decoder_destroy)> decoder(
        opus_decoder_create(48'000, 1, &error), &opus_decoder_destroy);
    ASSERT_EQ(error, OPUS_OK);
    DiscardWatch discards(trace_);
    std::vector<float> decoded;
    std::optional<std::uint32_t> first_sequence;
    std::optional<std::uint32_t> last_sequence;
    std::optional<std::size_t> steady_at;  // index of the window's first frame
    std::optional<std::size_t> cut;        // frames of the watched span cut into
    for (std::size_t start = kCodecStartFrames; !steady_at || !cut;) {
        ASSERT_LT(decoded.size(), kMostFrames * 960) << discards.describe();
        auto e = next_event([](const Event& e) { return e.is<Event::Frame>(); });
        ASSERT_TRUE(e) << "no frame after " << decoded.size() / 960;
        const auto& frame = *e->get_if<Event::Frame>();
        ASSERT_EQ(frame.kind, FRAME_KIND_AUDIO) << discards.describe();
        EXPECT_EQ(frame.generation, 1u);
        ASSERT_LE(frame.payload.size(), 512u);
        if (last_sequence) EXPECT_EQ(frame.sequence, *last_sequence + 1);
        if (!first_sequence) first_sequence = frame.sequence;
        last_sequence = frame.sequence;
        EXPECT_EQ(frame.timestamp, frame.sequence * 960u);
        std::vector<float> pcm(960);
        ASSERT_EQ(
            opus_decode_float(decoder.get(), frame.payload.data(),
                              static_cast<opus_int32>(frame.payload.size()), pcm.data(), 960, 0),
            960);
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
        discards.read();
        if (!cut) {
            const auto from = static_cast<std::uint32_t>(*first_sequence + kCodecStartFrames);
            cut = discards.cuts(from, from + kWatchedFrames);
        }
        while (!steady_at) {
            const auto first = static_cast<std::uint32_t>(*first_sequence + start);
            const auto verdict = discards.untouched(first - 1, first + kSteadyFrames);
            if (!verdict) break;  // not known yet
            if (*verdict) {
                steady_at = start;
                break;
            }
            ++start;
        }
    }

    std::cout << "skipped " << *steady_at - kCodecStartFrames << " frames; " << *cut
              << " cut in frames " << kCodecStartFrames << ".."
              << kCodecStartFrames + kWatchedFrames << " from " << *first_sequence << "; "
              << discards.describe() << "\n";
    EXPECT_LE(*cut, kMostCutFrames) << discards.describe();
    // The frames hold the tone.
    const std::span<const float> steady(decoded.data() + 960 * *steady_at, 960 * kSteadyFrames);
    EXPECT_GT(tone_share(steady, kToneHz, 48'000), 0.8) << discards.describe();
    EXPECT_LT(tone_share(steady, 1500.0, 48'000), 0.05);
    float peak = 0.0f;
    for (float v : steady)
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.3f);

    // Frames keep coming until the key is up: the queue is read meanwhile, since a full one
    // would lose the end of the spurt.
    auto up = fixture_->spawn_on_display({"xdotool", "keyup", "F9"});
    ASSERT_TRUE(up) << up.error();
    auto ended = next_event([](const Event& e) {
        const auto* f = e.get_if<Event::Frame>();
        return f && f->kind == FRAME_KIND_EMPTY;
    });
    EXPECT_TRUE(ended) << "the end of the spurt was not sent";
    EXPECT_EQ(up->wait_for(10'000ms), 0);
    key->stop();
    command(AudioCommand::Stop{});
}

TEST_F(AudioE2E, PlayedFramesReachTheSpeaker) {
    Recorder speaker(*host_, kSpeakerMonitor);
    ASSERT_NO_FATAL_FAILURE(start_session(2));

    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48'000, 1, OPUS_APPLICATION_VOIP, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<float> pcm(960);
    std::vector<std::uint8_t> packet(512);
    // Packets arrive as a remote talker sends them: one per 20 ms.
    const auto begin = std::chrono::steady_clock::now();
    for (std::uint32_t seq = 0; seq < 60; ++seq) {
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] =
                0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz *
                                                   static_cast<double>(seq * 960 + i) / 48'000));
        }
        const int n = opus_encode_float(encoder, pcm.data(), 960, packet.data(), 512);
        ASSERT_GT(n, 0);
        command(AudioCommand::Packet{"carol",
                                     {std::vector<std::uint8_t>(packet.begin(), packet.begin() + n),
                                      9, seq, seq * 960, protocol::VoicePacketKind::Audio}});
        std::this_thread::sleep_until(begin + (seq + 1) * 20ms);
    }
    opus_encoder_destroy(encoder);
    auto heard = next_event([](const Event& e) { return e.is<Event::Talking>(); });
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, Event(Event::Talking{"carol", 2}));

    // Somewhere in what the speaker played is a clean stretch of the tone.
    std::this_thread::sleep_for(200ms);  // what is still in the devices' buffers
    const auto recorded = speaker.take();
    double best = 0.0;
    const std::size_t block = static_cast<std::size_t>(speaker.rate() / 10);
    for (std::size_t at = 0; at + block <= recorded.size(); at += block / 2) {
        best = std::max(best, tone_share(std::span<const float>(recorded.data() + at, block),
                                         kToneHz, speaker.rate()));
    }
    EXPECT_GT(best, 0.8) << recorded.size() << " samples recorded";
    command(AudioCommand::Stop{});
}

TEST_F(AudioE2E, TheX11KeySourceSeesAKeyHeldOnTheDisplay) {
    auto source = platform::open_x11_key_source();
    ASSERT_TRUE(source) << source.error();
    const auto f9 = *platform::parse_keycode("F9");
    EXPECT_FALSE((*source)->held_keys().test(f9));
    auto key = hold_key("F9", 3);
    ASSERT_TRUE(key);
    const auto until = std::chrono::steady_clock::now() + kEventLimit;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
        seen = (*source)->held_keys().test(f9);
        std::this_thread::sleep_for(PUSH_TO_TALK_POLL);
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE((*source)->held_keys().test(*platform::parse_keycode("F8")));
    release_key("F9");
    key->stop();
    EXPECT_FALSE((*source)->held_keys().test(f9));
}

}  // namespace
}  // namespace lorvane::voice
