// A wake-up call for one dedicated thread that any other thread may give, the device layer's
// real-time callbacks among them: giving it takes no lock, blocks on nothing and allocates
// nothing. It works by epoch, like the runtime's wait lists: the sleeper reads the epoch, checks
// its condition, and then sleeps only while the epoch is still the one it read, so a call that
// lands between the check and the sleep is never lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lorvane::voice {

class ThreadWake {
public:
    ThreadWake() = default;
    ThreadWake(const ThreadWake&) = delete;
    ThreadWake& operator=(const ThreadWake&) = delete;

    // Read before checking what the sleeper waits for.
    std::uint32_t epoch() const { return epoch_.load(std::memory_order_acquire); }

    // Any thread. Moves the epoch on and wakes the sleeper, if there is one.
    void wake();

    // Sleeps until the epoch differs from `seen` or `limit` has passed (a limit of zero or less
    // does not sleep). True when woken (or already moved on), false on the time limit.
    bool wait(std::uint32_t seen, std::chrono::nanoseconds limit);

private:
    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace lorvane::voice
