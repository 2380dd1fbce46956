/*
 * Converts frames to wire bytes and back. encode_frame and decode_frame handle one complete frame,
 * while FrameDecoder accepts a stream cut into chunks at arbitrary points and keeps an unfinished
 * frame between calls. Its push and push_each share the reassembly in take() and differ only in
 * what their callbacks do with a finished frame. A length out of range poisons the decoder for
 * good, because the start of the next frame can no longer be found.
 */
#include "lorvane/protocol/frame.hpp"

#include <algorithm>

#include "frame_header.hpp"
#include "lorvane/common/big_endian.hpp"

namespace lorvane::protocol {

Result<Bytes, EncodeError> encode_frame(const Frame& frame) {
    // write_frame_header depends on this check, as it narrows the length to 32 bits.
    if (frame.payload.size() > MAX_PAYLOAD_LEN) {
        return err(EncodeError::FrameTooLarge{frame.payload.size() + 6});
    }
    Bytes out;
    out.reserve(frame.payload.size() + FRAME_HEADER_LEN);
    std::uint8_t header[FRAME_HEADER_LEN];
    detail::write_frame_header(header, frame.payload.size(), frame.opcode, frame.request_id);
    out.insert(out.end(), header, header + FRAME_HEADER_LEN);
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    return out;
}

Result<Frame, ProtocolError> decode_frame(ByteSpan bytes) {
    if (bytes.size() < 4) return err(ProtocolError::Truncated{});
    const std::uint32_t length = read_be32(bytes.data());
    // The range checks come before the size check, so a bad length is reported as such even if the
    // rest of the frame has not been supplied.
    if (length < MIN_FRAME_LENGTH) return err(ProtocolError::InvalidFrameLength{length});
    if (length > MAX_FRAME_LENGTH) return err(ProtocolError::FrameTooLarge{length});
    // The length leaves out its own 4 bytes: an empty payload announces 6 and takes 10 bytes in
    // total.
    const std::size_t total = static_cast<std::size_t>(length) + 4;
    if (bytes.size() < total) return err(ProtocolError::Truncated{});
    if (bytes.size() > total) return err(ProtocolError::TrailingBytes{});
    Frame frame;
    frame.opcode = read_be16(bytes.data() + 4);
    frame.request_id = read_be32(bytes.data() + 6);
    frame.payload.assign(bytes.begin() + FRAME_HEADER_LEN, bytes.end());
    return frame;
}

// Call only with a length outside the limits, since whatever is not too small is reported as too
// large. Any partly collected frame is dropped.
ProtocolError FrameDecoder::fail(std::uint32_t length) {
    header_len_ = 0;
    body_ = FrameBytes();
    length_known_ = false;
    poisoned_ = true;
    if (length < MIN_FRAME_LENGTH) return ProtocolError::InvalidFrameLength{length};
    return ProtocolError::FrameTooLarge{length};
}

// The reassembly both pushes share. A frame that lies whole in the chunk goes to
// `whole(opcode, request_id, first payload byte, end)`; one collected across chunks goes to
// `collected(opcode, request_id, body)`, which may take the body over.
template <class Whole, class Collected>
Result<void, ProtocolError> FrameDecoder::take(ByteSpan chunk, Whole&& whole,
                                               Collected&& collected) {
    if (poisoned_) return err(ProtocolError::BufferPoisoned{});
    const std::uint8_t* in = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
        // Allowed only when no header bytes are held over, as otherwise `in` points into the
        // middle of a frame. The payload is passed on straight from the chunk, without going
        // through body_.
        if (header_len_ == 0 && left >= FRAME_HEADER_LEN) {
            // Fast path: a frame starts at this point of the chunk.
            const std::uint32_t length = read_be32(in);
            if (length < MIN_FRAME_LENGTH || length > MAX_FRAME_LENGTH) return err(fail(length));
            const std::size_t total = static_cast<std::size_t>(length) + 4;
            if (left >= total) {
                whole(read_be16(in + 4), read_be32(in + 6), in + FRAME_HEADER_LEN, in + total);
                in += total;
                left -= total;
                continue;
            }
        }
        if (!length_known_) {
            // The length is completed before the rest of the header, so a bad one is refused as
            // soon as its fourth byte arrives.
            const std::size_t n = std::min(left, 4 - header_len_);
            std::copy(in, in + n, header_ + header_len_);
            header_len_ += n;
            in += n;
            left -= n;
            if (header_len_ < 4) break;
            const std::uint32_t length = read_be32(header_);
            if (length < MIN_FRAME_LENGTH || length > MAX_FRAME_LENGTH) return err(fail(length));
            length_known_ = true;
            frame_len_ = static_cast<std::size_t>(length) + 4;
        }
        if (header_len_ < FRAME_HEADER_LEN) {
            const std::size_t n = std::min(left, FRAME_HEADER_LEN - header_len_);
            std::copy(in, in + n, header_ + header_len_);
            header_len_ += n;
            in += n;
            left -= n;
        }
        // Reached in the same pass as the last header byte, so a frame with an empty payload
        // (missing = 0) is delivered without waiting for more input.
        if (header_len_ == FRAME_HEADER_LEN) {
            // A length of 20 makes frame_len_ 24 and the payload 14; with 5 bytes already held, 9
            // are missing.
            const std::size_t missing = frame_len_ - FRAME_HEADER_LEN - body_.size();
            const std::size_t n = std::min(left, missing);
            // Storage grows with the bytes that arrived, never ahead of them.
            body_.insert(body_.end(), in, in + n);
            in += n;
            left -= n;
            if (n == missing) {
                collected(read_be16(header_ + 4), read_be32(header_ + 6), body_);
                // Must follow the callback, which reads body_ or moves from it. Assigning a new
                // object gives a known empty state in either case.
                body_ = FrameBytes();  // wiped as it is released
                header_len_ = 0;
                length_known_ = false;
                frame_len_ = 0;
            }
        }
    }
    return {};
}

