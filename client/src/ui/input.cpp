#include "lorvane/ui/input.hpp"

#include <algorithm>
#include <cstdlib>

#include "lorvane/common/utf8.hpp"
#include "lorvane/term/text.hpp"
#include "lorvane/term/unicode.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {

std::vector<DisplayItem> mask_chars(std::string_view text) {
    std::vector<DisplayItem> items;
    for (std::size_t pos = 0; pos < text.size(); pos += decode_utf8(text, pos).len) {
        items.push_back({pos, std::string(kMaskChar)});
    }
    return items;
}

std::vector<DisplayItem> grapheme_items(std::string_view text) {
    std::vector<DisplayItem> items;
    term::for_each_grapheme(text, [&](std::string_view cluster, std::size_t offset) {
        items.push_back({offset, sanitized(cluster, false)});
    });
    return items;
}

InputWindow input_window(const input::TextField& field, std::uint16_t width, bool masked) {
    const std::string_view text = field.text();
    const std::size_t c = std::min(field.cursor(), text.size());
    // The field keeps its cursor on cluster boundaries; anything else is a broken invariant.
    if (c < text.size() && (static_cast<unsigned char>(text[c]) & 0xC0) == 0x80) std::abort();

    std::vector<DisplayItem> items;
    std::size_t col = 0;
    if (masked) {
        items = mask_chars(text);
        col = mask_chars(text.substr(0, c)).size();
    } else {
        items = grapheme_items(text);
        col = text_width(sanitized(text.substr(0, c), false));
    }

    const std::size_t last = width - 1u;
    const std::size_t skip = col < last ? 0 : col - last;
    std::size_t i = 0;
    std::size_t dropped = 0;
    while (i < items.size() && dropped < skip)
        dropped += text_width(items[i++].text);

    InputWindow w;
    w.column_offsets.reserve(width);
    for (; i < items.size(); ++i) {
        const std::size_t item_width = text_width(items[i].text);
        if (w.column_offsets.size() + item_width > width) break;
        w.visible_text += items[i].text;
        w.column_offsets.insert(w.column_offsets.end(), item_width, items[i].offset);
    }
    const std::size_t rest = i < items.size() ? items[i].offset : text.size();
    w.column_offsets.resize(width, rest);
    w.cursor_column = static_cast<std::uint16_t>(dropped > col ? 0 : std::min(last, col - dropped));
    return w;
}

void draw_text_input(term::Frame& frame, const input::TextField& field, term::Rect rect,
                     bool masked, bool focused, const term::Style& base, bool highlight_commands) {
    if (rect.empty()) return;
    InputWindow w = input_window(field, rect.width, masked);
    term::Line line;
    line.style = base;
    const std::string_view visible = w.visible_text;
    if (highlight_commands && !visible.empty() && visible.front() == '/') {
        std::size_t split = visible.size();
        for (std::size_t pos = 0; pos < visible.size();) {
            const auto ch = decode_utf8(visible, pos);
            if (is_white_space(ch.cp)) {
                split = pos;
                break;
            }
            pos += ch.len;
        }
        line.spans.emplace_back(std::string(visible.substr(0, split)),
                                base.with_fg(palette::kAccent));
        line.spans.emplace_back(std::string(visible.substr(split)), base);
    } else {
        line.spans.emplace_back(std::move(w.visible_text), base);
    }
    term::draw_line(frame.buffer(), rect, line);
    if (focused) {
        frame.set_cursor({term::sat_add16(rect.x, w.cursor_column), rect.y});
    }
}

void push_cursor_regions(const input::TextField& field, term::Rect rect, bool masked,
                         std::optional<std::uint64_t> login_field, ClickSink& out) {
    if (rect.empty() || rect.y == 0xFFFF) return;
    const InputWindow w = input_window(field, rect.width, masked);
    for (std::uint16_t i = 0; i < rect.width; ++i) {
        const unsigned x = unsigned{rect.x} + i;
        if (x >= 0xFFFF) break;
        out.push_click_region(term::Rect{static_cast<std::uint16_t>(x), rect.y, 1, 1},
                              ClickTarget::TextCursor{w.column_offsets[i], login_field});
    }
}

}  // namespace lorvane::ui
