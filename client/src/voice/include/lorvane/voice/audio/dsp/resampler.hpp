// Mono f32 sample-rate conversion in fixed 10 ms input steps, for the capture path (device rate
// to 48 kHz) and the playback path (48 kHz to device rate).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lorvane/common/result.hpp"

struct SpeexResamplerState_;

namespace lorvane::voice {

class Resampler;

// chunk = from_rate / 100 (at least 1). Equal rates (0 and 0 included) give a copying resampler;
// otherwise a zero rate is refused with the converter's error text.
Result<Resampler> build_resampler(std::uint32_t from_rate, std::uint32_t to_rate);

// Converts every whole chunk that the pending samples plus `samples` make up and returns the
// converted samples (possibly none). Samples short of a chunk wait for the next call.
Result<std::vector<float>> resample(Resampler& resampler, std::span<const float> samples);

// Drops pending samples and the converter's filter history, as if newly built.
void reset_resampler(Resampler& resampler);

class Resampler {
public:
    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    ~Resampler();

    std::uint32_t chunk() const { return chunk_; }
    std::size_t pending() const { return pending_.size(); }
    bool has_converter() const { return converter_ != nullptr; }
    // The converter's fixed delay in output samples (0 without a converter).
    int output_delay() const;

private:
    struct ConverterDeleter {
        void operator()(SpeexResamplerState_* state) const;
    };

    Resampler() = default;
    Result<void> step(const float* block, std::vector<float>& result);

    // Samples not yet converted; fewer than `chunk_` between calls.
    std::vector<float> pending_;
    // Output buffer of one step, sized once for the largest step.
    std::vector<float> output_;
    std::unique_ptr<SpeexResamplerState_, ConverterDeleter> converter_;
    std::uint32_t chunk_ = 1;

    friend Result<Resampler> build_resampler(std::uint32_t, std::uint32_t);
    friend Result<std::vector<float>> resample(Resampler&, std::span<const float>);
    friend void reset_resampler(Resampler&);
};

}  // namespace lorvane::voice
