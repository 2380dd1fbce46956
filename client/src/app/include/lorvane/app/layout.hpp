// The rectangles of one frame, as the screen layout computes them from the terminal area and
// the five flags of what is shown.
#pragma once

#include <optional>

#include "lorvane/term/geometry.hpp"

namespace lorvane::app {

struct LayoutFlags {
    bool reply_banner = false;
    bool radio_strip = false;
    bool spectrum = false;
    bool voice_strip = false;
    bool draft_bar = false;

    bool operator==(const LayoutFlags&) const = default;
};

struct ScreenLayout {
    std::optional<term::Rect> sidebar;
    std::optional<term::Rect> status;
    std::optional<term::Rect> spectrum;
    std::optional<term::Rect> radio;
    std::optional<term::Rect> voice;
    term::Rect messages;
    term::Rect composer;
    bool roomy = false;  // panes draw themselves in bordered panels

    bool operator==(const ScreenLayout&) const = default;
};

}  // namespace lorvane::app
