// Measures the playback path below the voice client, on the same private PulseAudio as the
// mouth-to-ear measure: a tone written by a stream that asks the device layer for a given buffer,
// from the callback that wrote its first sample to its onset at the speaker sink's monitor, and
// the breaks in it, for a range of buffer requests. What it gives for the voice client's request is
// the "device and sound server" stage of the mouth-to-ear measure without the client above it.
//
//   device_path_measure [--pin CPU] [--onsets N] [--real-time-server]
//
// --pin CPU keeps the writing stream's threads on that core (the recorder and the sound server
// stay free), as the mouth-to-ear measure pins the clients. --real-time-server runs the sound
// server with real-time priority, as a desktop runs it. Run from a Release build.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_fixture.hpp"
#include "support/audio_tone.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lorvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTonePeriod = 44;
constexpr double kToneHz = 48'000.0 / kTonePeriod;
constexpr auto kToneLength = 700ms;
// The last 400 ms of each tone, well past its onset.
constexpr std::size_t kCheckedSamples = 19'200;
constexpr auto kLimit = 5s;
constexpr std::uint32_t kSeed = 30'017;

int fail(const std::string& what) {
    std::fprintf(stderr, "device_path_measure: %s\n", what.c_str());
    return 1;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double at_share(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<int> pin;
    int onsets = 20;
    auto priority = testing::ServerPriority::Ordinary;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pin") == 0 && i + 1 < argc) {
            pin = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--onsets") == 0 && i + 1 < argc) {
            onsets = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--real-time-server") == 0) {
            priority = testing::ServerPriority::RealTime;
        } else {
            return fail("usage: device_path_measure [--pin CPU] [--onsets N] [--real-time-server]");
        }
    }
    auto fixture = testing::AudioFixture::start(testing::DevicePairs::One, priority);
    if (!fixture) return fail(fixture.error());
    // The recorder's own context, started before the pin: the ear is not on the loaded core.
    auto ear_host = voice::make_cubeb_host();
    auto ear = testing::ToneRecorder::start(*ear_host, testing::kSpeakerMonitor);
    if (!ear) return fail(ear.error());
    if (pin) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*pin, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) return fail("cannot pin to that core");
    }
    auto host = voice::make_cubeb_host();

    const std::vector<std::optional<std::chrono::microseconds>> requests{
        2'000us, 3'000us, 4'000us, 5'000us, 6'000us, 8'000us, 10'000us, std::nullopt};
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<int> phase(0, 19'999);
    std::printf(
        "tone written by a stream into the speaker sink, to its onset at the sink's "
        "monitor (%d onsets each%s; sound server at %s priority):\n",
        onsets, pin ? (", writer on core " + std::to_string(*pin)).c_str() : "",
        priority == testing::ServerPriority::RealTime ? "real-time" : "ordinary");
    std::printf("  %-18s %8s %8s %8s %8s  %s\n", "buffer asked", "median", "p95", "min", "max",
                "breaks");
    for (const auto& request : requests) {
        auto mouth = testing::TonePlayer::start(*host, testing::kSpeakerSink, kToneHz, request);
        if (!mouth) return fail(mouth.error());
        std::this_thread::sleep_for(300ms);
        std::vector<double> delays;
        int breaks = 0;
        for (int k = 0; k < onsets; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
            (*ear)->arm();
            (*mouth)->set(true);
            const auto until = Clock::now() + kLimit;
            while (!((*ear)->onset() && (*mouth)->onset())) {
                if (Clock::now() >= until) return fail("the tone did not reach the monitor");
                std::this_thread::sleep_for(1ms);
            }
            delays.push_back(ms(*(*ear)->onset() - *(*mouth)->onset()));
            std::this_thread::sleep_until(*(*mouth)->onset() + kToneLength);
            breaks += testing::tone_breaks((*ear)->last(kCheckedSamples), kTonePeriod);
            (*mouth)->set(false);
            std::this_thread::sleep_for(150ms);
        }
        const std::string name =
            request ? std::to_string(static_cast<double>(request->count()) / 1000.0).substr(0, 4) +
                          " ms"
                    : "layer's default";
        std::printf("  %-18s %8.2f %8.2f %8.2f %8.2f  %d in %.1f s\n", name.c_str(),
                    at_share(delays, 0.5), at_share(delays, 0.95), at_share(delays, 0.0),
                    at_share(delays, 1.0), breaks,
                    onsets * static_cast<double>(kCheckedSamples) / 48'000.0);
        std::fflush(stdout);
    }
    return 0;
}
