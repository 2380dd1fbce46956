// One 20 ms frame of eight talkers: filing their packets, Opus decoding and mixing.
// rt_fraction is the time spent per second of audio, shown with a time unit: 14ms = 1.4%.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "lorvane/voice/audio/dsp/voice_mixer.hpp"

namespace {

using lorvane::voice::Instant;
using lorvane::voice::VoiceMixer;

// Encodes count frames of 20 ms (960 samples at 48 kHz) with one encoder. The sample counter t
// runs on across frames, so the wave has no jumps between packets. The talker number shifts the
// two lower partials: talker 0 has 140 and 700 Hz, talker 7 has 280 and 1015 Hz.
std::vector<std::vector<std::uint8_t>> speech_like_packets(int talker, std::size_t count) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(5));
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<float> pcm(960);
    std::size_t t = 0;
    for (std::size_t p = 0; p < count; ++p) {
        for (float& s : pcm) {
            const double x = static_cast<double>(t++) / 48000.0;
            // A few partials with a slow tremolo, so the coder does real work.
            s = static_cast<float>(
                0.2 * (1.0 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * x)) *
                (std::sin(2 * std::numbers::pi * (140.0 + 20 * talker) * x) +
                 0.5 * std::sin(2 * std::numbers::pi * (700.0 + 45 * talker) * x) +
                 0.25 * std::sin(2 * std::numbers::pi * 2300.0 * x)));
        }
        std::vector<std::uint8_t> out(512);
        const int n = opus_encode_float(enc, pcm.data(), 960, out.data(), 512);
        // A failed encode returns a negative number and becomes an empty packet, so the list still
        // has count entries.
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        packets.push_back(std::move(out));
    }
    opus_encoder_destroy(enc);
    return packets;
}

// The packets are encoded before the timed loop, so the encoder's cost stays out of the result.
void BM_MixEightTalkers(benchmark::State& state) {
    constexpr int talkers = 8;
    constexpr std::size_t count = 250;  // 5 s per talker, replayed
    std::vector<std::vector<std::vector<std::uint8_t>>> packets;
    std::vector<std::string> names;
    for (int t = 0; t < talkers; ++t) {
        packets.push_back(speech_like_packets(t, count));
        names.push_back("talker" + std::to_string(t));
    }
    VoiceMixer mixer;
    // The mixer is given a made-up time that moves 20 ms per iteration, so it sees packets at a
    // talker's pace however fast the loop runs.
    Instant now = Instant{} + std::chrono::hours(1);
    std::uint32_t seq = 0;
    std::size_t talking = 0;
    for (auto _ : state) {
        for (int t = 0; t < talkers; ++t) {
            // At seq 250 packet 0 comes round again, but the sequence number handed to the mixer
            // keeps rising, so the replay doesn't look like duplicates.
            const auto& p = packets[t][seq % count];
            (void)mixer.add_voice_packet(
                {static_cast<std::uint64_t>(t + 1), seq, 0, lorvane::voice::VOICE_KIND_AUDIO, p},
                names[t], now);
        }
        auto frame = mixer.mix_voice_frame(now);
        talking += frame.talking.size();
        benchmark::DoNotOptimize(frame.samples.data());
        now += std::chrono::milliseconds(20);
        ++seq;
    }
    state.counters["talking_per_frame"] =
        static_cast<double>(talking) / static_cast<double>(state.iterations());
    // Each iteration stands for 0.020 s of audio, and the inverted rate is run time divided by
    // audio time: 1000 iterations are 20 s of audio, and if they take 0.28 s the result is 0.014,
    // shown as 14ms.
    state.counters["rt_fraction"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.020,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixEightTalkers);

}  // namespace
