// The 10 header bytes of a frame: length (6 + payload, u32), opcode (u16), request id (u32),
// all big-endian. Shared by the frame encoder and the wiping request encoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lorvane/protocol/frame.hpp"

namespace lorvane::protocol::detail {

// The payload length must already be checked against MAX_PAYLOAD_LEN.
inline void write_frame_header(std::uint8_t (&out)[FRAME_HEADER_LEN], std::size_t payload_len,
                               std::uint16_t opcode, std::uint32_t request_id) {
    const auto length = static_cast<std::uint32_t>(payload_len + 6);
    out[0] = static_cast<std::uint8_t>(length >> 24);
    out[1] = static_cast<std::uint8_t>(length >> 16);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    out[4] = static_cast<std::uint8_t>(opcode >> 8);
    out[5] = static_cast<std::uint8_t>(opcode);
    out[6] = static_cast<std::uint8_t>(request_id >> 24);
    out[7] = static_cast<std::uint8_t>(request_id >> 16);
    out[8] = static_cast<std::uint8_t>(request_id >> 8);
    out[9] = static_cast<std::uint8_t>(request_id);
}

}  // namespace lorvane::protocol::detail
