// Conversation titles and the conversation finder's matching.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/types.hpp"

namespace lorvane::app {

struct App;

// "#name" for a room in the list, "room {id}" for one that is not, "@peer".
std::string conversation_title(const App& app, const ConversationKey& key);
// The conversations whose label holds the query's characters in order, exact and prefix
// matches first, otherwise in sidebar order.
std::vector<ConversationKey> conversation_finder_rows(const App& app, std::string_view query);

}  // namespace lorvane::app
