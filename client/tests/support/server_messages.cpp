/*
 * Encodes server messages for scripted servers and throws std::runtime_error when an encoder
 * refuses, so callers get plain bytes with no result to check. server_frame() takes the opcode
 * from the message and goes through raw_frame(), which doesn't check that opcode and payload
 * belong together.
 */
#include "support/server_messages.hpp"

#include <stdexcept>

#include "support/server_encoder.hpp"

namespace lorvane::test {
namespace {

using protocol::Bytes;
using protocol::ServerMessage;

// Has to run before the result is dereferenced, as the functions below move the value straight
// out.
template <class R>
void must(R&& result) {
    if (!result) throw std::runtime_error("test encoder: " + result.error().message());
}

}  // namespace

Bytes encode_server_payload(const ServerMessage& message) {
    auto payload = protocol::testing::encode_server_payload(message);
    must(payload);
    return std::move(*payload);
}

Bytes server_frame(const ServerMessage& message, std::uint32_t request_id) {
    return raw_frame(message.opcode(), request_id, encode_server_payload(message));
}

Bytes raw_frame(std::uint16_t opcode, std::uint32_t request_id, protocol::ByteSpan payload) {
    protocol::Frame frame{protocol::FrameBytes(payload.begin(), payload.end()), request_id, opcode};
    auto wire = protocol::encode_frame(frame);
    must(wire);
    return std::move(*wire);
}

ServerMessage welcome(std::uint32_t max_message_bytes, std::uint32_t max_frame_length,
                      std::uint16_t version) {
    return ServerMessage::Welcome{version, "test server", max_message_bytes, max_frame_length};
}

}  // namespace lorvane::test
