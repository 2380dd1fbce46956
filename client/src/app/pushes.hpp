// Pushed events (and the same kinds arriving as replies), and where a message belongs among a
// conversation's lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/protocol/message.hpp"

namespace lorvane::app {

inline constexpr std::string_view kVoiceSessionEnded = "Voice session ended; microphone stopped";

// "kicked by {}" or "banned by {}".
std::string removed_from_room_text(bool banned, std::string_view actor);

// Where a message id falls among lines whose messages are in ascending id order, local lines
// anywhere between them. Found by bisection: a new message costs the same in a long history.
struct LinePosition {
    bool duplicate = false;         // a message with that id is there already
    std::size_t before_locals = 0;  // before the local lines that precede the next newer message
    std::size_t next_message = 0;   // the next newer message's index (the end when none)
};
LinePosition locate_message(const ConversationLines& lines, std::uint64_t message_id);

// Files a new message into its conversation, counting it as unread or below the view.
void add_incoming_message(App& app, const ConversationKey& key, protocol::MessageRecord record);

// The arm of a pushed kind; false when `message` is not one. `removed` is the pending request
// the message answered, if any.
bool apply_push(App& app, protocol::ServerMessage& message, const PendingRequest* removed,
                Effects& effects);

}  // namespace lorvane::app
