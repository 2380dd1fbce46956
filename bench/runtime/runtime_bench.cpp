// Per-item cost of the runtime's hand-overs: queue transfers between tasks, a select turn, and a
// round trip through the blocking pool.
#include <benchmark/benchmark.h>

#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"

namespace lorvane::runtime {
namespace {

// Times three hand-overs on a Runtime that each benchmark builds once, outside its timed loop, and
// drives with block_on. The queue benchmark spawns produce beside consume, the select benchmark
// reads two queues filled beforehand, and the blocking one awaits each job before starting the
// next. Each reports iterations times n as its items.
asio::awaitable<void> produce(Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i) {
        auto r = co_await tx.send(i);
        if (!r) co_return;
    }
}

// Ends when receive yields an empty value, so it depends on the sender going away: produce holds
// tx by value and releases it when its coroutine finishes. For n = 10000 the sum is 49995000.
asio::awaitable<long> consume(Receiver<int> rx) {
    long sum = 0;
    while (auto v = co_await rx.receive())
        sum += *v;
    co_return sum;
}

// One producer task and one consumer task through a queue of the given capacity.
void BM_QueueTransfer(benchmark::State& state) {
    Runtime rt;
    const int n = 10000;
    for (auto _ : state) {
        // Both ends are moved into the coroutines, so every iteration needs a new queue, and
        // making it is part of the measured time.
        auto [tx, rx] = make_queue<int>(rt, static_cast<std::size_t>(state.range(0)));
        auto p = spawn(rt, produce(std::move(tx), n));
        benchmark::DoNotOptimize(block_on(rt, consume(std::move(rx))));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueueTransfer)->Arg(1)->Arg(64)->Arg(256);

asio::awaitable<long> select_loop(Runtime* rt, Receiver<int>* a, Receiver<int>* b, int n) {
    long sum = 0;
    for (int i = 0; i < n; ++i) {
        // A turn takes one item from one queue, so n turns take n of the 2n waiting. Even if every
        // turn chose the same queue, it would not run empty early.
        auto r = co_await select(*rt, random_start, on_receive(*a), on_receive(*b));
        auto& v = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
        if (v) sum += *v;
    }
    co_return sum;
}

// Select turns over two queues that always have items (no suspension).
void BM_SelectReadyTurn(benchmark::State& state) {
    Runtime rt;
    const int n = 10000;
    // Capacity n lets the fill below put in all its items before anything reads them.
    auto a = make_queue<int>(rt, static_cast<std::size_t>(n));
    auto b = make_queue<int>(rt, static_cast<std::size_t>(n));
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < n; ++i) {
            (void)a.sender.try_send(i);
            (void)b.sender.try_send(i);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(block_on(rt, select_loop(&rt, &a.receiver, &b.receiver, n)));
        state.PauseTiming();
        // Half of the items are left over after the select loop. Emptying both queues gives the
        // next fill its full room, as the results of try_send are ignored.
        while (a.receiver.try_receive()) {
        }
        while (b.receiver.try_receive()) {
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SelectReadyTurn);

asio::awaitable<int> blocking_round_trips(Runtime* rt, int n) {
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        // Joining inside the loop keeps one job in flight at a time, so this measures latency
        // rather than the pool's throughput.
        auto r = co_await spawn_blocking(*rt, [i] { return i; }).join();
        sum += r.value();
    }
    co_return sum;
}

void BM_BlockingRoundTrip(benchmark::State& state) {
    Runtime rt;
    const int n = 1000;
    for (auto _ : state)
        benchmark::DoNotOptimize(block_on(rt, blocking_round_trips(&rt, n)));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BlockingRoundTrip);

}  // namespace
}  // namespace lorvane::runtime
