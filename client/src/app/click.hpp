// What a mouse event on a click target is: a left or right press, or a wheel notch.
#pragma once

#include "lorvane/term/event.hpp"

namespace lorvane::app {

struct Click {
    const term::MouseEvent& mouse;
    bool left() const {
        return mouse.kind == term::MouseKind::Down && mouse.button == term::MouseButton::Left;
    }
    bool right() const {
        return mouse.kind == term::MouseKind::Down && mouse.button == term::MouseButton::Right;
    }
    bool wheel() const {
        return mouse.kind == term::MouseKind::ScrollDown || mouse.kind == term::MouseKind::ScrollUp;
    }
    bool wheel_up() const { return mouse.kind == term::MouseKind::ScrollUp; }
};

}  // namespace lorvane::app
