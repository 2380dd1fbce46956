// Frames: a u32 big-endian length (6 + payload), a u16 opcode, a u32 request id, the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/common/secret_buffer.hpp"
#include "lorvane/protocol/errors.hpp"
#include "lorvane/protocol/field.hpp"

namespace lorvane::protocol {

inline constexpr std::size_t FRAME_HEADER_LEN = 10;
inline constexpr std::uint32_t MIN_FRAME_LENGTH = 6;
inline constexpr std::uint32_t MAX_FRAME_LENGTH = 1048576;

// Hands storage back only after overwriting it with zeros. A received frame may carry a ticket
// or a token: neither the frame's payload nor a buffer left behind when one grows may keep a
// copy in freed memory.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// The bytes of a frame's payload, wiped when released or reallocated.
using FrameBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

struct Frame {
    FrameBytes payload;
    std::uint32_t request_id = 0;
    std::uint16_t opcode = 0;

    bool operator==(const Frame&) const = default;
};

// The wire bytes of a frame (payload + 10 bytes).
Result<Bytes, EncodeError> encode_frame(const Frame& frame);

// Decodes exactly one whole frame, prefix included.
Result<Frame, ProtocolError> decode_frame(ByteSpan bytes);

// A frame completed by FrameDecoder::push_each: its payload is borrowed from the chunk (or
// from the decoder, for a frame that began in an earlier chunk) for the call only.
struct FrameView {
    std::uint16_t opcode = 0;
    std::uint32_t request_id = 0;
    ByteSpan payload;
};

// Reassembles frames from a stream that arrives in chunks of any size. The first invalid
// length prefix poisons it for good: the stream cannot be resynchronised.
class FrameDecoder {
public:
    // Consumes the whole chunk; returns every frame it completes, in order.
    Result<std::vector<Frame>, ProtocolError> push(ByteSpan chunk);

    // The same, handing each completed frame to `on_frame` as it is completed, without copying
    // a frame that lies whole in the chunk. On a framing error the frames handed out earlier
    // in this call are to be discarded by the caller, as push discards them.
    Result<void, ProtocolError> push_each(ByteSpan chunk,
                                          const std::function<void(const FrameView&)>& on_frame);

    bool poisoned() const { return poisoned_; }
    // Bytes of the incomplete frame held for the next push, prefix included.
    std::size_t buffered() const { return header_len_ + body_.size(); }

private:
    template <class Whole, class Collected>
    Result<void, ProtocolError> take(ByteSpan chunk, Whole&& whole, Collected&& collected);
    ProtocolError fail(std::uint32_t length);

    // The frame in progress: its 10 header bytes, then its payload as it arrives.
    std::uint8_t header_[10] = {};
    std::size_t header_len_ = 0;
    FrameBytes body_;
    std::size_t frame_len_ = 0;  // length + 4, once the prefix is known
    bool length_known_ = false;
    bool poisoned_ = false;
};

}  // namespace lorvane::protocol
