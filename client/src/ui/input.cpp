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

namespace {

// A field's text is valid UTF-8 without control characters (the field cleans what enters it), so
// the only characters that show as something else are the bidirectional formatting ones, each
// three bytes from this lead byte.
constexpr char kChangedLead = '\xE2';

// One display item with its width.
struct Item {
    std::size_t offset = 0;
    std::string text;
    std::size_t width = 0;
};

Item grapheme_item(std::string_view text, std::size_t pos, std::size_t end) {
    std::string shown = sanitized(text.substr(pos, end - pos), false);
    const std::size_t width = text_width(shown);
    return {pos, std::move(shown), width};
}

// The widths of the items of text[from, to) added up (both are cluster boundaries).
std::size_t items_width(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t width = 0;
    for (std::size_t at = from; at < to;) {
        const std::size_t end = term::next_grapheme_boundary(text, at);
        width += grapheme_item(text, at, end).width;
        at = end;
    }
    return width;
}

// Whether the items and the width of the sanitised text both begin afresh at pos: the text
// breaks there whatever precedes it, and so does its sanitised form.
bool fresh_start(std::string_view text, std::size_t pos) {
    if (pos == 0 || pos >= text.size()) return true;
    const char32_t a = decode_utf8(text, char_start_at(text, pos - 1)).cp;
    const char32_t b = decode_utf8(text, pos).cp;
    return term::breaks_in_any_context(a, b) &&
           term::breaks_in_any_context(display_char(a, false), display_char(b, false));
}

// The last fresh start before pos (pos > 0, on a character boundary).
std::size_t fresh_start_before(std::string_view text, std::size_t pos) {
    do {
        pos = char_start_at(text, pos - 1);
    } while (!fresh_start(text, pos));
    return pos;
}

// The first fresh start after pos (pos < text.size(), on a character boundary).
std::size_t fresh_start_after(std::string_view text, std::size_t pos) {
    do {
        pos += decode_utf8(text, pos).len;
    } while (!fresh_start(text, pos));
    return pos;
}

// The width of the sanitised text before c less the sum of its items' widths. Sanitising can
// join a "?" to the marks after it, so the two may differ; they differ only around a character
// that sanitising changes, and the difference adds up between fresh starts.
std::ptrdiff_t width_difference(std::string_view text, std::size_t c) {
    const std::string_view before = text.substr(0, c);
    std::ptrdiff_t difference = 0;
    std::size_t pos = 0;
    while (pos < c) {
        const std::size_t lead = before.find(kChangedLead, pos);
        if (lead == std::string_view::npos) break;
        const char32_t cp = decode_utf8(text, lead).cp;
        if (display_char(cp, false) == cp) {
            pos = lead + 1;
            continue;
        }
        const std::size_t from = fresh_start(text, lead) ? lead : fresh_start_before(text, lead);
        const std::size_t to = std::min(c, fresh_start_after(text, lead));
        difference += static_cast<std::ptrdiff_t>(
                          text_width(sanitized(text.substr(from, to - from), false))) -
                      static_cast<std::ptrdiff_t>(items_width(text, from, to));
        pos = to;
    }
    return difference;
}

// The items from some fresh start before the cursor on, built only as far as they are asked
// for.
class Items {
public:
    Items(std::string_view text, std::size_t first, bool masked)
        : text_(text), next_(first), masked_(masked) {}

    // Item i, or nothing past the end of the text.
    const Item* at(std::size_t i) {
        while (i >= items_.size()) {
            if (next_ >= text_.size()) return nullptr;
            if (masked_) {
                items_.push_back({next_, std::string(kMaskChar), 1});
                next_ += decode_utf8(text_, next_).len;
            } else {
                const std::size_t end = term::next_grapheme_boundary(text_, next_);
                items_.push_back(grapheme_item(text_, next_, end));
                next_ = end;
            }
        }
        return &items_[i];
    }
    // Items up to the byte offset `end` (a boundary); their number.
    std::size_t up_to(std::size_t end) {
        while (next_ < end)
            at(items_.size());
        return items_.size();
    }

private:
    std::string_view text_;
    std::size_t next_;
    bool masked_;
    std::vector<Item> items_;
};

}  // namespace

