// The two checks of a local attachment path that the application core makes on the main
// thread before it asks for a preparation, and the byte-count rule of every attachment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lorvane/common/result.hpp"

namespace lorvane::attachments {

inline constexpr std::string_view kUnclosedQuote = "Unclosed attachment path quote";
inline constexpr std::string_view kExpectedLocalPath = "Expected a local image file path";
inline constexpr std::size_t kMaxAttachPathBytes = 4096;
inline constexpr std::string_view kAttachmentSizeInvalid =
    "Attachment must contain 1 byte to 8 MiB";
inline constexpr std::uint64_t kMaxAttachmentBytes = 8'388'608;

// Every attachment holds 1 to 8,388,608 bytes.
Result<void> check_attachment_size(std::uint64_t size);

// The path of "/attach <text>" or of a pasted text: trimmed, one pair of matching quotes
// removed, 1 to 4096 bytes without control characters and without "://".
Result<std::string> parse_attach_path(std::string_view text);

// Whether the extension of the path's file name, ASCII lower-cased, is png, jpg, jpeg, gif or
// webp. A name whose only dot is its first character has no extension.
bool has_image_extension(std::string_view path);

}  // namespace lorvane::attachments
