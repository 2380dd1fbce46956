// The current conversation and the conversation list: opening one (with the composer saved
// and restored per conversation), history and member-list requests, scrolling, local lines
// and the mouse-capture toggle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// What the message view draws of a conversation. `lines` refers to the row's own lines (no
// copy) and is valid until the App changes next.
struct ConversationSummary {
    std::optional<std::uint64_t> unread_marker;
    ConversationLinesView lines;
    std::uint64_t scroll = 0;
    std::uint32_t unread = 0;
    std::uint32_t new_below = 0;
    bool mentioned = false;
    bool more_history = false;
    bool history_loaded = false;
    bool history_loading = false;
};

// A message send of the current session that is numbered and still awaits its reply.
struct PendingSend {
    std::string text;
    std::uint64_t sent_at_ms = 0;
    std::uint32_t request_id = 0;

    bool operator==(const PendingSend&) const = default;
};

// The row of a joined room.
RoomEntry* find_room(App& app, std::uint64_t room_id);
const RoomEntry* find_room(const App& app, std::uint64_t room_id);

// Rooms in order, then direct conversations in order.
std::vector<ConversationKey> conversation_list(const App& app);
// The view fields of the row of that conversation.
ConversationView* conversation_state(App& app, const ConversationKey& key);
const ConversationView* conversation_state(const App& app, const ConversationKey& key);
// The view fields of that conversation's row; none without a row.
std::optional<ConversationSummary> conversation_summary(const App& app, const ConversationKey& key);
// The conversation's sends still on their way, by request id.
std::vector<PendingSend> pending_notices(const App& app, const ConversationKey& key);
// The current conversation's scroll offset; 0 without one.
std::uint64_t conversation_scroll(const App& app);

void open_conversation(App& app, std::optional<ConversationKey> key, std::vector<Effect>& effects);
void scroll_conversation(App& app, bool up, std::uint64_t lines, std::vector<Effect>& effects);
void scroll_to_latest(App& app);
void request_history(App& app, const ConversationKey& key, std::optional<std::uint64_t> before,
                     std::vector<Effect>& effects);
// Moves a room's member list to the front of the request queue unless it is loaded, asked for
// or the room is unknown.
void queue_members_first(App& app, std::uint64_t room_id);
// Sends queued member-list requests, at most four outstanding.
void request_next_history(App& app, std::vector<Effect>& effects);
// Sets a conversation's unread count and mention mark, keeping the App's totals.
void set_unread(App& app, ConversationView& view, std::uint32_t unread, bool mentioned);
// Counts the totals again, after conversations were added or removed in bulk.
void recount_unread(App& app);
// A local line as the App adds it: stamped with the tick and the wall clock, and numbered.
ConversationLine::Local make_local_line(App& app, std::string text);
// Adds a local line to the current conversation.
void push_local_line(App& app, std::string_view text);
void set_mouse_capture_state(App& app, bool on, std::vector<Effect>& effects);
void scroll_sidebar(App& app, bool up);

}  // namespace lorvane::app
