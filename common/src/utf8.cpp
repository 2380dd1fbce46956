/*
 * Turns bytes into characters through one strict decoder, on which validation, repair, trimming
 * and display cleaning are built. Small helpers judge the lead byte and the bytes after it;
 * decode_utf8 combines them and reports a bad byte with length 1, so the loops that step forward
 * by that length end on any input. Nothing is kept between calls. Positions passed in must lie
 * inside the text, because single bytes are read without a bounds check.
 */
#include "lorvane/common/utf8.hpp"

#include <cstring>

namespace lorvane {

namespace {

// Length of the sequence a lead byte starts; 0 for a byte that never starts one (a
// continuation byte, C0, C1, F5-FF).
int sequence_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 could only encode values below 0x80, which fit in one byte, and leads above F4
    // would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Allowed range of the second byte, which rules out overlong forms, surrogates and values
// past U+10FFFF.
bool second_byte_ok(std::uint8_t lead, std::uint8_t b) {
    // Each limit sits at a boundary: E0 A0 80 is U+0800, the first value that needs three bytes;
    // ED A0 would begin the surrogates at U+D800; F0 90 begins U+10000; F4 8F ends at U+10FFFF.
    if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
    if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
    if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
    if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
    return b >= 0x80 && b <= 0xBF;
}

bool is_continuation(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// char may be signed, so without the cast a byte such as 0xE2 could be negative and fail the range
// comparisons.
std::uint8_t byte_at(std::string_view s, std::size_t i) {
    return static_cast<std::uint8_t>(s[i]);
}

}  // namespace

Utf8Char decode_utf8(std::string_view s, std::size_t pos) {
    const std::uint8_t lead = byte_at(s, pos);
    const int n = sequence_length(lead);
    if (n == 1) return {lead, 1, true};
    // The length is checked before any later byte is read, so a sequence cut off by the end of the
    // text is never read past it.
    if (n == 0 || pos + static_cast<std::size_t>(n) > s.size()) {
        return {kReplacementChar, 1, false};
    }
    const std::uint8_t b1 = byte_at(s, pos + 1);
    if (!second_byte_ok(lead, b1)) return {kReplacementChar, 1, false};
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // Each later byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    char32_t cp = lead & (0x7F >> n);
    cp = (cp << 6) | (b1 & 0x3F);
    for (int i = 2; i < n; ++i) {
        const std::uint8_t b = byte_at(s, pos + static_cast<std::size_t>(i));
        if (!is_continuation(b)) return {kReplacementChar, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, static_cast<std::uint8_t>(n), true};
}

std::size_t char_start_at(std::string_view s, std::size_t pos) {
    // A byte that is not a continuation byte always starts a character: a valid sequence takes
    // only continuation bytes after its lead, and a bad byte is read alone. Continuation bytes
    // that no such start covers are bad bytes of their own.
    const std::size_t lowest = pos >= 3 ? pos - 3 : 0;
    // Visits pos first and then up to three bytes before it, lowest included. In E2 82 AC with pos
    // 2 it reaches the lead at 0, whose length 3 covers pos, so the answer is 0. In 41 82 with pos
    // 1 the letter covers only itself, so pos is returned.
    for (std::size_t q = pos + 1; q-- > lowest;) {
        if (is_continuation(byte_at(s, q))) continue;
        return q + decode_utf8(s, q).len > pos ? q : pos;
    }
    return pos;
}

bool is_valid_utf8(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    std::size_t i = 0;
    while (i < size) {
        // ASCII runs 32 and then 8 bytes at a time: the common case for chat text.
        while (i + 32 <= size) {
            std::uint64_t words[4];
            // memcpy allows data at any alignment, and byte order does not matter because the mask
            // is the same for every byte.
            std::memcpy(words, data + i, sizeof words);
            // One set high bit in the combined words means a non-ASCII byte somewhere in the 32;
            // the loops below then narrow down where.
            if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
            i += 32;
        }
        while (i + 8 <= size) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + i, sizeof word);
            if ((word & kHighBits) != 0) break;
            i += 8;
        }
        if (i >= size) break;
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Char c = decode_utf8(s, i);
        if (!c.valid) return false;
        i += c.len;
    }
    return true;
}

bool is_incomplete_utf8(std::string_view s, std::size_t pos) {
    const std::uint8_t lead = byte_at(s, pos);
    const int n = sequence_length(lead);
    if (n <= 1) return false;
    const std::size_t have = s.size() - pos;
    if (have >= static_cast<std::size_t>(n)) return false;
    // A second byte that is already wrong cannot be mended by more input: E2 82 at the end is
    // incomplete, while E0 80 is simply invalid.
    if (have >= 2 && !second_byte_ok(lead, byte_at(s, pos + 1))) return false;
    for (std::size_t i = 2; i < have; ++i) {
        if (!is_continuation(byte_at(s, pos + i))) return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (!is_scalar_value(cp)) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // The reverse of decoding: U+20AC splits into 0x2, 0x02 and 0x2C, which become E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    // Enough for valid input; the string may grow further, since a bad byte turns into three.
    out.reserve(s.size());
    append_valid_utf8(out, s);
    return out;
}

void append_valid_utf8(std::string& out, std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const Utf8Char c = decode_utf8(s, pos);
        if (c.valid) {
            out.append(s.substr(pos, c.len));
        } else {
            append_utf8(out, kReplacementChar);
        }
        pos += c.len;
    }
}

bool has_control_char(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const Utf8Char c = decode_utf8(s, pos);
        if (c.valid && is_control_char(c.cp)) return true;
        pos += c.len;
    }
    return false;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Utf8Char c = decode_utf8(s, begin);
        if (!c.valid || !is_white_space(c.cp)) break;
        begin += c.len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        // No sequence is longer than four bytes, so the step back stops there, and it never passes
        // what the first loop trimmed.
        while (start > begin && is_continuation(byte_at(s, start)) && end - start < 4)
            --start;
        const Utf8Char c = decode_utf8(s, start);
        // The decoded character must end exactly at end. In E3 80 80 80 the space U+3000 covers
        // three bytes and a stray one follows, so nothing is trimmed.
        if (!c.valid || start + c.len != end || !is_white_space(c.cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// The limit n counts kept characters, not bytes. An invalid byte counts as one and comes out as
// U+FFFD.
std::string strip_control_chars(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < text.size() && kept < n;) {
        const Utf8Char ch = decode_utf8(text, pos);
        if (!is_control_char(ch.cp)) {
            append_utf8(out, ch.cp);
            ++kept;
        }
        pos += ch.len;
    }
    return out;
}

namespace {

// Controls and the bidirectional marks, embeddings, overrides and isolates.
bool shown_as_question_mark(char32_t cp) {
    return is_control_char(cp) || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

char32_t display_char(char32_t cp, bool allow_newlines) {
    // Tab, CR and line feed are control characters too, so they must be handled before the test
    // that yields a question mark.
    if (cp == '\t' || cp == '\r') return ' ';
    if (cp == '\n') return allow_newlines ? '\n' : ' ';
    if (shown_as_question_mark(cp)) return '?';
    return cp;
}

void sanitize_for_display(std::string_view text, std::string& out, bool allow_newlines) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        Utf8Char c = decode_utf8(text, pos);
        const char32_t shown = display_char(c.cp, allow_newlines);
        // An invalid byte needs its own branch: its code point is already U+FFFD and display_char
        // leaves that unchanged, so the last branch would copy the raw bad byte.
        if (!c.valid) {
            append_utf8(out, kReplacementChar);
        } else if (shown != c.cp) {
            append_utf8(out, shown);
        } else {
            out.append(text.substr(pos, c.len));
        }
        pos += c.len;
    }
}

std::string sanitized(std::string_view text, bool allow_newlines) {
    std::string out;
    out.reserve(text.size());
    sanitize_for_display(text, out, allow_newlines);
    return out;
}

}  // namespace lorvane
