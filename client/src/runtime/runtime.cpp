#include "lorvane/runtime/runtime.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/wait.hpp"

namespace lorvane::runtime {
namespace detail {

bool fire(WaitState& st, std::error_code ec) {
    std::unique_ptr<Callback> h;
    asio::any_io_executor ex;
    {
        std::lock_guard lk(st.m);
        if (!st.handler) return false;
        h = std::move(st.handler);
        ex = st.ex;
    }
    // Never resume inline: the notifier may hold locks or be on another thread.
    auto resume = [h = std::move(h), ec]() mutable { h->call(ec); };
    // Straight to the io_context when the waiter runs there (always, in this program): the
    // type-erased executor would first work out its properties for every post.
    if (const auto* io = ex.target<asio::io_context::executor_type>()) {
        asio::post(*io, std::move(resume));
    } else {
        asio::post(ex, std::move(resume));
    }
    return true;
}

}  // namespace detail

// ---- wait lists -------------------------------------------------------------------------------

void WaitList::notify_all() {
    epoch_.fetch_add(1, std::memory_order_release);
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters)
        fire(*w, {});
}

// The epoch needs no guard: a change announced after it was read moves it, and link() compares
// under the guard.
void WaitSet::watch(WaitList& list, std::shared_ptr<const void> keep_alive) {
    entries_.push_back({&list, list.epoch(), std::move(keep_alive)});
}

void WaitSet::watch_locked(WaitList& list, std::shared_ptr<const void> keep_alive) {
    entries_.push_back({&list, list.epoch(), std::move(keep_alive)});
}

void WaitSet::wake_at(Instant t, TimerPhase phase) {
    if (!deadline_ || t < *deadline_ || (t == *deadline_ && phase < phase_)) {
        deadline_ = t;
        phase_ = phase;
    }
}

namespace detail {

// Links one wait into its lists, the timer queue and the registry; undoes all of it when the
// waiting coroutine resumes or is destroyed.
class Registration {
public:
    Registration(Core& core, std::shared_ptr<WaitState> st, WaitSet set)
        : core_(core), st_(std::move(st)), set_(std::move(set)) {
        pos_ = core_.register_wait(st_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    ~Registration() {
        for (std::size_t i = 0; i < linked_; ++i) {
            WaitList& list = *set_.entries()[i].list;
            auto unlink = [&] {
                auto it = std::find(list.waiters_.begin(), list.waiters_.end(), st_);
                if (it != list.waiters_.end()) list.waiters_.erase(it);
            };
            if (list.guard_) {
                std::lock_guard lk(*list.guard_);
                unlink();
            } else {
                unlink();
            }
        }
        core_.remove_timer(*st_);
        core_.unregister_wait(pos_);
    }

    void link() {
        for (const auto& e : set_.entries()) {
            WaitList& list = *e.list;
            std::unique_lock<std::mutex> lk;
            if (list.guard_) lk = std::unique_lock(*list.guard_);
            if (list.epoch() != e.epoch) {
                // Changed since the caller looked: check again at once.
                fire(*st_, {});
                return;
            }
            list.waiters_.push_back(st_);
            ++linked_;
        }
        if (const auto& d = set_.deadline()) {
            if (*d <= core_.now()) {
                fire(*st_, {});
            } else {
                core_.add_timer(st_, *d, set_.phase());
            }
        }
    }

private:
    Core& core_;
    std::shared_ptr<WaitState> st_;
    WaitSet set_;
    std::size_t linked_ = 0;
    Core::RegistryPos pos_;
};

}  // namespace detail

asio::awaitable<void> wait(Runtime& rt, WaitSet set) {
    using detail::Registration;
    using detail::WaitState;
    auto st = std::make_shared<WaitState>();
    Registration reg(rt.core(), st, std::move(set));
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [&reg, &st](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            {
                std::lock_guard lk(st->m);
                st->ex = asio::get_associated_executor(handler);
                st->handler = detail::make_callback(std::move(handler));
            }
            if (slot.is_connected()) {
                slot.assign([w = std::weak_ptr<WaitState>(st)](asio::cancellation_type) {
                    if (auto s = w.lock()) detail::fire(*s, asio::error::operation_aborted);
                });
            }
            reg.link();
        },
        asio::use_awaitable);
    // A wake-up that was already on its way when the task was aborted does not let the task go
    // on: it stops here, before acting on what it waited for.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted);
    }
}

