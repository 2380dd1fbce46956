// The asynchronous stream of terminal events on the runtime: input read as it arrives (keys,
// mouse, pastes, focus), resize events from SIGWINCH, a lone Esc resolved after a short
// time-out and a paste without its end marker ended after the decoder's idle limit, both on the
// runtime's clock (a test clock advanced by hand resolves them). It works on the
// Terminal's own decoder and queue, so events and held bytes of earlier synchronous reads come
// first and nothing is lost in the hand-over.
//
// Consumers check `ready` and only then take with `try_next`; a runtime select watches the
// stream through `watch` (see event_branch.hpp), and callers outside a task can ask for a
// one-shot callback with `on_ready`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lorvane/term/event.hpp"

namespace lorvane::runtime {
class Runtime;
class WaitSet;
}  // namespace lorvane::runtime

namespace lorvane::term {

class Terminal;

// Error text of a stream that cannot watch the terminal's input (a reason follows).
inline constexpr std::string_view kCannotWatchInput = "cannot watch terminal input";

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
    // queue grow without bound. The runtime and the Terminal must outlive the stream, and the
    // Terminal must stay in place.
    EventStream(runtime::Runtime& rt, Terminal& terminal, std::size_t max_queued = 4096);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The next item if one is ready now. The end or an error is returned again on every
    // later call.
    std::optional<StreamItem> try_next();
    // The item try_next would return, left in place (nothing when none is ready).
    const StreamItem* peek();
    bool ready() const;
    // Adds the stream to a runtime wait: the waiter wakes when an item becomes ready (held
    // input included: at its deadline).
    void watch(runtime::WaitSet& ws);
    // Calls `wake` once, from a task on the runtime, as soon as an item is ready (soon when
    // one is ready already). A later call replaces an earlier wake-up that has not fired.
    void on_ready(std::function<void()> wake);
    void cancel_wake();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace lorvane::term
