// Sleeps, intervals and time-outs on the runtime's clock.
//
//   co_await sleep(rt, 1s);
//   Interval tick(rt, 50ms);                  // first beat at once
//   Instant beat = co_await tick.tick();      // missed beats are skipped, not bunched
//   auto r = co_await timeout(rt, 10s, handshake(conn));  // Result<T, TimedOut>
//
// timeout/timeout_at run the inner work as a child of the calling coroutine: when the deadline
// passes first, the inner work is cancelled at its current wait and has unwound before the
// time-out is reported. Work that ends at the deadline wins the tie, and so does work that ends
// even though it was cancelled (its last operation had already completed).
// Aborting the caller cancels the inner work the same way.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "lorvane/common/result.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/wait.hpp"

namespace lorvane::runtime {

asio::awaitable<void> sleep_until(Runtime& rt, Instant deadline);
asio::awaitable<void> sleep(Runtime& rt, Duration d);

// Beats at start, start + period, start + 2 period, ... A beat that is taken late is given at
// once, and the next one is the first of the original schedule after now (missed beats skipped).
class Interval {
public:
    // First beat at once.
    Interval(Runtime& rt, Duration period);
    Interval(Runtime& rt, Instant first, Duration period);

    // Waits for the next beat; gives the instant the beat was due.
    asio::awaitable<Instant> tick();
    bool is_due() const;
    // Takes the due beat (is_due() must hold) and schedules the next one.
    Instant take_tick();
    Instant next_beat() const { return next_; }
    Duration period() const { return period_; }
    // Next beat one period from now.
    void reset();

private:
    Runtime* rt_;
    Duration period_;
    Instant next_;
};

struct TickBranch {
    using Output = Instant;
    Interval* interval;
    void watch(WaitSet& ws) const { ws.wake_at(interval->next_beat(), TimerPhase::Beat); }
    bool ready() const { return interval->is_due(); }
    Output take() { return interval->take_tick(); }
};
// Ready when a beat is due; takes it.
inline TickBranch on_tick(Interval& interval) {
    return {&interval};
}

struct TimedOut {};

template <class T>
using TimeoutResult = lorvane::Result<T, TimedOut>;

namespace detail {

// Runs `work` until it ends (true) or `deadline` cancels it (false, after it has unwound).
asio::awaitable<bool> run_until(Runtime& rt, Instant deadline, asio::awaitable<void> work);

template <class T>
asio::awaitable<void> store_into(std::shared_ptr<std::optional<T>> slot, asio::awaitable<T> work) {
    slot->emplace(co_await std::move(work));
}

}  // namespace detail

template <class T>
asio::awaitable<TimeoutResult<T>> timeout_at(Runtime& rt, Instant deadline,
                                             asio::awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
        const bool ended = co_await detail::run_until(rt, deadline, std::move(work));
        if (!ended) co_return lorvane::err(TimedOut{});
        co_return TimeoutResult<void>{};
    } else {
        auto slot = std::make_shared<std::optional<T>>();
        const bool ended =
            co_await detail::run_until(rt, deadline, detail::store_into<T>(slot, std::move(work)));
        if (!ended) co_return lorvane::err(TimedOut{});
        co_return TimeoutResult<T>(std::move(**slot));
    }
}

template <class T>
asio::awaitable<TimeoutResult<T>> timeout(Runtime& rt, Duration limit, asio::awaitable<T> work) {
    return timeout_at(rt, rt.now() + limit, std::move(work));
}

}  // namespace lorvane::runtime
