/*
 * Measures styled text and draws it in columns, clipped to the given width. draw_lines works
 * through draw_line and draw_spans, laying styles from the widest to the narrowest: base, then
 * line, then span.
 */
#include "lorvane/term/text.hpp"

#include "lorvane/term/unicode.hpp"

namespace lorvane::term {

std::size_t Span::width() const {
    return display_width(text);
}

std::size_t Line::width() const {
    std::size_t w = 0;
    // Spans are measured separately, so a cluster split between two spans counts in both.
    for (const Span& s : spans)
        w += s.width();
    return w;
}

std::uint16_t draw_spans(Buffer& buf, std::uint16_t x, std::uint16_t y, std::span<const Span> spans,
                         std::uint16_t max_width) {
    // Kept within 16 bits: x 65000 with a width of 1000 ends at 65535 instead of wrapping round to
    // a small column.
    unsigned end = std::min<unsigned>(0xFFFF, unsigned{x} + max_width);
    std::uint16_t col = x;
    for (const Span& s : spans) {
        if (col >= end) break;
        std::uint16_t next =
            buf.set_string(col, y, s.text, s.style, static_cast<std::uint16_t>(end - col));
        // A wide cluster that did not fit ends the line.
        if (next == col && !s.text.empty() && display_width(s.text) > 0) break;
        col = next;
    }
    return col;
}

void draw_line(Buffer& buf, Rect area, const Line& line) {
    if (area.empty()) return;
    Rect row{area.x, area.y, area.width, 1};
    // Styles the full row before the spans, so the part after the text has the line's style too.
    buf.set_style(row, line.style);
    draw_spans(buf, area.x, area.y, line.spans, area.width);
}

void draw_lines(Buffer& buf, Rect area, std::span<const Line> lines, const Style& base) {
    if (area.empty()) return;
    buf.set_style(area, base);
    // Surplus lines are dropped; surplus rows keep the base style.
    std::size_t rows = std::min<std::size_t>(area.height, lines.size());
    for (std::size_t i = 0; i < rows; ++i) {
        draw_line(buf, Rect{area.x, static_cast<std::uint16_t>(area.y + i), area.width, 1},
                  lines[i]);
    }
}

}  // namespace lorvane::term
