// The server's side of the request encoding: turns a frame the client sent back into the
// request it encodes, for the test servers.
#pragma once

#include "lorvane/common/result.hpp"
#include "lorvane/protocol/errors.hpp"
#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/request.hpp"

namespace lorvane::test {

// Reads the fields the request encoder writes for the frame's opcode; an opcode that is no
// request gives UnknownOpcode, a missing or mistyped field the getters' error, and a Hello
// without the protocol magic InvalidValue.
Result<protocol::ClientRequest, protocol::ProtocolError> decode_client_request(
    const protocol::Frame& frame);

}  // namespace lorvane::test
