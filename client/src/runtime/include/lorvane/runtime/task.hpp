// Tasks: spawned coroutines and blocking-pool jobs, task sets, and block_on.
//
//   Task<int> t = spawn(rt, compute(rt));      // queued; starts at the next turn of rt
//   t.abort();                                 // cancels it at its current wait
//   JoinResult<int> r = co_await t.join();     // the value, or JoinError (aborted / panicked)
//   auto r2 = co_await t.join_until(deadline); // std::nullopt on time-out; the task runs on
//   Task<Bytes> job = spawn_blocking(rt, [bytes] { return decode(bytes); });
//
// Dropping a Task handle detaches the task; a TaskSet must be shut down before it goes (see
// TaskSet). A blocking job always runs to its end; aborting or dropping its Task only abandons
// the result, which is dropped (with the job's captures) on the runtime thread.
//
// An aborted task unwinds at its next turn on the runtime thread, not inside abort(). So a task
// that works on objects of its spawner (say, a read on the spawner's connection) must share
// ownership of them (std::shared_ptr), or the spawner must abort it and `co_await t.wait()`
// before those objects go. Tasks, abort() and joins belong to the runtime thread.
#pragma once

#include <cassert>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/wait.hpp"

namespace lorvane::runtime {

struct JoinError {
    enum class Kind { Aborted, Panicked };
    Kind kind;
    // For Panicked: the escaped exception's what(); empty for Aborted.
    std::string message;

    bool is_aborted() const { return kind == Kind::Aborted; }
    bool is_panicked() const { return kind == Kind::Panicked; }
    // A short description for reports: "task was aborted" or "task failed: {message}".
    std::string text() const {
        return is_aborted() ? std::string("task was aborted") : "task failed: " + message;
    }
};

template <class T>
using JoinResult = lorvane::Result<T, JoinError>;

namespace detail {

class CancelSignal;

// The part of a task's state that does not depend on its result type.
class TaskCore {
public:
    enum class State { Running, Finished, Aborted, Panicked };

    explicit TaskCore(Runtime& rt, bool blocking);
    ~TaskCore();
    TaskCore(const TaskCore&) = delete;
    TaskCore& operator=(const TaskCore&) = delete;

    bool finished() const { return state_ != State::Running; }
    bool abort_requested() const { return abort_requested_; }
    State state() const { return state_; }
    void request_abort();
    // Called once, on the runtime thread, when the coroutine or job has ended.
    void complete(std::exception_ptr error);
    JoinError error() const;

    Runtime& rt() const { return *rt_; }
    WaitList& done_list() { return done_; }
    CancelSignal& signal() { return *signal_; }
    bool result_taken = false;
    std::exception_ptr exception;

private:
    Runtime* rt_;
    bool blocking_;
    bool abort_requested_ = false;
    State state_ = State::Running;
    WaitList done_;
    std::unique_ptr<CancelSignal> signal_;
};

template <class T>
struct ResultSlot {
    std::optional<T> value;
};
template <>
struct ResultSlot<void> {};

template <class T>
class TaskState : public TaskCore, public ResultSlot<T> {
public:
    using TaskCore::TaskCore;
};

// Starts `body` on the runtime thread as a task bound to `core`'s abort signal.
void launch(Runtime& rt, std::shared_ptr<TaskCore> core, asio::awaitable<void> body);

asio::awaitable<void> wait_finished(std::shared_ptr<TaskCore> core);
asio::awaitable<bool> wait_finished_until(std::shared_ptr<TaskCore> core, Instant deadline);

template <class T>
asio::awaitable<void> store_result(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
    } else {
        st->value.emplace(co_await std::move(work));
    }
}

class BlockingJob {
public:
    virtual ~BlockingJob() = default;
    // On a pool thread.
    virtual void run() = 0;
    // Back on the runtime thread, after run().
    virtual void finish() = 0;
};

void submit_blocking(Runtime& rt, std::unique_ptr<BlockingJob> job);

// Runs the runtime from the calling thread until `core` has ended; wakes from other threads
// (blocking jobs, dedicated threads) are waited for.
void drive_until_finished(Runtime& rt, const TaskCore& core);
[[noreturn]] void throw_join_error(const JoinError& e);
// Ends the program: a task set was destroyed while its tasks still run.
[[noreturn]] void refuse_running_task_set();

template <class F, class R>
class BlockingJobImpl final : public BlockingJob {
public:
    BlockingJobImpl(F f, std::shared_ptr<TaskState<R>> st) : f_(std::move(f)), st_(std::move(st)) {}
    void run() override {
        try {
            if constexpr (std::is_void_v<R>) {
                f_();
            } else {
                result_.emplace(f_());
            }
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    void finish() override {
        if constexpr (!std::is_void_v<R>) {
            if (!st_->finished()) st_->value = std::move(result_);
        }
        st_->complete(error_);
    }

private:
    F f_;
    std::shared_ptr<TaskState<R>> st_;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result_{};
    std::exception_ptr error_;
};

}  // namespace detail

// Aborts a task from anywhere on the runtime thread; copyable.
class AbortHandle {
public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
    void abort() const {
        if (core_) core_->request_abort();
    }
    bool is_finished() const { return !core_ || core_->finished(); }

private:
    std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

