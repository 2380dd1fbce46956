// Reactions and emoji insertion.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace lorvane::app {

struct App;
struct Effect;

// Opens the emoji picker to insert into the composer, or to react to the selected message.
void open_emoji_picker(App& app, bool react, std::string_view query, std::vector<Effect>& effects);
// Toggles the user's reaction on a message of the current conversation.
void send_reaction(App& app, std::uint64_t message_id, std::string_view key,
                   std::vector<Effect>& effects);

}  // namespace lorvane::app