InputWindow input_window(const input::TextField& field, std::uint16_t width, bool masked) {
    const std::string_view text = field.text();
    const std::size_t c = std::min(field.cursor(), text.size());
    // The field keeps its cursor on cluster boundaries; anything else is a broken invariant.
    if (c < text.size() && (static_cast<unsigned char>(text[c]) & 0xC0) == 0x80) std::abort();

    // The window begins at the first item from which the columns up to the cursor fit before
    // the last column. That is found from the cursor backwards: the column the cursor would
    // have with the whole text exceeds the width of the items before it by `difference`.
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(width) - 1;
    const std::ptrdiff_t difference = masked ? 0 : width_difference(text, c);
    const std::ptrdiff_t budget = last - difference;

    // Back from the cursor, a stretch between fresh starts at a time (a character at a time for
    // a masked field: one "•" each), until the items before the cursor pass the budget.
    std::size_t first = c;
    std::ptrdiff_t before = 0;
    while (first > 0 && before <= budget) {
        const std::size_t from =
            masked ? char_start_at(text, first - 1) : fresh_start_before(text, first);
        before += masked ? 1 : static_cast<std::ptrdiff_t>(items_width(text, from, first));
        first = from;
    }
    Items items(text, first, masked);
    const std::size_t k = items.up_to(c);

    // Drop from the front while the rest up to the cursor does not fit; `shift` is the cursor's
    // column in the window without the clamp to the last column.
    std::size_t i = k;
    std::ptrdiff_t shift = difference;
    if (budget >= 0) {
        std::ptrdiff_t kept = 0;
        while (i > 0) {
            const auto w = static_cast<std::ptrdiff_t>(items.at(i - 1)->width);
            if (kept + w > budget) break;
            kept += w;
            --i;
        }
        shift += kept;
    } else {
        std::ptrdiff_t dropped = 0;
        for (const Item* it = items.at(i); it != nullptr && dropped < -budget; it = items.at(++i))
            dropped += static_cast<std::ptrdiff_t>(it->width);
        shift -= dropped;
    }

    InputWindow w;
    w.column_offsets.reserve(width);
    const Item* it = items.at(i);
    for (; it != nullptr; it = items.at(++i)) {
        if (w.column_offsets.size() + it->width > width) break;
        w.visible_text += it->text;
        w.column_offsets.insert(w.column_offsets.end(), it->width, it->offset);
    }
    w.column_offsets.resize(width, it != nullptr ? it->offset : text.size());
    w.cursor_column = static_cast<std::uint16_t>(shift < 0 ? 0 : std::min(last, shift));
    return w;
}

void draw_text_input(term::Frame& frame, const input::TextField& field, term::Rect rect,
                     bool masked, bool focused, const term::Style& base, bool highlight_commands) {
    if (rect.empty()) return;
    draw_text_input(frame, input_window(field, rect.width, masked), rect, focused, base,
                    highlight_commands);
}

void draw_text_input(term::Frame& frame, const InputWindow& w, term::Rect rect, bool focused,
                     const term::Style& base, bool highlight_commands) {
    if (rect.empty()) return;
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
        line.spans.emplace_back(w.visible_text, base);
    }
    term::draw_line(frame.buffer(), rect, line);
    if (focused) {
        frame.set_cursor({term::sat_add16(rect.x, w.cursor_column), rect.y});
    }
}

void push_cursor_regions(const input::TextField& field, term::Rect rect, bool masked,
                         std::optional<std::uint64_t> login_field, ClickSink& out) {
    if (rect.empty() || rect.y == 0xFFFF) return;
    push_cursor_regions(input_window(field, rect.width, masked), rect, login_field, out);
}

void push_cursor_regions(const InputWindow& w, term::Rect rect,
                         std::optional<std::uint64_t> login_field, ClickSink& out) {
    if (rect.empty() || rect.y == 0xFFFF) return;
    for (std::uint16_t i = 0; i < rect.width && i < w.column_offsets.size(); ++i) {
        const unsigned x = unsigned{rect.x} + i;
        if (x >= 0xFFFF) break;
        out.push_click_region(term::Rect{static_cast<std::uint16_t>(x), rect.y, 1, 1},
                              app::ClickTarget::TextCursor{w.column_offsets[i], login_field});
    }
}

}  // namespace lorvane::ui
