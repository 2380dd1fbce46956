// Cell geometry: positions and sizes in terminal cells, u16 with saturating sums.
#pragma once

#include <algorithm>
#include <cstdint>

namespace lorvane::term {

constexpr std::uint16_t sat_add16(std::uint16_t a, std::uint16_t b) {
    unsigned s = unsigned{a} + unsigned{b};
    return s > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(s);
}

struct Position {
    std::uint16_t x = 0, y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Size {
    std::uint16_t columns = 0, rows = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;

    constexpr std::uint16_t left() const { return x; }
    constexpr std::uint16_t top() const { return y; }
    constexpr std::uint16_t right() const { return sat_add16(x, width); }    // exclusive
    constexpr std::uint16_t bottom() const { return sat_add16(y, height); }  // exclusive
    constexpr bool empty() const { return width == 0 || height == 0; }
    constexpr unsigned area() const { return unsigned{width} * height; }
    constexpr bool contains(Position p) const {
        return p.x >= x && p.x < right() && p.y >= y && p.y < bottom();
    }
    // The overlap of two rects (empty, at this rect's corner clamped, when they do not meet).
    constexpr Rect intersection(const Rect& o) const {
        std::uint16_t l = std::max(x, o.x), t = std::max(y, o.y);
        std::uint16_t r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
        if (r <= l || b <= t) return Rect{l, t, 0, 0};
        return Rect{l, t, static_cast<std::uint16_t>(r - l), static_cast<std::uint16_t>(b - t)};
    }
    // Shrunk by `margin` on every side (zero-sized at the same corner when too small).
    constexpr Rect inner(std::uint16_t margin) const {
        if (width < 2 * margin || height < 2 * margin) return Rect{x, y, 0, 0};
        return Rect{sat_add16(x, margin), sat_add16(y, margin),
                    static_cast<std::uint16_t>(width - 2 * margin),
                    static_cast<std::uint16_t>(height - 2 * margin)};
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace lorvane::term
