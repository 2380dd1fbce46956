// The image viewer: one image link with its title and summary, and the image through a
// placement, or a line saying why it is not there (clickable when loading can start again).
#include <algorithm>

#include "lorvane/app/drafts.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/media.hpp"
#include "lorvane/ui/overlays.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"
#include "media_panel.hpp"

namespace lorvane::ui {

using images::PreviewState;
using term::Rect;
using term::Span;

namespace {

constexpr std::size_t kMaxPanelWidth = 100;
constexpr std::size_t kTinyViewer = 3;
constexpr std::size_t kPauseMarkMinWidth = 18;
constexpr std::size_t kMaxErrorWidth = 80;

}  // namespace

std::uint64_t kib_rounded_up(std::uint64_t bytes) {
    return bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
}

std::string not_sent_text(std::uint64_t bytes) {
    return "Not sent - " + std::to_string(kib_rounded_up(bytes)) + " KiB";
}

std::string retry_image_text(std::string_view error) {
    return "Retry image: " + std::string(error);
}

Rect media_panel(Rect area) {
    const std::uint16_t width = std::min<std::uint16_t>(area.width, kMaxPanelWidth);
    return {clamp_u16(area.x + (area.width - width) / 2u), area.y, width, area.height};
}

void draw_image_viewer(const app::App& app, term::Buffer& buf, Rect area, ClickSink& out,
                       std::vector<ImagePlacement>& placements) {
    const auto* viewer = app.overlay.current.get_if<app::Overlay::Image>();
    if (viewer == nullptr || area.empty()) return;
    const std::string& url = viewer->url;
    const Rect panel = media_panel(area);
    buf.clear(panel);
    buf.fill(panel, palette::kBase);
    out.push_click_region(panel, ClickTarget::OverlayPanel{});
    if (panel.width <= kTinyViewer || panel.height <= kTinyViewer) {
        buf.set_string(panel.x, panel.y, truncate_to_width(kImageTitle, panel.width),
                       palette::kBase, panel.width);
        out.push_click_region(panel, ClickTarget::CloseOverlay{});
        return;
    }

    const attachments::PreparedAttachment* draft = app::find_draft_preview(app, url);
    const PreviewState* cached = app.images.previews.get(url);
    const bool animated = panel.width >= kPauseMarkMinWidth &&
                          ((cached != nullptr && cached->is<PreviewState::Animated>()) ||
                           (draft != nullptr && draft->animation != nullptr));
    const std::string name =
        draft != nullptr ? sanitized(draft->file_name, false) : image_display_name(url);

    PanelSpec spec;
    spec.border_style = term::fg(palette::kAccent);
    spec.top_left = {Span(" " + name + " ", term::fg(palette::kAccent).with_bold())};
    if (animated) {
        spec.top_right.emplace_back(
            std::string(app::draft_preview_state(app, url) ? kPausedMark : kPlayingMark),
            term::fg(palette::kAccent));
    }
    spec.top_right.emplace_back(std::string(kCloseButton), term::fg(palette::kSecondary));
    spec.bottom_left = {Span(std::string(kEscClose), term::fg(palette::kSecondary))};
    const Rect inner = draw_panel(buf, spec, panel);

    const std::uint16_t right = panel.right();
    out.push_click_region({clamp_u16(sat_sub<std::size_t>(right, 4)), panel.y, 3, 1},
                          ClickTarget::CloseOverlay{});
    if (animated) {
        out.push_click_region({clamp_u16(sat_sub<std::size_t>(right, 9)), panel.y, 4, 1},
                              ClickTarget::TogglePause{url});
    }

    const std::string summary =
        draft != nullptr ? not_sent_text(draft->size()) : sanitized(url, false);
    buf.set_string(inner.x, inner.y, truncate_to_width(summary, inner.width),
                   term::fg(palette::kSecondary), inner.width);

    const std::uint16_t body_rows = sat_sub<std::uint16_t>(inner.height, 1);
    const Rect body{inner.x, term::sat_add16(inner.y, 1), inner.width, body_rows};
    const bool room = !body.empty();
    if (draft != nullptr) {
        if (room) placements.push_back({url, body});
        return;
    }
    std::string_view text = kLoadImage;
    std::string error;
    bool clickable = true;
    if (cached != nullptr) {
        if ((cached->is<PreviewState::Still>() || cached->is<PreviewState::Animated>()) && room) {
            placements.push_back({url, body});
            return;
        }
        if (cached->is<PreviewState::Loading>()) {
            text = kLoadingImage;
            clickable = false;
        } else if (const auto* failed = cached->get_if<PreviewState::Failed>()) {
            error = retry_image_text(
                truncate_to_width(sanitized(failed->error, false), kMaxErrorWidth));
            text = error;
        }
    }
    if (body.height == 0) return;
    const std::string shown = truncate_to_width(text, body.width);
    buf.set_string(body.x, body.y, shown,
                   term::fg(clickable ? palette::kAccent : palette::kSecondary), body.width);
    if (clickable) {
        out.push_click_region({body.x, body.y, clamp_u16(text_width(shown)), 1},
                              ClickTarget::LoadImage{url});
    }
}

}  // namespace lorvane::ui
