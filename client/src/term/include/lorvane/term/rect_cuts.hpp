// The layout steps of the drawing code: a rect centred in another, rows taken from the top or
// the bottom, columns split off, a border's width taken from each side. Every size is clamped to
// the rect it is cut from, so a tiny or empty rect gives empty parts, never a wrapped size, and
// the two parts of a cut together cover the rect they came from.
#pragma once

#include <algorithm>
#include <cstdint>

#include "lorvane/term/geometry.hpp"

namespace lorvane::term {

// A rect cut in two: the part asked for and the rest.
struct RectCut {
    Rect taken;
    Rect rest;
    friend bool operator==(const RectCut&, const RectCut&) = default;
};

// The columns and rows given up on each side.
struct Insets {
    std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
};

// The part of `r` whose cells have coordinates below 65535, where right() and bottom() stop.
constexpr Rect within_range(Rect r) {
    return Rect{r.x, r.y, static_cast<std::uint16_t>(r.right() - r.x),
                static_cast<std::uint16_t>(r.bottom() - r.y)};
}

// `size`, no larger than `outer`, centred in it; an odd spare column or row goes after the rect.
constexpr Rect centred(Rect outer, Size size) {
    const std::uint16_t w = std::min(size.columns, outer.width);
    const std::uint16_t h = std::min(size.rows, outer.height);
    return Rect{sat_add16(outer.x, static_cast<std::uint16_t>((outer.width - w) / 2)),
                sat_add16(outer.y, static_cast<std::uint16_t>((outer.height - h) / 2)), w, h};
}

// The first `rows` rows of `r` (all of them when it has fewer) and the rows below.
constexpr RectCut take_top(Rect r, std::uint16_t rows) {
    const std::uint16_t n = std::min(rows, r.height);
    return {Rect{r.x, r.y, r.width, n},
            Rect{r.x, sat_add16(r.y, n), r.width, static_cast<std::uint16_t>(r.height - n)}};
}

// The last `rows` rows of `r` (all of them when it has fewer) and the rows above.
constexpr RectCut take_bottom(Rect r, std::uint16_t rows) {
    const std::uint16_t n = std::min(rows, r.height);
    const auto above = static_cast<std::uint16_t>(r.height - n);
    return {Rect{r.x, sat_add16(r.y, above), r.width, n}, Rect{r.x, r.y, r.width, above}};
}

// The first `columns` columns of `r` (all of them when it has fewer) and the columns after.
constexpr RectCut split_columns(Rect r, std::uint16_t columns) {
    const std::uint16_t n = std::min(columns, r.width);
    return {Rect{r.x, r.y, n, r.height},
            Rect{sat_add16(r.x, n), r.y, static_cast<std::uint16_t>(r.width - n), r.height}};
}

// `r` less the insets. A side takes no more than the other has left, so the result stays
// within `r`, empty where the sides meet.
constexpr Rect inside(Rect r, Insets in) {
    const std::uint16_t left = std::min(in.left, r.width);
    const std::uint16_t top = std::min(in.top, r.height);
    const std::uint16_t right = std::min(in.right, static_cast<std::uint16_t>(r.width - left));
    const std::uint16_t bottom = std::min(in.bottom, static_cast<std::uint16_t>(r.height - top));
    return Rect{sat_add16(r.x, left), sat_add16(r.y, top),
                static_cast<std::uint16_t>(r.width - left - right),
                static_cast<std::uint16_t>(r.height - top - bottom)};
}

}  // namespace lorvane::term
