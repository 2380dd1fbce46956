// UTF-8 and the character classes that every module checks text against: one strict decoder,
// the encoder, and Unicode White_Space and control characters.
//
// Strict means: no overlong forms, no surrogates, nothing above U+10FFFF. A malformed or
// cut-off sequence is read as one bad byte, so decoding goes on at the next byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lorvane {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character.
struct Utf8Char {
    char32_t cp = 0;       // U+FFFD for an invalid or truncated sequence
    std::uint8_t len = 1;  // bytes consumed, at least 1
    bool valid = true;
};

// Decodes the character starting at byte pos (pos < s.size()). Invalid bytes decode as
// U+FFFD one byte at a time.
Utf8Char decode_utf8(std::string_view s, std::size_t pos);

// Start of the character that holds byte pos (pos < s.size()) as decoding from the text's start
// finds it; reads at most three bytes back.
std::size_t char_start_at(std::string_view s, std::size_t pos);

// Whether the whole text is strict UTF-8.
bool is_valid_utf8(const std::uint8_t* data, std::size_t size);
inline bool is_valid_utf8(std::string_view s) {
    return is_valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Whether s holds a truncated prefix of a valid multi-byte sequence at pos (more bytes could
// still make it valid).
bool is_incomplete_utf8(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of cp; a surrogate or a value above U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Replaces every invalid byte with U+FFFD.
std::string to_valid_utf8(std::string_view s);
// The same, appended to `out` (at most 3 bytes for each byte of s).
void append_valid_utf8(std::string& out, std::string_view s);

// A Unicode scalar value: at most U+10FFFF and not a surrogate.
constexpr bool is_scalar_value(char32_t c) {
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// C0 controls, DEL and the C1 controls up to U+009F.
constexpr bool is_control_char(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Unicode Bidi_Control: the marks, embeddings, overrides and isolates that reorder the text
// around them.
constexpr bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Unicode White_Space (the complete, stable property list).
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Whether any character of the text is a control character. Bytes of a broken sequence are
// read one at a time, so a control byte among them still counts; an invalid byte itself
// (a raw 0x85, say) is not a character and does not.
bool has_control_char(std::string_view s) noexcept;

// The text without White_Space at either end (a view into s).
std::string_view trim_white_space(std::string_view s);

// The first n characters of the text that are not control characters (C0, DEL, C1).
std::string strip_control_chars(std::string_view text, std::size_t n);

// Text from outside made safe to draw or copy: tab and CR become spaces, a line feed stays only
// when `allow_newlines` (a space otherwise), controls and bidirectional formatting characters
// become "?", invalid bytes U+FFFD. Appends to `out`.
void sanitize_for_display(std::string_view text, std::string& out, bool allow_newlines);
// The character sanitize_for_display shows for a decoded one (U+FFFD for invalid bytes stays).
char32_t display_char(char32_t cp, bool allow_newlines);
std::string sanitized(std::string_view text, bool allow_newlines);

}  // namespace lorvane
