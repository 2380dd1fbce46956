// Colours and styles of cells. A style patches another: what it leaves unset (no colour)
// keeps the value underneath, so a span without a background keeps the cell's background.
#pragma once

#include <cstdint>
#include <optional>

namespace lorvane::term {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// 0xRRGGBB.
constexpr Rgb rgb(std::uint32_t hex) {
    return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
            static_cast<std::uint8_t>(hex)};
}

struct Style {
    std::optional<Rgb> fg;
    std::optional<Rgb> bg;
    bool bold = false;
    bool italic = false;

    // This style with `top` laid over it.
    constexpr Style patched(const Style& top) const {
        Style s = *this;
        if (top.fg) s.fg = top.fg;
        if (top.bg) s.bg = top.bg;
        s.bold = s.bold || top.bold;
        s.italic = s.italic || top.italic;
        return s;
    }

    constexpr Style with_fg(Rgb c) const {
        Style s = *this;
        s.fg = c;
        return s;
    }
    constexpr Style with_bg(Rgb c) const {
        Style s = *this;
        s.bg = c;
        return s;
    }
    constexpr Style with_bold() const {
        Style s = *this;
        s.bold = true;
        return s;
    }
    constexpr Style with_italic() const {
        Style s = *this;
        s.italic = true;
        return s;
    }

    friend bool operator==(const Style&, const Style&) = default;
};

constexpr Style fg(Rgb c) {
    return Style{}.with_fg(c);
}
constexpr Style fg_bg(Rgb f, Rgb b) {
    return Style{}.with_fg(f).with_bg(b);
}

}  // namespace lorvane::term
