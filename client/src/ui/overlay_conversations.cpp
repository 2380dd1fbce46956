// The conversation finder and the room browser.
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/finder.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/overlays.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"
#include "overlay_bodies.hpp"

namespace lorvane::ui {

using term::Line;
using term::Span;

// No unread messages give an empty string, which takes no columns, so the name can use that space.
std::string unread_part_text(std::uint32_t unread) {
    return unread > 0 ? " " + std::to_string(unread) + " unread " : std::string();
}

std::string joined_text(std::uint32_t members) {
    return "joined · " + std::to_string(members);
}

// Builds a row exactly as wide as the list if the parts fit: 2 columns for the marker, the name,
// blanks, and the unread part at the right. In 50 columns, " 3 unread " takes 10, so the name is
// cut to 38, and a name of 20 gets 18 blanks.
Line conversation_finder_row(const app::App& app, const protocol::ConversationKey& key,
                             std::size_t index, std::size_t selected, std::size_t width) {
    const auto summary = app::conversation_summary(app, key);
    // A conversation without a summary counts as having nothing unread.
    const std::string unread = unread_part_text(summary ? summary->unread : 0);
    const std::size_t unread_width = text_width(unread);
    const std::string name =
        truncate_to_width(conversation_label(app, key), sat_sub(width, unread_width + 2));
    const std::size_t fill = sat_sub(width, text_width(name) + unread_width + 2);
    return Line({row_marker(index, selected), Span(name, term::fg(palette::kText)),
                 Span(std::string(fill, ' ')), Span(unread, term::fg(palette::kAccent))});
}

Line room_browser_row(const app::App& app, const protocol::RoomInfo& room, std::size_t index,
                      std::size_t selected, std::size_t width) {
    // A room that the app already holds is marked as joined; for others the bare member count is
    // shown.
    const std::string right = app::find_room(app, room.room_id) != nullptr
                                  ? joined_text(room.member_count)
                                  : std::to_string(room.member_count);
    const std::size_t right_width = text_width(right);
    // The 4 columns are the marker, the closing blank and at least one blank before the count. In
    // 52 columns, "joined · 12" takes 11, so a name of 37 still leaves a fill of 1.
    const std::string name =
        truncate_to_width("#" + sanitized(room.name, false), sat_sub(width, right_width + 4));
    const std::size_t fill = sat_sub(width, text_width(name) + right_width + 3);
    return Line({row_marker(index, selected), Span(name, term::fg(palette::kText)),
                 Span(std::string(fill, ' ')), Span(right, term::fg(palette::kSecondary)),
                 Span(" ")});
}

OverlayBody finder_body(const app::App& app, const app::Overlay::Conversations& finder,
                        std::size_t width) {
    OverlayBody body;
    body.title = std::string(kSwitchConversationTitle);
    body.hint = std::string(kFinderHint);
    // The rows are worked out from the query at each draw, so the selection is an index into the
    // filtered list.
    const auto rows = app::conversation_finder_rows(app, finder.query);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        body.items.push_back(
            one_line(conversation_finder_row(app, rows[i], i, finder.selection, width)));
    }
    if (rows.empty()) body.items.push_back(dim_item(kNoConversationsFound, palette::kSecondary));
    // The notice for an empty result is an item too; turning selection off keeps it from being
    // highlighted as a match.
    body.selectable = !rows.empty();
    body.selected = finder.selection;
    return body;
}

OverlayBody rooms_body(const app::App& app, const app::Overlay::Rooms& rooms, std::size_t width) {
    OverlayBody body;
    body.title = std::string(kRoomsTitle);
    body.hint = std::string(kRoomsHint);
    // The rows come ready from the overlay's own state, unlike the finder's.
    for (std::size_t i = 0; i < rooms.rows.size(); ++i) {
        body.items.push_back(
            one_line(room_browser_row(app, rooms.rows[i], i, rooms.selection, width)));
    }
    if (rooms.rows.empty()) body.items.push_back(dim_item(kNoRooms, palette::kSecondary));
    body.selectable = !rooms.rows.empty();
    body.selected = rooms.selection;
    return body;
}

}  // namespace lorvane::ui
