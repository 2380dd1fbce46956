/*
 * Lays out rooms and direct conversations as one list of rows, draws the visible window of it and
 * reports click regions. sidebar_row_count, sidebar_selected_row and sidebar_row share one row
 * numbering, so a change to the order or the headers must be made in all three. sidebar_content
 * takes the first row from sidebar_scroll_offset and builds the visible rows as a snapshot;
 * draw_sidebar_content works from that snapshot alone, without the app. Given a null buffer it
 * reports the regions and paints nothing, which suits a caller that keeps the cells it drew
 * before.
 */
#include "lorvane/ui/sidebar.hpp"

#include <algorithm>

#include "lorvane/common/saturating.hpp"
#include "lorvane/term/text.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {

using term::Rect;
using term::Span;
using term::Style;

namespace {

constexpr std::string_view kSelectedPrefix = "▸ ";
// Two spaces, so its byte size is also its width. The selected prefix fills the same two columns
// but takes four bytes, which is why the width sums use this one.
constexpr std::string_view kPlainPrefix = "  ";
constexpr std::string_view kOnline = "●";
constexpr std::string_view kOffline = "○";
constexpr std::string_view kUnknownPresence = " ";
constexpr std::string_view kRule = "─";
constexpr std::string_view kRuleLeft = "├";
constexpr std::string_view kRuleRight = "┤";
constexpr std::string_view kSideRule = "│";

// Where the rows go: the panel's inside when roomy, else the area without its last column.
Rect content_area(Rect area, bool roomy) {
    if (roomy) return panel_inner(area);
    // The last column is kept for the side rule; sat_sub leaves an empty area at width 0.
    return Rect{area.x, area.y, clamp_u16(sat_sub<std::size_t>(area.width, 1)), area.height};
}

// Builds a row that fills width when the reserved parts fit. At width 20 with a presence mark and
// 5 unread, 2 + 2 + 4 = 8 columns are reserved and the label may take 12; a label of 5 gets 7
// columns of padding, then a space and the badge " 5 ".
std::vector<Span> conversation_pieces(const SidebarRow::Conversation& row, std::size_t width) {
    // Selection wins over unread: a selected row keeps the highlight, and its badge still shows
    // the count.
    const Style base = row.selected ? term::fg_bg(palette::kText, palette::kHighlight).with_bold()
                       : row.unread > 0
                           ? term::fg_bg(palette::kText, palette::kBackground).with_bold()
                           : term::fg_bg(palette::kText, palette::kBackground);
    const std::string badge = row.unread > 0 ? unread_badge(row.unread) : std::string();
    const std::size_t badge_width = text_width(badge);
    const std::size_t reserved =
        kPlainPrefix.size() + (row.presence ? 2 : 0) + (badge.empty() ? 0 : badge_width + 1);
    const std::string label = truncate_to_width(row.label, sat_sub(width, reserved));

    std::vector<Span> pieces;
    pieces.emplace_back(std::string(row.selected ? kSelectedPrefix : kPlainPrefix), base);
    if (row.presence) {
        pieces.emplace_back(std::string(row.presence->glyph) + " ",
                            base.with_fg(row.presence->colour));
    }
    pieces.emplace_back(label, base);
    const std::size_t used = reserved + text_width(label);
    // The padding goes between label and badge, so badges line up at the right edge.
    pieces.emplace_back(std::string(sat_sub(width, used), ' '), base);
    if (!badge.empty()) {
        pieces.emplace_back(" ", base);
        const term::Rgb badge_bg = row.mention ? palette::kRed : palette::kAccent;
        pieces.emplace_back(badge, term::fg_bg(palette::kBackground, badge_bg).with_bold());
    }
    return pieces;
}

}  // namespace

std::string unread_badge(std::uint32_t unread) {
    // Counts up to 99 are written out, as in " 99 "; from 100 a fixed text keeps the badge from
    // growing with the number.
    if (unread >= 100) return std::string(kBadgeOverflow);
    return " " + std::to_string(unread) + " ";
}

std::size_t sidebar_row_count(const app::App& app, bool roomy) {
    // The rooms header is a row only when not roomy, while the header of the direct conversations
    // counts even if there are none. With 3 rooms and 2 directs that makes 6 rows when roomy and 7
    // otherwise.
    return (roomy ? 0 : 1) + app.conversations.rooms.size() + 1 + app.conversations.directs.size();
}

