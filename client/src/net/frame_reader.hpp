// The reader of the server's frames: the bytes of the stream in, whole frames out, and the
// limit on a frame that stays incomplete. It does no I/O and never waits: the task tells it
// whether a read is ready and feeds it the bytes; it says what to do next.
//
// Each frame is decoded once, as soon as the read that completes it is fed, straight from the
// read's bytes (no copy of a frame that lies whole in one read), and waits decoded until it is
// handed out. Whether it decoded is judged only when it is handed out, in stream order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "deadline.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/message.hpp"
#include "stream.hpp"

namespace lorvane::net {

// One frame of the stream, decoded.
struct ReceivedFrame {
    std::uint32_t request_id = 0;
    Result<protocol::ServerMessage, protocol::ProtocolError> message;
    // What the message's NetEvent::Message costs the event queue (see event_cost), counted
    // while the decoded message is at hand.
    std::size_t cost = 0;
};

// Decodes one frame's payload.
ReceivedFrame receive_frame(const protocol::FrameView& frame);
// The same for a whole Frame record, which is wiped once decoded.
ReceivedFrame receive_frame(protocol::Frame frame);

class FrameReader {
public:
    FrameReader() = default;
    FrameReader(FrameReader&&) = default;
    FrameReader& operator=(FrameReader&&) = delete;
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    enum class Step {
        Frame,     // a frame is queued: take_frame()
        TimedOut,  // the incomplete frame is older than the limit
        Read,      // collect the ready read and feed() it
        Wait,      // nothing to do until the read completes or the limit passes
    };

    // What to do next. When the limit has passed and a read is ready too, either may win:
    // `timer_first()` is asked then, and only then, which. `now` is an Instant or a function
    // giving one; it is asked only while an incomplete frame is buffered.
    template <class Now, class Coin>
    Step next(Now&& now, Duration limit, bool read_ready, Coin&& timer_first) const {
        if (has_frame()) return Step::Frame;
        std::optional<Instant> deadline = partial_deadline(limit);
        bool expired = deadline && time_of(now) >= *deadline;
        if (expired && (!read_ready || timer_first())) return Step::TimedOut;
        return read_ready ? Step::Read : Step::Wait;
    }

    bool has_frame() const { return next_ < frames_.size(); }
    // The front frame; only when has_frame().
    ReceivedFrame take_frame();

    // Feeds one collected read: its bytes go to the decoder, and the frames they complete are
    // decoded and queued. The end of the session when the read failed, ended the stream or
    // broke the framing. `now` as for next(); asked only when an incomplete frame remains.
    template <class Now>
    std::optional<SessionEnd> feed(const ReadResult& read, Now&& now) {
        bool completed = false;
        if (auto end = take_in(read, completed)) return end;
        if (decoder_.buffered() == 0) {
            partial_since_.reset();
        } else if (!partial_since_ || completed) {
            partial_since_ = time_of(now);
        }
        return std::nullopt;
    }

    // When the incomplete frame times out; none while no incomplete frame is buffered.
    std::optional<Instant> partial_deadline(Duration limit) const;

private:
    template <class Now>
    static Instant time_of(Now& now) {
        if constexpr (std::is_invocable_v<Now&>) {
            return now();
        } else {
            return now;
        }
    }

    std::optional<SessionEnd> take_in(const ReadResult& read, bool& completed);

    protocol::FrameDecoder decoder_;
    // The decoded frames of the reads so far; those before next_ were handed out. Emptied (its
    // storage kept) once all are, so a steady stream allocates nothing per frame here.
    std::vector<ReceivedFrame> frames_;
    std::size_t next_ = 0;
    // When the current incomplete frame began: set by the read that brought its first bytes,
    // and again by a read that completes a frame and leaves the start of the next.
    std::optional<Instant> partial_since_;
};

// Overwrites a received frame's payload (its whole allocation) and empties it.
void wipe_frame(protocol::Frame& frame);

}  // namespace lorvane::net
