// The asynchronous stream of terminal events on the runtime's io_context: input read as it
// arrives (keys, mouse, pastes, focus), resize events from SIGWINCH, a lone Esc resolved
// after a short time-out. It works on the Terminal's own decoder and queue, so events and
// held bytes of earlier synchronous reads come first and nothing is lost in the hand-over.
//
// Consumers check `ready` and only then take with `try_next`; a runtime select watches the
// stream through `watch` (see event_branch.hpp), and callers outside the runtime can ask for
// a one-shot callback with `on_ready`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lorvane/term/event.hpp"

namespace asio {
class io_context;
}
namespace lorvane::runtime {
class WaitSet;
}

namespace lorvane::term {

class Terminal;

struct StreamEnd {
    friend bool operator==(const StreamEnd&, const StreamEnd&) = default;
};
struct StreamError {
    std::string message;
    friend bool operator==(const StreamError&, const StreamError&) = default;
};
// An event, or the end of the stream: end of terminal input, or a read error.
using StreamItem = std::variant<Event, StreamError, StreamEnd>;

class EventStream {
public:
    // Reading stops while `max_queued` events wait, so a stalled consumer cannot make the
    // queue grow without bound. The Terminal must outlive the stream and stay in place.
    EventStream(asio::io_context& io, Terminal& terminal, std::size_t max_queued = 4096);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The next item if one is ready now. The end or an error is returned again on every
    // later call.
    std::optional<StreamItem> try_next();
    // The item try_next would return, left in place (nothing when none is ready).
    const StreamItem* peek();
    bool ready() const;
    // Adds the stream to a runtime wait: the waiter wakes when an item becomes ready.
    void watch(runtime::WaitSet& ws);
    // Calls `wake` once, on the io_context, as soon as an item is ready (soon when one is
    // ready already). A later call replaces an earlier wake-up that has not fired.
    void on_ready(std::function<void()> wake);
    void cancel_wake();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace lorvane::term
