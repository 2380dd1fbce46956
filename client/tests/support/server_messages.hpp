// A test-only encoder of server messages over the production field writers, so that the
// scripted servers can send any message with any request id.
#pragma once

#include <cstdint>

#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/message.hpp"

namespace lorvane::test {

// The payload of a message (its fields).
protocol::Bytes encode_server_payload(const protocol::ServerMessage& message);

// The complete wire bytes of the message's frame.
protocol::Bytes server_frame(const protocol::ServerMessage& message, std::uint32_t request_id);

// The wire bytes of a frame with any opcode and payload.
protocol::Bytes raw_frame(std::uint16_t opcode, std::uint32_t request_id,
                          protocol::ByteSpan payload = {});

// A typical Welcome: version 1, "test server", the given limits.
protocol::ServerMessage welcome(std::uint32_t max_message_bytes = 4000,
                                std::uint32_t max_frame_length = 1048576,
                                std::uint16_t version = 1);

}  // namespace lorvane::test
