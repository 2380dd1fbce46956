// Styled text: spans, lines and drawing lines into a rectangle (no wrapping; text past the
// right edge is cut, lines past the bottom are dropped).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lorvane/term/buffer.hpp"

namespace lorvane::term {

struct Span {
    std::string text;
    Style style;

    Span() = default;
    Span(std::string t, Style s = {}) : text(std::move(t)), style(s) {}
    Span(const char* t, Style s = {}) : text(t), style(s) {}
    std::size_t width() const;
    bool operator==(const Span&) const = default;
};

// A row of spans; its own style colours the whole row it is drawn on.
struct Line {
    std::vector<Span> spans;
    Style style;

    Line() = default;
    Line(std::vector<Span> s, Style line_style = {}) : spans(std::move(s)), style(line_style) {}
    Line(std::initializer_list<Span> s) : spans(s) {}
    Line(std::string text, Style s = {}) { spans.emplace_back(std::move(text), s); }
    Line(const char* text, Style s = {}) { spans.emplace_back(text, s); }
    std::size_t width() const;
    bool operator==(const Line&) const = default;
};

// Draws spans from (x, y) within max_width columns; returns the column after the last cell.
std::uint16_t draw_spans(Buffer& buf, std::uint16_t x, std::uint16_t y, std::span<const Span> spans,
                         std::uint16_t max_width);

// Draws one line on the first row of `area`: the line style over the row's width, then its
// spans from the left.
void draw_line(Buffer& buf, Rect area, const Line& line);

// The base style over the whole rect, then each line on its own row, top to bottom.
void draw_lines(Buffer& buf, Rect area, std::span<const Line> lines, const Style& base);

}  // namespace lorvane::term