namespace detail {

// ---- blocking pool ----------------------------------------------------------------------------

BlockingPool::BlockingPool(asio::io_context& io, std::size_t max_threads)
    : io_(io), max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() {
    shutdown();
}

namespace {
// Keeps the io_context's run() going while a job is out on the pool.
class HeldJob final : public BlockingJob {
public:
    HeldJob(std::unique_ptr<BlockingJob> job, asio::io_context& io)
        : job_(std::move(job)), work_(io.get_executor()) {}
    void run() override { job_->run(); }
    void finish() override { job_->finish(); }

private:
    std::unique_ptr<BlockingJob> job_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
};
}  // namespace

void BlockingPool::submit(std::unique_ptr<BlockingJob> job) {
    auto held = std::make_unique<HeldJob>(std::move(job), io_);
    std::lock_guard lk(m_);
    if (stopping_) return;
    jobs_.push_back(std::move(held));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { worker(); });
    } else {
        cv_.notify_one();
    }
}

void BlockingPool::worker() {
    std::unique_lock lk(m_);
    for (;;) {
        ++idle_;
        cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job->run();
        asio::post(io_, [job = std::move(job)]() mutable { job->finish(); });
        lk.lock();
    }
}

void BlockingPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(m_);
        stopping_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
        t.join();
}

// ---- core -------------------------------------------------------------------------------------

Core::Core(RuntimeOptions options)
    : test_clock_(options.test_clock),
      test_now_(Instant{} + std::chrono::hours(1)),
      pick_start_(std::move(options.pick_start)),
      rng_(std::random_device{}()) {
    if (!test_clock_) {
        // Its own timerfd rather than asio's timer queue: asio sets its timerfd twice for each
        // timer that goes off and is followed by another (once when the queue empties, once for
        // the next), and a periodic beat does exactly that.
        const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
        driver_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
    }
    pool_ = std::make_unique<BlockingPool>(io_, options.max_blocking_threads);
}

Core::~Core() {
    shutting_down_ = true;
    pool_->shutdown();
    // Coroutines still suspended in our waits own their frames through the stored handlers;
    // dropping the handlers lets the io_context destroy those frames.
    std::vector<std::shared_ptr<WaitState>> pending(registry_.begin(), registry_.end());
    for (auto& st : pending) {
        std::unique_ptr<Callback> h;
        {
            std::lock_guard lk(st->m);
            h = std::move(st->handler);
        }
    }
    driver_.reset();
}

Instant Core::now() const {
    return test_clock_ ? test_now_ : Clock::now();
}

void Core::add_timer(const std::shared_ptr<WaitState>& st, Instant at, TimerPhase phase) {
    if (st->in_timers) remove_timer(*st);
    st->timer_pos = timers_.emplace(TimerKey{at, phase}, st);
    st->in_timers = true;
    rearm();
}

void Core::remove_timer(WaitState& st) {
    if (!st.in_timers) return;
    st.in_timers = false;
    timers_.erase(st.timer_pos);
    if (timers_.empty()) rearm();
}

void Core::fire_due() {
    const Instant t = now();
    while (!timers_.empty() && timers_.begin()->first.at <= t) {
        auto it = timers_.begin();
        auto st = it->second;
        st->in_timers = false;
        timers_.erase(it);
        fire(*st, {});
    }
    // A fired wait usually sets its next timer as soon as it runs (a loop's next beat): arming
    // the driver after those handlers have run sets it once, not once for the timer that is
    // next now and again for the one they add.
    if (rearm_posted_) return;
    rearm_posted_ = true;
    asio::post(io_, [this] {
        rearm_posted_ = false;
        rearm();
    });
}

