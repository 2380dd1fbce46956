#include "audio/thread_wake.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace lorvane::voice {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) {
    return reinterpret_cast<std::uint32_t*>(&word);
}

}  // namespace

void ThreadWake::wake() {
    // Sequentially consistent on both sides: either the sleeper sees the new epoch before it
    // sleeps, or this sees the sleeper and wakes it (the kernel rechecks the epoch as well).
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    syscall(SYS_futex, futex_word(epoch_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool ThreadWake::wait(std::uint32_t seen, std::chrono::nanoseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + limit;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    bool woken = false;
    for (;;) {
        if (epoch_.load(std::memory_order_seq_cst) != seen) {
            woken = true;
            break;
        }
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) break;
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left - s);
        timespec relative{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
        // Returns at once when the epoch has moved on; a spurious return loops.
        syscall(SYS_futex, futex_word(epoch_), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return woken;
}

}  // namespace lorvane::voice
