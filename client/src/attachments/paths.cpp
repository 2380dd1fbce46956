/*
 * Turns typed text into a local attachment path and offers separate checks for a byte count and
 * for a file name that looks like an image. The functions keep no state and never touch the file
 * system, so an accepted path may still not exist.
 */
#include "lorvane/attachments/paths.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "lorvane/common/ascii.hpp"
#include "lorvane/common/utf8.hpp"

namespace lorvane::attachments {
// Outer white space goes before the quotes do, and is not trimmed again inside them. A lone quote
// mark has size 1 and counts as unclosed; an empty pair of quotes leaves an empty path, which the
// next check refuses.
Result<std::string> parse_attach_path(std::string_view text) {
    std::string_view path = trim_white_space(text);
    if (!path.empty() && (path.front() == '\'' || path.front() == '"')) {
        const char quote = path.front();
        if (path.size() < 2 || path.back() != quote) return err(std::string(kUnclosedQuote));
        path = path.substr(1, path.size() - 2);
    }
    // Runs after unquoting, so a link in quotes is refused like a bare one.
    if (path.empty() || path.size() > kMaxAttachPathBytes || has_control_char(path) ||
        path.find("://") != std::string_view::npos) {
        return err(std::string(kExpectedLocalPath));
    }
    return std::string(path);
}

Result<void> check_attachment_size(std::uint64_t size) {
    if (size == 0 || size > kMaxAttachmentBytes) return err(std::string(kAttachmentSizeInvalid));
    return {};
}

// Looks only at the name after the last slash: "a.b/photo.PNG" passes, while "x.png/readme" and
// the dot file ".png" do not.
bool has_image_extension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return false;
    const std::string lower = ascii_lowered(extension);
    constexpr std::array<std::string_view, 5> kImageExtensions = {"png", "jpg", "jpeg", "gif",
                                                                  "webp"};
    return std::find(kImageExtensions.begin(), kImageExtensions.end(), lower) !=
           kImageExtensions.end();
}

}  // namespace lorvane::attachments
