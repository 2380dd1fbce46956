/*
 * Turns played samples into falling spectrum bars. Each tick drains the tap into a circular
 * history of one FFT length and, once that is full and new samples came, passes it to analyse,
 * which windows it, transforms it and maps bins to bars; otherwise the bars just fall. plan_for
 * caches the plan, window and band layout until the rate changes. The player publishes that rate
 * through the tap, and a change restarts the history.
 */
#include "lorvane/radio/spectrum.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lorvane::radio {

// Owns the plan allocated by KISS FFT; copying is disabled so that the plan is freed exactly once.
struct SpectrumAnalyzer::Fft {
    kiss_fftr_cfg plan = nullptr;
    std::vector<kiss_fft_cpx> bins;

    Fft() = default;
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;
    ~Fft() {
        if (plan != nullptr) kiss_fftr_free(plan);
    }
};

void drain_spectrum_tap(SpectrumTap& tap) {
    float discarded = 0.0f;
    while (tap.samples.try_pop(discarded)) {
    }
}

// Picks the smallest power of two covering that duration, then clamps it. At 48,000 Hz v is 4,080
// and n becomes 4,096 before the clamp. The product is taken in 64 bits so that a large rate
// cannot overflow.
std::uint32_t spectrum_fft_size(std::uint32_t rate) {
    // 85 ms of audio, rounded up.
    const std::uint64_t v = (static_cast<std::uint64_t>(rate) * 85 + 999) / 1000;
    if (v < 2) return MIN_SPECTRUM_FFT;
    std::uint64_t n = 1;
    while (n < v)
        n <<= 1;
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(n, MIN_SPECTRUM_FFT, MAX_SPECTRUM_FFT));
}

// Spaces band edges evenly in pitch: edge i lies at 20 * 1000^(i / 128) Hz, from 20 Hz at i = 0 to
// 20,000 Hz at i = 128. Low bands can be narrower than a bin and are interpolated instead.
std::array<SpectrumBand, SPECTRUM_BARS> spectrum_band_edges(std::uint32_t rate, std::uint32_t n) {
    std::array<SpectrumBand, SPECTRUM_BARS> bands{};
    const float r = static_cast<float>(rate);
    const float w = r / static_cast<float>(n);
    const std::uint32_t bin_count = n / 2 + 1;
    const auto to_bin = [](float x) -> std::uint32_t {
        // Negative (or NaN) edges count as bin 0.
        const float c = std::ceil(x);
        return c > 0.0f ? static_cast<std::uint32_t>(c) : 0u;
    };
    for (std::size_t i = 0; i < SPECTRUM_BARS; ++i) {
        const float lo = 20.0f * std::pow(1000.0f, static_cast<float>(i) / 128.0f);
        const float hi = 20.0f * std::pow(1000.0f, static_cast<float>(i + 1) / 128.0f);
        // A band starting at or above half the sample rate has no bins to show and stays empty.
        if (lo >= r / 2.0f) {
            bands[i] = spectrum_band::Empty{};
            continue;
        }
        const std::uint32_t start = to_bin(lo / w);
        // The end is exclusive and capped at the bin count, so a band that crosses half the sample
        // rate is cut short.
        const std::uint32_t end = std::min(to_bin(hi / w), bin_count);
        if (start < end) {
            bands[i] = spectrum_band::Range{start, end};
            continue;
        }
        // No bin centre inside the band: interpolate at its geometric centre.
        const float c = std::sqrt(lo * hi) / w;
        // The cap at n / 2 - 1 keeps bin + 1 a valid index for analyse. With a rate of 48,000 and
        // n = 4,096 a bin is 11.72 Hz wide; band 0 runs from 20 to about 21.1 Hz, holds no bin
        // centre, and gets bin 1 with a fraction near 0.75.
        const std::uint32_t bin = std::min(static_cast<std::uint32_t>(std::floor(c)), n / 2 - 1);
        const float fraction = std::clamp(c - static_cast<float>(bin), 0.0f, 1.0f);
        bands[i] = spectrum_band::Interpolate{bin, fraction};
    }
    return bands;
}

SpectrumAnalyzer::SpectrumAnalyzer() : history_(MAX_SPECTRUM_FFT), linear_(MAX_SPECTRUM_FFT) {}
SpectrumAnalyzer::SpectrumAnalyzer(SpectrumAnalyzer&&) noexcept = default;
SpectrumAnalyzer& SpectrumAnalyzer::operator=(SpectrumAnalyzer&&) noexcept = default;
SpectrumAnalyzer::~SpectrumAnalyzer() = default;

// Old samples may stay in history_, as the zero count hides them. Setting idle_ makes silent ticks
// return nothing until a bar rises.
void SpectrumAnalyzer::reset() {
    history_start_ = 0;
    history_count_ = 0;
    rate_ = 0;
    bars_.fill(0.0f);
    idle_ = true;
}

void SpectrumAnalyzer::fall() {
    for (float& bar : bars_)
        bar = std::max(bar - SPECTRUM_FALL, 0.0f);
}

