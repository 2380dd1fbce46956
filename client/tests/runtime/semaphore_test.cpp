#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "lorvane/runtime/semaphore.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"

namespace lorvane::runtime {
namespace {

using namespace std::chrono_literals;

// Takes a permit, logs its name, and holds the permit until `hold` passes on the clock.
asio::awaitable<void> take_and_hold(Runtime* rt, Semaphore sem, std::string name,
                                    std::vector<std::string>* log, Duration hold) {
    auto p = co_await sem.acquire();
    if (!p) {
        log->push_back(name + ":closed");
        co_return;
    }
    log->push_back(name);
    co_await sleep(*rt, hold);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
    Runtime rt{test_clock};
    Semaphore sem(rt, 1);
    std::vector<std::string> log;
    std::vector<Task<void>> tasks;
    for (const char* name : {"a", "b", "c", "d"}) {
        tasks.push_back(spawn(rt, take_and_hold(&rt, sem, name, &log, 1s)));
        rt.run_until_idle();
    }
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    EXPECT_EQ(sem.waiting(), 3u);
    // A newcomer does not jump the queue even at the moment a permit comes free.
    rt.advance(1s);
    EXPECT_FALSE(sem.try_acquire().ok());
    rt.advance(2s);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d"}));
    rt.advance(1s);
    EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, AnAbortedWaitReleasesNothingItDidNotTake) {
    Runtime rt{test_clock};
    Semaphore sem(rt, 1);
    std::vector<std::string> log;
    auto a = spawn(rt, take_and_hold(&rt, sem, "a", &log, 10s));
    rt.run_until_idle();
    auto b = spawn(rt, take_and_hold(&rt, sem, "b", &log, 10s));
    auto c = spawn(rt, take_and_hold(&rt, sem, "c", &log, 10s));
    rt.run_until_idle();
    ASSERT_EQ(sem.waiting(), 2u);

    b.abort();
    rt.run_until_idle();
    EXPECT_EQ(sem.waiting(), 1u);
    EXPECT_EQ(sem.available_permits(), 0u) << "b held nothing, so nothing comes free";

    rt.advance(10s);  // a ends: its permit goes to c, the next in line
    EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(sem.available_permits(), 0u);
    rt.advance(10s);
    EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, APermitGrantedToAWaiterAbortedBeforeItRanIsPassedOn) {
    Runtime rt{test_clock};
    Semaphore sem(rt, 1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held.ok());
    std::vector<std::string> log;
    auto b = spawn(rt, take_and_hold(&rt, sem, "b", &log, 10s));
    auto c = spawn(rt, take_and_hold(&rt, sem, "c", &log, 10s));
    rt.run_until_idle();
    held->release();  // granted to b, which has not resumed yet
    b.abort();
    rt.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"c"}));
    EXPECT_EQ(sem.available_permits(), 0u);
    rt.advance(10s);
    EXPECT_EQ(sem.available_permits(), 1u);
}

asio::awaitable<bool> acquire_within(Runtime* rt, Semaphore sem, Duration limit) {
    auto r = co_await timeout(*rt, limit, sem.acquire());
    co_return r.ok();
}

TEST(Semaphore, AWaitInsideATimeOutLeavesTheQueueWhenTimeRunsOut) {
    Runtime rt{test_clock};
    Semaphore sem(rt, 1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held.ok());
    auto t = spawn(rt, acquire_within(&rt, sem, 30s));
    rt.advance(1s);
    EXPECT_EQ(sem.waiting(), 1u);
    rt.advance(29s);
    ASSERT_TRUE(t.is_finished());
    EXPECT_FALSE(t.take_result().value());
    EXPECT_EQ(sem.waiting(), 0u);
    held->release();
    EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, CloseWakesWaitersAndKeepsHeldPermits) {
    Runtime rt{test_clock};
    Semaphore sem(rt, 1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held.ok());
    std::vector<std::string> log;
    auto w = spawn(rt, take_and_hold(&rt, sem, "w", &log, 1s));
    rt.run_until_idle();
    sem.close();
    rt.run_until_idle();
    EXPECT_EQ(log, (std::vector<std::string>{"w:closed"}));
    auto again = sem.try_acquire();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), AcquireFailure::Closed);
    EXPECT_TRUE(held->holds());
    held->release();
    EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, APermitReleasedOnAnotherThreadWakesTheNextWaiter) {
    Runtime rt;
    Semaphore sem(rt, 1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held.ok());
    std::vector<std::string> log;
    auto waiter = spawn(rt, take_and_hold(&rt, sem, "w", &log, 0s));
    rt.run_until_idle();
    auto job = spawn_blocking(rt, [p = std::move(*held)]() mutable { p.release(); });
    EXPECT_TRUE(block_on(rt, waiter.join()).ok());
    EXPECT_EQ(log, (std::vector<std::string>{"w"}));
}

// Takes a permit within a short real time-out, then hands it to a blocking job that gives it back
// on its pool thread.
asio::awaitable<void> permit_to_pool(Runtime* rt, Semaphore sem, std::atomic<int>* in_use,
                                     std::atomic<int>* peak) {
    auto r = co_await timeout(*rt, 2ms, sem.acquire());
    if (!r.ok() || !r->ok()) co_return;
    const int now_in_use = ++*in_use;
    int seen = peak->load();
    while (now_in_use > seen && !peak->compare_exchange_weak(seen, now_in_use)) {
    }
    auto job = spawn_blocking(*rt, [p = std::move(**r), in_use]() mutable {
        --*in_use;
        p.release();
    });
    co_await job.wait();
}

// Waits that time out, tasks aborted at any point, and permits coming back on pool threads: no
// permit is lost or handed out twice, and no waiter is left behind.
TEST(Semaphore, PermitsSurviveTimeOutsAbortsAndPoolThreadReleases) {
    Runtime rt;
    Semaphore sem(rt, 2);
    std::atomic<int> in_use{0};
    std::atomic<int> peak{0};
    std::vector<Task<void>> tasks;
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 5; ++i)
            tasks.push_back(spawn(rt, permit_to_pool(&rt, sem, &in_use, &peak)));
        if (rng() % 3 == 0) tasks[rng() % tasks.size()].abort();
        for (int k = 0; k < 3; ++k)
            rt.run_one();
    }
    for (auto& t : tasks)
        block_on(rt, t.wait());
    // Jobs of aborted tasks may still be out; their permits come back when they end.
    while (sem.available_permits() != 2 && rt.run_one() > 0) {
    }
    EXPECT_EQ(sem.available_permits(), 2u);
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_LE(peak.load(), 2);
    EXPECT_GE(peak.load(), 1);
}

}  // namespace
}  // namespace lorvane::runtime
