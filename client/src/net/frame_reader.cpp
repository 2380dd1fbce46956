#include "frame_reader.hpp"

#include <utility>

namespace lorvane::net {

void wipe_frame(protocol::Frame& frame) {
    secure_wipe(frame.payload.data(), frame.payload.capacity());
    frame.payload.clear();
}

FrameReader::~FrameReader() {
    for (protocol::Frame& f : frames_)
        wipe_frame(f);
}

protocol::Frame FrameReader::take_frame() {
    protocol::Frame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

std::optional<SessionEnd> FrameReader::feed(const ReadResult& read, TimePoint now) {
    if (read.error) return SessionEnd::Retry{read_failed_text(read.error->text)};
    if (read.bytes.empty()) return SessionEnd::Retry{std::string(text::kServerDisconnected)};
    auto pushed = decoder_.push(read.bytes);
    if (!pushed) return SessionEnd::Retry{malformed_frame_text(pushed.error().message())};
    if (decoder_.buffered() == 0) {
        partial_since_.reset();
    } else if (!partial_since_ || !pushed->empty()) {
        partial_since_ = now;
    }
    for (protocol::Frame& f : *pushed)
        frames_.push_back(std::move(f));
    return std::nullopt;
}

std::optional<TimePoint> FrameReader::partial_deadline(Duration limit) const {
    if (!partial_since_) return std::nullopt;
    return after(*partial_since_, limit);
}

}  // namespace lorvane::net
