#include "lorvane/runtime/time.hpp"

#include <stdexcept>

#include "core.hpp"

namespace lorvane::runtime {

asio::awaitable<void> sleep_until(Runtime& rt, Instant deadline) {
    while (rt.now() < deadline) {
        WaitSet ws;
        ws.wake_at(deadline, TimerPhase::Beat);
        co_await wait(rt, std::move(ws));
    }
}

asio::awaitable<void> sleep(Runtime& rt, Duration d) {
    return sleep_until(rt, rt.now() + d);
}

Interval::Interval(Runtime& rt, Duration period) : Interval(rt, rt.now(), period) {}

Interval::Interval(Runtime& rt, Instant first, Duration period)
    : rt_(&rt), period_(period), next_(first) {
    if (period <= Duration::zero()) throw std::invalid_argument("interval period must be positive");
}

bool Interval::is_due() const {
    return rt_->now() >= next_;
}

Instant Interval::take_tick() {
    const Instant due = next_;
    const Instant now = rt_->now();
    Instant next = due + period_;
    if (next <= now) {
        // Late by at least one period: skip to the first beat of the schedule after now.
        next = now + period_ - (now - due) % period_;
    }
    next_ = next;
    return due;
}

void Interval::reset() {
    next_ = rt_->now() + period_;
}

asio::awaitable<Instant> Interval::tick() {
    for (;;) {
        if (is_due()) co_return take_tick();
        WaitSet ws;
        ws.wake_at(next_, TimerPhase::Beat);
        co_await wait(*rt_, std::move(ws));
    }
}

namespace detail {
namespace {

struct DeadlineControl {
    asio::cancellation_signal signal;
    bool done = false;
    bool timed_out = false;
};

asio::awaitable<void> mark_done(std::shared_ptr<DeadlineControl> ctl, asio::awaitable<void> work) {
    co_await std::move(work);
    ctl->done = true;
}

}  // namespace

asio::awaitable<bool> run_until(Runtime& rt, Instant deadline, asio::awaitable<void> work) {
    auto ctl = std::make_shared<DeadlineControl>();
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_state parent = co_await asio::this_coro::cancellation_state;

    // At the deadline, give work whose completion is already queued one more turn before
    // cancelling it: the inner work wins a tie.
    auto timer = std::make_shared<WaitState>();
    timer->ex = ex;
    timer->handler = make_callback([ctl, ex](std::error_code ec) {
        if (ec || ctl->done) return;
        asio::post(ex, [ctl] {
            if (ctl->done) return;
            ctl->timed_out = true;
            ctl->signal.emit(asio::cancellation_type::terminal);
        });
    });
    Core& core = rt.core();
    if (deadline <= core.now()) {
        fire(*timer, {});
    } else {
        core.add_timer(timer, deadline, TimerPhase::Deadline);
    }

    // Aborting the caller cancels the inner work, and the caller resumes once it has unwound.
    if (parent.slot().is_connected()) {
        parent.slot().assign([ctl](asio::cancellation_type t) { ctl->signal.emit(t); });
    }

    std::exception_ptr failure;
    try {
        co_await asio::co_spawn(
            ex, mark_done(ctl, std::move(work)),
            asio::bind_cancellation_slot(ctl->signal.slot(), asio::use_awaitable));
    } catch (...) {
        failure = std::current_exception();
    }
    if (parent.slot().is_connected()) parent.slot().clear();
    core.remove_timer(*timer);
    {
        std::lock_guard lk(timer->m);
        timer->handler.reset();
    }
    const bool caller_cancelled = parent.cancelled() != asio::cancellation_type::none;
    // Work that ended anyway (its last operation had completed when the cancellation came) has
    // its result: dropping it would lose what it took, such as bytes already read.
    if (ctl->timed_out && !ctl->done && !caller_cancelled) co_return false;
    if (failure) std::rethrow_exception(failure);
    co_return true;
}

}  // namespace detail
}  // namespace lorvane::runtime
