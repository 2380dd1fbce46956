// Two voice clients end to end: voice workers with their real audio threads, joined through the
// QUIC relay peer on loopback, on a private PulseAudio where each client has a microphone feed
// and a speaker of its own. Alice's push-to-talk key is a fake key source the test holds.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "support/audio_fixture.hpp"
#include "support/audio_tone.hpp"
#include "support/fake_key_source.hpp"
#include "support/voice_room.hpp"

namespace lorvane::voice {
namespace {

using namespace std::chrono_literals;
using testing::AudioFixture;
using testing::TonePlayer;
using testing::ToneRecorder;
using testing::VoiceRoom;

constexpr double kToneHz = 1000.0;
// Every wait is for the sound server, the runtime thread or the peer; none should come near.
constexpr auto kLimit = 10s;
constexpr std::size_t kAlice = 0;
constexpr std::size_t kBob = 1;

float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float v : samples)
        p = std::max(p, std::fabs(v));
    return p;
}

// Waits (real time, bounded) until `pred` holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = kLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Waits until `recorder` has taken `frames` more samples, so that last(frames) is all new.
bool records_more(const ToneRecorder& recorder, std::uint64_t frames) {
    const auto from = recorder.frames_recorded();
    return eventually([&] { return recorder.frames_recorded() >= from + frames; });
}

class VoiceRoomAudio : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = AudioFixture::start(testing::DevicePairs::Two);
        if (started) {
            fixture_ = std::move(*started);
        } else {
            start_error_ = started.error();
        }
    }
    static void TearDownTestSuite() { fixture_.reset(); }
    void SetUp() override { ASSERT_NE(fixture_, nullptr) << start_error_; }

    static inline std::unique_ptr<AudioFixture> fixture_;
    static inline std::string start_error_;
};

TEST_F(VoiceRoomAudio, AToneSpokenWithTheKeyHeldIsHeardAtTheOtherClientsSpeakerOnly) {
    testing::FakeKeySource alice_keys;
    testing::FakeKeySource bob_keys;
    auto room = VoiceRoom::start({
        {"alice", 10, std::string(testing::kFeedMonitor), std::string(testing::kSpeakerSink2),
         testing::audio_thread_with_keys(alice_keys.factory())},
        {"bob", 11, std::string(testing::kFeedMonitor2), std::string(testing::kSpeakerSink),
         testing::audio_thread_with_keys(bob_keys.factory())},
    });
    ASSERT_TRUE(room) << room.error();
    VoiceRoom& r = **room;

    auto host = make_cubeb_host();
    auto mouth = TonePlayer::start(*host, testing::kFeedSink, kToneHz);
    ASSERT_TRUE(mouth) << mouth.error();
    auto alice_mic = ToneRecorder::start(*host, testing::kFeedMonitor);
    ASSERT_TRUE(alice_mic) << alice_mic.error();
    auto bob_ears = ToneRecorder::start(*host, testing::kSpeakerMonitor);
    ASSERT_TRUE(bob_ears) << bob_ears.error();
    auto alice_ears = ToneRecorder::start(*host, testing::kSpeakerMonitor2);
    ASSERT_TRUE(alice_ears) << alice_ears.error();

    // The tone is at Alice's microphone, but without the key nothing goes out.
    (*alice_mic)->arm();
    (*mouth)->set(true);
    ASSERT_TRUE(eventually([&] { return (*alice_mic)->onset().has_value(); }))
        << "the tone did not reach the microphone feed";
    ASSERT_TRUE(records_more(**bob_ears, 24'000));
    EXPECT_LT(peak((*bob_ears)->last(24'000)), 0.01f);
    EXPECT_TRUE(r.peer().wait_for_datagrams(1, 0ms).empty());

    // Key held: Alice transmits, Bob's worker reports her talking and his speaker plays the tone.
    (*bob_ears)->arm();
    alice_keys.press("F9");
    EXPECT_TRUE(r.saw(kAlice, VoiceEvent::Transmitting{VoiceRoom::kGeneration, true}, kLimit));
    EXPECT_TRUE(r.saw(kBob, VoiceEvent::Talking{"alice", VoiceRoom::kGeneration}, kLimit));
    ASSERT_TRUE(eventually([&] { return (*bob_ears)->onset().has_value(); }))
        << "nothing came out of Bob's speaker";
    // A clean stretch of the tone at Bob's speaker within half a second, past the codec's
    // start-up. A real-time stream on a busy machine may glitch once (an underrun while the test
    // competes for the cores), so the cleanest 100 ms of that half second counts.
    ASSERT_TRUE(records_more(**bob_ears, 33'600));
    const auto recorded = (*bob_ears)->last(24'000);
    std::vector<float> heard;
    double best = 0.0;
    for (std::size_t at = 0; at + 4'800 <= recorded.size(); at += 2'400) {
        std::vector<float> block(recorded.begin() + at, recorded.begin() + at + 4'800);
        const double share = testing::tone_share(block, kToneHz, (*bob_ears)->rate());
        if (share > best) {
            best = share;
            heard = std::move(block);
        }
    }
    EXPECT_GT(best, 0.8);
    EXPECT_LT(testing::tone_share(heard, 1500.0, (*bob_ears)->rate()), 0.05);
    EXPECT_GT(peak(heard), 0.25f);
    // Alice does not hear herself; Bob, not holding his key, sends nothing back.
    EXPECT_LT(peak((*alice_ears)->last(24'000)), 0.01f);

    // Key released: Alice stops transmitting and Bob's speaker falls silent with the tone still
    // at her microphone.
    alice_keys.release("F9");
    EXPECT_TRUE(r.saw(kAlice, VoiceEvent::Transmitting{VoiceRoom::kGeneration, false}, kLimit));
    EXPECT_TRUE(eventually([&] { return peak((*bob_ears)->last(4'800)) < 0.01f; }))
        << "Bob's speaker still plays the tone";
    const auto sent = r.peer().wait_for_datagrams(1, 0ms).size();
    ASSERT_TRUE(records_more(**bob_ears, 24'000));
    EXPECT_EQ(r.peer().wait_for_datagrams(1, 0ms).size(), sent) << "datagrams after the key";
    (*mouth)->set(false);
}

}  // namespace
}  // namespace lorvane::voice