void Core::set_driver(std::optional<Instant> at) {
    itimerspec spec{};
    if (at) {
        // The steady clock is CLOCK_MONOTONIC; an instant at or before its start still goes off
        // (a zero time would disarm instead).
        const auto ns = std::max<std::int64_t>(
            1,
            std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count());
        spec.it_value.tv_sec = static_cast<std::time_t>(ns / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    ::timerfd_settime(driver_->native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Core::rearm() {
    if (test_clock_ || shutting_down_ || !driver_) return;
    if (timers_.empty()) {
        if (armed_for_) {
            armed_for_.reset();
            set_driver(std::nullopt);
        }
        return;
    }
    const Instant first = timers_.begin()->first.at;
    if (armed_for_ && *armed_for_ <= first) return;
    armed_for_ = first;
    set_driver(first);
    if (driver_waiting_) return;
    driver_waiting_ = true;
    driver_->async_wait(asio::posix::descriptor_base::wait_read, [this](std::error_code ec) {
        driver_waiting_ = false;
        if (ec) return;
        // Emptied, so that readiness means the next expiry whatever way the reactor watches.
        std::uint64_t expiries = 0;
        (void)!::read(driver_->native_handle(), &expiries, sizeof expiries);
        armed_for_.reset();
        fire_due();
    });
}

void Core::advance_to(Instant target) {
    if (!test_clock_) throw std::logic_error("advance needs the test clock");
    // One group of timers (same instant, same phase) at a time, each followed by everything it
    // set off: a deadline sees all that happened at its instant before it.
    for (;;) {
        while (io_.restart(), io_.poll() > 0) {
        }
        if (timers_.empty() || timers_.begin()->first.at > target) break;
        const TimerKey group = timers_.begin()->first;
        test_now_ = std::max(test_now_, group.at);
        while (!timers_.empty() && !(group < timers_.begin()->first)) {
            auto it = timers_.begin();
            auto st = it->second;
            st->in_timers = false;
            timers_.erase(it);
            fire(*st, {});
        }
    }
    test_now_ = std::max(test_now_, target);
    while (io_.restart(), io_.poll() > 0) {
    }
}

Core::RegistryPos Core::register_wait(std::shared_ptr<WaitState> st) {
    registry_.push_back(std::move(st));
    return std::prev(registry_.end());
}

void Core::unregister_wait(RegistryPos pos) {
    registry_.erase(pos);
}

std::size_t Core::pick_start(std::size_t n) {
    if (n == 0) return 0;
    if (pick_start_) return pick_start_(n) % n;
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
}

// ---- tasks ------------------------------------------------------------------------------------

class CancelSignal {
public:
    asio::cancellation_signal sig;
};

TaskCore::TaskCore(Runtime& rt, bool blocking)
    : rt_(&rt), blocking_(blocking), signal_(std::make_unique<CancelSignal>()) {}

TaskCore::~TaskCore() = default;

void TaskCore::request_abort() {
    if (finished() || abort_requested_) return;
    abort_requested_ = true;
    if (blocking_) {
        // The job cannot be stopped; its result will be dropped when it arrives.
        complete(nullptr);
        return;
    }
    signal_->sig.emit(asio::cancellation_type::terminal);
}

void TaskCore::complete(std::exception_ptr error) {
    if (finished()) return;
    if (abort_requested_) {
        state_ = State::Aborted;
    } else if (error) {
        state_ = State::Panicked;
    } else {
        state_ = State::Finished;
    }
    exception = std::move(error);
    done_.notify_all();
}

JoinError TaskCore::error() const {
    if (state_ == State::Aborted) return {JoinError::Kind::Aborted, {}};
    std::string message = "unknown failure";
    if (exception) {
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    }
    return {JoinError::Kind::Panicked, std::move(message)};
}

void launch(Runtime& rt, std::shared_ptr<TaskCore> core, asio::awaitable<void> body) {
    // Started from the queue, so a task never runs inside the call that spawned it.
    asio::post(rt.io_context(), [core = std::move(core), body = std::move(body)]() mutable {
        if (core->abort_requested()) {
            core->complete(nullptr);
            return;
        }
        auto& sig = core->signal().sig;
        auto& io = core->rt().io_context();
        asio::co_spawn(io, std::move(body),
                       asio::bind_cancellation_slot(
                           sig.slot(), [core](std::exception_ptr e) { core->complete(e); }));
    });
}

asio::awaitable<void> wait_finished(std::shared_ptr<TaskCore> core) {
    for (;;) {
        WaitSet ws;
        ws.watch(core->done_list(), core);
        if (core->finished()) co_return;
        co_await wait(core->rt(), std::move(ws));
    }
}

asio::awaitable<bool> wait_finished_until(std::shared_ptr<TaskCore> core, Instant deadline) {
    for (;;) {
        WaitSet ws;
        ws.watch(core->done_list(), core);
        if (core->finished()) co_return true;
        if (core->rt().now() >= deadline) co_return false;
        ws.wake_at(deadline);
        co_await wait(core->rt(), std::move(ws));
    }
}

void submit_blocking(Runtime& rt, std::unique_ptr<BlockingJob> job) {
    rt.core().submit_blocking(std::move(job));
}

// On the test clock a task that waits for a deadline nobody advances would hang the test; this
// much real time without any handler running ends it instead. Generous, because a loaded
// machine running sanitised builds can leave a busy socket quiet for seconds.
constexpr auto kTestClockQuietLimit = std::chrono::seconds(30);

void drive_until_finished(Runtime& rt, const TaskCore& core) {
    auto& io = rt.io_context();
    // Keeps run_one() waiting for posts from other threads even while every task is suspended.
    auto work = asio::make_work_guard(io);
    io.restart();
    while (!core.finished()) {
        if (!rt.has_test_clock()) {
            if (io.run_one() == 0 && io.stopped()) throw std::runtime_error("block_on: stopped");
        } else if (io.run_one_for(kTestClockQuietLimit) == 0 && !core.finished()) {
            throw std::runtime_error("block_on: nothing happened (advance the test clock?)");
        }
    }
}

void throw_join_error(const JoinError& e) {
    throw std::runtime_error(e.text());
}

void refuse_running_task_set() {
    std::fputs("TaskSet destroyed while its tasks still run: co_await shutdown() first\n", stderr);
    std::terminate();
}

}  // namespace detail

// ---- Runtime ----------------------------------------------------------------------------------

Runtime::Runtime(RuntimeOptions options)
    : core_(std::make_unique<detail::Core>(std::move(options))) {}

Runtime::Runtime(TestClock)
    : Runtime([] {
          RuntimeOptions o;
          o.test_clock = true;
          return o;
      }()) {}

Runtime::~Runtime() = default;

Instant Runtime::now() const {
    return core_->now();
}

bool Runtime::has_test_clock() const {
    return core_->test_clock();
}

bool Runtime::is_shutting_down() const {
    return core_->shutting_down();
}

void Runtime::advance(Duration by) {
    core_->advance_to(core_->now() + by);
}

void Runtime::advance_to(Instant target) {
    core_->advance_to(target);
}

std::size_t Runtime::run_until_idle() {
    std::size_t n = 0;
    for (;;) {
        core_->io_.restart();
        const std::size_t k = core_->io_.poll();
        if (k == 0) return n;
        n += k;
    }
}

void Runtime::run() {
    core_->io_.restart();
    core_->io_.run();
}

std::size_t Runtime::run_one() {
    core_->io_.restart();
    return core_->io_.run_one();
}

asio::io_context& Runtime::io_context() {
    return core_->io_;
}

std::size_t Runtime::pick_start(std::size_t n) {
    return core_->pick_start(n);
}

}  // namespace lorvane::runtime
