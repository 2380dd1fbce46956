/*
 * Turns the level before a push, plus the run of silence that pushed() counts, into one signed
 * correction. Nothing is added or dropped unless all that is queued is silence, so a measured
 * excess waits in excess_ until such a push or the next window's result.
 */
#include "audio/playback_level.hpp"

#include <algorithm>

namespace lorvane::voice {

std::ptrdiff_t PlaybackLevel::adjust(std::size_t level, std::uint64_t empty_count) {
    // The first call after a reset only records the count, so the cushion cannot grow on it.
    if (empty_seen_ && *empty_seen_ != empty_count) {
        cushion_ = std::min(cushion_ + step_, most_);
        calm_ = 0;
    }
    empty_seen_ = empty_count;
    // Only silence is dropped or added: the FIFO holds the last `level` samples pushed.
    const bool silent = silent_ >= level;
    // Short of the cushion: topped up at once.
    const std::size_t added = silent && level < cushion_ ? cushion_ - level : 0;
    lowest_ = std::min(lowest_, level + added);
    if (++watched_ == PLAYBACK_LEVEL_WINDOW) {
        excess_ = lowest_ > cushion_ ? lowest_ - cushion_ : 0;
        lowest_ = kNone;
        watched_ = 0;
        if (++calm_ >= PLAYBACK_CALM_WINDOWS) {
            cushion_ = std::max(cushion_ - step_, step_);
            calm_ = 0;
        }
    }
    if (added > 0) return -static_cast<std::ptrdiff_t>(added);
    if (excess_ == 0 || !silent || level <= cushion_) return 0;
    // With an excess of 300, level 1000 and cushion 800, only 200 go, which leaves the cushion
    // whole.
    const std::size_t drop = std::min(excess_, level - cushion_);
    excess_ = 0;
    lowest_ = kNone;
    watched_ = 0;
    return static_cast<std::ptrdiff_t>(drop);
}

void PlaybackLevel::pushed(std::size_t count, bool silent) {
    silent_ = silent ? silent_ + count : 0;
}

// cushion_ and calm_ are kept, so the size already learned outlives an emptied FIFO.
void PlaybackLevel::reset() {
    empty_seen_.reset();
    lowest_ = kNone;
    watched_ = 0;
    excess_ = 0;
    silent_ = 0;
}

}  // namespace lorvane::voice
