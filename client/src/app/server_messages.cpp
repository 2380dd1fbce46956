#include "server_messages.hpp"

#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "pushes.hpp"

namespace lorvane::app {

void handle_server_message(App& app, std::uint32_t request_id, protocol::ServerMessage message,
                           Effects& effects) {
    // A pushed kind that answers a request goes through the reply steps, which take its
    // request first.
    const bool whole = (request_id == 0 && apply_push(app, message, nullptr, effects)) ||
                       apply_reply(app, request_id, message, effects);
    if (whole) request_next_history(app, effects);
}

}  // namespace lorvane::app
