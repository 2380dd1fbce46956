// Holds the playback FIFO near the least it needs. When the audio thread or the device is held
// up, the playback callback finds the FIFO empty and plays silence in its place; all that is
// queued afterwards then plays that much later, and would for the rest of the session. So the
// lowest level seen just before a push is watched over each second, and what stayed above the
// cushion is dropped at a later push, once the FIFO holds nothing but silence.
#pragma once

#include <cstddef>
#include <limits>

namespace lorvane::voice {

// Pushes (20 ms frames) over which the lowest level is taken.
inline constexpr std::size_t PLAYBACK_LEVEL_WINDOW = 50;

class PlaybackLevel {
public:
    // `cushion`: what the FIFO keeps just before a push, in device samples.
    explicit PlaybackLevel(std::size_t cushion) : cushion_(cushion) {}

    // The FIFO holds `level` samples just before a push: how many of the oldest to drop now.
    std::size_t trim(std::size_t level);
    // `count` samples were pushed; `silent` when every one of them was 0.
    void pushed(std::size_t count, bool silent);
    // The FIFO was emptied: the watch starts over.
    void reset();

    std::size_t cushion() const { return cushion_; }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t cushion_;
    std::size_t lowest_ = kNone;
    std::size_t watched_ = 0;  // pushes in this window
    std::size_t excess_ = 0;   // above the cushion throughout the last window
    std::size_t silent_ = 0;   // samples pushed since the last sound
};

}  // namespace lorvane::voice
