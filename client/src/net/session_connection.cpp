/*
 * Lets a select wait for the next server frame or for a deadline that may be absent. The reader
 * branch feeds finished stream reads to the frame reader until a frame is there, the session ends
 * or more bytes are needed.
 */
#include "session_connection.hpp"

#include <string>
#include <utility>

#include "task_logic.hpp"

namespace lorvane::net {

void ReaderBranch::watch(runtime::WaitSet& ws) {
    sc_->stream->watch(ws);
    ws.watch(*sc_->reader_moved, sc_->reader_moved);
    if (auto deadline = sc_->reader.partial_deadline(limit_)) ws.wake_at(*deadline);
}

bool ReaderBranch::ready() {
    bool fed = false;
    for (;;) {
        // Checked before anything else, so a frame already decoded wins over a time-out or a
        // stream failure, and no new read starts while it waits.
        if (sc_->reader.has_frame()) {
            out_.emplace(FrameReady{});
            return true;
        }
        sc_->stream->ensure_read();
        // The clock is read only when a decision needs it: while an incomplete frame waits.
        std::optional<Instant> read_at;
        auto now = [&] {
            if (!read_at) read_at = rt_->now();
            return *read_at;
        };
        auto timer_first = [this] { return rt_->pick_start(2) % 2 == 0; };
        switch (sc_->reader.next(now, limit_, sc_->stream->read_done(), timer_first)) {
            case FrameReader::Step::Frame:
                continue;
            case FrameReader::Step::TimedOut:
                out_.emplace(retry(std::string(text::kPartialTimedOut)));
                return true;
            case FrameReader::Step::Read:
                if (auto end = sc_->reader.feed(sc_->stream->take_read(), now)) {
                    out_.emplace(std::move(*end));
                    return true;
                }
                fed = true;
                continue;
            case FrameReader::Step::Wait:
                // Notifies only after bytes were taken in; doing so on each fruitless poll would
                // keep waking the waits for nothing.
                if (fed) sc_->reader_moved->notify_all();
                return false;
        }
    }
}

// The inner branch is built even without a deadline, so Instant::max() stands in while the
// condition keeps it off.
runtime::WhenBranch<runtime::DeadlineBranch> on_deadline_opt(runtime::Runtime& rt,
                                                             std::optional<Instant> deadline) {
    return runtime::when(deadline.has_value(),
                         runtime::on_deadline(rt, deadline.value_or(Instant::max())));
}

}  // namespace lorvane::net
