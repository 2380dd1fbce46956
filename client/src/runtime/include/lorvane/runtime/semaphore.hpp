// A counting semaphore whose waiters are served first come, first served.
//
//   Semaphore decode_permits(rt, 2);           // copies share the same permits
//   auto p = co_await decode_permits.acquire();  // Result<Permit, AcquireFailure>
//   if (!p) ... AcquireFailure::Closed
//   spawn_blocking(rt, [permit = std::move(*p), bytes] { return decode(bytes); });
//
// A wait that is cancelled (its task aborted, its time-out passed) leaves the queue and releases
// nothing it did not take. A Permit gives its permit back when destroyed, on any thread.
#pragma once

#include <cstddef>
#include <memory>

#include "lorvane/common/result.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/wait.hpp"

namespace lorvane::runtime {

namespace detail {
struct SemaphoreState;
}

enum class AcquireFailure { NoPermits, Closed };

class Permit {
public:
    Permit() = default;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Permit() { release(); }

    // Gives the permit back now (it is given back on destruction otherwise).
    void release();
    bool holds() const { return st_ != nullptr; }

private:
    std::shared_ptr<detail::SemaphoreState> st_;
};

class Semaphore {
public:
    Semaphore(Runtime& rt, std::size_t permits);

    // Waits in FIFO order for a permit; Closed when the semaphore is (or gets) closed.
    asio::awaitable<lorvane::Result<Permit, AcquireFailure>> acquire() const;
    // Never waits; NoPermits also when others are already waiting (they come first).
    lorvane::Result<Permit, AcquireFailure> try_acquire() const;

    // Wakes every waiter with Closed; later acquires fail. Held permits stay valid.
    void close() const;
    bool is_closed() const;
    std::size_t available_permits() const;
    // Coroutines waiting for a permit.
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace lorvane::runtime
