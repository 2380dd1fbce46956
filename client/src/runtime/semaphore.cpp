/*
 * Hands out a counted set of permits to coroutines, in arrival order. An acquirer takes a free
 * permit at once or queues a waiter and sleeps; a release grants permits directly to queued
 * waiters, which claim them when they resume. One mutex in the shared state guards the count, the
 * queue and the waiters' wake lists, and whenever it is unlocked either no permit is free or the
 * queue is empty. Closing fails the waiters still queued, while a permit granted before that can
 * still be claimed.
 */
#include "lorvane/runtime/semaphore.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace lorvane::runtime {
namespace detail {

// Goes from queued to granted to claimed, or leaves the queue ungranted on close or abort. The
// mutex passed in is the semaphore's own, so the flags and the wake list change under one lock.
struct SemaphoreWaiter {
    explicit SemaphoreWaiter(std::mutex* m) : wake(m) {}
    WaitList wake;
    bool queued = true;
    bool granted = false;
    bool claimed = false;
};

struct SemaphoreState {
    SemaphoreState(Runtime& r, std::size_t n) : rt(&r), permits(n) {}

    Runtime* rt;
    std::mutex m;
    std::size_t permits;
    bool closed = false;
    std::deque<std::shared_ptr<SemaphoreWaiter>> waiters;

    // Hands free permits to the waiters in arrival order.
    void release_locked(std::size_t n) {
        // The caller holds m. With three waiters, no free permit and n = 2, the first two are
        // granted and permits ends at 0 with the third still queued.
        permits += n;
        while (permits > 0 && !waiters.empty()) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            --permits;
            w->queued = false;
            w->granted = true;
            w->wake.notify_all();
        }
    }
};

namespace {

// Leaves the queue when the wait ends without a permit; gives back a permit that was granted
// but never claimed (the waiting task was aborted after the grant).
class WaiterGuard {
public:
    WaiterGuard(std::shared_ptr<SemaphoreState> st, std::shared_ptr<SemaphoreWaiter> w)
        : st_(std::move(st)), w_(std::move(w)) {}
    WaiterGuard(const WaiterGuard&) = delete;
    WaiterGuard& operator=(const WaiterGuard&) = delete;
    ~WaiterGuard() {
        std::lock_guard lk(st_->m);
        if (w_->queued) {
            auto it = std::find(st_->waiters.begin(), st_->waiters.end(), w_);
            if (it != st_->waiters.end()) st_->waiters.erase(it);
            w_->queued = false;
        } else if (w_->granted && !w_->claimed) {
            w_->claimed = true;
            st_->release_locked(1);
        }
    }

private:
    std::shared_ptr<SemaphoreState> st_;
    std::shared_ptr<SemaphoreWaiter> w_;
};

asio::awaitable<lorvane::Result<Permit, AcquireFailure>> acquire_impl(
    std::shared_ptr<SemaphoreState> st) {
    std::shared_ptr<SemaphoreWaiter> w;
    {
        std::lock_guard lk(st->m);
        if (st->closed) co_return lorvane::err(AcquireFailure::Closed);
        if (st->permits > 0 && st->waiters.empty()) {
            --st->permits;
            co_return Permit(st);
        }
        w = std::make_shared<SemaphoreWaiter>(&st->m);
        st->waiters.push_back(w);
    }
    WaiterGuard guard(st, w);
    for (;;) {
        WaitSet ws;
        {
            std::lock_guard lk(st->m);
            // Tested before closed, so a grant that came before close() still yields its permit.
            if (w->granted) {
                w->claimed = true;
                co_return Permit(st);
            }
            if (st->closed) co_return lorvane::err(AcquireFailure::Closed);
            // Watched under the same lock as the checks, so a later grant moves the epoch. The
            // lock must be gone before wait(), which takes this mutex itself to link.
            ws.watch_locked(w->wake, w);
        }
        co_await wait(*st->rt, std::move(ws));
    }
}

}  // namespace
}  // namespace detail

void Permit::release() {
    if (!st_) return;
    // Emptying st_ makes a second release do nothing; the local pointer outlives the lock, so the
    // mutex does too.
    auto st = std::move(st_);
    std::lock_guard lk(st->m);
    st->release_locked(1);
}

Semaphore::Semaphore(Runtime& rt, std::size_t permits)
    : st_(std::make_shared<detail::SemaphoreState>(rt, permits)) {}

asio::awaitable<lorvane::Result<Permit, AcquireFailure>> Semaphore::acquire() const {
    return detail::acquire_impl(st_);
}

lorvane::Result<Permit, AcquireFailure> Semaphore::try_acquire() const {
    std::lock_guard lk(st_->m);
    if (st_->closed) return lorvane::err(AcquireFailure::Closed);
    if (st_->permits == 0 || !st_->waiters.empty()) return lorvane::err(AcquireFailure::NoPermits);
    --st_->permits;
    return Permit(st_);
}

void Semaphore::close() const {
    std::lock_guard lk(st_->m);
    if (st_->closed) return;
    st_->closed = true;
    for (auto& w : st_->waiters) {
        // No longer queued and not granted: the waiter's guard has nothing to undo.
        w->queued = false;
        w->wake.notify_all();
    }
    st_->waiters.clear();
}

bool Semaphore::is_closed() const {
    std::lock_guard lk(st_->m);
    return st_->closed;
}

std::size_t Semaphore::available_permits() const {
    std::lock_guard lk(st_->m);
    return st_->permits;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lk(st_->m);
    return st_->waiters.size();
}

}  // namespace lorvane::runtime
