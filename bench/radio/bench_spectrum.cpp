// The spectrum's 50 ms step at 48 kHz: draining 2,400 new samples from the tap into the history
// and analysing the last 4,096 with the FFT. rt_fraction is the time spent per second of
// audio, shown with a time unit: 1.5ms = 0.15%.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "lorvane/radio/spectrum.hpp"

namespace {

using namespace lorvane::radio;

std::vector<float> music(std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = static_cast<double>(i) / 48000.0;
        out[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 110.0 * x) +
                                    0.2 * std::sin(2 * std::numbers::pi * 1320.0 * x) +
                                    0.1 * std::sin(2 * std::numbers::pi * 9000.0 * x));
    }
    return out;
}

void BM_SpectrumTick(benchmark::State& state) {
    const auto samples = music(48000);
    SpectrumTap tap;
    tap.rate.store(48000);
    SpectrumAnalyzer analyzer;
    std::size_t at = 0;
    for (auto _ : state) {
        for (int i = 0; i < 2400; ++i) {
            tap.push(samples[at]);
            at = (at + 1) % samples.size();
        }
        auto bars = spectrum_tick(true, tap, analyzer);
        benchmark::DoNotOptimize(bars);
    }
    state.counters["rt_fraction"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.050,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpectrumTick);

void BM_SpectrumAnalyse4096(benchmark::State& state) {
    const auto samples = music(4096);
    SpectrumAnalyzer analyzer;
    for (auto _ : state) {
        const auto& bars = analyzer.analyse(samples, 48000);
        benchmark::DoNotOptimize(bars.data());
    }
}
BENCHMARK(BM_SpectrumAnalyse4096);

}  // namespace