// If a bad length follows good frames in the same chunk, only the error is returned and those
// frames are not. push_each has already passed such frames to its callback by then.
Result<std::vector<Frame>, ProtocolError> FrameDecoder::push(ByteSpan chunk) {
    std::vector<Frame> frames;
    auto taken = take(
        chunk,
        [&](std::uint16_t opcode, std::uint32_t request_id, const std::uint8_t* begin,
            const std::uint8_t* end) {
            Frame& frame = frames.emplace_back();
            frame.opcode = opcode;
            frame.request_id = request_id;
            frame.payload.assign(begin, end);
        },
        [&](std::uint16_t opcode, std::uint32_t request_id, FrameBytes& body) {
            Frame& frame = frames.emplace_back();
            frame.opcode = opcode;
            frame.request_id = request_id;
            // Takes over the collected storage without copying; take() replaces body_ right
            // afterwards.
            frame.payload = std::move(body);
        });
    if (!taken) return err(std::move(taken.error()));
    return frames;
}

Result<void, ProtocolError> FrameDecoder::push_each(
    ByteSpan chunk, const std::function<void(const FrameView&)>& on_frame) {
    return take(
        chunk,
        [&](std::uint16_t opcode, std::uint32_t request_id, const std::uint8_t* begin,
            const std::uint8_t* end) {
            // The view is valid only during the callback: it points into the chunk here, and into
            // body_ for a collected frame. The callback must not push to the same decoder, whose
            // state is not yet reset at that point.
            on_frame(FrameView{opcode, request_id,
                               ByteSpan(begin, static_cast<std::size_t>(end - begin))});
        },
        [&](std::uint16_t opcode, std::uint32_t request_id, const FrameBytes& body) {
            on_frame(FrameView{opcode, request_id, ByteSpan(body.data(), body.size())});
        });
}

}  // namespace lorvane::protocol
