#include "lorvane/term/input.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "lorvane/common/secret_buffer.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/term/unicode.hpp"

namespace lorvane::term {

namespace {

// Typed or pasted text may be a password: a buffer that must grow moves to a larger block by
// hand and the old block is wiped, where the string would free it as it is.
void append_wiping(std::string& s, std::string_view bytes) {
    if (bytes.size() > s.capacity() - s.size()) {
        std::string grown;
        grown.reserve(std::max(s.size() + bytes.size(), 2 * s.capacity()));
        grown.append(s);
        wipe_string(s);
        s.swap(grown);
    }
    s.append(bytes);
}

// Drops the first n bytes of s; the bytes the rest leaves behind are wiped, not only cut off.
void erase_front_wiping(std::string& s, std::size_t n) {
    const std::size_t rest = s.size() - n;
    std::memmove(s.data(), s.data() + n, rest);
    secure_wipe(s.data() + rest, n);
    s.resize(rest);
}

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// More than a std::string keeps inline.
constexpr std::size_t kPasteReserve = 64;

// A control byte (0x00-0x1F except Esc, and DEL) as a key.
KeyEvent control_key(unsigned char b) {
    switch (b) {
        case 0x00:
            return char_key(U' ', kControl);
        case 0x08:
            return key(KeyCode::Backspace);
        case 0x09:
            return key(KeyCode::Tab);
        case 0x0D:
            return key(KeyCode::Enter);
        case 0x1B:
            return key(KeyCode::Esc);
        case 0x7F:
            return key(KeyCode::Backspace);
        default:
            break;
    }
    if (b >= 0x01 && b <= 0x1A) return char_key(char32_t('a' + b - 1), kControl);
    return char_key(char32_t('4' + b - 0x1C), kControl);  // 0x1C-0x1F
}

// A C0 control or DEL (bytes from 0x80 on start UTF-8 sequences).
bool is_control_byte(unsigned char b) {
    return b < 0x80 && is_control_char(b);
}

// Parameters of a CSI sequence: numbers separated by ';', each with ':' sub-parameters.
struct Params {
    char prefix = 0;  // '<', '=', '>' or '?'
    std::vector<std::vector<std::uint32_t>> values;
    bool well_formed = true;

