// Attachment links ("lorvane://attachment/<id>/<percent-encoded file name>") and file names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/result.hpp"

namespace lorvane::protocol {

inline constexpr std::string_view ATTACHMENT_URL_PREFIX = "lorvane://attachment/";
inline constexpr std::size_t ATTACHMENT_ID_LEN = 32;
inline constexpr std::size_t MAX_ATTACHMENT_FILENAME_LEN = 128;
inline constexpr std::size_t MAX_ATTACHMENT_LINKS = 3;

inline constexpr std::string_view kAttachmentIdError = "Invalid attachment identifier";
inline constexpr std::string_view kAttachmentFilenameError =
    "Attachment filename must be a basename of 1-128 bytes";

struct AttachmentLink {
    std::string id;
    std::string file_name;  // decoded

    bool operator==(const AttachmentLink&) const = default;
};

// 32 characters, each 0-9 or a-f.
bool is_attachment_id(std::string_view text);

// Nothing, or kAttachmentFilenameError.
Result<void, std::string> check_attachment_filename(std::string_view name);

// The canonical link, or kAttachmentIdError / kAttachmentFilenameError.
Result<std::string, std::string> attachment_url(std::string_view id, std::string_view file_name);

// The (identifier, file name) of a canonical link; nothing for any other text.
std::optional<AttachmentLink> parse_attachment_url(std::string_view text);

// Up to three different links in order of first appearance.
std::vector<AttachmentLink> find_attachment_links(std::string_view message);

}  // namespace lorvane::protocol
