// One-row drawing of a text field: horizontal scrolling that keeps the cursor in view,
// masking of secret fields, the colour of a leading slash command, the text cursor and one
// click region per visible column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/input/text_field.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/draw.hpp"

namespace lorvane::ui {

inline constexpr std::string_view kMaskChar = "•";

// What a field shows in a window of a given width.
struct InputWindow {
    std::string visible_text;
    std::uint16_t cursor_column = 0;
    // One byte offset into the field's text per column of the window.
    std::vector<std::size_t> column_offsets;
};

// One unit that occupies columns: where it starts in the text and what is shown for it.
struct DisplayItem {
    std::size_t offset = 0;
    std::string text;
};

// One "•" per code point.
std::vector<DisplayItem> mask_chars(std::string_view text);
// One item per grapheme cluster, sanitised for a single line.
std::vector<DisplayItem> grapheme_items(std::string_view text);

// `width` must be at least 1. The work grows with the width and what lies near the cursor, not
// with the length of the text.
InputWindow input_window(const input::TextField& field, std::uint16_t width, bool masked);

void draw_text_input(term::Frame& frame, const input::TextField& field, term::Rect rect,
                     bool masked, bool focused, const term::Style& base, bool highlight_commands);
// The same with the window already computed for rect.width, so that drawing and the click
// regions of one frame share it.
void draw_text_input(term::Frame& frame, const InputWindow& window, term::Rect rect, bool focused,
                     const term::Style& base, bool highlight_commands);

// One TextCursor region per visible column.
void push_cursor_regions(const input::TextField& field, term::Rect rect, bool masked,
                         std::optional<std::uint64_t> login_field, ClickSink& out);
void push_cursor_regions(const InputWindow& window, term::Rect rect,
                         std::optional<std::uint64_t> login_field, ClickSink& out);

}  // namespace lorvane::ui