    std::size_t count() const { return values.size(); }
    std::uint32_t at(std::size_t i, std::uint32_t def = 0) const {
        if (i >= values.size() || values[i].empty()) return def;
        return values[i][0];
    }
    std::uint32_t sub(std::size_t i, std::size_t j, std::uint32_t def = 0) const {
        if (i >= values.size() || j >= values[i].size()) return def;
        return values[i][j];
    }
};

Params parse_params(std::string_view p) {
    Params out;
    if (!p.empty() && (p[0] == '<' || p[0] == '=' || p[0] == '>' || p[0] == '?')) {
        out.prefix = p[0];
        p.remove_prefix(1);
    }
    if (p.empty()) return out;
    out.values.emplace_back();
    bool have_digit = false;
    std::uint32_t value = 0;
    auto finish = [&] {
        if (have_digit)
            out.values.back().push_back(value);
        else
            out.values.back().push_back(0);
        have_digit = false;
        value = 0;
    };
    for (char c : p) {
        if (c >= '0' && c <= '9') {
            have_digit = true;
            value = std::min<std::uint32_t>(value * 10 + std::uint32_t(c - '0'), 1000000);
        } else if (c == ';') {
            finish();
            out.values.emplace_back();
        } else if (c == ':') {
            finish();
        } else {
            out.well_formed = false;
            return out;
        }
    }
    finish();
    return out;
}

Modifiers modifiers_from_param(std::uint32_t m) {
    if (m <= 1) return {};
    std::uint32_t bits = m - 1;
    Modifiers out;
    if (bits & 1) out.bits |= Modifiers::kShift;
    if (bits & 2) out.bits |= Modifiers::kAlt;
    if (bits & 4) out.bits |= Modifiers::kControl;
    if (bits & 8) out.bits |= Modifiers::kAlt;  // xterm's meta
    return out;
}

KeyKind kind_from_param(std::uint32_t k) {
    if (k == 2) return KeyKind::Repeat;
    if (k == 3) return KeyKind::Release;
    return KeyKind::Press;
}

std::optional<KeyEvent> letter_key(char f) {
    switch (f) {
        case 'A':
            return key(KeyCode::Up);
        case 'B':
            return key(KeyCode::Down);
        case 'C':
            return key(KeyCode::Right);
        case 'D':
            return key(KeyCode::Left);
        case 'H':
            return key(KeyCode::Home);
        case 'F':
            return key(KeyCode::End);
        case 'P':
            return f_key(1);
        case 'Q':
            return f_key(2);
        case 'R':
            return f_key(3);
        case 'S':
            return f_key(4);
        default:
            return std::nullopt;
    }
}

std::optional<KeyEvent> tilde_key(std::uint32_t n) {
    switch (n) {
        case 1:
        case 7:
            return key(KeyCode::Home);
        case 2:
            return key(KeyCode::Insert);
        case 3:
            return key(KeyCode::Delete);
        case 4:
        case 8:
            return key(KeyCode::End);
        case 5:
            return key(KeyCode::PageUp);
        case 6:
            return key(KeyCode::PageDown);
        case 11:
            return f_key(1);
        case 12:
            return f_key(2);
        case 13:
            return f_key(3);
        case 14:
            return f_key(4);
        case 15:
            return f_key(5);
        case 17:
            return f_key(6);
        case 18:
            return f_key(7);
        case 19:
            return f_key(8);
        case 20:
            return f_key(9);
        case 21:
            return f_key(10);
        case 23:
            return f_key(11);
        case 24:
            return f_key(12);
        default:
            return std::nullopt;
    }
}

// A key given by its code point (CSI u and modifyOtherKeys forms).
std::optional<KeyEvent> codepoint_key(std::uint32_t cp) {
    switch (cp) {
        case 9:
            return key(KeyCode::Tab);
        case 13:
            return key(KeyCode::Enter);
        case 27:
            return key(KeyCode::Esc);
        case 8:
        case 127:
            return key(KeyCode::Backspace);
        default:
            break;
    }
    if (is_control_char(cp) || !is_scalar_value(cp) || (cp >= 0xE000 && cp <= 0xF8FF)) {
        return std::nullopt;  // controls, and the private-use codes of functional keys
    }
    return char_key(char32_t(cp));
}

MouseButton button_of(std::uint32_t code) {
    switch (code & 3) {
        case 0:
            return MouseButton::Left;
        case 1:
            return MouseButton::Middle;
        case 2:
            return MouseButton::Right;
        default:
            return MouseButton::None;
    }
}

std::uint16_t to_cell(std::uint32_t one_based) {
    if (one_based == 0) return 0;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(one_based - 1, 0xFFFF));
}

// `release` is the SGR 'm' form.
std::optional<MouseEvent> mouse_event(std::uint32_t code, std::uint16_t col, std::uint16_t row,
                                      bool release) {
    if (code >= 128) return std::nullopt;  // extra buttons 8-11: not used
    MouseEvent e;
    e.column = col;
    e.row = row;
    if (code & 4) e.modifiers.bits |= Modifiers::kShift;
    if (code & 8) e.modifiers.bits |= Modifiers::kAlt;
    if (code & 16) e.modifiers.bits |= Modifiers::kControl;
    if (code & 64) {
        static constexpr MouseKind kWheel[4] = {MouseKind::ScrollUp, MouseKind::ScrollDown,
                                                MouseKind::ScrollLeft, MouseKind::ScrollRight};
        e.kind = kWheel[code & 3];
        return e;
    }
    MouseButton b = button_of(code);
    if (code & 32) {
        e.kind = b == MouseButton::None ? MouseKind::Moved : MouseKind::Drag;
        e.button = b;
        return e;
    }
    if (release || b == MouseButton::None) {
        e.kind = MouseKind::Up;
        // The X10 form does not say which button was released.
        e.button = b == MouseButton::None ? MouseButton::Left : b;
        return e;
    }
    e.kind = MouseKind::Down;
    e.button = b;
    return e;
}

}  // namespace

