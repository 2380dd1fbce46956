// Measures mouth-to-ear latency between two voice clients on loopback: voice workers with their
// real audio threads on a private PulseAudio, joined through the QUIC relay peer. Alice holds her
// push-to-talk key (a fake key source), then a tone starts on her microphone feed; the latency is
// from the tone's onset at the feed to its onset at Bob's speaker monitor, for 40 spurts (about a
// minute of session). It also gives the audio threads' CPU share while Alice talks, and counts
// the breaks in the tone at Bob's speaker: a dropped, repeated or late frame, or a playback
// underrun, moves the tone's phase or silences it.
//
//   voice_mouth_to_ear_measure [--pin CPU]
//
// --pin CPU keeps both clients (every thread they start) on that one core; the sound server
// stays free. Run from a Release build.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_fixture.hpp"
#include "support/audio_tone.hpp"
#include "support/fake_key_source.hpp"
#include "support/thread_cpu.hpp"
#include "support/voice_room.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lorvane;
using Clock = std::chrono::steady_clock;
using voice::VoiceEvent;

constexpr int kSpurts = 40;
constexpr auto kLimit = 10s;
constexpr auto kToneLength = 800ms;
// A whole number of periods in 88 samples at 48 kHz, but not in a 20 ms frame (960 samples):
// a frame dropped or played twice moves the phase by 66 degrees.
constexpr int kTonePeriod = 44;
constexpr double kRate = 48'000.0;
constexpr double kToneHz = kRate / kTonePeriod;
constexpr std::size_t kBlock = 2 * kTonePeriod;
// What is looked at for breaks: the last 600 ms of the tone at Bob's speaker, well past its
// onset there.
constexpr std::size_t kCheckedSamples = 28'800;
constexpr auto kAudioThread = "lorvane-voice-a";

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
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1,
                          static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    char text[160];
    std::snprintf(text, sizeof text, "median %.1f ms, p95 %.1f ms (min %.1f, max %.1f, n %zu)",
                  at(0.5), at(0.95), v.front(), v.back(), v.size());
    return text;
}

// Breaks in a steady tone: the tone's phase and level per block of two periods (sample indices
// counted from the start, so a steady tone keeps one phase); a block whose level falls below
// half the usual or whose phase moves by more than 20 degrees is broken, and a run of broken
// blocks counts once.
int tone_breaks(const std::vector<float>& samples) {
    struct Block {
        double level;
        double phase;
    };
    std::vector<Block> blocks;
    const double w = 2.0 * std::numbers::pi / kTonePeriod;
    for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
        double i = 0.0, q = 0.0;
        for (std::size_t n = 0; n < kBlock; ++n) {
            i += samples[at + n] * std::cos(w * static_cast<double>(n));
            q += samples[at + n] * std::sin(w * static_cast<double>(n));
        }
        blocks.push_back({std::hypot(i, q), std::atan2(q, i)});
    }
    if (blocks.size() < 2) return 0;
    std::vector<double> levels;
    for (const auto& b : blocks)
        levels.push_back(b.level);
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    const double usual = levels[levels.size() / 2];
    int breaks = 0;
    bool in_break = false;
    for (std::size_t k = 1; k < blocks.size(); ++k) {
        double step = std::fabs(blocks[k].phase - blocks[k - 1].phase);
        step = std::min(step, 2.0 * std::numbers::pi - step);
        const bool broken = blocks[k].level < 0.5 * usual || step > 20.0 * std::numbers::pi / 180.0;
        if (broken && !in_break) ++breaks;
        in_break = broken;
    }
    return breaks;
}

// The running time of each audio thread, by thread id.
std::map<int, std::uint64_t> audio_thread_cpu() {
    std::map<int, std::uint64_t> out;
    for (const auto& [tid, t] : testing::thread_cpu_times())
        if (t.name == kAudioThread) out[tid] = t.ns;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<int> pin;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pin") == 0 && i + 1 < argc) {
            pin = std::atoi(argv[++i]);
        } else {
            return fail("usage: voice_mouth_to_ear_measure [--pin CPU]");
        }
    }
    auto fixture = testing::AudioFixture::start(testing::DevicePairs::Two);
    if (!fixture) return fail(fixture.error());
    if (pin) {
        // Every thread started from here on (workers, audio and key threads, the device layer's
        // threads of both clients) inherits it; the sound server is a process of its own.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*pin, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) return fail("cannot pin to that core");
    }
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
    auto mouth = testing::TonePlayer::start(*host, testing::kFeedSink, kToneHz);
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
    std::map<int, std::uint64_t> cpu_talking;
    Clock::duration talking_wall{};
    int breaks = 0;
    int spurts_with_breaks = 0;
    for (int spurt = 0; spurt < kSpurts; ++spurt) {
        const auto cpu_before = audio_thread_cpu();
        const auto wall_before = Clock::now();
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
        std::this_thread::sleep_until(*(*mouth)->onset() + kToneLength);
        const int found = tone_breaks((*ears)->last(kCheckedSamples));
        breaks += found;
        spurts_with_breaks += found > 0 ? 1 : 0;
        (*mouth)->set(false);
        alice_keys.release("F9");
        const auto cpu_after = audio_thread_cpu();
        talking_wall += Clock::now() - wall_before;
        for (const auto& [tid, ns] : cpu_after) {
            if (auto it = cpu_before.find(tid); it != cpu_before.end()) {
                cpu_talking[tid] += ns - it->second;
            }
        }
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
    std::printf("  floor: 20 ms frames + 60 ms play-out delay + 0-20 ms to the mixing slot\n");
    const double wall_s = std::chrono::duration<double>(talking_wall).count();
    std::printf("audio threads' CPU while Alice talks (%.1f s):", wall_s);
    for (const auto& [tid, ns] : cpu_talking)
        std::printf(" %.2f%%", 100.0 * static_cast<double>(ns) / 1e9 / wall_s);
    std::printf(" of one core (one per client)\n");
    std::printf(
        "breaks in the tone at Bob's speaker (dropped, repeated or silent stretches): %d in "
        "%d of %d spurts, %.1f s of tone checked%s\n",
        breaks, spurts_with_breaks, kSpurts, kSpurts * static_cast<double>(kCheckedSamples) / kRate,
        pin ? (", both clients on core " + std::to_string(*pin)).c_str() : "");
    return 0;
}
