/*
 * Turns an input event into one short line of text, such as Key(Ctrl+'a') or Resize(80x24).
 * describe tests the alternatives of the Event variant one after another and returns at the first
 * match, while the helpers before it supply names and prefixes as ready fragments. No state is
 * kept, so the text depends on the event alone.
 */
#include "lorvane/term/event.hpp"

#include "lorvane/term/unicode.hpp"

namespace lorvane::term {

namespace {

// The order is fixed, so Ctrl and Shift together read "Ctrl+Shift+". Each name brings its own plus
// sign, and no modifiers give an empty string.
std::string modifier_prefix(Modifiers m) {
    std::string s;
    if (m.control()) s += "Ctrl+";
    if (m.alt()) s += "Alt+";
    if (m.shift()) s += "Shift+";
    return s;
}

const char* key_name(KeyCode c) {
    switch (c) {
        case KeyCode::Char:
            return "Char";
        case KeyCode::Enter:
            return "Enter";
        case KeyCode::Esc:
            return "Esc";
        case KeyCode::Backspace:
            return "Backspace";
        case KeyCode::Tab:
            return "Tab";
        case KeyCode::BackTab:
            return "BackTab";
        case KeyCode::Left:
            return "Left";
        case KeyCode::Right:
            return "Right";
        case KeyCode::Up:
            return "Up";
        case KeyCode::Down:
            return "Down";
        case KeyCode::Home:
            return "Home";
        case KeyCode::End:
            return "End";
        case KeyCode::PageUp:
            return "PageUp";
        case KeyCode::PageDown:
            return "PageDown";
        case KeyCode::Delete:
            return "Delete";
        case KeyCode::Insert:
            return "Insert";
        case KeyCode::F:
            return "F";
    }
    // Reached only for a value that matches no case. Leaving out a default label lets compilers
    // warn when an enumerator is missing above.
    return "?";
}

const char* mouse_kind_name(MouseKind k) {
    switch (k) {
        case MouseKind::Down:
            return "Down";
        case MouseKind::Up:
            return "Up";
        case MouseKind::Drag:
            return "Drag";
        case MouseKind::Moved:
            return "Moved";
        case MouseKind::ScrollDown:
            return "ScrollDown";
        case MouseKind::ScrollUp:
            return "ScrollUp";
        case MouseKind::ScrollLeft:
            return "ScrollLeft";
        case MouseKind::ScrollRight:
            return "ScrollRight";
    }
    return "?";
}

// The leading space belongs to the name, so a button reads "Down Left" and None adds nothing, not
// even a gap.
const char* button_name(MouseButton b) {
    switch (b) {
        case MouseButton::None:
            return "";
        case MouseButton::Left:
            return " Left";
        case MouseButton::Right:
            return " Right";
        case MouseButton::Middle:
            return " Middle";
    }
    return "";
}

// The text shown for a character: printable as itself, otherwise as U+XXXX.
std::string char_text(char32_t c) {
    if (is_control_char(c) || c > 0x10FFFF) {
        static const char* hex = "0123456789ABCDEF";
        std::string s = "U+";
        // Shifts of 12, 8, 4 and 0 take one hex digit each, so 0x1B becomes U+001B.
        for (int shift = 12; shift >= 0; shift -= 4)
            s += hex[(c >> shift) & 0xF];
        return s;
    }
    std::string s;
    append_utf8(s, c);
    return s;
}

}  // namespace

// Built with += only: g++ 12 at -O3 warns falsely (-Wrestrict) on chains of operator+.
std::string describe(const Event& e) {
    std::string s;
    if (const auto* k = std::get_if<KeyEvent>(&e)) {
        s += "Key(";
        s += modifier_prefix(k->modifiers);
        if (k->code == KeyCode::Char) {
            s += '\'';
            s += char_text(k->ch);
            s += '\'';
        } else {
            s += key_name(k->code);
            if (k->code == KeyCode::F) s += std::to_string(k->number);
        }
        if (k->kind == KeyKind::Repeat) s += " repeat";
        if (k->kind == KeyKind::Release) s += " release";
        s += ')';
        return s;
    }
    if (const auto* m = std::get_if<MouseEvent>(&e)) {
        s += "Mouse(";
        s += modifier_prefix(m->modifiers);
        s += mouse_kind_name(m->kind);
        s += button_name(m->button);
        s += ' ';
        s += std::to_string(m->column);
        s += ',';
        s += std::to_string(m->row);
        s += ')';
        return s;
    }
    if (const auto* p = std::get_if<PasteEvent>(&e)) {
        s += "Paste(";
        for (char c : p->text) {
            // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would
            // be negative, fall below 0x20 and turn into question marks. A newline becomes a
            // backslash and an n, which keeps it from breaking the line.
            if (static_cast<unsigned char>(c) < 0x20) {
                s += c == '\n' ? "\\n" : "?";
            } else {
                s += c;
            }
        }
        s += ')';
        return s;
    }
    if (const auto* f = std::get_if<FocusEvent>(&e)) {
        s += f->gained ? "FocusGained" : "FocusLost";
        return s;
    }
    // std::get throws std::bad_variant_access for any other alternative, so a new event type needs
    // its own branch before this point.
    const auto& r = std::get<ResizeEvent>(e);
    s += "Resize(";
    s += std::to_string(r.columns);
    s += 'x';
    s += std::to_string(r.rows);
    s += ')';
    return s;
}

}  // namespace lorvane::term