void InputDecoder::feed(std::string_view bytes, Instant now, std::vector<Event>& out) {
    append_wiping(buf_, bytes);
    last_feed_ = now;
    if (paste_state_ == PasteState::Cut && !bytes.empty()) fed_since_cut_ = true;
    process(out, false);
}

void InputDecoder::feed_and_wipe(std::span<char> bytes, Instant now, std::vector<Event>& out) {
    feed(std::string_view(bytes.data(), bytes.size()), now, out);
    secure_wipe(bytes.data(), bytes.size());
}

void InputDecoder::flush(std::vector<Event>& out) {
    process(out, true);
}

std::optional<InputDecoder::Instant> InputDecoder::deadline() const {
    switch (paste_state_) {
        case PasteState::None:
            return std::nullopt;
        case PasteState::Cut:
            // A pause of any length before the rest loses nothing.
            if (!fed_since_cut_) return std::nullopt;
            break;
        case PasteState::Open:
        case PasteState::Overflowed:
            break;
    }
    return last_feed_ + kPasteIdleLimit;
}

void InputDecoder::settle(Instant now, std::vector<Event>& out) {
    const std::optional<Instant> due = deadline();
    if (!due || now < *due) return;
    if (paste_state_ == PasteState::Open) {
        // What came goes out, so the user sees it; a held tail that may begin the end marker
        // waits with the rest.
        if (!paste_.empty()) deliver_paste(out);
        paste_.reserve(kPasteReserve);
        paste_state_ = PasteState::Cut;
        fed_since_cut_ = false;
        return;
    }
    drop_held_rest();
}

void InputDecoder::process(std::vector<Event>& out, bool final) {
    std::size_t pos = 0;
    while (pos < buf_.size()) {
        std::size_t n =
            paste_state_ != PasteState::None ? consume_paste(pos, out) : parse_one(pos, out, final);
        if (n == 0) break;
        pos += n;
    }
    erase_front_wiping(buf_, pos);
}

std::size_t InputDecoder::consume_paste(std::size_t pos, std::vector<Event>& out) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    const std::size_t end = rest.find(kPasteEnd);
    std::size_t take = end;
    if (end == std::string_view::npos) {
        // Hold back a tail that may be the start of the end marker.
        std::size_t hold = 0;
        for (std::size_t k = std::min(rest.size(), kPasteEnd.size() - 1); k > 0; --k) {
            if (rest.substr(rest.size() - k) == kPasteEnd.substr(0, k)) {
                hold = k;
                break;
            }
        }
        take = rest.size() - hold;
    }
    if (paste_state_ == PasteState::Overflowed) {
        // The rest of a paste past its size limit is dropped up to its end marker (or its idle
        // limit): typed as keys, a cut paste's lines would be sent as messages.
        if (end == std::string_view::npos) return take;
        paste_state_ = PasteState::None;
        return end + kPasteEnd.size();
    }
    const std::size_t room = kMaxPaste - paste_.size();
    if (take > room || (end == std::string_view::npos && take == room)) {
        // Full: what came goes out as the paste now.
        append_wiping(paste_, rest.substr(0, room));
        deliver_paste(out);
        paste_state_ = PasteState::Overflowed;
        return room;
    }
    const std::size_t before = paste_.size();
    append_wiping(paste_, rest.substr(0, take));
    if (paste_state_ == PasteState::Cut) restart_at_new_paste(before);
    if (end == std::string_view::npos) return take;  // 0 when only the held tail is left
    // A cut paste's rest goes out when there is one.
    if (paste_state_ == PasteState::Open || !paste_.empty()) deliver_paste(out);
    paste_state_ = PasteState::None;
    return end + kPasteEnd.size();
}

void InputDecoder::deliver_paste(std::vector<Event>& out) {
    // The event takes the paste's own block when it is valid UTF-8; a corrected copy gets a
    // block sized for the worst case and the original is wiped. Either way the text is on the
    // heap, where moving the event on copies no character.
    std::string text;
    if (is_valid_utf8(paste_)) {
        text = std::move(paste_);
    } else {
        text.reserve(std::max(3 * paste_.size(), kPasteReserve));
        append_valid_utf8(text, paste_);
    }
    wipe_string(paste_);
    paste_.shrink_to_fit();
    out.emplace_back(PasteEvent{std::move(text)});
}