std::optional<std::size_t> sidebar_selected_row(const app::App& app, bool roomy) {
    if (!app.conversations.current) return std::nullopt;
    const std::size_t first_room = roomy ? 0 : 1;
    // With 3 rooms and no roomy layout, row 0 is a header, rows 1 to 3 are rooms, row 4 is the
    // second header and the first direct is row 1 + 3 + 1 = 5.
    const std::size_t first_direct = first_room + app.conversations.rooms.size() + 1;
    return std::visit(
        Overloaded{
            [&](const protocol::ConversationKey::Room& r) -> std::optional<std::size_t> {
                for (std::size_t i = 0; i < app.conversations.rooms.size(); ++i) {
                    if (app.conversations.rooms[i].info.room_id == r.room_id) return first_room + i;
                }
                // The current conversation may be absent from the list; the caller then treats it
                // like having none.
                return std::nullopt;
            },
            [&](const protocol::ConversationKey::Direct& d) -> std::optional<std::size_t> {
                for (std::size_t i = 0; i < app.conversations.directs.size(); ++i) {
                    if (app.conversations.directs[i].peer == d.peer) return first_direct + i;
                }
                return std::nullopt;
            },
        },
        app.conversations.current->value);
}

// The index must be below sidebar_row_count for the same roomy value, since the lookup in directs
// has no bounds check.
SidebarRow sidebar_row(const app::App& app, bool roomy, std::size_t index) {
    if (!roomy) {
        if (index == 0) return SidebarRow::Header{kRoomsHeader};
        // From here the index counts as in the roomy layout, so the rest serves both.
        --index;
    }
    if (index < app.conversations.rooms.size()) {
        const app::RoomEntry& room = app.conversations.rooms[index];
        protocol::ConversationKey key{protocol::ConversationKey::Room{room.info.room_id}};
        // Compared before the key is moved into the row below.
        const bool selected = app.conversations.current == key;
        return SidebarRow::Conversation{"#" + sanitized(room.info.name, false),
                                        std::move(key),
                                        std::nullopt,
                                        room.view.unread,
                                        room.view.mentioned,
                                        selected};
    }
    index -= app.conversations.rooms.size();
    if (index == 0) return SidebarRow::Header{kDmsHeader};
    // Index 0 was the header, hence the minus one: roomy with 3 rooms, row 5 becomes 2 here and
    // picks directs[1].
    const app::DirectEntry& direct = app.conversations.directs[index - 1];
    protocol::ConversationKey key{protocol::ConversationKey::Direct{direct.peer}};
    const bool selected = app.conversations.current == key;
    // A peer missing from the presence map gets a blank mark instead of the offline one. It still
    // takes its two columns, so the names stay aligned.
    PresenceMark presence{kUnknownPresence, palette::kDim};
    if (auto it = app.members.presence.find(direct.peer); it != app.members.presence.end()) {
        presence = it->second ? PresenceMark{kOnline, palette::kGreen}
                              : PresenceMark{kOffline, palette::kDim};
    }
    return SidebarRow::Conversation{
        sanitized(direct.peer, false), std::move(key), presence, direct.view.unread,
        direct.view.mentioned,         selected};
}

std::vector<SidebarRow> sidebar_rows(const app::App& app, bool roomy) {
    std::vector<SidebarRow> rows;
    const std::size_t count = sidebar_row_count(app, roomy);
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        rows.push_back(sidebar_row(app, roomy, i));
    return rows;
}

app::SidebarScroll sidebar_scroll_offset(const app::App& app, Rect sidebar, bool roomy) {
    // The same rule as the drawing, so that the wheel and the frame agree on what is visible.
    // Only the count and the selected row's place matter: no row is built.
    const std::uint64_t visible = content_area(sidebar, roomy).height;
    // The furthest first row that still fills the view: 50 rows with 20 visible give 30, and a
    // list that fits gives 0.
    const std::uint64_t max_first = sat_sub<std::uint64_t>(sidebar_row_count(app, roomy), visible);
    std::uint64_t first = 0;
    if (app.frame.sidebar_scroll) {
        // A stored scroll position takes precedence over following the selection. It is clamped on
        // reading, so a list that has shrunk or a taller panel doesn't leave the view past the
        // end.
        first = std::min(*app.frame.sidebar_scroll, max_first);
    } else if (visible > 0) {
        const std::uint64_t selected = sidebar_selected_row(app, roomy).value_or(0);
        // Scrolls just far enough to put the selected row last: with 20 visible, row 25 gives 25 -
        // 19 = 6, showing rows 6 to 25. The test for visible > 0 keeps visible - 1 from wrapping.
        first = selected < visible - 1 ? 0 : selected - (visible - 1);
    }
    return {first, max_first};
}

void draw_sidebar(const app::App& app, term::Buffer& buf, Rect area, bool roomy, ClickSink& out) {
    draw_sidebar_content(&buf, sidebar_content(app, area, roomy), out);
}

