// The modal panel over the main screen: one bordered box per open overlay with its title, key
// hints, close control, optional search row and a scrolled list of items, and the bodies of
// every kind (help, message actions, reactions, emoji, conversations, rooms, members, voice
// members, devices, radio queue, notices, retry confirmation).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/term/text.hpp"
#include "lorvane/ui/draw.hpp"

namespace lorvane::ui {

// What one overlay shows; rebuilt every frame.
struct OverlayBody {
    bool selectable = false;
    std::size_t selected = 0;  // meaningful only when selectable
    std::string title;
    std::vector<term::Span> title_right;
    std::string hint;
    // One entry per selectable (or clickable) item, each of one or more lines.
    std::vector<std::vector<term::Line>> items;
};

inline constexpr std::string_view kSearchPrompt = " > ";
inline constexpr std::size_t kOverlayMaxHeight = 22;

// Width of the box for an overlay kind (borders included); 0 for the kinds drawn elsewhere.
std::uint16_t overlay_width_cap(const app::Overlay& overlay);

// Where the list starts and how far it may scroll: the selected item (first line and one past
// its last) is kept wholly visible with the fewest lines skipped.
struct OverlayScroll {
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;

    bool operator==(const OverlayScroll&) const = default;
};
struct SelectedLines {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};
OverlayScroll overlay_scroll_limit(std::uint64_t total_lines, std::uint64_t rows,
                                   std::optional<SelectedLines> selected,
                                   std::uint64_t user_scroll);

// The open overlay's body for a list `inner_width` columns wide; empty for the kinds drawn
// elsewhere.
OverlayBody draw_overlay_body(const app::App& app, std::uint16_t inner_width);

// Draws the open overlay within `area` and pushes its regions; returns the largest scroll
// offset of its list (0 when nothing is drawn).
std::uint64_t draw_overlay(const app::App& app, term::Frame& frame, term::Rect area,
                           ClickSink& out);

// Help.
struct HelpRow {
    std::string_view label;
    std::string_view text;
};
extern const std::array<HelpRow, 28> kHelpRows;
extern const std::array<HelpRow, 11> kKeyHelpRows;
inline constexpr std::string_view kHelpTitle = " help ";
inline constexpr std::string_view kEscClose = " Esc close ";
std::vector<term::Line> help_row(std::size_t inner_width, std::string_view label,
                                 std::string_view text, term::Rgb label_colour);

// Message actions, quick reactions and the emoji picker.
inline constexpr std::array<std::string_view, 3> kMessageActions = {"Reply", "React",
                                                                    "Copy message"};
inline constexpr std::array<std::string_view, 6> kQuickReactions = {"like", "love", "laugh",
                                                                    "wow",  "sad",  "cat"};
inline constexpr std::string_view kMessageTitle = " message ";
inline constexpr std::string_view kEnterChoose = " Enter choose ";
inline constexpr std::string_view kMoreEmoji = "More emoji...";
inline constexpr std::string_view kReactTitle = " react ";
inline constexpr std::string_view kReactionsHint = " Enter toggle · Esc close ";
inline constexpr std::string_view kEmojiTitle = " emoji ";
inline constexpr std::string_view kReactWithEmojiTitle = " react with emoji ";
inline constexpr std::string_view kNoMatchingEmoji = " No matching emoji";
inline constexpr std::string_view kNoReactions = "No reactions";
inline constexpr std::string_view kSelectedMark = "▸ ";
inline constexpr std::string_view kUnselectedMark = "  ";
std::string react_title(std::string_view author);                        // " react · {} "
std::string reaction_count_text(std::size_t users, bool added);          // "12 added"
std::string reaction_users_text(const std::vector<std::string>& users);  // "a, b, c +2"
term::Line overlay_list_row(std::size_t index, std::size_t selected, std::string_view text,
                            std::string_view suffix, bool highlighted, std::size_t width);

// Conversation finder and room browser.
inline constexpr std::string_view kSwitchConversationTitle = " switch conversation ";
inline constexpr std::string_view kFinderHint = " Enter open · Esc close ";
inline constexpr std::string_view kNoConversationsFound = " No conversations found";
inline constexpr std::string_view kRoomsTitle = " rooms ";
inline constexpr std::string_view kRoomsHint = " Enter join · Esc close ";
inline constexpr std::string_view kNoRooms = " No rooms";
std::string unread_part_text(std::uint32_t unread);  // " 3 unread "
std::string joined_text(std::uint32_t members);      // "joined · 4"
term::Line conversation_finder_row(const app::App& app, const protocol::ConversationKey& key,
                                   std::size_t index, std::size_t selected, std::size_t width);
term::Line room_browser_row(const app::App& app, const protocol::RoomInfo& room, std::size_t index,
                            std::size_t selected, std::size_t width);

// Members, voice members and devices.
inline constexpr std::string_view kMembersTitle = " members ";
inline constexpr std::string_view kNoActiveRoom = " No active room";
inline constexpr std::string_view kScrollHint = " ↑↓ scroll · Esc close ";
inline constexpr std::string_view kLoadingMembers = " ◌ loading members…";
inline constexpr std::string_view kOwnerMark = "owner ";
inline constexpr std::string_view kNobodyInVoice = " Nobody in voice";
inline constexpr std::string_view kLoadingParticipants = " Loading voice participants...";
inline constexpr std::string_view kYouMark = " you ";
inline constexpr std::string_view kVoiceDevicesTitle = " voice devices ";
inline constexpr std::string_view kLoadingDevices = " Loading audio devices...";
std::string members_title(std::string_view room_name);    // " members · #{} "
std::string voice_members_title(std::string_view label);  // " voice · {} "
std::string volume_text(unsigned percent);                // " 100% "
term::Line member_row(const protocol::RoomMember& member, std::string_view owner,
                      std::size_t width);
term::Line voice_participant_row(const app::App& app, const protocol::VoiceParticipant& p,
                                 std::size_t width);
// The room's participants in the order the overlay lists them.
std::vector<protocol::VoiceParticipant> sorted_participants(const app::App& app,
                                                            std::uint64_t room);

// Radio queue.
inline constexpr std::string_view kLoadingRadioQueue = "Loading radio queue";
inline constexpr std::string_view kNothingPlaying = "Nothing playing";
inline constexpr std::string_view kQueueEmpty = "Queue empty";
std::string radio_queue_title(std::string_view label);  // " radio {} "
std::string radio_queue_header(const protocol::RadioQueueState& state);
std::string queue_track_title(std::string_view position, const protocol::RadioTrack& track);
std::string queue_track_detail(const protocol::RadioTrack& track);

// Notices and retry confirmation.
inline constexpr std::string_view kNoticesTitle = " notices ";
inline constexpr std::string_view kNoticesHint = " R retry · D dismiss · Esc close ";
inline constexpr std::string_view kNoUnresolved = " No unresolved outcomes";
inline constexpr std::string_view kAccountTarget = "account";
inline constexpr std::string_view kRetryTitle = " retry? ";
inline constexpr std::string_view kRetryHint = " Tab switch · Enter confirm · Esc cancel ";
inline constexpr std::string_view kRetryWarning =
    "The original may already have been delivered. Retrying can create a duplicate.";
inline constexpr std::string_view kRetryButton = "[ Retry ]";
inline constexpr std::string_view kCancelButton = "[ Cancel ]";
inline constexpr std::string_view kRetryNeedsOriginal =
    " retry needs the original server and account";
std::string unresolved_text(std::size_t count);  // " ⚠ 3 unresolved "
std::vector<term::Line> notice_item(const app::App& app, const app::DeliveryNotice& notice,
                                    std::size_t index, std::size_t selected, std::size_t width);

}  // namespace lorvane::ui