void InputDecoder::restart_at_new_paste(std::size_t appended_at) {
    // Only the new bytes, with the few before them that a start marker may span, are looked at.
    const std::size_t from = appended_at - std::min(appended_at, kPasteStart.size() - 1);
    const std::size_t found = std::string_view(paste_).substr(from).rfind(kPasteStart);
    if (found == std::string_view::npos) return;
    erase_front_wiping(paste_, from + found + kPasteStart.size());
    paste_state_ = PasteState::Open;
}

void InputDecoder::drop_held_rest() {
    // Only a tail that may begin the end marker is left in buf_ while a paste is open.
    wipe_string(buf_);
    wipe_string(paste_);
    paste_.shrink_to_fit();
    paste_state_ = PasteState::None;
}

std::size_t InputDecoder::parse_one(std::size_t pos, std::vector<Event>& out, bool final) {
    auto b = static_cast<unsigned char>(buf_[pos]);
    if (b == 0x1B) return parse_escape(pos, out, final);
    if (is_control_byte(b)) {
        out.emplace_back(control_key(b));
        return 1;
    }
    if (b < 0x80) {
        out.emplace_back(char_key(b));
        return 1;
    }
    if (!final && is_incomplete_utf8(buf_, pos)) return 0;
    Utf8Char c = decode_utf8(buf_, pos);
    out.emplace_back(char_key(c.cp));
    return c.len;
}

std::size_t InputDecoder::replay(std::size_t pos, std::size_t len, std::vector<Event>& out) {
    // Esc, then every character as a plain key.
    out.emplace_back(key(KeyCode::Esc));
    std::string_view seq = std::string_view(buf_).substr(pos, len);
    std::size_t at = 1;
    while (at < seq.size()) {
        auto b = static_cast<unsigned char>(seq[at]);
        if (is_control_byte(b)) {
            out.emplace_back(control_key(b));
            ++at;
            continue;
        }
        Utf8Char c = decode_utf8(seq, at);
        out.emplace_back(char_key(c.cp));
        at += c.len;
    }
    return len;
}

std::size_t InputDecoder::parse_escape(std::size_t pos, std::vector<Event>& out, bool final) {
    if (pos + 1 >= buf_.size()) {
        if (!final) return 0;
        out.emplace_back(key(KeyCode::Esc));
        return 1;
    }
    auto c = static_cast<unsigned char>(buf_[pos + 1]);
    switch (c) {
        case '[':
            return parse_csi(pos, out, final);
        case 'O':
            return parse_ss3(pos, out, final);
        case 'P':
        case ']':
        case '_':
        case '^':
        case 'X':
            return parse_string(pos, out, final);
        case 0x1B:
            out.emplace_back(key(KeyCode::Esc));
            return 1;
        default:
            break;
    }
    // Alt held: Esc prefixes the key.
    std::size_t before = out.size();
    std::size_t n = parse_one(pos + 1, out, final);
    if (n == 0) return 0;
    for (std::size_t i = before; i < out.size(); ++i) {
        if (auto* k = std::get_if<KeyEvent>(&out[i])) k->modifiers.bits |= Modifiers::kAlt;
    }
    return 1 + n;
}

std::size_t InputDecoder::parse_string(std::size_t pos, std::vector<Event>& out, bool final) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    const std::size_t limit = std::min(rest.size(), kMaxStringSequence);
    for (std::size_t i = 2; i < limit; ++i) {
        auto b = static_cast<unsigned char>(rest[i]);
        if (b == 0x07) return replay(pos, i + 1, out);
        if (b != 0x1B) continue;
        if (i + 1 >= rest.size()) {
            if (!final) return 0;
            return replay(pos, rest.size(), out);
        }
        if (rest[i + 1] == '\\' && i + 2 <= kMaxStringSequence) return replay(pos, i + 2, out);
        // Another escape cuts the string short; it starts anew.
        return replay(pos, i, out);
    }
    if (rest.size() >= kMaxStringSequence) return replay(pos, kMaxStringSequence, out);
    if (!final) return 0;
    if (rest.size() == 2) {
        out.emplace_back(char_key(static_cast<unsigned char>(rest[1]), kAlt));
        return 2;
    }
    return replay(pos, rest.size(), out);
}

