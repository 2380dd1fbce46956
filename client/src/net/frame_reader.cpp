/*
 * Turns the bytes of each read into decoded messages queued in frames_, and hands them out in
 * order. take_in feeds the decoder and queues what it completes, take_frame drains the queue, and
 * partial_deadline times a frame left incomplete.
 */
#include "frame_reader.hpp"

#include <utility>

#include "lorvane/net/event_queue.hpp"

namespace lorvane::net {

void wipe_frame(protocol::Frame& frame) {
    secure_wipe(frame.payload.data(), frame.payload.capacity());
    frame.payload.clear();
}

ReceivedFrame receive_frame(const protocol::FrameView& frame) {
    ReceivedFrame out{frame.request_id,
                      protocol::decode_server_message(frame.opcode, frame.payload), 0};
    // A frame that failed to decode keeps cost 0 and is still queued with its error.
    if (out.message) out.cost = message_event_cost(*out.message);
    return out;
}

ReceivedFrame receive_frame(protocol::Frame frame) {
    ReceivedFrame out =
        receive_frame(protocol::FrameView{frame.opcode, frame.request_id, frame.payload});
    // The view decoded above points into this payload, so the wipe has to come after it.
    wipe_frame(frame);
    return out;
}

ReceivedFrame FrameReader::take_frame() {
    ReceivedFrame frame = std::move(frames_[next_++]);
    // With two frames queued, the second call raises next_ to 2, which equals the size, and both
    // reset.
    if (next_ == frames_.size()) {
        frames_.clear();
        next_ = 0;
    }
    return frame;
}

std::optional<SessionEnd> FrameReader::take_in(const ReadResult& read, bool& completed) {
    // Checked before the empty case, so a failed read without bytes reports its own error instead
    // of a disconnect.
    if (read.error) return SessionEnd::Retry{read_failed_text(read.error->text)};
    if (read.bytes.empty()) return SessionEnd::Retry{std::string(text::kServerDisconnected)};
    // With 2 frames waiting and 3 added before a bad prefix, the erase cuts 5 back to these 2.
    const std::size_t before = frames_.size();
    auto pushed = decoder_.push_each(read.bytes, [this](const protocol::FrameView& frame) {
        frames_.push_back(receive_frame(frame));
    });
    if (!pushed) {
        // The frames this read completed before the bad prefix go with it.
        frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(before), frames_.end());
        return SessionEnd::Retry{malformed_frame_text(pushed.error().message())};
    }
    completed = frames_.size() > before;
    return std::nullopt;
}

std::optional<Instant> FrameReader::partial_deadline(Duration limit) const {
    if (!partial_since_) return std::nullopt;
    return after(*partial_since_, limit);
}

}  // namespace lorvane::net
