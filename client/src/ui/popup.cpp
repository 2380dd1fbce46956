/*
 * Draws the command popup over the bottom of a given area and registers the parts of it that can
 * be clicked. draw_command_popup asks for suggestions for the text and cursor in the composer, and
 * popup_body then divides the available rows between the list and the detail lines. That split
 * fixes the popup's height, so it has to come before the frame, the list and the details are
 * drawn. A hint for one command shows details only, completion shows a list with details under it
 * when there is room, and an empty result shows a single message. Nothing is kept between calls;
 * the selection comes from the app.
 */
#include "lorvane/ui/popup.hpp"

#include <algorithm>

#include "lorvane/app/main_keys.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/term/rect_cuts.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {

using commands::CommandSuggestions;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;

namespace {

constexpr std::string_view kHighlightMark = "▸";
constexpr std::string_view kEllipsis = "…";

}  // namespace

// Turns the index into a position counted from 1: index 2 of 12 gives " 3/12 ".
std::string popup_position(std::size_t highlighted, std::size_t count) {
    return " " + std::to_string(highlighted + 1) + "/" + std::to_string(count) + " ";
}

// Wraps usage and help into at most max_lines lines, usage first. Help gets whatever usage leaves
// over: with max_lines 4 and a usage of one line, up to three lines of help follow.
std::vector<Line> popup_detail_lines(const commands::CommandEntry& row, std::size_t width,
                                     std::size_t max_lines, bool with_help) {
    // The leading space is dropped at width 1, where it would leave no column for the text.
    const std::string indent = width > 1 ? " " : "";
    const std::size_t wrap_width = width > 1 ? width - 1 : width;
    std::vector<Line> out;

    // Without help, usage may fill all lines. With help it is held to one of 2 lines, or to two of
    // 3 or more, so that a long usage cannot push the help out. With a single line, usage takes
    // it.
    std::size_t usage_limit = max_lines;
    if (with_help && max_lines == 2) usage_limit = 1;
    if (with_help && max_lines >= 3) usage_limit = 2;
    const auto usage = wrap_text(row.usage, wrap_width);
    const std::size_t usage_taken = std::min(usage_limit, usage.size());
    for (std::size_t i = 0; i < usage_taken; ++i) {
        out.push_back(Line({Span(indent + usage[i], term::fg(palette::kAccent))}));
    }
    if (!with_help) return out;

    const auto help = wrap_text(row.help, wrap_width);
    const std::size_t help_taken = std::min(sat_sub(max_lines, usage_taken), help.size());
    for (std::size_t i = 0; i < help_taken; ++i) {
        std::string text = help[i];
        // Marks the last shown line when more help follows. The text is cut again afterwards
        // because the ellipsis may not fit in the wrap width.
        if (i + 1 == help_taken && help.size() > help_taken) {
            text = truncate_to_width(text + std::string(kEllipsis), wrap_width);
        }
        out.push_back(Line({Span(indent + text, term::fg(palette::kSecondary))}));
    }
    return out;
}

