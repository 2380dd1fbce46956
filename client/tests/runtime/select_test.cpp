/*
 * Tests select, which waits on several branches at once (queue receives, closes, deadlines, ticks,
 * tasks, oneshot replies) and reports the winner by its position. The central rule checked is that
 * just the winning branch takes anything, so a losing, switched-off or aborted branch leaves its
 * item where it was. Coroutines hold the select loops, and the tests spawn them, feed queues or
 * move the test clock, then compare indexes and items. The start argument sets which branch is
 * tried first. Two oneshot tests cover the reply channel by itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "lorvane/runtime/oneshot.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"

namespace lorvane::runtime {
namespace {

using namespace std::chrono_literals;

// Both ends stay together in each member, so a test can reset a sender or hand out a receiver's
// address while the struct keeps ownership.
struct Queues {
    Queue<int> a;
    Queue<int> b;
};

// The capacity of 64 holds the 20 items per queue that the first test sends before anything is
// received; in the thread test it makes the producers block.
Queues make_queues(Runtime& rt) {
    return {make_queue<int>(rt, 64), make_queue<int>(rt, 64)};
}

// Drains two queues through selects until both are closed and empty; records which branch won
// each turn and every item received.
asio::awaitable<void> drain_both(Runtime* rt, Receiver<int>* a, Receiver<int>* b, SelectStart start,
                                 std::vector<int>* items, std::vector<std::size_t>* winners) {
    // A closed, empty queue makes its branch ready at every select. Switching the branch off after
    // its close keeps it from winning over and over, which under fixed_order would starve the
    // other queue.
    bool a_open = true;
    bool b_open = true;
    while (a_open || b_open) {
        auto r =
            co_await select(*rt, start, when(a_open, on_receive(*a)), when(b_open, on_receive(*b)));
        winners->push_back(r.index());
        // Both alternatives have the same type, so one reference can serve either. An empty value
        // means that queue has closed, not that an item is missing.
        auto& got = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
        if (!got) {
            (r.index() == 0 ? a_open : b_open) = false;
            continue;
        }
        items->push_back(*got);
    }
}

TEST(Select, NoItemIsLostWhenTwoBranchesAreReadyAtOnce) {
    for (SelectStart start : {fixed_order, random_start}) {
        Runtime rt{test_clock};
        auto q = make_queues(rt);
        std::vector<int> items;
        std::vector<std::size_t> winners;
        // Queue a gets 0 to 19 and b gets 100 to 119. The ranges do not overlap, so a lost or
        // repeated item shows up in the comparison.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(q.a.sender.try_send(i).ok());
            ASSERT_TRUE(q.b.sender.try_send(100 + i).ok());
        }
        // Dropping the senders is what lets drain_both end; the queued items still come out before
        // each close is reported.
        q.a.sender.reset();
        q.b.sender.reset();
        block_on(rt, drain_both(&rt, &q.a.receiver, &q.b.receiver, start, &items, &winners));
        std::multiset<int> expected;
        for (int i = 0; i < 20; ++i)
            expected.insert({i, 100 + i});
        // A multiset keeps duplicates, so an item delivered twice would fail here, while the order
        // in which the queues were served does not matter.
        EXPECT_EQ(std::multiset<int>(items.begin(), items.end()), expected);
        EXPECT_EQ(items.size(), 40u);
    }
}

TEST(Select, FixedOrderTakesTheFirstReadyBranchAndLeavesTheOthers) {
    Runtime rt{test_clock};
    auto q = make_queues(rt);
    ASSERT_TRUE(q.a.sender.try_send(1).ok());
    ASSERT_TRUE(q.b.sender.try_send(2).ok());
    // All three branches are ready, the deadline included. The queue holding 2 is listed first, so
    // position in the call decides and not the order of sending.
    auto r = block_on(rt, select(rt, fixed_order, on_receive(q.b.receiver),
                                 on_receive(q.a.receiver), on_deadline(rt, rt.now())));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), 2);
    EXPECT_EQ(q.a.receiver.size(), 1u) << "the losing branch keeps its item";
}

TEST(Select, StartAtAndInjectedRandomStartChooseTheFirstBranchTried) {
    // One entry for each random_start select below. The hook reads picks[next++], so it has to run
    // exactly once per such select, and start_at must not call it.
    std::vector<std::size_t> picks = {2, 0, 1, 2};
    std::size_t next = 0;
    RuntimeOptions options;
    options.test_clock = true;
    // Captures picks and next by reference; they are declared before the runtime and so outlive
    // it.
    options.pick_start = [&](std::size_t n) {
        EXPECT_EQ(n, 3u);
        return picks[next++];
    };
    Runtime rt{options};
    for (std::size_t turn = 0; turn < picks.size(); ++turn) {
        auto r =
            block_on(rt, select(rt, random_start, on_ready(true), on_ready(true), on_ready(true)));
        EXPECT_EQ(r.index(), picks[turn]);
    }
    for (std::size_t k = 0; k < 3; ++k) {
        auto r =
            block_on(rt, select(rt, start_at(k), on_ready(true), on_ready(false), on_ready(true)));
        // With start 1 the branch tried first is not ready, so the search moves on to 2. Starts 0
        // and 2 find their own branch ready and win at once.
        EXPECT_EQ(r.index(), k == 1 ? 2u : k) << "start " << k;
    }
}

// With all five branches ready, the winner is simply the start position. An even spread of 500
// turns gives about 100 wins each, so the floor of 40 leaves wide room for chance.
TEST(Select, DefaultRandomStartCoversEveryPosition) {
    Runtime rt{test_clock};
    std::array<int, 5> wins{};
    for (int i = 0; i < 500; ++i) {
        auto r = block_on(rt, select(rt, random_start, on_ready(true), on_ready(true),
                                     on_ready(true), on_ready(true), on_ready(true)));
        ++wins[r.index()];
    }
    for (std::size_t i = 0; i < wins.size(); ++i)
        EXPECT_GT(wins[i], 40) << "position " << i;
}

// The result is the winning position: 0 for an item or a closed command queue, 1 for the event
// receiver going away, 2 for the deadline.
asio::awaitable<std::size_t> wait_for_any(Runtime* rt, Receiver<int>* a, Sender<int>* events,
                                          Instant deadline) {
    auto r = co_await select(*rt, fixed_order, on_receive(*a), on_closed(*events),
                             on_deadline(*rt, deadline));
    co_return r.index();
}

TEST(Select, SleepsUntilAnyBranchChanges) {
    enum class Wake { Item, EventQueueClosed, Deadline };
    for (Wake wake : {Wake::Item, Wake::EventQueueClosed, Wake::Deadline}) {
        Runtime rt{test_clock};
        auto commands = make_queue<int>(rt, 4);
        auto events = make_queue<int>(rt, 4);
        auto t = spawn(rt, wait_for_any(&rt, &commands.receiver, &events.sender, rt.now() + 30s));
        // Ten seconds in, nothing has happened, so the select must still be asleep. Any change
        // made below then has to wake it.
        rt.advance(10s);
        ASSERT_FALSE(t.is_finished());
        std::size_t expected = 2;
        if (wake == Wake::Item) {
            ASSERT_TRUE(commands.sender.try_send(5).ok());
            expected = 0;
        } else if (wake == Wake::EventQueueClosed) {
            // Seen from the sender's side: dropping the receiver is what makes on_closed ready.
            events.receiver.reset();
            expected = 1;
        }
        // Reaches the 30-second deadline exactly, 10 + 20. The item and close cases must still
        // report 0 and 1, as those branches come before the deadline in the fixed order.
        rt.advance(20s);
        ASSERT_TRUE(t.is_finished());
        EXPECT_EQ(*t.take_result(), expected);
    }
}

TEST(Select, ASwitchedOffBranchKeepsItsItem) {
    Runtime rt{test_clock};
    auto q = make_queues(rt);
    ASSERT_TRUE(q.a.sender.try_send(1).ok());
    // The queue has an item, yet the branch is off, so the deadline that is already due must win.
    // Its index is 1: a switched-off branch keeps its position.
    auto r = block_on(rt, select(rt, fixed_order, when(false, on_receive(q.a.receiver)),
                                 on_deadline(rt, rt.now())));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(q.a.receiver.size(), 1u);
}

// The network task's shape: one read runs as its own task and is never cancelled to let another
// branch win; commands are handled while it runs; the read's result is taken when it is done.
asio::awaitable<int> slow_read(Runtime* rt) {
    co_await sleep(*rt, 10s);
    co_return 99;
}

asio::awaitable<std::vector<int>> network_like(Runtime* rt, Receiver<int>* commands,
                                               Sender<int>* events) {
    std::vector<int> log;
    // Spawned once, outside the loop, and merely watched by on_done. Starting it inside the loop
    // would begin the ten seconds anew after each command.
    Task<int> read = spawn(*rt, slow_read(rt));
    for (;;) {
        auto r = co_await select(*rt, fixed_order, on_done(read), on_receive(*commands),
                                 on_closed(*events));
        if (r.index() == 0) {
            log.push_back(*std::get<0>(r));
            co_return log;
        }
        if (r.index() == 1) {
            // An empty value means the command senders are gone, which ends the loop with whatever
            // was logged so far.
            if (!std::get<1>(r)) co_return log;
            log.push_back(*std::get<1>(r));
        }
        if (r.index() == 2) co_return log;
    }
}

TEST(Select, AnInFlightOperationSurvivesOtherBranchesWinning) {
    Runtime rt{test_clock};
    auto commands = make_queue<int>(rt, 4);
    auto events = make_queue<int>(rt, 4);
    auto t = spawn(rt, network_like(&rt, &commands.receiver, &events.sender));
    rt.advance(1s);
    ASSERT_TRUE(commands.sender.try_send(1).ok());
    rt.advance(1s);
    ASSERT_TRUE(commands.sender.try_send(2).ok());
    // Time adds up to 1 + 1 + 8 = 10 seconds, just enough for the read started at the beginning. A
    // read restarted by either command would not be finished yet, and 99 would be missing.
    rt.advance(8s);
    ASSERT_TRUE(t.is_finished());
    EXPECT_EQ(*t.take_result(), (std::vector<int>{1, 2, 99}));
}

TEST(Select, AnEmptyTaskIsNeverReady) {
    Runtime rt{test_clock};
    // A default-made Task stands for no work. Its branch comes first in the fixed order, so the
    // deadline can win just because that branch is not ready.
    Task<int> nothing;
    auto r = block_on(rt, select(rt, fixed_order, on_done(nothing), on_deadline(rt, rt.now())));
    EXPECT_EQ(r.index(), 1u);
}

TEST(Select, AFinishedStepWinsOverAQueuedCommand) {
    Runtime rt{test_clock};
    auto commands = make_queue<int>(rt, 4);
    Task<int> read = spawn(rt, slow_read(&rt));
    // Finishes the read before the select exists, so the select finds both of its branches ready
    // at its first look and the order has to decide.
    rt.advance(10s);
    ASSERT_TRUE(read.is_finished());
    ASSERT_TRUE(commands.sender.try_send(1).ok());
    auto r = block_on(rt, select(rt, fixed_order, on_done(read), on_receive(commands.receiver)));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(*std::get<0>(r), 99);
    EXPECT_EQ(commands.receiver.size(), 1u) << "the command stays for the next wait";
}

// Index 0 covers a reply as well as a reply sender dropped unsent; index 1 is the other queue.
asio::awaitable<std::size_t> select_reply(Runtime* rt, OneshotReceiver<int>* reply,
                                          Receiver<int>* other) {
    auto r = co_await select(*rt, fixed_order, on_reply(*reply), on_receive(*other));
    co_return r.index();
}

TEST(Select, AnAbortedSelectTakesNothing) {
    Runtime rt{test_clock};
    auto [reply_tx, reply_rx] = make_oneshot<int>(rt);
    auto other = make_queue<int>(rt, 4);
    auto t = spawn(rt, select_reply(&rt, &reply_rx, &other.receiver));
    rt.run_until_idle();
    // The abort comes before both sends, with no run of the loop between them. When the task next
    // runs, both branches are ready and the abort is pending, and neither value may be taken.
    t.abort();
    // The reply sender is used up by sending, hence the std::move.
    ASSERT_TRUE(std::move(reply_tx).send(5).ok());
    ASSERT_TRUE(other.sender.try_send(6).ok());
    rt.run_until_idle();
    ASSERT_TRUE(t.is_finished());
    EXPECT_TRUE(t.take_result().error().is_aborted());
    auto reply = reply_rx.try_receive();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, 5);
    EXPECT_EQ(other.receiver.size(), 1u);
}

// Borrows the receiver, so the test can still close it while this wait is suspended.
asio::awaitable<std::optional<int>> await_reply(OneshotReceiver<int>* rx) {
    co_return co_await rx->receive();
}

TEST(Oneshot, DeliversOnceAndHandsTheValueBackWhenNobodyListens) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_oneshot<int>(rt);
    auto waiter = spawn(rt, await_reply(&rx));
    rt.run_until_idle();
    EXPECT_FALSE(waiter.is_finished());
    EXPECT_FALSE(tx.is_closed());
    ASSERT_TRUE(std::move(tx).send(3).ok());
    rt.run_until_idle();
    ASSERT_TRUE(waiter.is_finished());
    EXPECT_EQ(waiter.take_result().value(), std::optional<int>(3));

    auto [tx2, rx2] = make_oneshot<int>(rt);
    // Assigning an empty receiver drops the old one, which the sender must see as closed. The
    // refused send then returns the value 4 itself as its error.
    rx2 = OneshotReceiver<int>();
    EXPECT_TRUE(tx2.is_closed());
    auto back = std::move(tx2).send(4);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error(), 4);
}

TEST(Oneshot, CloseEndsTheWaitAndRefusesTheReply) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_oneshot<int>(rt);
    auto waiter = spawn(rt, await_reply(&rx));
    rt.run_until_idle();
    // The sender is still alive here, so the wait has to end because of the receiver's own close
    // and give nullopt.
    rx.close();
    rt.run_until_idle();
    ASSERT_TRUE(waiter.is_finished()) << "no reply can come once the receiver is closed";
    EXPECT_EQ(waiter.take_result().value(), std::nullopt);
    EXPECT_TRUE(tx.is_closed());
    auto back = std::move(tx).send(4);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error(), 4);
}

TEST(Select, OneshotDroppedUnsentReportsClosed) {
    Runtime rt{test_clock};
    auto [reply_tx, reply_rx] = make_oneshot<int>(rt);
    auto other = make_queue<int>(rt, 4);
    auto t = spawn(rt, select_reply(&rt, &reply_rx, &other.receiver));
    rt.run_until_idle();
    // Replaces the sender with an empty one, which destroys it without a reply. That must wake the
    // select on index 0, although there is no value to take, as the last check shows.
    reply_tx = OneshotSender<int>();
    rt.run_until_idle();
    ASSERT_TRUE(t.is_finished());
    EXPECT_EQ(*t.take_result(), 0u);
    EXPECT_FALSE(reply_rx.try_receive().ok());
}

asio::awaitable<int> finish_in(Runtime* rt, Duration d) {
    co_await sleep(*rt, d);
    co_return 0;
}

// A worker loop of five sources polled from a random start, one of them switched off while the
// task set is empty: every source gets served, and nothing is taken twice or lost.
asio::awaitable<std::array<int, 5>> worker_like(Runtime* rt, Receiver<int>* commands,
                                                Receiver<int>* errors) {
    std::array<int, 5> served{};
    Interval spectrum(*rt, 50ms);
    Interval check(*rt, 1s);
    TaskSet<int> tasks(*rt);
    // Both tasks sleep on the runtime's clock, so the set empties at about 120 ms, and the loop
    // cannot end before that even when all three commands have been served.
    tasks.spawn(finish_in(rt, 120ms));
    tasks.spawn(finish_in(rt, 40ms));
    int commands_left = 3;
    // Errors and ticks do not hold the loop open; it ends once three commands are in and both
    // tasks are joined.
    while (commands_left > 0 || !tasks.is_empty()) {
        auto r = co_await select(*rt, random_start, on_receive(*commands), on_tick(spectrum),
                                 when(!tasks.is_empty(), on_join_next(tasks)), on_receive(*errors),
                                 on_tick(check));
        ++served[r.index()];
        if (r.index() == 0) {
            EXPECT_TRUE(std::get<0>(r).has_value());
            // Counted after the select has taken the item, so a command left in its queue by a
            // losing branch is not missed.
            --commands_left;
        }
        if (r.index() == 2) {
            EXPECT_TRUE(std::get<2>(r).ok());
        }
    }
    co_return served;
}

TEST(Select, RandomStartWorkerLoopServesEverySource) {
    Runtime rt{test_clock};
    auto commands = make_queue<int>(rt, 8);
    auto errors = make_queue<int>(rt, 8);
    auto t = spawn(rt, worker_like(&rt, &commands.receiver, &errors.receiver));
    // The commands and the error are queued before the loop first gets to run through advance(),
    // so several sources compete from the start.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(commands.sender.try_send(i).ok());
    ASSERT_TRUE(errors.sender.try_send(1).ok());
    rt.advance(1s);
    ASSERT_TRUE(t.is_finished());
    auto served = t.take_result().value();
    EXPECT_EQ(served[0], 3);
    EXPECT_EQ(served[2], 2);
    EXPECT_EQ(served[3], 1);
    // The loop lives until about 120 ms, which leaves room for 50 ms beats at 0, 50 and 100 ms.
    EXPECT_GE(served[1], 3) << "spectrum beats while the tasks ran";
    // The check interval is one second long but the loop ends long before that, so this beat has
    // to come from a first tick without a full period of waiting.
    EXPECT_GE(served[4], 1);
}

// Producers on real threads race the runtime's selects on two queues: a wake-up that lands
// between a select's readiness check and its sleep must not be lost, nor any item.
TEST(Select, ThreadFedQueuesLoseNothingUnderContention) {
    Runtime rt;
    auto q = make_queues(rt);
    constexpr int kPerThread = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // Even-numbered threads feed a and odd ones feed b, two for each queue. The lambda
        // captures tx by value, so each thread owns a sender copy.
        Sender<int>& tx = (p % 2 == 0) ? q.a.sender : q.b.sender;
        producers.emplace_back([tx, p]() mutable {
            for (int i = 0; i < kPerThread; ++i)
                ASSERT_TRUE(tx.send_blocking(p * kPerThread + i).ok());
        });
    }
    // Just the copies inside the threads remain, so each queue closes when its two producers are
    // done. Without these resets drain_both would never see a close.
    q.a.sender.reset();
    q.b.sender.reset();
    std::vector<int> items;
    std::vector<std::size_t> winners;
    block_on(rt, drain_both(&rt, &q.a.receiver, &q.b.receiver, random_start, &items, &winners));
    // Joined after the drain, because producers block whenever their queue's 64 slots are full and
    // need the selects to make room.
    for (auto& t : producers)
        t.join();
    ASSERT_EQ(items.size(), static_cast<std::size_t>(4 * kPerThread));
    // Threads interleave freely, so order is not checked. Thread p sends p * 2000 to p * 2000 +
    // 1999, which together cover 0 to 7999, so after sorting each value must equal its index.
    std::sort(items.begin(), items.end());
    for (int i = 0; i < 4 * kPerThread; ++i)
        ASSERT_EQ(items[static_cast<std::size_t>(i)], i);
}

// Has no end of its own and must be aborted. No suspension point lies between the select handing
// over an item and the push_back, so an abort cannot fall between taking an item and recording it.
asio::awaitable<void> consume_forever(Runtime* rt, Receiver<int>* a, Receiver<int>* b,
                                      std::vector<int>* got) {
    for (;;) {
        auto r = co_await select(*rt, random_start, on_receive(*a), on_receive(*b),
                                 on_deadline(*rt, rt->now() + 1ms));
        if (r.index() == 0 && std::get<0>(r)) got->push_back(*std::get<0>(r));
        if (r.index() == 1 && std::get<1>(r)) got->push_back(*std::get<1>(r));
    }
}

// Consumers are aborted at arbitrary points while items arrive: every item is received exactly
// once or is still queued; an aborted select never swallows one.
TEST(Select, AbortsAtArbitraryPointsNeverLoseOrDuplicateItems) {
    Runtime rt{test_clock};
    auto q = make_queues(rt);
    // A fixed seed gives the same sequence of sends, aborts and clock steps on each run, so a
    // failure can be repeated.
    std::mt19937 rng(12345);
    std::vector<int> got;
    std::vector<Task<void>> consumers;
    for (int i = 0; i < 3; ++i) {
        consumers.push_back(spawn(rt, consume_forever(&rt, &q.a.receiver, &q.b.receiver, &got)));
    }
    int sent = 0;
    for (int step = 0; step < 2000; ++step) {
        switch (rng() % 4) {
            case 0:
                // The number goes up only when the queue accepts it. A refused value is tried
                // again later, so the accepted ones are 0 to sent - 1 without gaps.
                if (q.a.sender.try_send(sent).ok()) ++sent;
                break;
            case 1:
                if (q.b.sender.try_send(sent).ok()) ++sent;
                break;
            case 2: {
                auto& victim = consumers[rng() % consumers.size()];
                victim.abort();
                // The new consumer is spawned right after the abort, with no run of the loop asked
                // for in between, so the handover itself is part of what is tested.
                victim = spawn(rt, consume_forever(&rt, &q.a.receiver, &q.b.receiver, &got));
                break;
            }
            default:
                if (rng() % 2) {
                    rt.advance(1ms);
                } else {
                    rt.run_until_idle();
                }
        }
    }
    for (auto& c : consumers)
        c.abort();
    // Lets the aborts take effect before the queues are emptied by hand, so no consumer competes
    // for the leftovers.
    rt.run_until_idle();
    // The senders are still alive, so this loop ends when the queue is empty and not on a close.
    while (auto r = q.a.receiver.try_receive())
        got.push_back(*r);
    while (auto r = q.b.receiver.try_receive())
        got.push_back(*r);
    std::sort(got.begin(), got.end());
    // Received and leftover items together must match the count sent; the sorted comparison below
    // then rules out one lost item being hidden by a duplicate of another.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(sent));
    for (int i = 0; i < sent; ++i)
        ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace lorvane::runtime
