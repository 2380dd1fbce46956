// One second of 44.1 kHz capture converted to 48 kHz in 10 ms blocks.
// rt_fraction is the time spent per second of audio, shown with a time unit: 14ms = 1.4%.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "lorvane/voice/audio/dsp/resampler.hpp"

namespace {

void BM_Resample44100To48000(benchmark::State& state) {
    std::vector<float> second(44100);
    for (std::size_t i = 0; i < second.size(); ++i) {
        second[i] = static_cast<float>(
            0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 44100.0));
    }
    auto r = lorvane::voice::build_resampler(44100, 48000);
    if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        return;
    }
    std::size_t produced = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < second.size(); at += 441) {
            auto out = lorvane::voice::resample(*r, std::span(second).subspan(at, 441));
            produced += out->size();
            benchmark::DoNotOptimize(out->data());
        }
    }
    state.counters["out_per_second"] =
        static_cast<double>(produced) / static_cast<double>(state.iterations());
    state.counters["rt_fraction"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Resample44100To48000);

}  // namespace
