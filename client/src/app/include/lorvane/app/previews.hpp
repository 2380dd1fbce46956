// Image preview actions: requesting a link's preview, applying results to the preview cache
// while keeping the message view steady, opening a message's image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/images/cache.hpp"

namespace lorvane::app {

struct App;
struct Effect;

inline constexpr std::string_view kPreviewsDisabled =
    "Image previews are disabled by LORVANE_IMAGE_PROTOCOL";
inline constexpr std::string_view kDraftPreviewGone =
    "This attachment draft is no longer available";
inline constexpr std::string_view kNoAttachmentDownloads =
    "This server does not support attachment downloads";
inline constexpr std::string_view kSelectImageMessage = "Select a message with an image URL first";
inline constexpr std::string_view kSelectLoadedGif = "Select or open a loaded GIF first";

// Whether the terminal can show images at all, as the image renderer found at start; without it
// previews are refused with kPreviewsDisabled.
void set_previews_enabled(App& app, bool enabled);
// An /image command (also the "i" and "p" keys on a selected message).
Result<void> run_image_command(App& app, std::string_view argument, std::vector<Effect>& effects);
// Opens the viewer on a loaded preview, or starts loading it: from the web through the image
// worker, or as an attachment download through the server.
Result<void> request_image_preview(App& app, std::string_view url, std::vector<Effect>& effects);
// Completes a loading preview; a preview that grows below the top of a scrolled-up view moves
// the view by as many lines, so that what was on screen stays there.
void apply_image_result(App& app, images::ImagePreviewReply reply);
// A click on an image link of a message of the current conversation.
void open_message_image(App& app, std::uint64_t message_id, std::string_view url,
                        std::vector<Effect>& effects);
// The first link whose cached preview is an animation.
std::optional<std::string> first_animated_url(std::span<const std::string> urls,
                                              const images::PreviewCache& cache);
// The first image link of a message text whose cached preview is an animation.
std::optional<std::string> first_animated_image(const images::PreviewCache& cache,
                                                std::string_view text);

}  // namespace lorvane::app
