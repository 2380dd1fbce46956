/*
 * Scans text for white space and parses decimal numbers. split_words advances by repeated
 * find_white_space calls, whose zero length marks the end.
 */
#include "lorvane/commands/text.hpp"

#include <limits>

#include "lorvane/common/utf8.hpp"

namespace lorvane::commands {

CharSpan find_white_space(std::string_view text, std::size_t from) {
    std::size_t pos = from;
    while (pos < text.size()) {
        const Utf8Char ch = decode_utf8(text, pos);
        // Invalid bytes never count as white space; they are stepped over.
        if (ch.valid && is_white_space(ch.cp)) return {pos, ch.len};
        pos += ch.len;
    }
    return {text.size(), 0};
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const CharSpan ws = find_white_space(text, start);
        // Skips the empty runs between adjacent white space characters.
        if (ws.pos > start) words.push_back(text.substr(start, ws.pos - start));
        if (ws.len == 0) break;
        start = ws.pos + ws.len;
    }
    return words;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently: value * 10 +
        // digit fits exactly when value is at most (limit - digit) / 10.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value > max) return std::nullopt;
    return value;
}

}  // namespace lorvane::commands
