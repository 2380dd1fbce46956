// The selection of one message of the current conversation.
#pragma once

#include <cstdint>
#include <vector>

namespace lorvane::app {

struct App;
struct StoredMessage;
struct Effect;

// The message with that id in the current conversation.
const StoredMessage* current_message(const App& app, std::uint64_t message_id);
// The selected message of the current conversation.
const StoredMessage* selected_message(const App& app);
// Moves the selection one message older or newer; with nothing selected, the newest message.
void move_message_selection(App& app, bool older);
// Selects a message of the current conversation; false when it is not there.
bool select_message(App& app, std::uint64_t message_id, std::vector<Effect>& effects);

}  // namespace lorvane::app
