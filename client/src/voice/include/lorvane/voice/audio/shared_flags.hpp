// Flags shared between the voice audio thread, the push-to-talk thread, the device callbacks and
// the voice worker: reference-counted atomics, so that nothing in voice needs a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace lorvane::voice {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline SharedFlag new_flag(bool value = false) {
    return std::make_shared<std::atomic<bool>>(value);
}

inline SharedCounter new_counter() {
    return std::make_shared<std::atomic<std::uint64_t>>(0);
}

// Ends a talk spurt if one is in progress: whoever finds `talking` set counts the end, once.
inline void end_talk_spurt(std::atomic<bool>& talking, std::atomic<std::uint64_t>& talk_counter) {
    if (talking.exchange(false)) talk_counter.fetch_add(1);
}

// Clears `talking` and counts a change whether or not it was set.
inline void force_talk_end(std::atomic<bool>& talking, std::atomic<std::uint64_t>& talk_counter) {
    talking.store(false);
    talk_counter.fetch_add(1);
}

}  // namespace lorvane::voice
