/*
 * Converts mono float samples between two rates with the Speex resampler, in steps of about 10 ms
 * of input. Building fixes the step size and the scratch buffer; each `resample` call then joins
 * the samples left over from the previous call with the new ones, runs the whole steps and keeps
 * the rest. Output therefore comes in bursts and may be empty for a short input. Equal rates get
 * no converter, and their samples are copied through.
 */
#include "lorvane/voice/audio/dsp/resampler.hpp"

#include <speex/speex_resampler.h>

namespace lorvane::voice {

namespace {

// Quality 5 keeps speech and music clean at a small fraction of one core.
constexpr int CONVERTER_QUALITY = SPEEX_RESAMPLER_QUALITY_DESKTOP;

}  // namespace

void Resampler::ConverterDeleter::operator()(SpeexResamplerState_* state) const {
    speex_resampler_destroy(state);
}

Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

// Counted in samples at the output rate. Input still waiting in `pending_` is not included.
int Resampler::output_delay() const {
    return converter_ ? speex_resampler_get_output_latency(converter_.get()) : 0;
}

Result<Resampler> build_resampler(std::uint32_t from_rate, std::uint32_t to_rate) {
    Resampler r;
    // 44100 Hz gives steps of 441 samples. Rates below 100 Hz would give 0, and with a zero step
    // the loop in `resample` would never end.
    r.chunk_ = from_rate / 100 == 0 ? 1 : from_rate / 100;
    r.pending_.reserve(2 * static_cast<std::size_t>(r.chunk_));
    // The missing converter is what marks a pass-through for the other functions.
    if (from_rate == to_rate) return r;

    int error = RESAMPLER_ERR_SUCCESS;
    SpeexResamplerState* state =
        speex_resampler_init(1, from_rate, to_rate, CONVERTER_QUALITY, &error);
    if (state == nullptr || error != RESAMPLER_ERR_SUCCESS) {
        if (state != nullptr) speex_resampler_destroy(state);
        return err(std::string(speex_resampler_strerror(error)));
    }
    r.converter_.reset(state);
    // One step yields at most ceil(chunk * to / from) samples; a little slack covers the
    // converter's fractional phase.
    const std::uint64_t most =
        (static_cast<std::uint64_t>(r.chunk_) * to_rate + from_rate - 1) / from_rate + 2;
    // For 44100 to 48000 Hz a step of 441 makes 480 samples, and the buffer gets 482.
    r.output_.resize(static_cast<std::size_t>(most));
    return r;
}

// Needs a converter and `chunk_` readable samples at `block`; output is appended to `result`.
// Speex may take less than it is offered, hence the loop.
Result<void> Resampler::step(const float* block, std::vector<float>& result) {
    spx_uint32_t consumed_total = 0;
    while (consumed_total < chunk_) {
        spx_uint32_t in_len = chunk_ - consumed_total;
        spx_uint32_t out_len = static_cast<spx_uint32_t>(output_.size());
        const int error = speex_resampler_process_float(converter_.get(), 0, block + consumed_total,
                                                        &in_len, output_.data(), &out_len);
        if (error != RESAMPLER_ERR_SUCCESS)
            return err(std::string(speex_resampler_strerror(error)));
        // Without this check, a call that neither consumes nor produces anything would repeat
        // forever.
        if (in_len == 0 && out_len == 0) {
            return err(std::string(speex_resampler_strerror(RESAMPLER_ERR_BAD_STATE)));
        }
        result.insert(result.end(), output_.begin(), output_.begin() + out_len);
        consumed_total += in_len;
    }
    return {};
}

Result<std::vector<float>> resample(Resampler& r, std::span<const float> samples) {
    if (!r.converter_) return std::vector<float>(samples.begin(), samples.end());

    std::vector<float> result;
    const std::size_t chunk = r.chunk_;
    std::size_t used = 0;

    // The pending samples and the head of `samples` make up the first step.
    if (!r.pending_.empty()) {
        // With a step of 480 and 100 pending, 200 new samples only raise the pending count to 300.
        // 500 new ones complete the step with 380 and leave 120.
        const std::size_t need = chunk - r.pending_.size();
        if (samples.size() < need) {
            r.pending_.insert(r.pending_.end(), samples.begin(), samples.end());
            return result;
        }
        r.pending_.insert(r.pending_.end(), samples.begin(), samples.begin() + need);
        used = need;
        auto stepped = r.step(r.pending_.data(), result);
        // Cleared before the result is checked, so a block that failed is not fed again.
        r.pending_.clear();
        if (!stepped) {
            r.pending_.assign(samples.begin() + used, samples.end());
            return err(std::move(stepped.error()));
        }
    }
    // Further whole steps straight from the caller's samples.
    while (samples.size() - used >= chunk) {
        auto stepped = r.step(samples.data() + used, result);
        used += chunk;
        if (!stepped) {
            r.pending_.assign(samples.begin() + used, samples.end());
            return err(std::move(stepped.error()));
        }
    }
    r.pending_.assign(samples.begin() + used, samples.end());
    return result;
}

// Forgets both the partial step and the filter history, so that old sound does not run into the
// next samples. The rates and buffers stay as built.
void reset_resampler(Resampler& r) {
    r.pending_.clear();
    if (r.converter_) speex_resampler_reset_mem(r.converter_.get());
}

}  // namespace lorvane::voice
