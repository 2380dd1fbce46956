#include "lorvane/commands/text.hpp"

#include <limits>

#include "lorvane/common/utf8.hpp"

namespace lorvane::commands {
namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

CharSpan find_white_space(std::string_view text, std::size_t from) {
    std::size_t pos = from;
    while (pos < text.size()) {
        const Utf8Char ch = decode_utf8(text, pos);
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
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value > max) return std::nullopt;
    return value;
}

bool mentions_user(std::string_view text, std::string_view name) {
    if (name.empty()) return false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_mention_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_mention_char(text[end]))
            ++end;
        std::string_view word = text.substr(i, end - i);
        if (word.front() == '@') word.remove_prefix(1);
        if (equals_ignoring_ascii_case(word, name)) return true;
        i = end;
    }
    return false;
}

}  // namespace lorvane::commands
