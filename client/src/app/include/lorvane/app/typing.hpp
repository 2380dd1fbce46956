// Announcing the user's own typing, and the selection of one message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/types.hpp"
#include "lorvane/protocol/records.hpp"

namespace lorvane::app {

struct App;
struct StoredMessage;
struct Effect;

inline constexpr Duration kTypingRefresh = std::chrono::seconds(3);
// How long someone else's typing mark lasts without a newer push.
inline constexpr Duration kTypingMarkLifetime = std::chrono::seconds(6);

// The composer changed: announce typing, or withdraw it for an empty text or a command line.
void typing_activity(App& app, std::vector<Effect>& effects);
// Withdraws the announcement.
void stop_typing(App& app, std::vector<Effect>& effects);
// True when the announcement must be sent again.
bool typing_refresh_due(const ConversationKey& current, Instant now,
                        const std::pair<ConversationKey, Instant>& announced);
// Who else types in the current conversation: "{} is typing...", "{} and {} are typing..." or
// "{} people are typing...".
std::optional<std::string> typing_text(const App& app);

// "#name" for a room in the list, "room {id}" for one that is not, "@peer".
std::string conversation_title(const App& app, const ConversationKey& key);
// The conversations whose label holds the query's characters in order, exact and prefix
// matches first, otherwise in sidebar order.
std::vector<ConversationKey> conversation_finder_rows(const App& app, std::string_view query);

// The message with that id in the current conversation.
const StoredMessage* current_message(const App& app, std::uint64_t message_id);
// The selected message of the current conversation.
const StoredMessage* selected_message(const App& app);
// Moves the selection one message older or newer; with nothing selected, the newest message.
void move_message_selection(App& app, bool older);
// Selects a message of the current conversation; false when it is not there.
bool select_message(App& app, std::uint64_t message_id, std::vector<Effect>& effects);

}  // namespace lorvane::app