    bool valid() const { return st_ != nullptr; }
    bool is_finished() const { return st_ && st_->finished(); }

    // Cancels the task at its current wait (a blocking job is abandoned instead: it runs on,
    // its result is dropped). Whoever waits for the task is woken once it has ended.
    void abort() {
        if (st_) st_->request_abort();
    }
    AbortHandle abort_handle() const { return AbortHandle(st_); }

    // Waits until the task has ended, without taking its result. Several coroutines may wait.
    asio::awaitable<void> wait() const { return detail::wait_finished(st_); }

    // Waits until the task has ended and takes its result.
    asio::awaitable<JoinResult<T>> join() {
        auto st = st_;
        co_await detail::wait_finished(st);
        co_return take(*st);
    }

    // Like join(), but gives up at `deadline` (std::nullopt) and leaves the task running. A
    // task that ends exactly at the deadline counts as ended.
    asio::awaitable<std::optional<JoinResult<T>>> join_until(Instant deadline) {
        auto st = st_;
        const bool ended = co_await detail::wait_finished_until(st, deadline);
        if (!ended) co_return std::nullopt;
        co_return take(*st);
    }

    // The result of a task that has ended (is_finished()).
    JoinResult<T> take_result() { return take(*st_); }

    detail::TaskState<T>& state() const { return *st_; }
    const std::shared_ptr<detail::TaskState<T>>& shared_state() const { return st_; }

private:
    static JoinResult<T> take(detail::TaskState<T>& st) {
        assert(st.finished());
        if (st.state() != detail::TaskCore::State::Finished) return lorvane::err(st.error());
        if (st.result_taken) {
            return lorvane::err(JoinError{JoinError::Kind::Panicked, "task result already taken"});
        }
        st.result_taken = true;
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*st.value);
        }
    }

    std::shared_ptr<detail::TaskState<T>> st_;
};

// Spawns `work` as a task of `rt`. It starts running on the runtime thread.
template <class T>
Task<T> spawn(Runtime& rt, asio::awaitable<T> work) {
    auto st = std::make_shared<detail::TaskState<T>>(rt, false);
    detail::launch(rt, st, detail::store_result<T>(st, std::move(work)));
    return Task<T>(std::move(st));
}

// Runs `f` on the blocking pool. The job runs to its end even if the Task is aborted or
// dropped; its result (or escaped exception, as a panicked JoinError) comes back on the runtime
// thread, where `f` and its captures are destroyed.
template <class F>
auto spawn_blocking(Runtime& rt, F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto st = std::make_shared<detail::TaskState<R>>(rt, true);
    detail::submit_blocking(rt, std::make_unique<detail::BlockingJobImpl<F, R>>(std::move(f), st));
    return Task<R>(std::move(st));
}

