// Image preview actions: requesting a link's preview, applying results to the preview cache
// while keeping the message view steady, opening a message's image.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/images/cache.hpp"

namespace lorvane::app {

struct App;
struct Effect;

// An /image command (also the "i" and "p" keys on a selected message).
Result<void> run_image_command(App& app, std::string_view argument, std::vector<Effect>& effects);
Result<void> request_image_preview(App& app, std::string_view url, std::vector<Effect>& effects);
// Completes a loading preview; a preview that grows below the top of a scrolled-up view moves
// the view by as many lines, so that what was on screen stays there.
void apply_image_result(App& app, images::ImagePreviewReply reply);
void open_message_image(App& app, std::uint64_t message_id, std::string_view url,
                        std::vector<Effect>& effects);

}  // namespace lorvane::app
