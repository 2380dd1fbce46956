// Holds the playback FIFO at the least it needs. The device takes its samples a few at a time
// while the audio thread pushes 20 ms at a time; a request just before a push, when the
// push is a little late, finds the FIFO short and the device plays silence in its place (a break
// in the sound), and all that is queued afterwards then plays that much later, for the rest of
// the session. So the lowest level seen just before a push is watched over each second: what
// stayed above the cushion is dropped, and a level below it is topped up with silence, each at a
// push while the FIFO holds nothing but silence, so that neither is heard. The cushion itself is
// as small as this machine allows: it grows by a step whenever the device found the FIFO short,
// and shrinks by a step after a minute without that (each shrink risks one break).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace lorvane::voice {

// Pushes (20 ms frames) over which the lowest level is taken.
inline constexpr std::size_t PLAYBACK_LEVEL_WINDOW = 50;
// Windows without the FIFO found empty before the cushion shrinks by a step.
inline constexpr std::size_t PLAYBACK_CALM_WINDOWS = 60;

class PlaybackLevel {
public:
    // The cushion, in device samples, starts at `start` steps of `step` and stays within one to
    // `steps` steps.
    PlaybackLevel(std::size_t step, std::size_t steps, std::size_t start = 1)
        : step_(step), most_(step * steps), cushion_(step * start) {}

    // The FIFO holds `level` samples just before a push, and the device has found it empty
    // `empty_count` times since the stream began: how many of the oldest samples to drop now
    // (above 0), or how many samples of silence to queue ahead of the push (below 0).
    std::ptrdiff_t adjust(std::size_t level, std::uint64_t empty_count);
    // `count` samples were pushed; `silent` when every one of them was 0.
    void pushed(std::size_t count, bool silent);
    // The FIFO was emptied: the watch starts over (the device finding it empty now is expected).
    void reset();

    std::size_t cushion() const { return cushion_; }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t step_;
    std::size_t most_;
    std::size_t cushion_;
    std::optional<std::uint64_t> empty_seen_;  // the device's count at the last push
    std::size_t calm_ = 0;                     // windows since the FIFO was last found empty
    std::size_t lowest_ = kNone;
    std::size_t watched_ = 0;  // pushes in this window
    std::size_t excess_ = 0;   // above the cushion throughout the last window
    std::size_t silent_ = 0;   // samples pushed since the last sound
};

}  // namespace lorvane::voice