SidebarContent sidebar_content(const app::App& app, Rect area, bool roomy) {
    SidebarContent c;
    c.area = area;
    c.roomy = roomy;
    const Rect content = content_area(area, roomy);
    // The area and layout are already set, so the frame can still be drawn around a panel too
    // small for rows.
    if (area.empty() || content.width < 2 || content.height == 0) return c;
    // Only the visible rows are built: the list may hold thousands of conversations.
    c.total = sidebar_row_count(app, roomy);
    c.first = sidebar_scroll_offset(app, area, roomy).first_row;
    const std::size_t count = std::min<std::size_t>(content.height, sat_sub(c.total, c.first));
    c.rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        c.rows.push_back(sidebar_row(app, roomy, c.first + i));
    return c;
}

void draw_sidebar_content(term::Buffer* buf, const SidebarContent& c, ClickSink& out) {
    const Rect area = c.area;
    const bool roomy = c.roomy;
    if (area.empty()) return;
    // The whole panel is reported ahead of the conversation rows that lie inside it.
    out.push_click_region(area, app::ClickTarget::Sidebar{});
    const Style rule_style = term::fg(palette::kBorder);
    // Without a buffer only the painting is skipped; the code below must still run to report the
    // row regions.
    if (buf == nullptr) {
    } else if (roomy) {
        PanelSpec spec;
        spec.top_left = {Span(std::string(kSidebarTitle), term::fg(palette::kSecondary))};
        spec.border_style = rule_style;
        draw_panel(*buf, spec, area);
    } else {
        const auto last = static_cast<std::uint16_t>(area.right() - 1);
        // The counter is wider than the 16-bit coordinates so that it can't wrap at the bottom of
        // the range.
        for (unsigned y = area.y; y < area.bottom(); ++y) {
            buf->set_string(last, static_cast<std::uint16_t>(y), kSideRule, rule_style);
        }
    }
    const Rect content = content_area(area, roomy);
    if (content.width < 2 || content.height == 0) return;
    // One column on the left stays free as a margin; the width check above guarantees at least one
    // column for the row.
    const std::size_t row_width = content.width - 1u;
    const auto row_x = static_cast<std::uint16_t>(content.x + 1);
    const std::size_t first = c.first;
    const std::size_t count = c.rows.size();
    const bool hidden_above = first > 0;
    const bool hidden_below = first + count < c.total;
    for (std::size_t i = 0; i < count; ++i) {
        const SidebarRow& row = c.rows[i];
        const unsigned y_wide = content.y + static_cast<unsigned>(i);
        const auto y = static_cast<std::uint16_t>(y_wide);
        const auto* conv = row.get_if<SidebarRow::Conversation>();
        const bool selected = conv != nullptr && conv->selected;
        // The first or last visible row gives way to an overflow mark when more rows lie beyond
        // it. With 50 rows and rows 6 to 25 in view both ends are marked, but a selected row at an
        // end is kept so that it stays readable.
        const bool mark =
            !selected && ((i == 0 && hidden_above) || (i + 1 == count && hidden_below));
        // A marked row doesn't show its conversation, so it must not open it. The bound on y keeps
        // the row's lower edge, y + 1, within 16 bits.
        if (!mark && conv != nullptr && y_wide < 0xFFFF) {
            out.push_click_region({row_x, y, clamp_u16(row_width), 1},
                                  app::ClickTarget::Conversation{conv->key});
        }
        // Has to come after the region above, which is needed with or without a buffer.
        if (buf == nullptr) continue;
        if (mark) {
            buf->set_string(row_x, y, pad_center(kOverflowMark, row_width), term::fg(palette::kDim),
                            clamp_u16(row_width));
        } else if (const auto* header = row.get_if<SidebarRow::Header>()) {
            const std::string label = " " + std::string(header->label) + " ";
            if (roomy) {
                // The divider joins the panel's side borders.
                std::uint16_t x = buf->set_string(area.x, y, kRuleLeft, rule_style);
                // Continues from the column the tee ended at; the rule and the right tee chain on
                // in the same way.
                x = buf->set_string(x, y, label, term::fg(palette::kSecondary));
                std::string rule;
                // The rule fills what the label and the two tees leave: an area of 24 with a label
                // of 5 needs 17. It is measured on the whole area, not the row, because the
                // divider overwrites the side borders drawn earlier.
                for (std::size_t k = 0; k < sat_sub<std::size_t>(area.width, text_width(label) + 2);
                     ++k) {
                    rule += kRule;
                }
                x = buf->set_string(x, y, rule, rule_style);
                buf->set_string(x, y, kRuleRight, rule_style);
            } else {
                const std::string text = " " + std::string(header->label);
                buf->set_string(row_x, y, truncate_to_width(text, row_width),
                                term::fg(palette::kSecondary), clamp_u16(row_width));
            }
        } else if (conv != nullptr) {
            // Built for row_width and clipped to it again when drawn, since prefix and badge
            // aren't shortened in a very narrow panel.
            const auto pieces = conversation_pieces(*conv, row_width);
            term::draw_spans(*buf, row_x, y, pieces, clamp_u16(row_width));
        }
    }
}

}  // namespace lorvane::ui