namespace {

// What the popup shows below its title: the visible list rows and the detail lines under them.
struct PopupBody {
    std::vector<Line> detail;
    // Stays 0 for a hint, which shows details and no list.
    std::size_t visible = 0;
};

// `inner_width` columns and `rows` rows (the anchor's less the border) to fill.
PopupBody popup_body(const CommandSuggestions& suggestions, std::size_t selected,
                     std::size_t anchor_width, std::size_t inner_width, std::size_t rows) {
    const auto& entries = suggestions.rows();
    PopupBody body;
    // Has to come before `selected` is used as an index. With entries present, the caller must
    // pass a selection below their number.
    if (entries.empty()) return body;
    const auto& chosen = *entries[selected];
    if (suggestions.is<CommandSuggestions::Hint>()) {
        body.detail = popup_detail_lines(chosen, inner_width, std::min<std::size_t>(rows, 4), true);
    } else if (suggestions.is<CommandSuggestions::Complete>()) {
        // Below 4 rows the list gets all the space. From 4 rows on, the details take at most 3, so
        // at least one list row remains and the subtraction below cannot wrap. A narrow anchor
        // gets help text here because draw_popup_list has no help column at that width.
        if (rows >= 4) {
            body.detail = anchor_width < 44 ? popup_detail_lines(chosen, inner_width, 3, true)
                                            : popup_detail_lines(chosen, inner_width, 1, false);
        }
        // With 12 entries, 8 rows and one detail line this is min(12, 7, 6) = 6.
        body.visible = std::min({entries.size(), rows - body.detail.size(), std::size_t{6}});
    }
    return body;
}

// The border with its title, the position when the list scrolls, and the close mark. Returns
// the rows inside.
Rect draw_popup_frame(term::Buffer& buf, Rect popup, bool detail_mode, std::string_view position,
                      std::string_view close, ClickSink& out) {
    PanelSpec spec;
    spec.border_style = term::fg(palette::kAccent);
    spec.top_left = {Span(std::string(detail_mode ? kPopupDetailTitle : kPopupListTitle),
                          term::fg(palette::kAccent).with_bold())};
    if (!position.empty()) {
        spec.top_right.emplace_back(std::string(position), term::fg(palette::kSecondary));
    }
    // Added after the position, so the close mark is the last span of the right-hand title.
    spec.top_right.emplace_back(std::string(close), term::fg(palette::kSecondary));
    const Rect inner = draw_panel(buf, spec, popup);
    // A popup clamped to the last possible row gets no click region for its close mark.
    if (popup.y != 0xFFFF) {
        const std::uint16_t close_width = clamp_u16(close.size());
        // Steps back over the border column: with a right edge of 60 and a close width of 3, the
        // region starts at 56 and covers 56 to 58.
        out.push_click_region({clamp_u16(sat_sub<std::size_t>(popup.right(), 1u + close_width)),
                               popup.y, close_width, 1},
                              app::ClickTarget::DismissCommandPopup{});
    }
    return inner;
}

// One list row: the mark and the name, with the help text in a column when there is room.
Line popup_list_line(const commands::CommandEntry& row, bool highlighted, std::size_t name_width,
                     bool help_column, std::size_t width) {
    const term::Rgb bg = highlighted ? palette::kHighlight : palette::kBackground;
    const Style name_style =
        highlighted ? term::fg_bg(palette::kAccent, bg) : term::fg_bg(palette::kText, bg);
    const std::string name = truncate_to_width(row.name, name_width);
    std::string cell = std::string(highlighted ? kHighlightMark : " ") + " " + name;
    // Cuts again because the mark and its space add two columns to the name.
    cell = truncate_to_width(cell, width);
    Line line;
    line.style = term::fg_bg(palette::kText, bg);
    std::size_t used = text_width(cell);
    line.spans.emplace_back(cell, name_style);
    if (help_column) {
        // The name was cut to name_width, so the subtraction cannot go below zero. The gap makes
        // help start at the same column in each row: 2 + name_width + 2, or 26 for a name width of
        // 22.
        const std::string gap(name_width - text_width(name) + 2, ' ');
        line.spans.emplace_back(gap, term::fg_bg(palette::kText, bg));
        used += gap.size();
        line.spans.emplace_back(truncate_to_width(row.help, sat_sub(width, used)),
                                term::fg_bg(palette::kSecondary, bg));
    }
    return line;
}

// The `visible` rows of the list that end at the selected one, each a click region.
void draw_popup_list(const CommandSuggestions& suggestions, std::size_t selected,
                     std::size_t visible, std::size_t anchor_width, std::size_t width,
                     term::Buffer& buf, Rect inner, ClickSink& out) {
    const auto& rows = suggestions.rows();
    // With 6 visible rows, selection 3 starts the list at 0, while selection 7 starts it at 2 and
    // shows rows 2 to 7. The comparison comes first because the unsigned subtraction would wrap
    // for small selections.
    const std::size_t first = selected + 1 < visible ? 0 : selected + 1 - visible;
    // Measured over all entries and not just the visible ones, so the help column does not shift
    // while the list scrolls.
    std::size_t widest = 0;
    for (const auto* row : rows)
        widest = std::max(widest, text_width(row->name));
    // Must agree with the limit of 44 in popup_body: from that width on help stands beside the
    // names, below it in the detail lines.
    const bool help_column = anchor_width > 43;
    const std::size_t name_width =
        help_column ? std::min<std::size_t>(widest, 22) : sat_sub<std::size_t>(width, 2);
    for (std::size_t i = 0; i < visible; ++i) {
        const std::size_t index = first + i;
        const Line line =
            popup_list_line(*rows[index], index == selected, name_width, help_column, width);
        const Rect row{inner.x, clamp_u16(inner.y + i), inner.width, 1};
        term::draw_line(buf, row, line);
        // Rows beyond the largest coordinate would all be clamped onto the same one, so they get
        // no click region. The region carries the index in the full list, not the row on screen.
        if (inner.y + i < 0xFFFF)
            out.push_click_region(row, app::ClickTarget::CommandSuggestion{index});
    }
}

}  // namespace