bool SpectrumAnalyzer::plan_for(std::uint32_t rate) {
    const std::uint32_t n = spectrum_fft_size(rate);
    if (fft_ && fft_->plan != nullptr && rate == plan_rate_ && n == fft_size_) return true;

    auto fft = std::make_unique<Fft>();
    fft->plan = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    // The new plan is built aside, so a failed allocation leaves the previous plan and its
    // matching buffers intact.
    if (fft->plan == nullptr) return false;
    fft->bins.assign(n / 2 + 1, kiss_fft_cpx{0.0f, 0.0f});
    fft_ = std::move(fft);
    input_.assign(n, 0.0f);
    levels_.assign(n / 2 + 1, 0.0f);
    window_.resize(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        // Periodic Hann: the denominator is N, not N - 1.
        window_[k] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / n));
    }
    bands_ = spectrum_band_edges(rate, n);
    plan_rate_ = rate;
    fft_size_ = n;
    return true;
}

const SpectrumBars& SpectrumAnalyzer::analyse(std::span<const float> samples, std::uint32_t rate) {
    // plan_for must run before the size test, because it sets fft_size_ for this rate. Too little
    // input or a failed plan lets the bars fall instead of freezing them.
    if (rate == 0 || !plan_for(rate) || samples.size() < fft_size_) {
        fall();
        return bars_;
    }
    const std::uint32_t n = fft_size_;
    for (std::uint32_t k = 0; k < n; ++k)
        input_[k] = samples[k] * window_[k];
    kiss_fftr(fft_->plan, input_.data(), fft_->bins.data());

    // The Hann window halves the amplitude and a real sine splits between positive and negative
    // frequencies, so a full-scale sine centred on a bin measures n / 4. This factor brings it
    // back to 1.
    const float scale = 4.0f / static_cast<float>(n);
    for (std::uint32_t k = 0; k <= n / 2; ++k) {
        const kiss_fft_cpx b = fft_->bins[k];
        float m = std::hypot(b.r, b.i) * scale;
        // Written so that a NaN magnitude (from non-finite input) counts as silence.
        if (!(m > 0.000001f)) m = 0.000001f;
        // Maps -60 dB to 0 and 0 dB to 1, so a magnitude of 0.1, or -20 dB, gives about 0.67. The
        // floor applied above keeps the logarithm finite.
        const float level = (20.0f * std::log10(m) + 60.0f) / 60.0f;
        levels_[k] = std::clamp(level, 0.0f, 1.0f);
    }
    for (std::size_t i = 0; i < SPECTRUM_BARS; ++i) {
        float value = 0.0f;
        if (const auto* range = std::get_if<spectrum_band::Range>(&bands_[i])) {
            // A wide band shows its loudest bin, so a single tone is not averaged away.
            for (std::uint32_t k = range->start_bin; k < range->end_bin; ++k) {
                value = std::max(value, levels_[k]);
            }
        } else if (const auto* interp = std::get_if<spectrum_band::Interpolate>(&bands_[i])) {
            value = (1.0f - interp->fraction) * levels_[interp->bin] +
                    interp->fraction * levels_[interp->bin + 1];
        }
        // Bars rise at once but sink by at most SPECTRUM_FALL per call.
        bars_[i] = std::max(value, bars_[i] - SPECTRUM_FALL);
    }
    return bars_;
}

// Keeps the newest n samples. When full it gives up the oldest first: with n = 4 and start 3,
// start wraps to 0, the count becomes 3 and the sample lands in slot 3, which was just freed.
void SpectrumAnalyzer::push_history(float sample, std::uint32_t n) {
    if (history_count_ == n) {
        history_start_ = (history_start_ + 1) % n;
        --history_count_;
    }
    history_[(history_start_ + history_count_) % n] = sample;
    ++history_count_;
}

std::optional<SpectrumBars> SpectrumAnalyzer::tick(bool spectrum_on, SpectrumTap& tap) {
    if (!spectrum_on) return std::nullopt;
    const std::uint32_t r = tap.rate.load(std::memory_order_acquire);
    if (r == 0) return std::nullopt;
    const std::uint32_t n = spectrum_fft_size(r);
    // Samples from two rates must not share one transform, so a change restarts the history even
    // if n stays the same. The count test protects push_history, which only discards when the
    // count equals n.
    if (r != rate_ || history_count_ > n) {
        history_start_ = 0;
        history_count_ = 0;
        rate_ = r;
    }
    // The ring's modulus is N; a rate change above restarts it, so indices stay consistent.
    bool popped = false;
    float sample = 0.0f;
    // The tap is emptied before analysing, so a tick does at most one transform however many
    // samples have gathered.
    while (tap.samples.try_pop(sample)) {
        push_history(sample, n);
        popped = true;
    }
    if (popped && history_count_ == n) {
        // Unrolls the circular history oldest first, since analyse needs one contiguous span.
        for (std::size_t k = 0; k < n; ++k)
            linear_[k] = history_[(history_start_ + k) % n];
        analyse(std::span<const float>(linear_.data(), n), r);
    } else {
        fall();
    }

    const bool any_up = std::any_of(bars_.begin(), bars_.end(), [](float b) { return b > 0.0f; });
    if (!any_up) {
        // The first all-zero result is still returned so that the display can clear; later silent
        // ticks return nothing until a bar rises again.
        if (idle_) return std::nullopt;
        idle_ = true;
    } else {
        idle_ = false;
    }
    return bars_;
}

}  // namespace lorvane::radio
