// UTF-8 and character-class helpers shared by the protocol's text rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lorvane::protocol::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const std::uint8_t* data, std::size_t size);
inline bool is_valid_utf8(std::string_view s) {
    return is_valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at `pos` and advances it; kInvalid (advancing one byte) on a bad
// sequence.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// Unicode White_Space (the complete, stable property list).
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// C0 controls and DEL to U+009F.
constexpr bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Whether any code point of the text is a control character (bytes of a broken sequence are
// read one at a time, so a control byte among them still counts).
bool has_control(std::string_view s) noexcept;

// The text without White_Space at either end (a view into `s`).
std::string_view trim_white_space(std::string_view s);

}  // namespace lorvane::protocol::text
