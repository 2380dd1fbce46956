// Measures mouth-to-ear latency between two voice clients on loopback: voice workers with their
// real audio threads on a private PulseAudio, joined through the QUIC relay peer. Alice holds her
// push-to-talk key (a fake key source), then a tone starts on her microphone feed; the latency is
// from the tone's onset at the feed to its onset at Bob's speaker monitor, for 20 spurts. Run
// from a Release build.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_fixture.hpp"
#include "support/audio_tone.hpp"
#include "support/fake_key_source.hpp"
#include "support/voice_room.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lorvane;
using Clock = std::chrono::steady_clock;
using voice::VoiceEvent;

constexpr int kSpurts = 20;
constexpr auto kLimit = 10s;

int fail(const std::string& what) {
    std::fprintf(stderr, "voice_mouth_to_ear_measure: %s\n", what.c_str());
    return 1;
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = kLimit) {
    const auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float v : samples)
        p = std::max(p, std::fabs(v));
    return p;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[128];
    std::snprintf(text, sizeof text, "median %.1f ms (min %.1f, max %.1f, n %zu)", v[v.size() / 2],
                  v.front(), v.back(), v.size());
    return text;
}

}  // namespace

int main() {
    auto fixture = testing::AudioFixture::start(testing::DevicePairs::Two);
    if (!fixture) return fail(fixture.error());
    testing::FakeKeySource alice_keys;
    testing::FakeKeySource bob_keys;
    auto room = testing::VoiceRoom::start({
        {"alice", 10, std::string(testing::kFeedMonitor), std::string(testing::kSpeakerSink2),
         testing::audio_thread_with_keys(alice_keys.factory())},
        {"bob", 11, std::string(testing::kFeedMonitor2), std::string(testing::kSpeakerSink),
         testing::audio_thread_with_keys(bob_keys.factory())},
    });
    if (!room) return fail(room.error());
    auto host = voice::make_cubeb_host();
    auto mouth = testing::TonePlayer::start(*host, testing::kFeedSink);
    if (!mouth) return fail(mouth.error());
    auto feed = testing::ToneRecorder::start(*host, testing::kFeedMonitor);
    if (!feed) return fail(feed.error());
    auto ears = testing::ToneRecorder::start(*host, testing::kSpeakerMonitor);
    if (!ears) return fail(ears.error());

    auto transmitting = [&](bool on) {
        return (*room)->saw(0, VoiceEvent::Transmitting{testing::VoiceRoom::kGeneration, on},
                            kLimit);
    };
    std::vector<double> from_feed, from_write, bed;
    for (int spurt = 0; spurt < kSpurts; ++spurt) {
        alice_keys.press("F9");
        if (!transmitting(true)) return fail("Alice did not transmit");
        std::this_thread::sleep_for(100ms);
        (*feed)->arm();
        (*ears)->arm();
        (*mouth)->set(true);
        if (!eventually(
                [&] { return (*ears)->onset() && (*feed)->onset() && (*mouth)->onset(); })) {
            return fail("the tone did not reach Bob's speaker in spurt " + std::to_string(spurt));
        }
        from_feed.push_back(ms(*(*ears)->onset() - *(*feed)->onset()));
        from_write.push_back(ms(*(*ears)->onset() - *(*mouth)->onset()));
        bed.push_back(ms(*(*feed)->onset() - *(*mouth)->onset()));
        std::this_thread::sleep_for(400ms);
        (*mouth)->set(false);
        alice_keys.release("F9");
        if (!transmitting(false)) return fail("Alice did not stop transmitting");
        if (!eventually([&] { return peak((*ears)->last(4'800)) < 0.01f; })) {
            return fail("Bob's speaker did not fall silent");
        }
        std::this_thread::sleep_for(300ms);
    }
    std::printf("mouth-to-ear, tone onset at Alice's feed to onset at Bob's speaker monitor: %s\n",
                stats(from_feed).c_str());
    std::printf("  from the tone's first write into the feed sink: %s\n",
                stats(from_write).c_str());
    std::printf("  the test bed's own feed delay (write to feed monitor): %s\n",
                stats(bed).c_str());
    std::printf("  floor: 20 ms frames + 60 ms play-out delay = 80 ms\n");
    return 0;
}
