#include "lorvane/ui/popup.hpp"

#include <algorithm>

#include "lorvane/app/main_keys.hpp"
#include "lorvane/common/saturating.hpp"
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

std::string popup_position(std::size_t highlighted, std::size_t count) {
    return " " + std::to_string(highlighted + 1) + "/" + std::to_string(count) + " ";
}

std::vector<Line> popup_detail_lines(const commands::CommandEntry& row, std::size_t width,
                                     std::size_t max_lines, bool with_help) {
    const std::string indent = width > 1 ? " " : "";
    const std::size_t wrap_width = width > 1 ? width - 1 : width;
    std::vector<Line> out;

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
        if (i + 1 == help_taken && help.size() > help_taken) {
            text = truncate_to_width(text + std::string(kEllipsis), wrap_width);
        }
        out.push_back(Line({Span(indent + text, term::fg(palette::kSecondary))}));
    }
    return out;
}

void draw_command_popup(const app::App& app, term::Buffer& buf, Rect anchor, ClickSink& out) {
    if (!app::command_popup_active(app) || anchor.width < 3 || anchor.height < 3) return;
    const auto suggestions =
        commands::command_suggestions(app.composer.field.text(), app.composer.field.cursor());
    if (!suggestions) return;
    const auto& rows = suggestions->rows();
    const bool list_mode = suggestions->is<CommandSuggestions::Complete>() && !rows.empty();
    const bool detail_mode = suggestions->is<CommandSuggestions::Hint>() && !rows.empty();

    const std::size_t aw = anchor.width;
    const std::size_t pw = std::min<std::size_t>(aw, 64);
    const std::size_t t = pw - 2;
    const std::size_t v = anchor.height - 2u;
    const std::size_t n = rows.size();
    const std::size_t s = n == 0 ? 0 : std::min(app.completion.selection, n - 1);

    std::vector<Line> detail;
    std::size_t visible = 0;
    if (detail_mode) {
        detail = popup_detail_lines(*rows[s], t, std::min<std::size_t>(v, 4), true);
    } else if (list_mode) {
        if (v >= 4) {
            detail = aw < 44 ? popup_detail_lines(*rows[s], t, 3, true)
                             : popup_detail_lines(*rows[s], t, 1, false);
        }
        visible = std::min({n, v - detail.size(), std::size_t{6}});
    }
    const std::size_t height = n == 0 ? 3 : detail.size() + visible + 2;

    const Rect popup{clamp_u16(anchor.x + (aw - pw) / 2), clamp_u16(anchor.bottom() - height),
                     clamp_u16(pw), clamp_u16(height)};
    out.push_click_region(popup, ClickTarget::CommandPopup{});
    buf.clear(popup);
    buf.fill(popup, palette::kBase);

    const std::string_view close = aw < 5 ? kPopupCloseNarrow : kPopupClose;
    PanelSpec spec;
    spec.border_style = term::fg(palette::kAccent);
    spec.top_left = {Span(std::string(detail_mode ? kPopupDetailTitle : kPopupListTitle),
                          term::fg(palette::kAccent).with_bold())};
    if (list_mode && aw >= 24 && visible < n) {
        spec.top_right.emplace_back(popup_position(s, n), term::fg(palette::kSecondary));
    }
    spec.top_right.emplace_back(std::string(close), term::fg(palette::kSecondary));
    const Rect inner = draw_panel(buf, spec, popup);
    if (popup.y != 0xFFFF) {
        const std::uint16_t close_width = clamp_u16(close.size());
        out.push_click_region({clamp_u16(sat_sub<std::size_t>(popup.right(), 1u + close_width)),
                               popup.y, close_width, 1},
                              ClickTarget::DismissCommandPopup{});
    }

    if (n == 0) {
        buf.set_string(inner.x, inner.y, truncate_to_width(kNoMatchingCommand, t),
                       term::fg(palette::kSecondary), inner.width);
        return;
    }

    if (list_mode) {
        const std::size_t first = s + 1 < visible ? 0 : s + 1 - visible;
        std::size_t widest = 0;
        for (const auto* row : rows)
            widest = std::max(widest, text_width(row->name));
        const bool help_column = aw > 43;
        const std::size_t name_width =
            help_column ? std::min<std::size_t>(widest, 22) : sat_sub<std::size_t>(t, 2);
        for (std::size_t i = 0; i < visible; ++i) {
            const std::size_t index = first + i;
            const auto& row = *rows[index];
            const bool highlighted = index == s;
            const term::Rgb bg = highlighted ? palette::kHighlight : palette::kBackground;
            const Style name_style =
                highlighted ? term::fg_bg(palette::kAccent, bg) : term::fg_bg(palette::kText, bg);
            const std::string name = truncate_to_width(row.name, name_width);
            std::string cell = std::string(highlighted ? kHighlightMark : " ") + " " + name;
            cell = truncate_to_width(cell, t);
            Line line;
            line.style = term::fg_bg(palette::kText, bg);
            std::size_t used = text_width(cell);
            line.spans.emplace_back(cell, name_style);
            if (help_column) {
                const std::string gap(name_width - text_width(name) + 2, ' ');
                line.spans.emplace_back(gap, term::fg_bg(palette::kText, bg));
                used += gap.size();
                line.spans.emplace_back(truncate_to_width(row.help, sat_sub(t, used)),
                                        term::fg_bg(palette::kSecondary, bg));
            }
            const auto y = clamp_u16(inner.y + i);
            term::draw_line(buf, {inner.x, y, inner.width, 1}, line);
            if (inner.y + i < 0xFFFF) {
                out.push_click_region({inner.x, y, inner.width, 1},
                                      ClickTarget::CommandSuggestion{index});
            }
        }
    }
    for (std::size_t j = 0; j < detail.size(); ++j) {
        term::draw_line(buf, {inner.x, clamp_u16(inner.y + visible + j), inner.width, 1},
                        detail[j]);
    }
}

}  // namespace lorvane::ui
