#include "lorvane/app/replies.hpp"

#include "lorvane/app/app.hpp"
#include "lorvane/app/effect.hpp"

namespace lorvane::app {

// Replies and pushed events are applied by their own work; the dispatcher already checks the
// session and routes them here.
void handle_server_message(App&, std::uint32_t, protocol::ServerMessage, Effects&) {}

}  // namespace lorvane::app
