// A plain server-message decoder over the public field getters, to check the production
// decoder against: both give the same message or the same error for any frame.
#pragma once

#include "lorvane/protocol/message.hpp"

namespace lorvane::protocol::testing {

Result<ServerMessage, ProtocolError> reference_decode_server_message(const Frame& frame);

}  // namespace lorvane::protocol::testing
