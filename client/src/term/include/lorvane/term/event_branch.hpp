// The terminal event stream as a branch of a runtime select:
//
//   auto r = co_await select(rt, random_start, on_terminal_event(stream), on_receive(net), ...);
//   if (r.index() == 0) { StreamItem item = std::get<0>(std::move(r)); ... }
#pragma once

#include "lorvane/runtime/select.hpp"
#include "lorvane/term/event_stream.hpp"

namespace lorvane::term {

struct TerminalEventBranch {
    using Output = StreamItem;
    EventStream* stream;
    void watch(runtime::WaitSet& ws) const { stream->watch(ws); }
    bool ready() const { return stream->ready(); }
    Output take() { return *stream->try_next(); }
};

inline TerminalEventBranch on_terminal_event(EventStream& stream) {
    return {&stream};
}

}  // namespace lorvane::term
