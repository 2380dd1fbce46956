// The server's messages of the current session: one entry, which hands a push to its arm
// (pushes.hpp) and everything else to the reply steps (replies.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "lorvane/protocol/message.hpp"

namespace lorvane::app {

struct App;
struct Effect;

// One message of the current session; `request_id` 0 for a push. Never fails.
void handle_server_message(App& app, std::uint32_t request_id, protocol::ServerMessage message,
                           std::vector<Effect>& effects);

// A reply, or a message without a request whose kind is not pushed (the welcome): takes the
// pending request and the intents it left behind, then runs the arm of its kind. False when
// it ends before the common tail.
bool apply_reply(App& app, std::uint32_t request_id, protocol::ServerMessage& message,
                 std::vector<Effect>& effects);

}  // namespace lorvane::app
