// Announcing the user's own typing, and who else types.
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

}  // namespace lorvane::app
