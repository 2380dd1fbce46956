// The current conversation and the conversation list: opening one (with the composer saved
// and restored per conversation), history and member-list requests, scrolling, local lines
// and the mouse-capture toggle.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lorvane/app/conversation.hpp"
#include "lorvane/app/types.hpp"

namespace lorvane::app {

struct App;
struct Effect;

inline constexpr std::string_view kMouseEnabled = "Mouse enabled";
inline constexpr std::string_view kMouseOff =
    "Mouse off; terminal selection enabled (F2 restores mouse)";
inline constexpr std::uint16_t kHistoryPageSize = 100;
inline constexpr std::size_t kMaxMemberRequests = 4;

// The row of a joined room.
RoomEntry* find_room(App& app, std::uint64_t room_id);
const RoomEntry* find_room(const App& app, std::uint64_t room_id);

// Rooms in order, then direct conversations in order.
std::vector<ConversationKey> conversation_list(const App& app);
// The view fields of the row of that conversation.
ConversationView* conversation_state(App& app, const ConversationKey& key);
const ConversationView* conversation_state(const App& app, const ConversationKey& key);
// The current conversation's scroll offset; 0 without one.
std::uint64_t conversation_scroll(const App& app);

void open_conversation(App& app, std::optional<ConversationKey> key, std::vector<Effect>& effects);
void scroll_conversation(App& app, bool up, std::uint64_t lines, std::vector<Effect>& effects);
void scroll_to_latest(App& app);
void request_history(App& app, const ConversationKey& key, std::optional<std::uint64_t> before,
                     std::vector<Effect>& effects);
// Sends queued member-list requests, at most four outstanding.
void request_next_history(App& app, std::vector<Effect>& effects);
// Adds a local line to the current conversation.
void push_local_line(App& app, std::string_view text);
void set_mouse_capture_state(App& app, bool on, std::vector<Effect>& effects);
void scroll_sidebar(App& app, bool up);

}  // namespace lorvane::app
