// The one suspension mechanism under every primitive of the runtime: a coroutine snapshots the
// wait lists it depends on, checks its condition, and only then sleeps until one of the lists is
// notified, its deadline passes or its task is aborted. A notification that lands between the
// snapshot and the sleep is seen through the list's epoch, so no wake-up is lost.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lorvane/runtime/runtime.hpp"

namespace lorvane::runtime {

namespace detail {
class WaitState;
class Registration;
}  // namespace detail

// What a timer is for. At one instant the timers of sleeps and interval beats go off first, and
// deadlines only after what those set off has run, so work that ends exactly at a deadline wins
// the tie.
enum class TimerPhase : std::uint8_t { Beat, Deadline };

// Coroutines waiting for one condition. A list shared with other threads names the mutex that
// guards it; the owner holds that mutex around notify_all() and watch_locked().
class WaitList {
public:
    explicit WaitList(std::mutex* guard = nullptr) : guard_(guard) {}
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Wakes every waiter (each re-checks its condition). Caller holds the guard, if any.
    void notify_all();
    // How many times the list was notified. Read without the guard: everything changed before
    // a notification is seen by whoever reads its count.
    std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

private:
    friend class WaitSet;
    friend class detail::Registration;
    std::mutex* guard_;
    // Written under the guard only; read without it by watch().
    std::atomic<std::uint64_t> epoch_{0};
    std::vector<std::shared_ptr<detail::WaitState>> waiters_;
};

// What one wait sleeps on: lists (with the epoch seen before the condition was checked) and an
// optional deadline. `keep_alive` keeps a list's owner alive until the wait has ended.
class WaitSet {
public:
    void watch(WaitList& list, std::shared_ptr<const void> keep_alive);
    // Same, for a caller that already holds the list's guard.
    void watch_locked(WaitList& list, std::shared_ptr<const void> keep_alive);
    // Wake at `t` at the latest (the earliest of several deadlines counts). Sleeps and interval
    // beats pass TimerPhase::Beat; everything that gives up at `t` keeps the default.
    void wake_at(Instant t, TimerPhase phase = TimerPhase::Deadline);
    // Room for `n` lists, so that watching them does not grow the set step by step.
    void reserve(std::size_t n) { entries_.reserve(n); }

    struct Entry {
        WaitList* list;
        std::uint64_t epoch;
        std::shared_ptr<const void> keep_alive;
    };
    const std::vector<Entry>& entries() const { return entries_; }
    const std::optional<Instant>& deadline() const { return deadline_; }
    TimerPhase phase() const { return phase_; }

private:
    std::vector<Entry> entries_;
    std::optional<Instant> deadline_;
    TimerPhase phase_ = TimerPhase::Deadline;
};

// Suspends until something in `set` changes, its deadline passes, or the task is aborted (then
// it throws std::system_error with asio::error::operation_aborted).
asio::awaitable<void> wait(Runtime& rt, WaitSet set);

}  // namespace lorvane::runtime