std::size_t InputDecoder::parse_ss3(std::size_t pos, std::vector<Event>& out, bool final) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    std::size_t i = 2;
    // Some terminals put a modifier number before the final letter.
    while (i < rest.size() && i < 8 && rest[i] >= '0' && rest[i] <= '9')
        ++i;
    if (i >= rest.size()) {
        if (!final) return 0;
        if (rest.size() == 2) {
            out.emplace_back(char_key(U'O', kAlt));
            return 2;
        }
        return replay(pos, rest.size(), out);
    }
    char f = rest[i];
    Modifiers mods;
    if (i > 2) {
        Params p = parse_params(rest.substr(2, i - 2));
        mods = modifiers_from_param(p.at(0));
    }
    std::optional<KeyEvent> k = letter_key(f);
    if (!k) {
        switch (f) {
            case 'M':
                k = key(KeyCode::Enter);
                break;
            // rxvt: Ctrl+arrows.
            case 'a':
                k = key(KeyCode::Up, kControl);
                break;
            case 'b':
                k = key(KeyCode::Down, kControl);
                break;
            case 'c':
                k = key(KeyCode::Right, kControl);
                break;
            case 'd':
                k = key(KeyCode::Left, kControl);
                break;
            default:
                break;
        }
    }
    auto b = static_cast<unsigned char>(f);
    if (!k) {
        if (b < 0x20 || b >= 0x7F) return replay(pos, i, out);  // broken: the byte starts anew
        return replay(pos, i + 1, out);
    }
    k->modifiers = k->modifiers | mods;
    out.emplace_back(*k);
    return i + 1;
}

