#include "lorvane/app/reactions.hpp"

#include "lorvane/app/app.hpp"
#include "lorvane/app/effect.hpp"

namespace lorvane::app {

// The emoji picker and reactions come with their own work; the dispatcher already routes here.
void open_emoji_picker(App&, bool, std::string_view, Effects&) {}

void send_reaction(App&, std::uint64_t, std::string_view, Effects&) {}

}  // namespace lorvane::app
