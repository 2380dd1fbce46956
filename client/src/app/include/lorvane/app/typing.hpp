// Announcing the user's own typing, and the selection of one message.
#pragma once

#include <cstdint>
#include <vector>

#include "lorvane/app/types.hpp"

namespace lorvane::app {

struct App;
struct Effect;

inline constexpr Duration kTypingRefresh = std::chrono::seconds(3);

// The composer changed: announce typing, or withdraw it for an empty text or a command line.
void typing_activity(App& app, std::vector<Effect>& effects);
// Withdraws the announcement.
void stop_typing(App& app, std::vector<Effect>& effects);
// True when the announcement must be sent again.
bool typing_refresh_due(const ConversationKey& current, Instant now,
                        const std::pair<ConversationKey, Instant>& announced);
// Moves the selection one message older or newer; with none selected, the newest message.
void move_message_selection(App& app, bool older);
// Selects a message of the current conversation; false when it is not there.
bool select_message(App& app, std::uint64_t message_id, std::vector<Effect>& effects);

}  // namespace lorvane::app
