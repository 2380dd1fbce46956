/*
 * Answers the image painter's lookups straight from the App's preview cache and drafts, and runs
 * one paint pass per call over the frame's buffer.
 */
#include "image_overlay.hpp"

#include "lorvane/app/drafts.hpp"

namespace lorvane::main {

const images::PreviewState* AppImageSources::preview(std::string_view url) const {
    return app_.images.previews.get(url);
}

// Empty when no draft has a prepared attachment under `url`, so the pointer is tested before its
// preview and animation are read.
std::optional<images::DraftPreview> AppImageSources::draft_preview(std::string_view url) const {
    const attachments::PreparedAttachment* prepared = app::find_draft_preview(app_, url);
    if (prepared == nullptr) return std::nullopt;
    return images::DraftPreview{prepared->preview, prepared->animation};
}

bool AppImageSources::paused(std::string_view url) const {
    return app::draft_preview_state(app_, url);
}

std::string RendererOverlay::paint(term::Buffer& buf, const app::App& app,
                                   const std::vector<ui::ImagePlacement>& placements) {
    // Holds just a reference to `app`, so it lives for this pass alone.
    const AppImageSources sources(app);
    images::paint_image_overlays(sources, buf, placements, renderer_);
    // Taken after painting, so that removals this pass causes go out with this frame.
    return renderer_.take_terminal_output();
}

}  // namespace lorvane::main
