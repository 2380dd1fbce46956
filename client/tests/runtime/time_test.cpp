/*
 * Checks sleeps, intervals, time-outs and deadline waits at exact instants. Most tests spawn a
 * coroutine on the test clock, advance to just before the instant of interest, see that it still
 * waits, then advance the rest and read its result; two tests use the real clock and check lower
 * bounds. The rule behind many of them is that work ending exactly at a deadline beats the
 * deadline. A time-out also reports only after its inner work has unwound or ended. Coroutines
 * write through pointers to locals of the test, which must outlive them.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "support/test_helpers.hpp"

namespace lorvane::runtime {
namespace {

using namespace std::chrono_literals;

using test::SetOnExit;

asio::awaitable<void> sleep_then_mark(Runtime* rt, Duration d, bool* done) {
    co_await sleep(*rt, d);
    *done = true;
}

TEST(Sleep, ThirtySecondsPassOnlyWhenTheTestClockIsAdvanced) {
    Runtime rt{test_clock};
    bool done = false;
    auto t = spawn(rt, sleep_then_mark(&rt, 30s, &done));
    // Starts the sleep at time zero, so the two advances below end at 29.999s and exactly 30s.
    rt.run_until_idle();
    rt.advance(30s - 1ms);
    EXPECT_FALSE(done);
    rt.advance(1ms);
    EXPECT_TRUE(done);
}

asio::awaitable<std::vector<Duration>> sleep_steps(Runtime* rt, int steps, Duration each) {
    std::vector<Duration> woke;
    const Instant start = rt->now();
    for (int i = 0; i < steps; ++i) {
        co_await sleep(*rt, each);
        woke.push_back(rt->now() - start);
    }
    co_return woke;
}

TEST(Sleep, OneLargeAdvanceWakesEachTimerAtItsOwnInstant) {
    Runtime rt{test_clock};
    auto t = spawn(rt, sleep_steps(&rt, 3, 10s));
    // The task has not started yet, so the advance must first run it at the old time, then stop at
    // 10s, 20s and 30s. A clock that jumped straight to the end would make the first recorded
    // offset 60s.
    rt.advance(1min);
    ASSERT_TRUE(t.is_finished());
    EXPECT_EQ(t.take_result().value(), (std::vector<Duration>{10s, 20s, 30s}));
}

TEST(Sleep, RealClockSleepsEnd) {
    Runtime rt;
    const Instant start = rt.now();
    block_on(rt, sleep(rt, 20ms));
    // Only a lower bound holds on a real clock, since scheduling can delay the wake-up by any
    // amount.
    EXPECT_GE(rt.now() - start, 20ms);
}

asio::awaitable<std::vector<Instant>> ticks(Interval* iv, int n) {
    std::vector<Instant> got;
    for (int i = 0; i < n; ++i)
        got.push_back(co_await iv->tick());
    co_return got;
}

TEST(Interval, FirstBeatAtOnceThenEveryPeriod) {
    Runtime rt{test_clock};
    const Instant t0 = rt.now();
    Interval iv(rt, 50ms);
    // The first beat is due at creation, so three ticks span two periods and end at 100ms, not
    // 150ms.
    auto t = spawn(rt, ticks(&iv, 3));
    rt.run_until_idle();
    rt.advance(100ms);
    ASSERT_TRUE(t.is_finished());
    EXPECT_EQ(t.take_result().value(), (std::vector<Instant>{t0, t0 + 50ms, t0 + 100ms}));
}

TEST(Interval, MissedBeatsAreSkippedNotBunched) {
    Runtime rt{test_clock};
    const Instant t0 = rt.now();
    Interval iv(rt, 10ms);
    // Uses up the beat at t0, which leaves the one at 10ms as the next.
    EXPECT_EQ(block_on(rt, iv.tick()), t0);
    rt.advance(35ms);  // beats at 10, 20 and 30 ms pass while nobody ticks
    EXPECT_TRUE(iv.is_due());
    // A tick returns the instant its beat was scheduled for, not the current time: the clock reads
    // 35ms here, yet the answer is 10ms.
    EXPECT_EQ(block_on(rt, iv.tick()), t0 + 10ms) << "one late beat, given at once";
    EXPECT_FALSE(iv.is_due()) << "the other missed beats are not made up";
    EXPECT_EQ(iv.next_beat(), t0 + 40ms) << "back on the original schedule";
    auto t = spawn(rt, iv.tick());
    // The clock goes from 35ms to 39ms, one short of the beat at 40ms.
    rt.advance(4ms);
    EXPECT_FALSE(t.is_finished());
    rt.advance(1ms);
    ASSERT_TRUE(t.is_finished());
    EXPECT_EQ(t.take_result().value(), t0 + 40ms);
}

// The guard fires when the frame ends for whatever reason, so `unwound` means that the frame is
// gone, not that it was cancelled.
asio::awaitable<int> value_after(Runtime* rt, Duration d, int v, bool* unwound) {
    SetOnExit guard{unwound};
    co_await sleep(*rt, d);
    co_return v;
}

// Copies `unwound` as soon as the time-out returns, which records whether the inner frame was
// already gone by then. If the caller itself is cancelled, the copy never happens and the second
// flag stays false.
asio::awaitable<TimeoutResult<int>> limited(Runtime* rt, Duration limit, Duration work,
                                            bool* unwound, bool* inner_unwound_before_result) {
    auto r = co_await timeout(*rt, limit, value_after(rt, work, 5, unwound));
    *inner_unwound_before_result = *unwound;
    co_return r;
}

TEST(Timeout, InnerWorkThatEndsFirstGivesItsValue) {
    Runtime rt{test_clock};
    bool unwound = false;
    bool before = false;
    auto t = spawn(rt, limited(&rt, 10s, 3s, &unwound, &before));
    rt.advance(3s);
    ASSERT_TRUE(t.is_finished());
    auto r = t.take_result().value();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 5);
}

TEST(Timeout, TheDeadlineCancelsTheInnerWorkBeforeReporting) {
    Runtime rt{test_clock};
    bool unwound = false;
    bool before = false;
    auto t = spawn(rt, limited(&rt, 10s, 60s, &unwound, &before));
    // One nanosecond before the limit nothing may have been reported yet.
    rt.advance(10s - 1ns);
    EXPECT_FALSE(t.is_finished());
    rt.advance(1ns);
    ASSERT_TRUE(t.is_finished());
    EXPECT_FALSE(t.take_result().value().ok());
    EXPECT_TRUE(before) << "the inner work has unwound when the time-out is reported";
}

TEST(Timeout, TheInnerWorkWinsATieWithTheDeadline) {
    Runtime rt{test_clock};
    bool unwound = false;
    bool before = false;
    // Both the limit and the work end at 10s, and the value has to come through.
    auto t = spawn(rt, limited(&rt, 10s, 10s, &unwound, &before));
    rt.advance(10s);
    ASSERT_TRUE(t.is_finished());
    auto r = t.take_result().value();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 5);
}

asio::awaitable<TimeoutResult<int>> already_late(Runtime* rt) {
    // The deadline is a second in the past, but the lambda never suspends. The time-out must
    // therefore start the work before it acts on the deadline.
    co_return co_await timeout_at(*rt, rt->now() - 1s,
                                  []() -> asio::awaitable<int> { co_return 8; }());
}

TEST(Timeout, WorkThatNeedsNoWaitWinsEvenWhenTheDeadlineHasPassed) {
    Runtime rt{test_clock};
    auto r = block_on(rt, already_late(&rt));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 8);
}

TEST(Timeout, AbortingTheCallerCancelsTheInnerWork) {
    Runtime rt{test_clock};
    bool unwound = false;
    bool before = false;
    auto t = spawn(rt, limited(&rt, 10s, 60s, &unwound, &before));
    rt.advance(1s);
    t.abort();
    rt.run_until_idle();
    ASSERT_TRUE(t.is_finished());
    EXPECT_TRUE(t.take_result().error().is_aborted());
    // The inner frame is gone although its limit was 9s away, so the abort passed through the
    // time-out to the work.
    EXPECT_TRUE(unwound);
    EXPECT_FALSE(before) << "the caller did not go on after the abort";
}

// An operation that ignores cancellation, as one whose completion is already queued does: it
// ends when the test calls `resume`.
asio::awaitable<int> five_after_resume(std::function<void()>* resume) {
    // The initiation installs no cancellation handler, so a cancellation request has nothing to
    // act on and the coroutine stays suspended.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [resume](auto handler) {
            // The handler can only be moved, while `std::function` needs a copyable target;
            // sharing ownership of it bridges the two. It must be called at most once, as the call
            // moves from it.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            *resume = [h] { std::move (*h)(); };
        },
        asio::use_awaitable);
    co_return 5;
}

TEST(Timeout, WorkThatEndsDespiteTheCancellationKeepsItsResult) {
    Runtime rt{test_clock};
    std::function<void()> resume;
    auto t = spawn(rt, timeout(rt, 1s, five_after_resume(&resume)));
    rt.advance(1s);
    ASSERT_TRUE(resume);
    // The limit has passed and the cancellation was ignored. Reporting now would leave the inner
    // coroutine suspended with no one waiting for it.
    EXPECT_FALSE(t.is_finished()) << "the time-out waits for the work to unwind";
    // Posting makes the handler run inside the loop, like a real completion, rather than from the
    // test body.
    asio::post(rt.io_context(), resume);
    rt.run_until_idle();
    ASSERT_TRUE(t.is_finished());
    auto r = t.take_result().value();
    ASSERT_TRUE(r.ok()) << "the work's result was dropped";
    EXPECT_EQ(*r, 5);
}

asio::awaitable<TimeoutResult<void>> receive_within(Runtime* rt, Receiver<int>* rx, bool* got) {
    // The pointers are passed as parameters, which are copied into the coroutine frame, so the
    // body does not depend on the lambda object.
    co_return co_await timeout(*rt, 5s, [](Receiver<int>* r, bool* g) -> asio::awaitable<void> {
        auto v = co_await r->receive();
        *g = v.has_value();
    }(rx, got));
}

TEST(Timeout, ATimedOutReceiveTakesNothing) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<int>(rt, 1);
    bool got = false;
    auto t = spawn(rt, receive_within(&rt, &rx, &got));
    rt.advance(5s);
    ASSERT_TRUE(t.is_finished());
    EXPECT_FALSE(t.take_result().value().ok());
    // Sent after the time-out: a receive left behind in the queue would take this item, and the
    // size below would be 0.
    ASSERT_TRUE(tx.try_send(1).ok());
    rt.run_until_idle();
    EXPECT_FALSE(got);
    EXPECT_EQ(rx.size(), 1u);
}

// Work that ends exactly at a deadline, started after the waiter (so its timer was added later):
// a sleep that ends at D, then `hops` relays through queues before the item reaches `out`.
asio::awaitable<void> deliver_at(Runtime* rt, Instant at, Sender<int> out, int hops) {
    if (hops == 0) {
        co_await sleep_until(*rt, at);
        (void)out.try_send(7);
        co_return;
    }
    // Each relay adds a queue and a task. With three hops the item is passed on three times after
    // the sleep ends, all at the same clock instant, so a deadline that yielded only once to other
    // work would win wrongly.
    auto [tx, rx] = make_queue<int>(*rt, 1);
    spawn(*rt, deliver_at(rt, at, std::move(tx), hops - 1));
    auto v = co_await rx.receive();
    if (v) (void)out.try_send(*v);
}

asio::awaitable<bool> receive_by(Receiver<int>* rx, Instant d) {
    auto r = co_await rx->receive_until(d);
    co_return r.ok();
}

asio::awaitable<bool> send_by(Sender<int> tx, Instant d) {
    // The callers fill the queue's single slot first, so this send has to wait for room.
    auto r = co_await tx.send_until(2, d);
    co_return r.ok();
}

asio::awaitable<bool> receive_within_deadline(Runtime* rt, Receiver<int>* rx, Instant d) {
    auto r = co_await timeout_at(*rt, d, rx->receive());
    co_return r.ok();
}

asio::awaitable<bool> select_before_deadline(Runtime* rt, Receiver<int>* rx, Instant d) {
    // The receive is listed first, so index 0 means that it won and index 1 that the deadline did.
    auto r = co_await select(*rt, fixed_order, on_receive(*rx), on_deadline(*rt, d));
    co_return r.index() == 0;
}

asio::awaitable<int> seven_at(Runtime* rt, Instant at) {
    co_await sleep_until(*rt, at);
    co_return 7;
}

asio::awaitable<int> seven_at_after(Runtime* rt, Receiver<int> go, Instant at) {
    // Waiting for a go signal delays the sleep, so its timer is added after the joiner's deadline
    // timer.
    auto started = co_await go.receive();
    (void)started;
    co_return co_await seven_at(rt, at);
}

asio::awaitable<bool> join_by(Task<int>* t, Instant d) {
    auto r = co_await t->join_until(d);
    co_return r.has_value();
}

asio::awaitable<void> take_one_at(Runtime* rt, Receiver<int> rx, Instant at) {
    co_await sleep_until(*rt, at);
    (void)rx.try_receive();
    // Keeps the receiver, which this frame owns, alive while the waiting sender completes;
    // returning at once would destroy it at the same instant.
    co_await sleep(*rt, 1h);
}

// Every wait that gives up at a deadline sees what happens at that very instant, however the
// timers were added and however many hand-overs the work needs (on the test clock).
TEST(Deadline, WorkEndingAtTheDeadlineWinsWhicheverTimerWasAddedFirst) {
    enum class Wait { ReceiveUntil, SendUntil, Timeout, SelectDeadline, JoinUntil };
    struct Case {
        Wait wait;
        int hops;
    };
    // Hops apply only to the waits fed by `deliver_at`; the send and join cases do not use the
    // number.
    for (const Case c :
         {Case{Wait::ReceiveUntil, 0}, Case{Wait::ReceiveUntil, 3}, Case{Wait::SendUntil, 0},
          Case{Wait::Timeout, 0}, Case{Wait::Timeout, 3}, Case{Wait::SelectDeadline, 0},
          Case{Wait::SelectDeadline, 3}, Case{Wait::JoinUntil, 0}}) {
        // Names the failing case in the output: the time-out with three hops, for example, shows
        // as 2 * 10 + 3 = 23.
        SCOPED_TRACE(static_cast<int>(c.wait) * 10 + c.hops);
        Runtime rt{test_clock};
        const Instant d = rt.now() + 1s;
        auto [tx, rx] = make_queue<int>(rt, 1);
        Task<int> worker;
        Task<bool> waiter;
        switch (c.wait) {
            case Wait::ReceiveUntil:
                waiter = spawn(rt, receive_by(&rx, d));
                break;
            case Wait::SendUntil:
                // Fills the only slot, so the send cannot finish until an item is taken.
                ASSERT_TRUE(tx.try_send(1).ok());
                waiter = spawn(rt, send_by(tx, d));
                break;
            case Wait::Timeout:
                waiter = spawn(rt, receive_within_deadline(&rt, &rx, d));
                break;
            case Wait::SelectDeadline:
                waiter = spawn(rt, select_before_deadline(&rt, &rx, d));
                break;
            case Wait::JoinUntil:
                // The worker takes over the receiver as its go signal, so `rx` must not be used
                // again in this case.
                worker = spawn(rt, seven_at_after(&rt, std::move(rx), d));
                waiter = spawn(rt, join_by(&worker, d));
                break;
        }
        // The waiter must register its deadline before the work below is spawned. That order is
        // the harder one, since the deadline's timer is then the older of two due at the same
        // instant.
        rt.run_until_idle();
        ASSERT_FALSE(waiter.is_finished());
        if (c.wait == Wait::SendUntil) {
            spawn(rt, take_one_at(&rt, std::move(rx), d));
        } else if (c.wait == Wait::JoinUntil) {
            ASSERT_TRUE(tx.try_send(0).ok());  // the worker's sleep starts only now
        } else {
            spawn(rt, deliver_at(&rt, d, tx, c.hops));
        }
        rt.advance(1s - 1ns);
        EXPECT_FALSE(waiter.is_finished());
        rt.advance(1ns);
        ASSERT_TRUE(waiter.is_finished());
        EXPECT_TRUE(waiter.take_result().value()) << "the deadline won the tie";
    }
}

// Without the work, the same waits do give up at the deadline (and not before).
TEST(Deadline, WaitsGiveUpAtTheDeadlineWhenNothingComes) {
    Runtime rt{test_clock};
    const Instant d = rt.now() + 1s;
    auto [tx, rx] = make_queue<int>(rt, 1);
    // The send needs a full queue while the receives need an empty one, hence two queues.
    auto [full_tx, full_rx] = make_queue<int>(rt, 1);
    ASSERT_TRUE(full_tx.try_send(1).ok());
    // Ends one nanosecond after the deadline, so the join misses it by the smallest step of the
    // clock.
    auto never = spawn(rt, seven_at(&rt, d + 1ns));
    std::vector<Task<bool>> waiters;
    waiters.push_back(spawn(rt, receive_by(&rx, d)));
    waiters.push_back(spawn(rt, send_by(full_tx, d)));
    // This receive, the one above and the select below all wait on the same `rx` at once, and each
    // must give up on its own.
    waiters.push_back(spawn(rt, receive_within_deadline(&rt, &rx, d)));
    waiters.push_back(spawn(rt, select_before_deadline(&rt, &rx, d)));
    waiters.push_back(spawn(rt, join_by(&never, d)));
    rt.advance(1s - 1ns);
    for (auto& w : waiters)
        EXPECT_FALSE(w.is_finished());
    rt.advance(1ns);
    for (auto& w : waiters) {
        ASSERT_TRUE(w.is_finished());
        EXPECT_FALSE(w.take_result().value());
    }
}

asio::awaitable<TimeoutResult<void>> real_timeout(Runtime* rt) {
    // The sleep lasts an hour, so the test ends promptly only if the time-out really cancels it.
    co_return co_await timeout(*rt, 20ms, sleep(*rt, 1h));
}

TEST(Timeout, WorksOnTheSteadyClock) {
    Runtime rt;
    const Instant start = rt.now();
    EXPECT_FALSE(block_on(rt, real_timeout(&rt)).ok());
    EXPECT_GE(rt.now() - start, 20ms);
}

}  // namespace
}  // namespace lorvane::runtime
