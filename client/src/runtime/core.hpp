// Inside of the runtime (included only by the runtime's own .cpp files): the timer queue, the
// registry of suspended waits and the blocking pool.
#pragma once

#include <asio.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/wait.hpp"

namespace lorvane::runtime::detail {

// A completion of void(std::error_code), type-erased so that one WaitState can hold a
// coroutine's handler or a plain callback.
class Callback {
public:
    virtual ~Callback() = default;
    virtual void call(std::error_code ec) = 0;
};

template <class H>
class CallbackImpl final : public Callback {
public:
    explicit CallbackImpl(H h) : h_(std::move(h)) {}
    void call(std::error_code ec) override { std::move(h_)(ec); }

private:
    H h_;
};

template <class H>
std::unique_ptr<Callback> make_callback(H h) {
    return std::make_unique<CallbackImpl<H>>(std::move(h));
}

// Timers in the order they go off: by instant, then beats before deadlines, then as added.
struct TimerKey {
    Instant at;
    TimerPhase phase;
    friend bool operator<(const TimerKey& a, const TimerKey& b) {
        return a.at != b.at ? a.at < b.at : a.phase < b.phase;
    }
};
using TimerMap = std::multimap<TimerKey, std::shared_ptr<WaitState>>;

// One pending wake-up. Fired at most once: the first of notify, deadline, cancellation or
// shutdown takes the handler.
class WaitState {
public:
    std::mutex m;
    std::unique_ptr<Callback> handler;
    asio::any_io_executor ex;
    // Runtime thread only.
    bool in_timers = false;
    TimerMap::iterator timer_pos;
};

// Posts the handler with `ec` to its executor; false when it had already fired.
bool fire(WaitState& st, std::error_code ec);

// Runs on a pool thread; its completion is then posted back to the runtime thread.
class BlockingPool {
public:
    BlockingPool(asio::io_context& io, std::size_t max_threads);
    ~BlockingPool();
    void submit(std::unique_ptr<BlockingJob> job);
    // Finishes every job already submitted, then joins the threads.
    void shutdown();

private:
    void worker();

    asio::io_context& io_;
    std::size_t max_threads_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<BlockingJob>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

class Core {
public:
    explicit Core(RuntimeOptions options);
    ~Core();

    Instant now() const;
    bool test_clock() const { return test_clock_; }
    bool shutting_down() const { return shutting_down_; }
    void advance_to(Instant target);

    // Timer queue (runtime thread only).
    void add_timer(const std::shared_ptr<WaitState>& st, Instant at, TimerPhase phase);
    void remove_timer(WaitState& st);

    // Registry of suspended waits, so that shutdown can release the coroutines they hold.
    using RegistryPos = std::list<std::shared_ptr<WaitState>>::iterator;
    RegistryPos register_wait(std::shared_ptr<WaitState> st);
    void unregister_wait(RegistryPos pos);

    void submit_blocking(std::unique_ptr<BlockingJob> job) { pool_->submit(std::move(job)); }
    std::size_t pick_start(std::size_t n);

    // Declared first, destroyed last: coroutine frames destroyed with the io_context still
    // unlink themselves from these.
    std::list<std::shared_ptr<WaitState>> registry_;
    TimerMap timers_;
    // Set first thing in ~Core and declared before io_, so frames destroyed with the io_context
    // can still read it.
    bool shutting_down_ = false;

    bool test_clock_;
    Instant test_now_;
    std::function<std::size_t(std::size_t)> pick_start_;
    std::mt19937_64 rng_;

    asio::io_context io_;
    // A timerfd on the runtime's clock, set to the first timer's instant; one wait for it is
    // outstanding whenever it may go off.
    std::unique_ptr<asio::posix::stream_descriptor> driver_;
    bool driver_waiting_ = false;
    std::optional<Instant> armed_for_;
    bool rearm_posted_ = false;
    std::unique_ptr<BlockingPool> pool_;

private:
    void fire_due();
    void rearm();
    // Sets the timerfd to go off at `at`, or never.
    void set_driver(std::optional<Instant> at);
};

}  // namespace lorvane::runtime::detail