// Draws nothing if the popup is inactive, the anchor is under 3 by 3, or there are no suggestions
// at all. Suggestions that exist but have no rows still get a popup with a message.
void draw_command_popup(const app::App& app, term::Buffer& buf, Rect anchor, ClickSink& out) {
    if (!app::command_popup_active(app) || anchor.width < 3 || anchor.height < 3) return;
    const auto suggestions =
        commands::command_suggestions(app.composer.field.text(), app.composer.field.cursor());
    if (!suggestions) return;
    const std::size_t n = suggestions->rows().size();
    const bool list_mode = suggestions->is<CommandSuggestions::Complete>() && n > 0;
    const bool detail_mode = suggestions->is<CommandSuggestions::Hint>() && n > 0;

    // At most 64 columns, centred over the anchor, standing on its last row.
    const Rect column = term::centred(anchor, {64, anchor.height});
    const std::size_t t = column.width - 2u;
    // The stored selection may be beyond the end of a list that has become shorter, so it is
    // clamped here, and all the drawing below uses this value.
    const std::size_t s = n == 0 ? 0 : std::min(app.completion.selection, n - 1);
    const PopupBody body = popup_body(*suggestions, s, anchor.width, t, anchor.height - 2u);
    // The 2 stands for the top and bottom border, and 3 is the border plus the one message row.
    // popup_body keeps within anchor.height - 2, so the popup is not taller than its anchor.
    const std::size_t height = n == 0 ? 3 : body.detail.size() + body.visible + 2;
    const Rect popup{column.x, clamp_u16(anchor.bottom() - height), column.width,
                     clamp_u16(height)};
    // The region for the whole popup is pushed before those for the close mark and the rows, which
    // lie inside it.
    out.push_click_region(popup, app::ClickTarget::CommandPopup{});
    buf.clear(popup);
    buf.fill(popup, palette::kBase);

    // The position is shown only when some entries are hidden and the anchor has at least 24
    // columns for it.
    const bool scrolls = list_mode && anchor.width >= 24 && body.visible < n;
    const Rect inner =
        draw_popup_frame(buf, popup, detail_mode, scrolls ? popup_position(s, n) : std::string(),
                         anchor.width < 5 ? kPopupCloseNarrow : kPopupClose, out);

    if (n == 0) {
        buf.set_string(inner.x, inner.y, truncate_to_width(kNoMatchingCommand, t),
                       term::fg(palette::kSecondary), inner.width);
        return;
    }
    if (list_mode) draw_popup_list(*suggestions, s, body.visible, anchor.width, t, buf, inner, out);
    // The details start right below the list, or at the top for a hint, where `visible` is 0.
    for (std::size_t j = 0; j < body.detail.size(); ++j) {
        term::draw_line(buf, {inner.x, clamp_u16(inner.y + body.visible + j), inner.width, 1},
                        body.detail[j]);
    }
}

}  // namespace lorvane::ui
