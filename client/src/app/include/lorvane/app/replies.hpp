// Server messages of the current session: replies to requests and pushed events.
#pragma once

#include <cstdint>
#include <vector>

#include "lorvane/protocol/message.hpp"

namespace lorvane::app {

struct App;
struct Effect;

void handle_server_message(App& app, std::uint32_t request_id, protocol::ServerMessage message,
                           std::vector<Effect>& effects);

}  // namespace lorvane::app
