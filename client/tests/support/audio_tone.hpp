// A test tone played into an output device, and a measure of how much of a signal is that tone.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "lorvane/common/result.hpp"
#include "lorvane/voice/audio/host.hpp"

namespace lorvane::testing {

// Share of a block's energy at `hz`: about 1 for a clean tone, near 0 without it.
double tone_share(std::span<const float> samples, double hz, double rate);

Result<voice::AudioDevicePtr> find_device(voice::AudioHost& host, voice::Direction direction,
                                          std::string_view name);

// Plays a sine (amplitude 0.5) while on and silence while off, for as long as it lives.
class TonePlayer {
public:
    static Result<std::unique_ptr<TonePlayer>> start(voice::AudioHost& host, std::string_view sink,
                                                     double hz = 1000.0);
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

}  // namespace lorvane::testing
