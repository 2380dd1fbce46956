/*
 * Draws a titled frame and a line chart straight into a buffer. The border is laid first and the
 * titles over it, after which the caller gets the rectangle left for content. The chart works on a
 * finer grid of 2 by 4 dots per cell: points are scaled to dots, joined by lines, collected as
 * bits per cell and written as Braille characters at the end.
 */
#include "lorvane/term/widgets.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "lorvane/term/unicode.hpp"

namespace lorvane::term {

namespace {

void place_group(Buffer& buf, std::uint16_t y, std::uint16_t left, std::uint16_t right,
                 const std::vector<Span>& group, bool align_right) {
    // `right` is exclusive; an empty range must leave here because the subtraction below would
    // wrap round.
    if (group.empty() || right <= left) return;
    auto room = static_cast<std::uint16_t>(right - left);
    std::size_t w = 0;
    for (const Span& s : group)
        w += s.width();
    std::uint16_t x = left;
    // With left 1, right 9 and a width of 3 the group starts at 6. A group that fills or exceeds
    // the room starts at `left` and is cut at the right end.
    if (align_right && w < room) x = static_cast<std::uint16_t>(right - w);
    draw_spans(buf, x, y, group, static_cast<std::uint16_t>(right - x));
}

}  // namespace

Rect draw_rounded_border(Buffer& buf, Rect area, const Style& border_style,
                         const BorderTitles& titles) {
    // Too small to hold both borders and any content: nothing is drawn, titles included, and the
    // whole area is returned.
    if (area.width <= 2 || area.height < 3) return area;
    const std::uint16_t l = area.x, t = area.y;
    const auto r = static_cast<std::uint16_t>(area.right() - 1);
    const auto b = static_cast<std::uint16_t>(area.bottom() - 1);
    const auto inner_width = static_cast<std::uint16_t>(r - l - 1);
    const auto inner_height = static_cast<std::uint16_t>(b - t - 1);
    buf.repeat(Rect{static_cast<std::uint16_t>(l + 1), t, inner_width, 1}, "─", border_style);
    buf.repeat(Rect{static_cast<std::uint16_t>(l + 1), b, inner_width, 1}, "─", border_style);
    buf.repeat(Rect{l, static_cast<std::uint16_t>(t + 1), 1, inner_height}, "│", border_style);
    buf.repeat(Rect{r, static_cast<std::uint16_t>(t + 1), 1, inner_height}, "│", border_style);
    buf.set_string(l, t, "╭", border_style);
    buf.set_string(r, t, "╮", border_style);
    buf.set_string(l, b, "╰", border_style);
    buf.set_string(r, b, "╯", border_style);

    const auto inner_left = static_cast<std::uint16_t>(l + 1);
    place_group(buf, t, inner_left, r, titles.top_left, false);
    // Drawn after the left group, so it wins where the two overlap on a narrow border.
    place_group(buf, t, inner_left, r, titles.top_right, true);
    place_group(buf, b, inner_left, r, titles.bottom_left, false);
    place_group(buf, b, inner_left, r, titles.bottom_right, true);
    return area.inner(1);
}

void draw_braille_line_chart(Buffer& buf, Rect area, std::span<const ChartPoint> points,
                             double x_min, double x_max, double y_min, double y_max,
                             const Style& style) {
    // Dots are mapped over the whole area but only the part inside the buffer is kept.
    const Rect r = area.intersection(buf.area());
    if (r.empty()) return;
    // The dots cut off at the left and top: an area starting at 3 in a buffer starting at 5 loses
    // two cells, which is 4 dots.
    const int off_x = (r.x - area.x) * 2, off_y = (r.y - area.y) * 4;
    const int dots_w = int{area.width} * 2;
    const int dots_h = int{area.height} * 4;
    std::vector<std::uint8_t> grid(std::size_t(r.width) * r.height, 0);

    auto to_dot = [](double v, double lo, double hi, int n) {
        double span = hi - lo;
        // A range that is empty or reversed puts each value on dot 0 instead of dividing by zero.
        // Values outside the range are held at its edge.
        double f = span > 0 ? (v - lo) / span : 0.0;
        if (f < 0) f = 0;
        if (f > 1) f = 1;
        return static_cast<int>(std::lround(f * (n - 1)));
    };
    // Braille dot bits by (column within cell, row within cell).
    static constexpr std::uint8_t kBits[4][2] = {
        {0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
    auto plot = [&](int dx, int dy) {
        dx -= off_x;
        dy -= off_y;
        if (dx < 0 || dy < 0 || dx >= int{r.width} * 2 || dy >= int{r.height} * 4) return;
        // Dot (3, 5) falls in cell (1, 1) at column 1, row 1 and sets 0x10. OR keeps the dots that
        // other segments set in the same cell.
        grid[std::size_t(dy / 4) * r.width + std::size_t(dx / 2)] |= kBits[dy % 4][dx % 2];
    };

    bool have_prev = false;
    int px = 0, py = 0;
    for (const ChartPoint& p : points) {
        // A skipped point leaves no gap: the next finite one is joined to the last finite one.
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        int dx = to_dot(p.x, x_min, x_max, dots_w);
        // Rows count downwards while values grow upwards: with 8 dot rows, y_max lands on row 0
        // and y_min on row 7.
        int dy = dots_h - 1 - to_dot(p.y, y_min, y_max, dots_h);
        if (!have_prev) {
            plot(dx, dy);
        } else {
            // Bresenham from the previous point.
            int x0 = px, y0 = py;
            int sx = x0 < dx ? 1 : -1, sy = y0 < dy ? 1 : -1;
            int ex = std::abs(dx - x0), ey = -std::abs(dy - y0);
            int err = ex + ey;
            while (true) {
                plot(x0, y0);
                if (x0 == dx && y0 == dy) break;
                // Taken once before both tests, so one turn can step in x and y together. From (0,
                // 0) to (2, 1) this plots (0, 0), (1, 1) and (2, 1).
                int e2 = 2 * err;
                if (e2 >= ey) {
                    err += ey;
                    x0 += sx;
                }
                if (e2 <= ex) {
                    err += ex;
                    y0 += sy;
                }
            }
        }
        px = dx;
        py = dy;
        have_prev = true;
    }

    std::string glyph;
    for (std::uint16_t cy = 0; cy < r.height; ++cy) {
        for (std::uint16_t cx = 0; cx < r.width; ++cx) {
            std::uint8_t bits = grid[std::size_t(cy) * r.width + cx];
            // Cells without dots keep what the buffer already shows, so the chart can be laid over
            // other content.
            if (bits == 0) continue;
            auto x = static_cast<std::uint16_t>(r.x + cx);
            auto y = static_cast<std::uint16_t>(r.y + cy);
            glyph.clear();
            // The Braille block starts at U+2800 and adds the dot bits directly, so 0x10 gives
            // U+2810.
            append_utf8(glyph, char32_t{0x2800} + bits);
            buf.set_string(x, y, glyph, style, 1);
        }
    }
}

}  // namespace lorvane::term