// Tasks with one result type that end in any order.
//
// An aborted task unwinds only at its next turn, after the set is gone, so an owner whose tasks
// use its members (capture `this`) must `co_await shutdown()` before it is destroyed. Debug
// builds enforce that: destroying a set whose tasks still run ends the program, except while
// an exception unwinds the owner (an aborted owner coroutine: its children are aborted with it)
// and while the runtime itself is destroyed. Release builds only abort the tasks.
template <class T>
class TaskSet {
public:
    explicit TaskSet(Runtime& rt) : rt_(&rt) {}
    ~TaskSet() {
        abort_all();
#ifndef NDEBUG
        if (has_running() && std::uncaught_exceptions() == 0 && !rt_->is_shutting_down()) {
            detail::refuse_running_task_set();
        }
#endif
    }
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    void spawn(asio::awaitable<T> work) {
        tasks_.push_back(runtime::spawn(*rt_, std::move(work)));
    }
    void add(Task<T> task) {
        tasks_.push_back(std::move(task));
    }

    std::size_t size() const {
        return tasks_.size();
    }
    bool is_empty() const {
        return tasks_.empty();
    }
    void abort_all() {
        for (auto& t : tasks_)
            t.abort();
    }
    bool has_finished() const {
        for (const auto& t : tasks_) {
            if (t.is_finished()) return true;
        }
        return false;
    }
    bool has_running() const {
        for (const auto& t : tasks_) {
            if (!t.is_finished()) return true;
        }
        return false;
    }

    // The result of a task that has ended, removing it from the set; nullopt when none has.
    std::optional<JoinResult<T>> try_join_next() {
        for (std::size_t i = 0; i < tasks_.size(); ++i) {
            if (tasks_[i].is_finished()) {
                Task<T> t = std::move(tasks_[i]);
                tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
                return t.take_result();
            }
        }
        return std::nullopt;
    }

    // Waits for the next task to end; nullopt when the set is empty.
    asio::awaitable<std::optional<JoinResult<T>>> join_next() {
        for (;;) {
            if (tasks_.empty()) co_return std::nullopt;
            WaitSet ws;
            watch(ws);
            if (auto r = try_join_next()) co_return r;
            co_await wait(*rt_, std::move(ws));
        }
    }

    // Aborts every task and waits until the set is empty.
    asio::awaitable<void> shutdown() {
        abort_all();
        for (;;) {
            auto r = co_await join_next();
            if (!r) break;
        }
    }

    void watch(WaitSet& ws) const {
        for (const auto& t : tasks_)
            ws.watch(t.state().done_list(), t.shared_state());
    }

private:
    Runtime* rt_;
    std::vector<Task<T>> tasks_;
};

// Runs `work` to its end on `rt`, driving the runtime from the calling thread (for main() and
// tests). Rethrows what escaped the coroutine. With the test clock, throws std::runtime_error
// when nothing has happened for a few (real) seconds: the test forgot to advance the clock.
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> work) {
    Task<T> t = spawn(rt, std::move(work));
    detail::drive_until_finished(rt, t.state());
    auto& st = t.state();
    if (st.state() == detail::TaskCore::State::Panicked) std::rethrow_exception(st.exception);
    auto r = t.take_result();
    if (!r) detail::throw_join_error(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// Select branches.
template <class T>
struct DoneBranch {
    using Output = JoinResult<T>;
    Task<T>* task;
    void watch(WaitSet& ws) const {
        if (task->valid()) ws.watch(task->state().done_list(), task->shared_state());
    }
    bool ready() const { return task->is_finished(); }
    Output take() { return task->take_result(); }
};
// Ready when the task has ended; takes its result. An empty Task (nothing in flight) is never
// ready.
template <class T>
DoneBranch<T> on_done(Task<T>& task) {
    return {&task};
}

template <class T>
struct JoinNextBranch {
    using Output = JoinResult<T>;
    TaskSet<T>* set;
    void watch(WaitSet& ws) const { set->watch(ws); }
    bool ready() const { return set->has_finished(); }
    Output take() { return std::move(*set->try_join_next()); }
};
// Ready when a task of the set has ended; takes its result out of the set.
template <class T>
JoinNextBranch<T> on_join_next(TaskSet<T>& set) {
    return {&set};
}

}  // namespace lorvane::runtime
