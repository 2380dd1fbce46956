#include "lorvane/attachments/paths.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "lorvane/term/unicode.hpp"

namespace lorvane::attachments {
namespace {

// The text without Unicode White_Space at either end.
std::string_view trimmed(std::string_view text) {
    std::size_t first = text.size(), last = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const term::Utf8Char ch = term::decode_utf8(text, pos);
        if (!term::is_white_space(ch.cp)) {
            first = std::min(first, pos);
            last = pos + ch.len;
        }
        pos += ch.len;
    }
    return first < last ? text.substr(first, last - first) : std::string_view{};
}

bool has_control_char(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const term::Utf8Char ch = term::decode_utf8(text, pos);
        if (term::is_control_char(ch.cp)) return true;
        pos += ch.len;
    }
    return false;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const term::Utf8Char ch = term::decode_utf8(text, pos);
        if (!ch.valid) return false;
        pos += ch.len;
    }
    return true;
}

}  // namespace

Result<std::string> parse_attach_path(std::string_view text) {
    std::string_view path = trimmed(text);
    if (!path.empty() && (path.front() == '\'' || path.front() == '"')) {
        const char quote = path.front();
        if (path.size() < 2 || path.back() != quote) return err(std::string(kUnclosedQuote));
        path = path.substr(1, path.size() - 2);
    }
    if (path.empty() || path.size() > kMaxAttachPathBytes || has_control_char(path) ||
        path.find("://") != std::string_view::npos) {
        return err(std::string(kExpectedLocalPath));
    }
    return std::string(path);
}

bool has_image_extension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return false;
    std::string lower(extension);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    constexpr std::array<std::string_view, 5> kImageExtensions = {"png", "jpg", "jpeg", "gif",
                                                                  "webp"};
    return std::find(kImageExtensions.begin(), kImageExtensions.end(), lower) !=
           kImageExtensions.end();
}

}  // namespace lorvane::attachments
