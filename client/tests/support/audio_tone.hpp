// A test tone played into an output device, and a measure of how much of a signal is that tone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/voice/audio/host.hpp"

namespace lorvane::testing {

// A sample of any of the device layer's types as a float in [-1, 1).
template <class S>
float sample_as_float(S s) {
    if constexpr (std::is_same_v<S, float>) {
        return s;
    } else if constexpr (std::is_same_v<S, std::int16_t>) {
        return static_cast<float>(s) / 32768.0f;
    } else {
        return (static_cast<float>(s) - 32768.0f) / 32768.0f;
    }
}

// Share of a block's energy at `hz`: about 1 for a clean tone, near 0 without it.
double tone_share(std::span<const float> samples, double hz, double rate);

Result<voice::AudioDevicePtr> find_device(voice::AudioHost& host, voice::Direction direction,
                                          std::string_view name);

// Breaks in a steady tone whose period is a whole number of samples: the tone's phase and level
// per block of two periods (sample indices counted from the start, so a steady tone keeps one
// phase); a block whose level falls below half the usual or whose phase moves by more than 20
// degrees is broken, and a run of broken blocks counts once.
int tone_breaks(std::span<const float> samples, std::size_t period);

// Plays a sine (amplitude 0.5) while on and silence while off, for as long as it lives. Without
// `buffer` the stream has the device layer's default buffering.
class TonePlayer {
public:
    static Result<std::unique_ptr<TonePlayer>> start(
        voice::AudioHost& host, std::string_view sink, double hz = 1000.0,
        std::optional<std::chrono::microseconds> buffer = std::nullopt);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // Switching on clears the onset; the first buffer with the tone then records it.
    void set(bool on);
    std::optional<voice::Instant> onset() const;
    std::uint64_t frames_played() const { return state_->frames.load(); }

    struct State {
        std::atomic<bool> on{false};
        std::atomic<bool> onset_seen{false};
        std::atomic<voice::Instant> onset{};
        std::atomic<std::uint64_t> frames{0};
    };

private:
    TonePlayer() = default;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::unique_ptr<voice::AudioStream> stream_;
};

// Records a source's first channel as float samples, and notes when a sound starts: once armed,
// the capture instant of the first sample louder than the threshold (worked back from the
// instant the layer handed its buffer over).
class ToneRecorder {
public:
    static Result<std::unique_ptr<ToneRecorder>> start(voice::AudioHost& host,
                                                       std::string_view source,
                                                       float threshold = 0.1f);
    ~ToneRecorder();
    ToneRecorder(const ToneRecorder&) = delete;
    ToneRecorder& operator=(const ToneRecorder&) = delete;

    // Forgets the last onset; the next loud sample records one.
    void arm();
    std::optional<voice::Instant> onset() const;
    // The last `frames` samples recorded (fewer when not as many were).
    std::vector<float> last(std::size_t frames) const;
    std::uint64_t frames_recorded() const;
    double rate() const { return rate_; }

    struct State;

private:
    ToneRecorder() = default;
    std::shared_ptr<State> state_;
    std::unique_ptr<voice::AudioStream> stream_;
    double rate_ = 48'000;
};

}  // namespace lorvane::testing
