// The program's single-threaded asynchronous runtime: one asio::io_context run on the main
// thread, coroutines (asio::awaitable) as tasks, and our own primitives on top.
//
// API overview (namespace lorvane::runtime; every public header lives in
// client/src/runtime/include/lorvane/runtime/):
//
//   instant.hpp    Clock, Instant, Duration: the one name of an instant throughout the program
//                  (no asio; for threads and records that never touch the runtime).
//   runtime.hpp    Runtime: the io_context, the clock, the blocking pool and the start picker of
//                  random-start selects. Passed by reference to everything that waits.
//                    Runtime rt;                              // steady clock
//                    Runtime rt{test_clock};                  // clock moved by hand (tests)
//                    rt.now(); rt.advance(30s);               // advance: test clock only
//                    block_on(rt, main_task(rt));             // run until that coroutine ends
//                    rt.run_until_idle();                     // run what is ready, never wait
//                    rt.io_context();                         // for sockets and resolvers
//   queue.hpp      make_queue<T>(rt, capacity) -> Queue<T>{sender, receiver}: bounded, thread-safe.
//                  Sender (copyable): try_send, send, send_until, send_blocking[_for], is_closed,
//                  has_room_or_closed, closed(). Receiver: try_receive, receive, receive_until,
//                  receive_blocking[_for], is_ready, close. Failed sends hand the value back.
//   oneshot.hpp    make_oneshot<T>(rt) -> {OneshotSender<T>, OneshotReceiver<T>}: one reply.
//   select.hpp     select(rt, fixed_order | random_start | start_at(k), branches...) -> variant
//                  with one alternative per branch (in branch order; use index()). Branches:
//                  on_receive(rx), on_closed(tx), on_room(tx), on_deadline(rt, t), on_ready(b),
//                  on_done(task), on_join_next(set), on_tick(interval), on_reply(oneshot_rx),
//                  when(enabled, branch).
//                  Readiness is checked first and only the winner's item is taken.
//   task.hpp       spawn(rt, awaitable<T>) -> Task<T> (abort, wait, join, join_until);
//                  spawn_blocking(rt, f) -> Task<R> on the blocking pool; TaskSet<T>;
//                  block_on(rt, awaitable<T>).
//   time.hpp       sleep, sleep_until, Interval (missed beats skipped), timeout / timeout_at
//                  (the inner work wins a tie with the deadline).
//   semaphore.hpp  Semaphore (FIFO, cancellable waits, close) and its RAII Permit.
//   wait.hpp       The layer under all of these, for custom waits: WaitList (a condition
//                  others notify_all()), WaitSet (watch() lists *before* checking the
//                  condition, wake_at() a deadline) and co_await wait(rt, set).
//
// Rules that hold throughout:
//   - Every wait of these primitives goes through rt.now() and the runtime's timer queue, so a
//     test clock advanced by hand wakes every sleep, deadline, interval and time-out.
//   - Task::abort() cancels the task at its current wait: the wait throws
//     std::system_error(asio::error::operation_aborted) and the coroutine unwinds (RAII releases
//     what it holds). Do not swallow that exception with catch (...).
//   - All waiting functions are coroutines; call them as `co_await x.receive()` in a coroutine
//     running on this runtime's io_context (spawned with spawn()).
//     asio's own operations (sockets, resolvers) may be awaited in tasks too; abort cancels them.
//   - Only waits of these primitives follow the test clock: use sleep/deadlines from here, not
//     asio::steady_timer, for anything a test must be able to fast-forward.
//   - Queues, one-shots and semaphores may be used from other threads too (they lock); the
//     *_blocking functions are for dedicated threads only, never for the runtime thread. Tasks,
//     task sets, intervals and selects belong to the runtime thread.
//   - The project builds with clang 19 only: g++ 12 miscompiles these coroutines (co_await as an
//     if/while condition, temporaries in a co_awaited call's arguments destroyed twice).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "lorvane/runtime/instant.hpp"

namespace asio {
class io_context;
}

namespace lorvane::runtime {

namespace detail {
class Core;
}

struct RuntimeOptions {
    // When set, time stands still until advance()/advance_to() moves it.
    bool test_clock = false;
    // Upper bound on the threads of the blocking pool; jobs beyond it wait for a free thread.
    std::size_t max_blocking_threads = 32;
    // Chooses the first branch of a random-start select among n; uniform when empty.
    std::function<std::size_t(std::size_t n)> pick_start;
};

// Tag for a runtime whose clock only moves when the test advances it: Runtime rt{test_clock};
struct TestClock {};
inline constexpr TestClock test_clock{};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    explicit Runtime(TestClock);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The clock every deadline of the runtime uses.
    Instant now() const;
    bool has_test_clock() const;
    // True while the runtime is being destroyed and drops the coroutines still suspended.
    bool is_shutting_down() const;

    // Test clock only: moves time forward to `target`, stopping at every timer due on the way
    // so that each wakes at its own instant, and runs everything that became ready. At one
    // instant, sleeps and interval beats (and all they set off) run before deadlines give up.
    void advance(Duration by);
    void advance_to(Instant target);

    // Runs handlers that are ready without waiting; returns how many ran.
    std::size_t run_until_idle();
    // Runs until no work is left (io_context::run).
    void run();
    // Runs at most one handler, waiting for one unless the test clock is in use and nothing is
    // pending; returns how many ran.
    std::size_t run_one();

    asio::io_context& io_context();

    // A start index in [0, n) for random-start selects.
    std::size_t pick_start(std::size_t n);

    detail::Core& core() { return *core_; }

private:
    std::unique_ptr<detail::Core> core_;
};

}  // namespace lorvane::runtime
