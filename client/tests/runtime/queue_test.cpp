/*
 * Exercises a bounded queue of move-only items between senders and one receiver: coroutine,
 * polling and thread-blocking calls, closing from both ends, timeouts, aborts and a cost budget.
 * Small helper coroutines wrap a single operation so that a test can spawn it, run the runtime
 * until it suspends, change the queue from outside and then look at the result. Most tests use the
 * test clock, where time moves by advance(); those with producer or consumer threads use a plain
 * Runtime. Handle lifetimes matter throughout, since dropping the last sender or the receiver is
 * itself an event under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"

namespace lorvane::runtime {
namespace {

using namespace std::chrono_literals;
using Item = std::unique_ptr<int>;

// A unique_ptr cannot be copied, so a failed send has to hand back the very object it was given.
// In the budget tests the number inside also serves as the item's cost.
Item item(int v) {
    return std::make_unique<int>(v);
}

// Owns the receiver and ends when receive() comes back empty, which needs the queue to be both
// closed and drained. A caller that still holds a live sender while blocking on this would wait
// without end.
asio::awaitable<std::vector<int>> drain(Receiver<Item> rx) {
    std::vector<int> got;
    while (auto v = co_await rx.receive())
        got.push_back(**v);
    co_return got;
}

// The by-value sender lives in the coroutine frame, so a suspended send keeps the queue open for
// the receiver even after the test resets its own handle. On failure the result carries the item
// back.
asio::awaitable<SendResult<Item>> send_one(Sender<Item> tx, int v) {
    co_return co_await tx.send(item(v));
}

// The deadline is a point in time, not a duration; callers build it from rt.now().
asio::awaitable<SendResult<Item>> send_one_until(Sender<Item> tx, int v, Instant deadline) {
    co_return co_await tx.send_until(item(v), deadline);
}

// The flag is written after the wait ends, so the bool behind the pointer has to outlive the task.
asio::awaitable<void> wait_closed(Sender<Item> tx, bool* seen) {
    co_await tx.closed();
    *seen = true;
}

TEST(Queue, TrySendHandsTheValueBackWhenFullOrClosed) {
    enum class Setup { Full, ReceiverDropped, ReceiverClosed };
    struct Case {
        Setup setup;
        SendFailure expected;
    };
    for (const Case c :
         {Case{Setup::Full, SendFailure::Full}, Case{Setup::ReceiverDropped, SendFailure::Closed},
          Case{Setup::ReceiverClosed, SendFailure::Closed}}) {
        Runtime rt{test_clock};
        auto [tx, rx] = make_queue<Item>(rt, 1);
        // Fills the single slot. In the Full case this alone makes the next send fail; in the
        // other two the queue is both full and closed, and the refusal must name Closed.
        ASSERT_TRUE(tx.try_send(item(1)).ok());
        if (c.setup == Setup::ReceiverDropped) rx.reset();
        if (c.setup == Setup::ReceiverClosed) rx.close();
        auto r = tx.try_send(item(42));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().reason, c.expected);
        // The pointer check comes first and is fatal, because the next line dereferences the
        // returned item.
        ASSERT_NE(r.error().value, nullptr);
        EXPECT_EQ(*r.error().value, 42);
        EXPECT_EQ(tx.is_closed(), c.expected == SendFailure::Closed);
    }
}

TEST(Queue, ClosesForTheReceiverWhenTheLastSenderGoes) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<Item>(rt, 4);
    // A copy counts as a sender of its own, so resetting tx below must not close the queue.
    Sender<Item> second = tx;
    auto t = spawn(rt, drain(std::move(rx)));
    // Sent while the drain task is spawned but before this test runs the loop again; the values 1,
    // 2 and 3 come from two handles yet must arrive in the order they were sent.
    ASSERT_TRUE(tx.try_send(item(1)).ok());
    ASSERT_TRUE(second.try_send(item(2)).ok());
    tx.reset();
    rt.run_until_idle();
    EXPECT_FALSE(t.is_finished()) << "one sender is still alive";
    ASSERT_TRUE(second.try_send(item(3)).ok());
    second.reset();
    rt.run_until_idle();
    ASSERT_TRUE(t.is_finished());
    auto got = t.take_result();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (std::vector<int>{1, 2, 3}));
}

TEST(Queue, QueuedItemsAreReceivedBeforeTheClose) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<Item>(rt, 2);
    ASSERT_TRUE(tx.try_send(item(7)).ok());
    tx.reset();
    // Closed and ready hold together while an item is still queued: is_closed() tells that no
    // sender is left, not that the queue is empty. Code that stopped reading on is_closed() would
    // lose the 7.
    EXPECT_TRUE(rx.is_closed());
    EXPECT_TRUE(rx.is_ready());
    auto first = rx.try_receive();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(**first, 7);
    // With the item gone the failure must be Closed and not Empty, since waiting longer could
    // bring nothing.
    auto second = rx.try_receive();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), ReceiveFailure::Closed);
}

// The receiver remembers an empty, open queue until something is announced to it; each change
// that makes it ready is seen at the next look, however many looks found it empty before. The
// last case also takes the item and looks again, so a stale memory would show either way.
TEST(Queue, AQueueLookedAtWhileEmptySeesEveryChangeAtTheNextLook) {
    enum class Change { Item, ItemFromAnotherThread, LastSenderGone, ReceiverClosed, ItemTaken };
    struct Case {
        const char* name;
        Change change;
        bool ready;      // is_ready() after the change
        bool has_items;  // has_items() after the change
    };
    const Case cases[] = {
        {"an item", Change::Item, true, true},
        {"an item from another thread", Change::ItemFromAnotherThread, true, true},
        {"the last sender gone", Change::LastSenderGone, true, false},
        {"the receiver closed", Change::ReceiverClosed, true, false},
        {"an item, taken again", Change::ItemTaken, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt{test_clock};
        auto [tx, rx] = make_queue<Item>(rt, 4);
        // A second sender makes the LastSenderGone case a two-step one: the first reset must leave
        // the receiver unready, the second must make it ready.
        Sender<Item> other = tx;
        for (int i = 0; i < 3; ++i) {
            ASSERT_FALSE(rx.is_ready());
            ASSERT_FALSE(rx.has_items());
        }
        switch (c.change) {
            case Change::Item:
                ASSERT_TRUE(tx.try_send(item(1)).ok());
                break;
            case Change::ItemFromAnotherThread:
                // Joining at once means the send has finished before the checks below, so the
                // outcome does not depend on timing. An ASSERT that fails inside the lambda leaves
                // just the lambda, not the test.
                std::thread([&tx] { ASSERT_TRUE(tx.try_send(item(1)).ok()); }).join();
                break;
            case Change::LastSenderGone:
                tx.reset();
                EXPECT_FALSE(rx.is_ready()) << "one sender is still alive";
                other.reset();
                break;
            case Change::ReceiverClosed:
                rx.close();
                break;
            // Send, look and take return the queue to empty, so both flags are expected false
            // again, unlike the plain Item case where the item stays queued.
            case Change::ItemTaken:
                ASSERT_TRUE(other.try_send(item(1)).ok());
                ASSERT_TRUE(rx.has_items());
                ASSERT_TRUE(rx.try_receive().ok());
                break;
        }
        EXPECT_EQ(rx.is_ready(), c.ready);
        EXPECT_EQ(rx.has_items(), c.has_items);
        // After the take, the checks above looked at an empty queue once more. A further send has
        // to undo that second finding too, not just the first.
        if (c.change == Change::ItemTaken) {
            ASSERT_TRUE(tx.try_send(item(2)).ok());
            EXPECT_TRUE(rx.has_items());
        }
    }
}

// Likewise a sender remembers an open queue until the receiver's end is announced gone.
TEST(Queue, ASenderThatFoundTheQueueOpenSeesItClosedAtTheNextLook) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "receiver dropped" : "receiver closed");
        Runtime rt{test_clock};
        auto [tx, rx] = make_queue<Item>(rt, 4);
        for (int i = 0; i < 3; ++i)
            ASSERT_FALSE(tx.is_closed());
        // Copied after tx has already found the queue open, so whatever the copy starts with, it
        // must notice the close as tx does.
        Sender<Item> copy = tx;
        ASSERT_FALSE(copy.is_closed());
        // The receiver's end goes away on another thread and join() completes it before the looks
        // that follow. Both senders are then checked without any run of the runtime in between.
        std::thread([&rx, drop] {
            if (drop) {
                rx.reset();
            } else {
                rx.close();
            }
        }).join();
        EXPECT_TRUE(tx.is_closed());
        EXPECT_TRUE(copy.is_closed());
    }
}

TEST(Queue, DroppingTheReceiverClosesForWaitingSenders) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<Item>(rt, 1);
    ASSERT_TRUE(tx.try_send(item(1)).ok());
    // The queue already holds one item in its single slot, so this send has to suspend, and the
    // drop below must wake it.
    auto waiting = spawn(rt, send_one(tx, 2));
    bool closed_seen = false;
    auto watcher = spawn(rt, wait_closed(tx, &closed_seen));
    // Lets both tasks reach their wait first. Without this run they could find the queue closed at
    // their first step, and the wake-up would go untested.
    rt.run_until_idle();
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_FALSE(closed_seen);

    rx.reset();
    rt.run_until_idle();
    EXPECT_TRUE(closed_seen);
    ASSERT_TRUE(waiting.is_finished());
    auto r = waiting.take_result();
    // Two layers of result: the outer one says the task finished without being aborted, the inner
    // one is what the send itself returned.
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().reason, SendFailure::Closed);
    EXPECT_EQ(*r->error().value, 2);
}

// Borrows the receiver, so a test can call it repeatedly on the same queue and keep looking at the
// receiver afterwards. An item becomes its number and a closed, empty queue becomes nullopt.
asio::awaitable<std::optional<int>> receive_via(Receiver<Item>* rx) {
    auto v = co_await rx->receive();
    if (!v) co_return std::nullopt;
    co_return **v;
}

// After close() nothing can arrive (the senders are refused), so a receive must not wait for
// it: queued items still come out, then the close is reported, whichever way the end waits.
TEST(Queue, ReceivesEndAfterTheReceiverClosesWhileSendersLive) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<Item>(rt, 2);
    auto waiting = spawn(rt, receive_via(&rx));
    // Brings the receive to its suspended state, so the close that follows has to wake a waiter
    // and not merely be seen by a new call.
    rt.run_until_idle();
    ASSERT_FALSE(waiting.is_finished());
    rx.close();
    rt.run_until_idle();
    ASSERT_TRUE(waiting.is_finished()) << "a receive already waiting is woken by the close";
    EXPECT_EQ(waiting.take_result().value(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(tx.try_send(item(1)).error().reason, SendFailure::Closed);

    // The second half closes first and receives later, with one item queued: the first receive
    // must give 5 and the second nullopt. After that, each other way of receiving is tried on the
    // same closed, empty queue.
    auto [tx2, rx2] = make_queue<Item>(rt, 2);
    ASSERT_TRUE(tx2.try_send(item(5)).ok());
    rx2.close();
    EXPECT_EQ(block_on(rt, receive_via(&rx2)), std::optional<int>(5)) << "queued items first";
    EXPECT_EQ(block_on(rt, receive_via(&rx2)), std::nullopt);
    EXPECT_TRUE(rx2.is_ready());
    // Index 0 with no value means the close itself made the receive branch ready; index 1 would
    // mean the select had waited for the deadline instead.
    auto r = block_on(rt, select(rt, fixed_order, on_receive(rx2), on_deadline(rt, rt.now() + 1s)));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_FALSE(std::get<0>(r).has_value());
    auto until = block_on(rt, rx2.receive_until(rt.now() + 1s));
    ASSERT_FALSE(until.ok());
    EXPECT_EQ(until.error(), ReceiveFailure::Closed);
    // Reaching the next line is part of the check: this call blocks the test's own thread and has
    // to return because of the close, as tx2 is still alive.
    EXPECT_EQ(rx2.receive_blocking(), std::nullopt);
    EXPECT_TRUE(tx2.valid()) << "the sender was alive all along";
}

TEST(Queue, SendWaitsForRoomAndKeepsOrder) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<Item>(rt, 1);
    ASSERT_TRUE(tx.try_send(item(1)).ok());
    auto s2 = spawn(rt, send_one(tx, 2));
    // Running until idle before the second spawn puts the send of 2 in the wait ahead of the send
    // of 3. That makes 1, 2, 3 the one correct order.
    rt.run_until_idle();
    EXPECT_FALSE(s2.is_finished());
    auto s3 = spawn(rt, send_one(tx, 3));
    rt.run_until_idle();
    // Removes the test's own handle. The copies inside the two suspended tasks keep the queue open
    // until their items are in, and once they end drain() sees the close and returns.
    tx.reset();
    auto got = block_on(rt, drain(std::move(rx)));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(s2.is_finished());
    EXPECT_TRUE(s3.is_finished());
}

TEST(Queue, SendUntilTimesOutOnTheTestClockAndHandsTheValueBack) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<Item>(rt, 1);
    ASSERT_TRUE(tx.try_send(item(1)).ok());
    auto t = spawn(rt, send_one_until(tx, 2, rt.now() + 5s));
    // Stops one nanosecond short of the deadline, where the send must still be waiting. The single
    // nanosecond after it shows that the timeout falls exactly at the deadline and not later.
    rt.advance(5s - 1ns);
    EXPECT_FALSE(t.is_finished());
    rt.advance(1ns);
    ASSERT_TRUE(t.is_finished());
    auto r = t.take_result();
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().reason, SendFailure::TimedOut);
    EXPECT_EQ(*r->error().value, 2);
    // Just item 1 is in the queue: the send that timed out left nothing of item 2 there.
    EXPECT_EQ(rx.size(), 1u);
}

// Frees a slot at a chosen instant. Both pointers have to stay valid until the task has woken and
// received.
asio::awaitable<void> receive_at(Runtime* rt, Receiver<Item>* rx, Instant at) {
    co_await sleep_until(*rt, at);
    (void)rx->try_receive();
}

// The reader and the send share one deadline, so at that instant a slot is freed and the time runs
// out together. The send must then succeed: item 1 is taken, item 2 goes in, and the size is 1
// again.
TEST(Queue, SendUntilUsesRoomThatAppearsAtTheDeadline) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<Item>(rt, 1);
    ASSERT_TRUE(tx.try_send(item(1)).ok());
    const Instant deadline = rt.now() + 1s;
    auto reader = spawn(rt, receive_at(&rt, &rx, deadline));
    auto t = spawn(rt, send_one_until(tx, 2, deadline));
    rt.advance(1s);
    ASSERT_TRUE(t.is_finished());
    auto r = t.take_result();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ok());
    EXPECT_EQ(rx.size(), 1u);
}

TEST(Queue, AnAbortedSenderLeavesNothingBehind) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<Item>(rt, 1);
    ASSERT_TRUE(tx.try_send(item(1)).ok());
    auto t = spawn(rt, send_one(tx, 2));
    // The send has to be suspended on the full queue before the abort, since that is the state
    // which could leave a waiter registered.
    rt.run_until_idle();
    t.abort();
    rt.run_until_idle();
    ASSERT_TRUE(t.is_finished());
    EXPECT_TRUE(t.take_result().error().is_aborted());
    // Opens the one slot. If the aborted send were still registered as waiting, the next run of
    // the loop would place item 2 here and the size would be 1.
    ASSERT_TRUE(rx.try_receive().ok());
    rt.run_until_idle();
    EXPECT_EQ(rx.size(), 0u) << "the aborted send must not deliver later";
}

TEST(Queue, ReceiveUntilGivesEmptyAtTheDeadline) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<Item>(rt, 1);
    // The receive is spawned directly, without a helper coroutine. tx stays alive through the
    // test, so the failure at 30 seconds has to be Empty; Closed would mean the queue mistook a
    // timeout for the end.
    auto t = spawn(rt, rx.receive_until(rt.now() + 30s));
    rt.advance(29s);
    EXPECT_FALSE(t.is_finished());
    rt.advance(1s);
    ASSERT_TRUE(t.is_finished());
    auto r = t.take_result();
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), ReceiveFailure::Empty);
}

// A dedicated thread produces into a small queue (so it must block for room) while the runtime
// consumes; then the runtime produces and the thread consumes with a timed wait.
TEST(Queue, CrossesARealThreadInBothDirections) {
    // No test clock here: the producer and consumer are real threads that block in real time.
    Runtime rt;
    constexpr int kCount = 500;
    auto [tx, rx] = make_queue<Item>(rt, 4);
    // The sender moves into the thread's callable, so it is destroyed when the thread ends. That
    // closes the queue and lets drain() finish; a sender left behind in the test would keep
    // block_on waiting.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kCount; ++i)
            ASSERT_TRUE(tx.send_blocking(item(i)).ok());
    });
    auto got = block_on(rt, drain(std::move(rx)));
    // Must come after the drain. The producer has 500 items for 4 slots, so joining it before
    // anything receives would leave both sides waiting.
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(i)], i);

    auto [back_tx, back_rx] = make_queue<Item>(rt, 2);
    std::vector<int> seen;
    bool saw_close = false;
    std::thread consumer([&seen, &saw_close, rx = std::move(back_rx)]() mutable {
        for (;;) {
            // The ten-second limit turns a lost wake-up into a failed saw_close check instead of a
            // hang: a timeout also ends the loop, but its reason is not Closed.
            auto r = rx.receive_blocking_for(std::chrono::seconds(10));
            if (!r) {
                saw_close = r.error() == ReceiveFailure::Closed;
                return;
            }
            seen.push_back(**r);
        }
    });
    // The sender is passed as a parameter so that it belongs to the coroutine frame. When the
    // coroutine is done and its frame goes, the last sender goes with it, and the consumer thread
    // reads that as Closed.
    block_on(rt, [](Sender<Item> t) -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE((co_await t.send(item(i))).ok());
    }(std::move(back_tx)));
    // The join also makes it correct to read seen and saw_close below, as the consumer thread
    // writes them without a lock.
    consumer.join();
    EXPECT_TRUE(saw_close);
    ASSERT_EQ(seen.size(), 50u);
    EXPECT_EQ(seen.back(), 49);
}

TEST(Queue, ThreadSideTimedSendGivesTheValueBack) {
    Runtime rt;
    auto [tx, rx] = make_queue<Item>(rt, 1);
    ASSERT_TRUE(tx.send_blocking_for(item(1), std::chrono::milliseconds(1)).ok());
    // The slot is taken and rx is alive but never read, so the wait can end just one way, by its
    // one-millisecond limit.
    auto r = tx.send_blocking_for(item(2), std::chrono::milliseconds(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, SendFailure::TimedOut);
    EXPECT_EQ(*r.error().value, 2);
}

// ---- byte budget: an item costs its value ----

QueueBudget<Item> budget_of(std::size_t limit) {
    return {[](const Item& i) { return static_cast<std::size_t>(*i); }, limit};
}

// Returns 0 when the room branch ends the wait and 1 when the ten-second deadline does, so a
// caller can tell what woke it.
asio::awaitable<std::size_t> wait_room(Runtime* rt, Sender<Item>* tx) {
    auto r = co_await select(*rt, fixed_order, on_room(*tx), on_deadline(*rt, rt->now() + 10s));
    co_return r.index();
}

// Every way of sending sees the budget as the same "full" that the item count gives: the
// queue holds two items of a capacity of eight, yet a third item (however cheap) must wait.
TEST(QueueBudget, FullWhileTheWaitingItemsCostTheLimit) {
    enum class Way { TrySend, Send, SendUntil, SendBlockingFor, RoomBranch };
    for (Way way :
         {Way::TrySend, Way::Send, Way::SendUntil, Way::SendBlockingFor, Way::RoomBranch}) {
        SCOPED_TRACE(static_cast<int>(way));
        Runtime rt{test_clock};
        auto [tx, rx] = make_queue<Item>(rt, 8, budget_of(100));
        ASSERT_TRUE(tx.try_send(item(60)).ok());
        EXPECT_TRUE(tx.has_room_or_closed()) << "60 of 100: room left";
        // Brings the waiting cost to 60 + 40 = 100. Reaching the limit exactly already counts as
        // full.
        ASSERT_TRUE(tx.try_send(item(40)).ok());
        EXPECT_EQ(rx.queued_cost(), 100u);
        EXPECT_FALSE(tx.has_room_or_closed());

        // Each way first meets the full queue, then has the 60 received, which leaves 40, and then
        // gets an item costing 1 in. The shared checks after the switch rely on this: 40 + 1 = 41
        // in two items.
        switch (way) {
            case Way::TrySend: {
                auto r = tx.try_send(item(1));
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().reason, SendFailure::Full);
                EXPECT_EQ(*r.error().value, 1);
                ASSERT_TRUE(rx.try_receive().ok());
                EXPECT_TRUE(tx.try_send(item(1)).ok());
                break;
            }
            case Way::Send: {
                auto t = spawn(rt, send_one(tx, 1));
                rt.run_until_idle();
                EXPECT_FALSE(t.is_finished());
                ASSERT_TRUE(rx.try_receive().ok());
                rt.run_until_idle();
                ASSERT_TRUE(t.is_finished());
                EXPECT_TRUE(t.take_result()->ok());
                break;
            }
            case Way::SendUntil: {
                auto t = spawn(rt, send_one_until(tx, 1, rt.now() + 5s));
                // Moves the clock straight to the deadline with no receive, so the budget alone
                // must keep the send out for the full five seconds.
                rt.advance(5s);
                ASSERT_TRUE(t.is_finished());
                auto r = t.take_result();
                ASSERT_FALSE(r->ok());
                EXPECT_EQ(r->error().reason, SendFailure::TimedOut);
                ASSERT_TRUE(rx.try_receive().ok());
                EXPECT_TRUE(block_on(rt, send_one_until(tx, 1, rt.now() + 5s)).ok());
                break;
            }
            case Way::SendBlockingFor: {
                auto r = tx.send_blocking_for(item(1), std::chrono::milliseconds(1));
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().reason, SendFailure::TimedOut);
                ASSERT_TRUE(rx.try_receive().ok());
                EXPECT_TRUE(tx.send_blocking_for(item(1), std::chrono::milliseconds(1)).ok());
                break;
            }
            case Way::RoomBranch: {
                auto t = spawn(rt, wait_room(&rt, &tx));
                rt.run_until_idle();
                EXPECT_FALSE(t.is_finished());
                ASSERT_TRUE(rx.try_receive().ok());
                rt.run_until_idle();
                ASSERT_TRUE(t.is_finished());
                EXPECT_EQ(t.take_result().value(), 0u) << "woken by the room, not the deadline";
                // The room branch reports room but sends nothing, so the item still has to be sent
                // here to reach the total of 41.
                EXPECT_TRUE(tx.try_send(item(1)).ok());
                break;
            }
        }
        EXPECT_EQ(rx.queued_cost(), 41u) << "60 received, 1 added";
        EXPECT_EQ(rx.size(), 2u);
    }
}

// Room does not depend on the item being sent: an item that costs more than the whole budget
// passes while the queue is under the limit (at the latest once it is empty), and it then
// keeps every further item out until it is received.
TEST(QueueBudget, AnItemLargerThanTheBudgetPassesAndThenFillsTheQueue) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<Item>(rt, 8, budget_of(100));
    ASSERT_TRUE(tx.try_send(item(10)).ok());
    // Admission looks at what is waiting before the send: 10 is under 100, so the 500 goes in and
    // the total becomes 510, well past the limit.
    ASSERT_TRUE(tx.try_send(item(500)).ok()) << "10 of 100 waiting: room";
    EXPECT_EQ(rx.queued_cost(), 510u);
    // Even an item of cost 0 is refused, which shows that the item's own cost plays no part in the
    // decision.
    EXPECT_EQ(tx.try_send(item(0)).error().reason, SendFailure::Full);

    auto waiting = spawn(rt, send_one(tx, 1000));
    rt.run_until_idle();
    // Receiving the 10 lowers the total from 510 to 500, still at least 100, so the sender of 1000
    // has to stay suspended.
    EXPECT_EQ(**rx.try_receive(), 10);
    rt.run_until_idle();
    EXPECT_FALSE(waiting.is_finished()) << "500 still waiting";
    EXPECT_EQ(**rx.try_receive(), 500);
    rt.run_until_idle();
    ASSERT_TRUE(waiting.is_finished()) << "an empty queue takes any item";
    EXPECT_EQ(rx.queued_cost(), 1000u);
    EXPECT_EQ(**rx.try_receive(), 1000);
    EXPECT_EQ(rx.queued_cost(), 0u);
}

// The item count still bounds a queue whose items cost nothing.
TEST(QueueBudget, TheCapacityStillCounts) {
    Runtime rt{test_clock};
    auto [tx, rx] = make_queue<Item>(rt, 2, budget_of(100));
    // Two items of cost 0 fill both slots while the queued cost stays 0 of 100, so the refusal
    // that follows can come from the capacity alone.
    ASSERT_TRUE(tx.try_send(item(0)).ok());
    ASSERT_TRUE(tx.try_send(item(0)).ok());
    EXPECT_EQ(tx.try_send(item(0)).error().reason, SendFailure::Full);
    EXPECT_EQ(rx.queued_cost(), 0u);
}

// A sender that retries on a full queue (the network task does on every wake-up) must not pay
// for the cost function each time: it runs once per item let in.
TEST(QueueBudget, CostsEachItemOnceWhenItIsLetIn) {
    Runtime rt{test_clock};
    int calls = 0;
    auto [tx, rx] = make_queue<Item>(rt, 8,
                                     QueueBudget<Item>{[&calls](const Item& i) {
                                                           ++calls;
                                                           return static_cast<std::size_t>(*i);
                                                       },
                                                       10});
    // A cost of 10 against a limit of 10 fills the budget with one item, leaving seven of the
    // eight slots free.
    ASSERT_TRUE(tx.try_send(item(10)).ok());
    for (int i = 0; i < 5; ++i)
        ASSERT_FALSE(tx.try_send(item(1)).ok());
    auto waiting = spawn(rt, send_one(tx, 2));
    rt.run_until_idle();
    // One call covers the item let in. The five refused tries and the suspended send have added
    // none.
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(rx.try_receive().ok());
    rt.run_until_idle();
    ASSERT_TRUE(waiting.is_finished());
    // The second call belongs to the waiting item, made when it entered. The total of 2 also shows
    // that the received item's 10 was taken off.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(rx.queued_cost(), 2u);
}

// A sender that already knows an item's cost hands it in with the item: the cost function is
// not run for it, and the budget counts exactly the cost given, until the item is received.
TEST(QueueBudget, AKnownCostIsCountedWithoutTheCostFunction) {
    Runtime rt{test_clock};
    int calls = 0;
    auto [tx, rx] = make_queue<Item>(rt, 8,
                                     QueueBudget<Item>{[&calls](const Item& i) {
                                                           ++calls;
                                                           return static_cast<std::size_t>(*i);
                                                       },
                                                       100});
    // The number 7 and the given cost 60 differ on purpose, so queued_cost() shows which of them
    // was counted.
    ASSERT_TRUE(tx.try_send(item(7), 60).ok());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(rx.queued_cost(), 60u);
    ASSERT_TRUE(tx.try_send(item(5), 40).ok());
    auto full = tx.try_send(item(1), 1);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().reason, SendFailure::Full);
    EXPECT_EQ(*full.error().value, 1) << "the value is handed back";
    EXPECT_EQ(**rx.try_receive(), 7);
    // The receive must subtract the cost stored with the item: 60 + 40 - 60 = 40. Subtracting the
    // item's number would leave 93.
    EXPECT_EQ(rx.queued_cost(), 40u);
    EXPECT_EQ(calls, 0);

    // Without a budget the cost given counts for nothing.
    auto [plain_tx, plain_rx] = make_queue<Item>(rt, 8);
    ASSERT_TRUE(plain_tx.try_send(item(3), 999).ok());
    EXPECT_EQ(plain_rx.queued_cost(), 0u);
}

// Queue creation throws when the cost function is empty, when the limit is 0, or when the capacity
// is 0 even though the budget is valid. With a limit of 0 no waiting cost could ever be under it,
// so nothing could be sent.
TEST(QueueBudget, NeedsACostFunctionAndALimit) {
    Runtime rt{test_clock};
    EXPECT_THROW(make_queue<Item>(rt, 4, QueueBudget<Item>{{}, 100}), std::invalid_argument);
    EXPECT_THROW(make_queue<Item>(rt, 4, budget_of(0)), std::invalid_argument);
    EXPECT_THROW(make_queue<Item>(rt, 0, budget_of(100)), std::invalid_argument);
}

// A dedicated thread that blocks for room is released by receives that bring the cost under
// the limit, and every item arrives once, in order.
TEST(QueueBudget, AThreadBlockedOnTheBudgetIsReleasedByReceives) {
    Runtime rt;
    constexpr int kCount = 200;
    // The capacity of 64 is out of reach here, so it is the budget that blocks. With no receives,
    // costs 0 to 9 add up to 45, the item of cost 10 brings 55, and the next send has to wait.
    auto [tx, rx] = make_queue<Item>(rt, 64, budget_of(50));
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kCount; ++i)
            ASSERT_TRUE(tx.send_blocking(item(i % 30)).ok());
    });
    std::vector<int> got;
    std::size_t most = 0;
    // Ends when the producer's callable is destroyed along with the sender it owns, after the
    // queued items have come out.
    while (auto v = rx.receive_blocking()) {
        got.push_back(**v);
        most = std::max(most, rx.queued_cost());
    }
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(i)], i % 30);
    // An item enters with at most 49 waiting and costs at most 29, so the total cannot pass 78.
    EXPECT_LT(most, 50u + 30u) << "below the limit plus one item";
}

}  // namespace
}  // namespace lorvane::runtime