std::size_t InputDecoder::parse_csi(std::size_t pos, std::vector<Event>& out, bool final) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    auto need_more = [&]() -> std::size_t {
        if (!final) return 0;
        if (rest.size() == 2) {
            out.emplace_back(char_key(U'[', kAlt));
            return 2;
        }
        return replay(pos, rest.size(), out);
    };
    if (rest.size() < 3) return need_more();

    // Linux console: ESC [ [ A .. E are F1 to F5.
    if (rest[2] == '[') {
        if (rest.size() < 4) return need_more();
        char f = rest[3];
        if (f >= 'A' && f <= 'E') {
            out.emplace_back(f_key(static_cast<std::uint8_t>(f - 'A' + 1)));
            return 4;
        }
        return replay(pos, 3, out);
    }
    // X10 mouse: ESC [ M and three raw bytes.
    if (rest[2] == 'M') {
        if (rest.size() < 6) return need_more();
        auto v = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(rest[i])); };
        std::uint32_t code = v(3) >= 32 ? v(3) - 32 : 0;
        auto col = static_cast<std::uint16_t>(v(4) > 33 ? v(4) - 33 : 0);
        auto row = static_cast<std::uint16_t>(v(5) > 33 ? v(5) - 33 : 0);
        if (auto m = mouse_event(code, col, row, false)) out.emplace_back(*m);
        return 6;
    }

    std::size_t i = 2;
    while (i < rest.size() && i < kMaxSequence && rest[i] >= 0x30 && rest[i] <= 0x3F)
        ++i;
    std::size_t params_end = i;
    // rxvt: a single number followed by '$' is Shift plus that key.
    bool rxvt_dollar =
        i < rest.size() && rest[i] == '$' && params_end > 2 &&
        rest.substr(2, params_end - 2).find_first_not_of("0123456789") == std::string_view::npos;
    if (!rxvt_dollar) {
        while (i < rest.size() && i < kMaxSequence && rest[i] >= 0x20 && rest[i] <= 0x2F)
            ++i;
    }
    if (i >= kMaxSequence) return replay(pos, kMaxSequence, out);
    if (i >= rest.size()) return need_more();
    auto fb = static_cast<unsigned char>(rest[i]);
    if (!rxvt_dollar && (fb < 0x40 || fb > 0x7E)) {
        // Not a sequence after all: replay what came before the stray byte.
        return replay(pos, i, out);
    }
    const std::size_t len = i + 1;
    const char f = rest[i];
    std::string_view param_text = rest.substr(2, params_end - 2);
    const bool has_intermediate = params_end != i;
    Params p = parse_params(param_text);
    if (!p.well_formed || (has_intermediate && !rxvt_dollar)) return replay(pos, len, out);

    auto emit_key = [&](KeyEvent k, std::uint32_t mod_param, std::uint32_t kind_param) {
        k.modifiers = k.modifiers | modifiers_from_param(mod_param);
        k.kind = kind_from_param(kind_param);
        out.emplace_back(k);
        return len;
    };

    if (p.prefix == '<') {
        if ((f == 'M' || f == 'm') && p.count() == 3) {
            auto m = mouse_event(p.at(0), to_cell(p.at(1)), to_cell(p.at(2)), f == 'm');
            if (m) out.emplace_back(*m);
            return len;
        }
        return replay(pos, len, out);
    }
    if (p.prefix != 0) return replay(pos, len, out);

    if (rxvt_dollar || f == '^' || f == '@') {
        // rxvt: '$' Shift, '^' Control, '@' Control+Shift.
        if (p.count() != 1) return replay(pos, len, out);
        std::optional<KeyEvent> k = tilde_key(p.at(0));
        if (!k) return replay(pos, len, out);
        k->modifiers = rxvt_dollar ? kShift : (f == '^' ? kControl : kControl | kShift);
        out.emplace_back(*k);
        return len;
    }

    switch (f) {
        case 'A':
        case 'B':
        case 'C':
        case 'D':
        case 'H':
        case 'F':
        case 'P':
        case 'Q':
        case 'R':
        case 'S': {
            if (p.count() == 0) return emit_key(*letter_key(f), 0, 0);
            if (p.count() == 2 && p.at(0) == 1) {
                return emit_key(*letter_key(f), p.at(1), p.sub(1, 1, 1));
            }
            return replay(pos, len, out);
        }
        case 'Z':
            if (p.count() == 0) return emit_key(key(KeyCode::BackTab, kShift), 0, 0);
            return replay(pos, len, out);
        case 'I':
        case 'O':
            if (p.count() == 0) {
                out.emplace_back(FocusEvent{f == 'I'});
                return len;
            }
            return replay(pos, len, out);
        case 'a':
        case 'b':
        case 'c':
        case 'd': {
            // rxvt: Shift+arrows.
            if (p.count() != 0) return replay(pos, len, out);
            static constexpr KeyCode kArrows[4] = {KeyCode::Up, KeyCode::Down, KeyCode::Right,
                                                   KeyCode::Left};
            return emit_key(key(kArrows[f - 'a'], kShift), 0, 0);
        }
        case 'u': {
            std::optional<KeyEvent> k = codepoint_key(p.at(0));
            if (!k || p.count() == 0 || p.count() > 3) return replay(pos, len, out);
            return emit_key(*k, p.at(1, 1), p.sub(1, 1, 1));
        }
        case '~': {
            std::uint32_t n = p.at(0);
            if (p.count() == 1 && n == 200) {
                paste_state_ = PasteState::Open;
                // On the heap from the start (see consume_paste).
                wipe_string(paste_);
                paste_.reserve(kPasteReserve);
                return len;
            }
            if (p.count() == 1 && n == 201) return len;  // an end marker without a start
            if (n == 27 && p.count() == 3) {
                // xterm modifyOtherKeys: CSI 27 ; modifiers ; code ~
                std::optional<KeyEvent> k = codepoint_key(p.at(2));
                if (!k) return replay(pos, len, out);
                return emit_key(*k, p.at(1), 1);
            }
            std::optional<KeyEvent> k = tilde_key(n);
            if (!k || p.count() == 0 || p.count() > 2) return replay(pos, len, out);
            return emit_key(*k, p.at(1, 1), p.sub(1, 1, 1));
        }
        default:
            return replay(pos, len, out);
    }
}

}  // namespace lorvane::term
