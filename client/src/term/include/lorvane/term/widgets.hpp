// Widgets drawn straight into a buffer: rounded borders with title groups, a braille line
// chart and the spectrum-style axis.
#pragma once

#include <span>
#include <vector>

#include "lorvane/term/buffer.hpp"
#include "lorvane/term/text.hpp"

namespace lorvane::term {

// Up to four title groups placed on a border: top left, top right, bottom left, bottom right.
struct BorderTitles {
    std::vector<Span> top_left, top_right, bottom_left, bottom_right;
};

// Draws a rounded border ("╭╮╰╯", "│", "─") around `area` in `border_style` and places the
// title groups on it (left groups from the second column, right groups ending one column
// before the right corner; a group is cut at the corners). The inside is not touched.
// Areas at most 2 wide or less than 3 high are not drawn; the whole area is then returned.
// Returns the inner area, one cell in from every side.
Rect draw_rounded_border(Buffer& buf, Rect area, const Style& border_style,
                         const BorderTitles& titles = {});

struct ChartPoint {
    double x = 0, y = 0;
};

// One series of points joined by straight segments, drawn with braille dots in `style`.
// x spans x_min..x_max from the left edge to the right edge, y spans y_min..y_max from the
// bottom row to the top row; points outside are clamped to the edges, non-finite ones are
// skipped. Cells without dots are left untouched.
void draw_braille_line_chart(Buffer& buf, Rect area, std::span<const ChartPoint> points,
                             double x_min, double x_max, double y_min, double y_max,
                             const Style& style);

}  // namespace lorvane::term
