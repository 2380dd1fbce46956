#include "lorvane/protocol/frame.hpp"

#include <algorithm>

#include "frame_header.hpp"

namespace lorvane::protocol {
namespace {

std::uint32_t read_u32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

std::uint16_t read_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

Result<Bytes, EncodeError> encode_frame(const Frame& frame) {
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
    const std::uint32_t length = read_u32(bytes.data());
    if (length < MIN_FRAME_LENGTH) return err(ProtocolError::InvalidFrameLength{length});
    if (length > MAX_FRAME_LENGTH) return err(ProtocolError::FrameTooLarge{length});
    const std::size_t total = static_cast<std::size_t>(length) + 4;
    if (bytes.size() < total) return err(ProtocolError::Truncated{});
    if (bytes.size() > total) return err(ProtocolError::TrailingBytes{});
    Frame frame;
    frame.opcode = read_u16(bytes.data() + 4);
    frame.request_id = read_u32(bytes.data() + 6);
    frame.payload.assign(bytes.begin() + FRAME_HEADER_LEN, bytes.end());
    return frame;
}

Result<std::vector<Frame>, ProtocolError> FrameDecoder::fail(std::uint32_t length) {
    header_len_ = 0;
    body_ = FrameBytes();
    length_known_ = false;
    poisoned_ = true;
    if (length < MIN_FRAME_LENGTH) return err(ProtocolError::InvalidFrameLength{length});
    return err(ProtocolError::FrameTooLarge{length});
}

Result<std::vector<Frame>, ProtocolError> FrameDecoder::push(ByteSpan chunk) {
    if (poisoned_) return err(ProtocolError::BufferPoisoned{});
    std::vector<Frame> frames;
    const std::uint8_t* in = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
        if (header_len_ == 0 && left >= FRAME_HEADER_LEN) {
            // Fast path: a frame starts at this point of the chunk.
            const std::uint32_t length = read_u32(in);
            if (length < MIN_FRAME_LENGTH || length > MAX_FRAME_LENGTH) return fail(length);
            const std::size_t total = static_cast<std::size_t>(length) + 4;
            if (left >= total) {
                Frame& frame = frames.emplace_back();
                frame.opcode = read_u16(in + 4);
                frame.request_id = read_u32(in + 6);
                frame.payload.assign(in + FRAME_HEADER_LEN, in + total);
                in += total;
                left -= total;
                continue;
            }
        }
        if (!length_known_) {
            const std::size_t take = std::min(left, 4 - header_len_);
            std::copy(in, in + take, header_ + header_len_);
            header_len_ += take;
            in += take;
            left -= take;
            if (header_len_ < 4) break;
            const std::uint32_t length = read_u32(header_);
            if (length < MIN_FRAME_LENGTH || length > MAX_FRAME_LENGTH) return fail(length);
            length_known_ = true;
            frame_len_ = static_cast<std::size_t>(length) + 4;
        }
        if (header_len_ < FRAME_HEADER_LEN) {
            const std::size_t take = std::min(left, FRAME_HEADER_LEN - header_len_);
            std::copy(in, in + take, header_ + header_len_);
            header_len_ += take;
            in += take;
            left -= take;
        }
        if (header_len_ == FRAME_HEADER_LEN) {
            const std::size_t missing = frame_len_ - FRAME_HEADER_LEN - body_.size();
            const std::size_t take = std::min(left, missing);
            // Storage grows with the bytes that arrived, never ahead of them.
            body_.insert(body_.end(), in, in + take);
            in += take;
            left -= take;
            if (take == missing) {
                Frame& frame = frames.emplace_back();
                frame.opcode = read_u16(header_ + 4);
                frame.request_id = read_u32(header_ + 6);
                frame.payload = std::move(body_);
                body_ = FrameBytes();
                header_len_ = 0;
                length_known_ = false;
                frame_len_ = 0;
            }
        }
    }
    return frames;
}

}  // namespace lorvane::protocol
