// Terminal input events: keys, mouse, bracketed paste, focus and resize.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace lorvane::term {

enum class KeyCode : std::uint8_t {
    Char,  // `ch` holds the character
    Enter,
    Esc,
    Backspace,
    Tab,
    BackTab,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Delete,
    Insert,
    F,  // `number` holds 1 to 12 (or more)
};

struct Modifiers {
    static constexpr std::uint8_t kShift = 1, kControl = 2, kAlt = 4;
    std::uint8_t bits = 0;

    constexpr bool shift() const { return (bits & kShift) != 0; }
    constexpr bool control() const { return (bits & kControl) != 0; }
    constexpr bool alt() const { return (bits & kAlt) != 0; }
    constexpr bool none() const { return bits == 0; }
    friend constexpr bool operator==(Modifiers, Modifiers) = default;
};

constexpr Modifiers kNoModifiers{};
constexpr Modifiers kShift{Modifiers::kShift};
constexpr Modifiers kControl{Modifiers::kControl};
constexpr Modifiers kAlt{Modifiers::kAlt};
constexpr Modifiers operator|(Modifiers a, Modifiers b) {
    return Modifiers{static_cast<std::uint8_t>(a.bits | b.bits)};
}

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;          // KeyCode::Char only
    std::uint8_t number = 0;  // KeyCode::F only
    Modifiers modifiers;
    KeyKind kind = KeyKind::Press;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class MouseKind : std::uint8_t {
    Down,
    Up,
    Drag,
    Moved,
    ScrollDown,
    ScrollUp,
    ScrollLeft,
    ScrollRight
};
enum class MouseButton : std::uint8_t { None, Left, Right, Middle };

struct MouseEvent {
    MouseKind kind = MouseKind::Moved;
    MouseButton button = MouseButton::None;  // Down, Up and Drag only
    std::uint16_t column = 0;                // 0-based cell
    std::uint16_t row = 0;
    Modifiers modifiers;
    friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct PasteEvent {
    std::string text;  // valid UTF-8
    friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

struct FocusEvent {
    bool gained = false;
    friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

struct ResizeEvent {
    std::uint16_t columns = 0, rows = 0;
    friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, FocusEvent, ResizeEvent>;

// Helpers for building key events.
constexpr KeyEvent key(KeyCode code, Modifiers m = {}) {
    return KeyEvent{code, 0, 0, m};
}
constexpr KeyEvent char_key(char32_t c, Modifiers m = {}) {
    return KeyEvent{KeyCode::Char, c, 0, m};
}
constexpr KeyEvent f_key(std::uint8_t n, Modifiers m = {}) {
    return KeyEvent{KeyCode::F, 0, n, m};
}

// A short readable description ("Ctrl+Up", "Char('a')", "Mouse(Down Left 3,4)", ...), used by
// the demo program and in test failure messages.
std::string describe(const Event& e);

}  // namespace lorvane::term
