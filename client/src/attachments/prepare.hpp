// Preparation: a local file, a clipboard image or a GIF link becomes a PreparedAttachment, the
// bytes to upload and the decoded preview the draft shows.
#pragma once

#include <span>
#include <string_view>

#include "context.hpp"
#include "lorvane/attachments/records.hpp"
#include "lorvane/common/result.hpp"

namespace lorvane::attachments {

inline constexpr std::string_view kPreparationUnavailable = "Attachment preparation is unavailable";
inline constexpr std::string_view kPreparationFailed = "Attachment preparation failed";
inline constexpr std::string_view kGifFileNameRequired = "GIPHY attachments require a GIF filename";
inline constexpr std::string_view kNotAGif = "GIPHY did not return a GIF image";
inline constexpr std::string_view kGifAccept = "image/gif";

// "GIF87a" or "GIF89a" at the start.
bool has_gif_signature(std::span<const std::uint8_t> bytes);

asio::awaitable<Result<SharedPrepared>> prepare_attachment(const AttachmentContext& ctx,
                                                           const AttachmentSource& source);

}  // namespace lorvane::attachments
