// The reader of the server's frames: the bytes of the stream in, whole frames out, and the
// limit on a frame that stays incomplete. It does no I/O and never waits: the task tells it
// whether a read is ready and feeds it the bytes; it says what to do next.
#pragma once

#include <deque>
#include <optional>

#include "deadline.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/protocol/frame.hpp"
#include "stream.hpp"

namespace lorvane::net {

class FrameReader {
public:
    FrameReader() = default;
    FrameReader(FrameReader&&) = default;
    FrameReader& operator=(FrameReader&&) = delete;
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    // Frames never handed out are wiped.
    ~FrameReader();

    enum class Step {
        Frame,     // a frame is queued: take_frame()
        TimedOut,  // the incomplete frame is older than the limit
        Read,      // collect the ready read and feed() it
        Wait,      // nothing to do until the read completes or the limit passes
    };

    // What to do next. When the limit has passed and a read is ready too, either may win:
    // `timer_first()` is asked then, and only then, which.
    template <class Coin>
    Step next(TimePoint now, Duration limit, bool read_ready, Coin&& timer_first) const {
        if (!frames_.empty()) return Step::Frame;
        std::optional<TimePoint> deadline = partial_deadline(limit);
        bool expired = deadline && now >= *deadline;
        if (expired && (!read_ready || timer_first())) return Step::TimedOut;
        return read_ready ? Step::Read : Step::Wait;
    }

    bool has_frame() const { return !frames_.empty(); }
    // The front frame; only when has_frame().
    protocol::Frame take_frame();

    // Feeds one collected read: its bytes go to the decoder, and the frames they complete are
    // queued. The end of the session when the read failed, ended the stream or broke the
    // framing.
    std::optional<SessionEnd> feed(const ReadResult& read, TimePoint now);

    // When the incomplete frame times out; none while no incomplete frame is buffered.
    std::optional<TimePoint> partial_deadline(Duration limit) const;

private:
    protocol::FrameDecoder decoder_;
    std::deque<protocol::Frame> frames_;
    // When the current incomplete frame began: set by the read that brought its first bytes,
    // and again by a read that completes a frame and leaves the start of the next.
    std::optional<TimePoint> partial_since_;
};

// Overwrites a received frame's payload (its whole allocation) and empties it.
void wipe_frame(protocol::Frame& frame);

}  // namespace lorvane::net
