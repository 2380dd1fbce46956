/*
 * Takes tasks, task sets and blocking jobs through spawning, joining, aborting and destruction, on
 * a clock that moves only when a test advances it. Spawning merely queues a coroutine;
 * `run_until_idle`, `advance` or `block_on` then runs it, so checks on progress come after one of
 * these. The helper coroutines report through pointers to flags and counters in the test body,
 * which must outlive the tasks. An abort shows up in two places: the error in the task's result,
 * and a guard in the coroutine frame that sets a flag as the frame unwinds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/semaphore.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "support/test_helpers.hpp"

namespace lorvane::runtime {
namespace {

using namespace std::chrono_literals;

using test::SetOnExit;

// The two flags tell apart a task that never began from one cancelled midway. If the body is never
// entered, the guard is never built, so `unwound` stays false as well as `started`.
asio::awaitable<int> wait_forever(Receiver<int>* never, bool* unwound, bool* started) {
    SetOnExit guard{unwound};
    *started = true;
    auto v = co_await never->receive();
    co_return v ? *v : -1;
}

asio::awaitable<void> wait_for(Task<int>* t, int* woken) {
    co_await t->wait();
    ++*woken;
}

asio::awaitable<int> answer() {
    co_return 42;
}

asio::awaitable<int> fail() {
    throw std::runtime_error("boom");
    // Not reached, but the `co_return` makes this function a coroutine. Without it the exception
    // would leave the call to `fail()` itself, before `spawn` or `block_on` had anything to run.
    co_return 0;
}

TEST(Task, JoinGivesTheValueOrThePanic) {
    Runtime rt{test_clock};
    EXPECT_EQ(block_on(rt, spawn(rt, answer()).join()).value(), 42);

    auto failed = block_on(rt, spawn(rt, fail()).join());
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is_panicked());
    EXPECT_EQ(failed.error().message, "boom");
    EXPECT_EQ(failed.error().text(), "task failed: boom");
    // Awaiting the bare coroutine rethrows its exception, whereas joining a task turns it into an
    // error value.
    EXPECT_THROW(block_on(rt, fail()), std::runtime_error);
}

TEST(Task, SpawnDoesNotRunTheTaskInline) {
    Runtime rt{test_clock};
    auto never = make_queue<int>(rt, 1);
    bool unwound = false;
    bool started = false;
    auto t = spawn(rt, wait_forever(&never.receiver, &unwound, &started));
    EXPECT_FALSE(started);
    // Nothing has run the loop yet, so the abort arrives ahead of the first step.
    t.abort();
    rt.run_until_idle();
    EXPECT_FALSE(started) << "a task aborted before its first step never runs";
    ASSERT_TRUE(t.is_finished());
    EXPECT_TRUE(t.take_result().error().is_aborted());
}

TEST(Task, AbortWakesEveryJoinerAndUnwindsTheTask) {
    Runtime rt{test_clock};
    auto never = make_queue<int>(rt, 1);
    bool unwound = false;
    bool started = false;
    auto t = spawn(rt, wait_forever(&never.receiver, &unwound, &started));
    int woken = 0;
    auto j1 = spawn(rt, wait_for(&t, &woken));
    auto j2 = spawn(rt, wait_for(&t, &woken));
    // This both runs the three tasks up to their waits and shows that time passing does not end a
    // receive without a deadline.
    rt.advance(1h);
    ASSERT_TRUE(started);
    EXPECT_EQ(woken, 0);

    t.abort();
    rt.run_until_idle();
    EXPECT_TRUE(unwound);
    EXPECT_EQ(woken, 2);
    // Waiting does not consume the result: two joiners have already been woken, and it can still
    // be taken here.
    auto r = t.take_result();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_aborted());
    EXPECT_EQ(r.error().text(), "task was aborted");
    EXPECT_TRUE(never.sender.try_send(1).ok()) << "the aborted receive took nothing";
}

TEST(Task, AbortAfterTheEndKeepsTheResult) {
    Runtime rt{test_clock};
    auto t = spawn(rt, answer());
    rt.run_until_idle();
    // The task ended in the run above, so the abort finds nothing to cancel and 42 must stay in
    // place.
    t.abort();
    EXPECT_EQ(t.take_result().value(), 42);
}

asio::awaitable<int> sleepy(Runtime* rt, Duration d) {
    co_await sleep(*rt, d);
    co_return 7;
}

asio::awaitable<std::optional<JoinResult<int>>> join_by(Task<int>* t, Instant deadline) {
    co_return co_await t->join_until(deadline);
}

TEST(Task, JoinUntilGivesUpAtTheDeadlineAndLeavesTheTaskRunning) {
    Runtime rt{test_clock};
    auto t = spawn(rt, sleepy(&rt, 3s));
    // The task needs 3s and the joiner allows 2s. The outer result belongs to the joiner task; the
    // optional inside it is empty when the deadline came first.
    auto j = spawn(rt, join_by(&t, rt.now() + 2s));
    rt.advance(2s);
    ASSERT_TRUE(j.is_finished());
    EXPECT_FALSE(j.take_result().value().has_value());
    EXPECT_FALSE(t.is_finished());

    // The clock stands at 2s, so this deadline falls at 3s, the very instant the sleep ends.
    auto tie = spawn(rt, join_by(&t, rt.now() + 1s));
    rt.advance(1s);
    ASSERT_TRUE(tie.is_finished());
    auto r = tie.take_result().value();
    ASSERT_TRUE(r.has_value()) << "a task ending at the deadline counts as ended";
    EXPECT_EQ(r->value(), 7);
}

asio::awaitable<int> finish_after(Runtime* rt, Duration d, int v) {
    co_await sleep(*rt, d);
    co_return v;
}

// `join_next` yields an empty optional once the set has no tasks left, which ends the loop.
asio::awaitable<std::vector<int>> collect(TaskSet<int>* set) {
    std::vector<int> order;
    while (auto r = co_await set->join_next())
        order.push_back(r->value());
    co_return order;
}

TEST(TaskSet, JoinNextGivesResultsInTheOrderTasksEnd) {
    Runtime rt{test_clock};
    TaskSet<int> set(rt);
    // The spawn order 3, 1, 2 differs from the finishing order 1, 2, 3, so results handed out in
    // spawn order would fail the comparison.
    set.spawn(finish_after(&rt, 3s, 3));
    set.spawn(finish_after(&rt, 1s, 1));
    set.spawn(finish_after(&rt, 2s, 2));
    auto c = spawn(rt, collect(&set));
    rt.advance(3s);
    ASSERT_TRUE(c.is_finished());
    EXPECT_EQ(c.take_result().value(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(set.is_empty());
}

TEST(TaskSet, ShutdownAbortsEveryTaskAndWaitsUntilEmpty) {
    Runtime rt{test_clock};
    auto never = make_queue<int>(rt, 1);
    bool unwound[3] = {};
    bool started[3] = {};
    TaskSet<int> set(rt);
    for (int i = 0; i < 3; ++i)
        set.spawn(wait_forever(&never.receiver, &unwound[i], &started[i]));
    // The tasks must have started before the shutdown; otherwise their guards would not exist and
    // the flags would stay false.
    rt.run_until_idle();
    block_on(rt, set.shutdown());
    EXPECT_TRUE(set.is_empty());
    for (bool u : unwound)
        EXPECT_TRUE(u);
}

asio::awaitable<void> owner_of_a_set(Runtime* rt, Receiver<int>* never, bool* unwound);

// An owner coroutine aborted while it waits drops its set during the unwinding, and the set's
// tasks are aborted with it.
TEST(TaskSet, DroppingTheSetAbortsItsTasks) {
    Runtime rt{test_clock};
    auto never = make_queue<int>(rt, 1);
    bool unwound = false;
    auto owner = spawn(rt, owner_of_a_set(&rt, &never.receiver, &unwound));
    rt.run_until_idle();
    owner.abort();
    rt.run_until_idle();
    EXPECT_TRUE(owner.is_finished());
    EXPECT_TRUE(unwound);
}

#ifndef NDEBUG
// Outside an unwinding, a set whose tasks still run must be shut down before it goes: its tasks
// would otherwise unwind after their owner's members are gone.
TEST(TaskSetDeathTest, DestroyingASetWhoseTasksRunIsRefused) {
    // This style runs the child by executing the test binary again rather than continuing from a
    // bare fork, which matters in a program that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime rt{test_clock};
            auto never = make_queue<int>(rt, 1);
            bool unwound = false;
            bool started = false;
            {
                TaskSet<int> set(rt);
                set.spawn(wait_forever(&never.receiver, &unwound, &started));
                rt.run_until_idle();
            }
        },
        "TaskSet destroyed while its tasks still run: co_await shutdown\\(\\) first");
}

// The second block never joins its task: a set may go once its tasks have ended, even with a
// result still uncollected.
TEST(TaskSet, ASetShutDownOrWithEndedTasksMayBeDestroyed) {
    Runtime rt{test_clock};
    auto never = make_queue<int>(rt, 1);
    bool unwound = false;
    bool started = false;
    {
        TaskSet<int> set(rt);
        set.spawn(wait_forever(&never.receiver, &unwound, &started));
        set.spawn(finish_after(&rt, 1s, 1));
        rt.run_until_idle();
        block_on(rt, set.shutdown());
    }
    {
        TaskSet<int> set(rt);
        set.spawn(finish_after(&rt, 1s, 1));
        rt.advance(1s);
    }
    EXPECT_TRUE(unwound);
}
#endif

// The set lives in this coroutine's frame, and the child never ends by itself, so the owner stays
// suspended in `join_next`. Destroying the frame therefore destroys a set with a running task.
asio::awaitable<void> owner_of_a_set(Runtime* rt, Receiver<int>* never, bool* unwound) {
    TaskSet<int> set(*rt);
    bool started = false;
    set.spawn(wait_forever(never, unwound, &started));
    auto r = co_await set.join_next();
    (void)r;
}

// Destroying the runtime releases every suspended coroutine, including task sets owned by
// suspended tasks (the sanitizers would report a leak or a use after free otherwise).
TEST(Runtime, DestructionReleasesSuspendedTasks) {
    // Declared outside the inner block because the guard writes to it while the runtime is being
    // destroyed.
    bool unwound = false;
    {
        Runtime rt{test_clock};
        auto never = make_queue<int>(rt, 1);
        auto owner = spawn(rt, owner_of_a_set(&rt, &never.receiver, &unwound));
        auto sleeper = spawn(rt, sleep(rt, 1h));
        rt.run_until_idle();
        EXPECT_FALSE(unwound);
    }
    EXPECT_TRUE(unwound);
}

asio::awaitable<std::thread::id> blocking_result_thread(Runtime* rt, std::thread::id* job_thread) {
    auto t = spawn_blocking(*rt, [job_thread] {
        *job_thread = std::this_thread::get_id();
        return 5;
    });
    auto r = co_await t.join();
    EXPECT_EQ(r.value(), 5);
    co_return std::this_thread::get_id();
}

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnTheRuntimeThread) {
    Runtime rt{test_clock};
    std::thread::id job_thread;
    const auto resumed_on = block_on(rt, blocking_result_thread(&rt, &job_thread));
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_EQ(resumed_on, std::this_thread::get_id());

    // The lambda needs its explicit return type: with only a `throw` in the body it would deduce
    // `void`. The exception crosses from the pool thread as an error value.
    auto failed =
        block_on(rt, spawn_blocking(rt, []() -> int { throw std::runtime_error("io"); }).join());
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is_panicked());
    EXPECT_EQ(failed.error().message, "io");
}

asio::awaitable<void> join_blocking(Task<int>* t, bool* woken) {
    co_await t->wait();
    *woken = true;
}

TEST(SpawnBlocking, AnAbandonedJobRunsToItsEndAndReleasesItsPermit) {
    Runtime rt{test_clock};
    Semaphore permits(rt, 1);
    auto permit = permits.try_acquire();
    ASSERT_TRUE(permit.ok());
    std::promise<void> go;
    // A shared future can be copied into the job's closure; a plain one can only be moved.
    auto gate = go.get_future().share();
    std::atomic<bool> ran_to_end{false};
    // The closure owns the permit and never releases it by hand, so the permit comes back only
    // when the closure is destroyed.
    auto job = spawn_blocking(rt, [p = std::move(*permit), gate, &ran_to_end] {
        gate.wait();
        ran_to_end = true;
        return 1;
    });
    bool woken = false;
    auto joiner = spawn(rt, join_blocking(&job, &woken));
    // This has to return while the job is still blocked on the gate, since the gate opens only
    // further down.
    rt.run_until_idle();
    job.abort();
    rt.run_until_idle();
    EXPECT_TRUE(woken) << "abort wakes the joiner without waiting for the job";
    EXPECT_TRUE(job.take_result().error().is_aborted());
    job = Task<int>();  // the handle is gone too
    EXPECT_EQ(permits.available_permits(), 0u);

    go.set_value();
    // The completion arrives from another thread, so the loop runs one handler at a time until the
    // permit is back. A zero from `run_one` would mean that nothing more is coming.
    while (permits.available_permits() == 0) {
        ASSERT_GT(rt.run_one(), 0u) << "the job's completion must come back";
    }
    EXPECT_TRUE(ran_to_end);
    EXPECT_EQ(permits.available_permits(), 1u);
}

}  // namespace
}  // namespace lorvane::runtime
