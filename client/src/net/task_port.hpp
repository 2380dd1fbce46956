// What the network task needs of its surroundings: the clock, the two queue ends, a way to
// sleep until something may have changed, and a random source. The production port sits on
// the runtime's queues and clock; every wait of the task is written as "check in order, then
// sleep until woken", so no item is ever taken by a wait that does not use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "lorvane/net/messages.hpp"

namespace lorvane::net {

using TimePoint = std::chrono::steady_clock::time_point;

class TaskPort {
public:
    virtual ~TaskPort() = default;

    virtual TimePoint now() = 0;

    // Starts a round of checks: whatever changes after this call wakes the next wait(). Every
    // wait loop calls it before looking at its conditions, so no change is missed in between.
    virtual void arm() = 0;

    // An item waits in the command queue, or the queue is closed (no sender left).
    virtual bool command_ready() = 0;
    // The next command; none when the queue is closed. Only after command_ready.
    virtual std::optional<NetCommand> take_command() = 0;

    // The main loop has dropped its receiver.
    virtual bool events_closed() = 0;
    // Hands the event over when there is room; false (event untouched) when full or closed.
    virtual bool try_emit(NetEvent& event) = 0;

    // Sleeps until something changed since arm(): the queues, wake(), or the deadline when one
    // is given. May return early; callers check again.
    virtual asio::awaitable<void> wait(std::optional<TimePoint> deadline) = 0;
    // Wakes the task (I/O completions call it).
    virtual void wake() = 0;

    // A number in [0, n), for the random start of the session loop's main wait.
    virtual std::uint64_t random_below(std::uint64_t n) = 0;

    // The io_context the task's sockets run on (an asio::io_context*).
    virtual void* io_context() = 0;
};

}  // namespace lorvane::net
