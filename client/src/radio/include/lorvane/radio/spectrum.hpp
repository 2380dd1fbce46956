// 128 spectrum bars from 20 Hz to 20 kHz on a logarithmic axis, computed from the radio samples
// that were played: a periodic-Hann-windowed real FFT of about 85 ms, levels in dB mapped to
// [0, 1], bars that rise at once and fall by 0.08 per step.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "lorvane/radio/spectrum_tap.hpp"

#include "lorvane/radio/messages.hpp"

namespace lorvane::radio {

inline constexpr std::size_t SPECTRUM_BARS = kSpectrumBars;  // as the worker reports them
inline constexpr float SPECTRUM_FALL = 0.08f;
inline constexpr std::uint32_t MIN_SPECTRUM_FFT = 512;
inline constexpr std::uint32_t MAX_SPECTRUM_FFT = 4096;

using SpectrumBars = std::array<float, SPECTRUM_BARS>;

namespace spectrum_band {
// The bar takes the largest level of bins start_bin .. end_bin - 1.
struct Range {
    std::uint32_t start_bin = 0;
    std::uint32_t end_bin = 0;
    bool operator==(const Range&) const = default;
};
// The bar takes (1 - fraction) x level[bin] + fraction x level[bin + 1].
struct Interpolate {
    std::uint32_t bin = 0;
    float fraction = 0.0f;
    bool operator==(const Interpolate&) const = default;
};
// Above the stream's Nyquist frequency: the bar takes 0.
struct Empty {
    bool operator==(const Empty&) const = default;
};
}  // namespace spectrum_band

using SpectrumBand =
    std::variant<spectrum_band::Range, spectrum_band::Interpolate, spectrum_band::Empty>;

// FFT size for a rate: about 85 ms of samples, a power of two in [512, 4096].
std::uint32_t spectrum_fft_size(std::uint32_t rate);

// Where each of the 128 bars takes its value from, for `rate` and FFT size `n`.
std::array<SpectrumBand, SPECTRUM_BARS> spectrum_band_edges(std::uint32_t rate, std::uint32_t n);

class SpectrumAnalyzer {
public:
    SpectrumAnalyzer();
    SpectrumAnalyzer(SpectrumAnalyzer&&) noexcept;
    SpectrumAnalyzer& operator=(SpectrumAnalyzer&&) noexcept;
    ~SpectrumAnalyzer();

    // Back to idle: empty history, rate 0, all bars 0. The FFT plan stays.
    void reset();

    // Analyses the first N samples (N for `rate`) and updates the bars; with rate 0 or fewer
    // than N samples the bars fall instead.
    const SpectrumBars& analyse(std::span<const float> samples, std::uint32_t rate);

    // The worker's 50 ms step: drains the tap into the history, analyses or lets the bars fall,
    // and returns the bars to report, or nothing when the spectrum is off, no audio has been
    // queued yet, or the bars stay at 0 after that was reported once.
    std::optional<SpectrumBars> tick(bool spectrum_on, SpectrumTap& tap);

    const SpectrumBars& bars() const { return bars_; }
    bool idle() const { return idle_; }
    std::uint32_t rate() const { return rate_; }
    std::uint32_t fft_size() const { return fft_size_; }
    std::size_t history_size() const { return history_count_; }

private:
    // The FFT plan with its output bins (kissfft types stay out of this header).
    struct Fft;

    void fall();
    bool plan_for(std::uint32_t rate);
    void push_history(float sample, std::uint32_t n);

    // History of the last N samples as a ring: oldest at history_start_.
    std::vector<float> history_;
    std::size_t history_start_ = 0;
    std::size_t history_count_ = 0;
    std::vector<float> window_;
    std::vector<float> input_;
    std::vector<float> linear_;  // history in order, for analysis
    std::vector<float> levels_;
    std::array<SpectrumBand, SPECTRUM_BARS> bands_{};
    SpectrumBars bars_{};
    std::uint32_t fft_size_ = 0;
    std::unique_ptr<Fft> fft_;
    std::uint32_t plan_rate_ = 0;
    std::uint32_t rate_ = 0;
    bool idle_ = true;
};

// The radio worker's step, spelled as the worker uses it.
inline std::optional<SpectrumBars> spectrum_tick(bool spectrum_on, SpectrumTap& tap,
                                                 SpectrumAnalyzer& analyzer) {
    return analyzer.tick(spectrum_on, tap);
}

}  // namespace lorvane::radio
