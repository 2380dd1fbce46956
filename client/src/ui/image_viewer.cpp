// The image viewer: one image link with its title and summary, and the image through a
// placement, or a line saying why it is not there (clickable when loading can start again).
#include <algorithm>

#include "lorvane/app/drafts.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/term/rect_cuts.hpp"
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

constexpr std::uint16_t kMaxPanelWidth = 100;
// Compared with `<=`, so a panel of 3 columns or rows counts as tiny and one of 4 gets the full
// frame.
constexpr std::size_t kTinyViewer = 3;
constexpr std::size_t kPauseMarkMinWidth = 18;
// Limits the error alone; the "Retry image: " in front adds 13 columns, and the whole line is then
// cut again to the body's width.
constexpr std::size_t kMaxErrorWidth = 80;

}  // namespace

// Tests the remainder instead of adding 1023 first, which could overflow for huge values. 0 gives
// 0, 1024 gives 1 and 1025 gives 2.
std::uint64_t kib_rounded_up(std::uint64_t bytes) {
    return bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
}

std::string not_sent_text(std::uint64_t bytes) {
    return "Not sent - " + std::to_string(kib_rounded_up(bytes)) + " KiB";
}

std::string retry_image_text(std::string_view error) {
    return "Retry image: " + std::string(error);
}

// Shared by the viewer and the GIF picker, so both sit in the same place: an area of 140 columns
// gives a panel of 100, at the area's full height.
Rect media_panel(Rect area) {
    return term::centred(area, {kMaxPanelWidth, area.height});
}

namespace {

// The border with the image's name, the pause mark of an animation and the close mark.
// Returns the rows inside.
Rect draw_viewer_frame(const app::App& app, const std::string& url, const std::string& name,
                       bool animated, term::Buffer& buf, Rect panel, ClickSink& out) {
    PanelSpec spec;
    spec.border_style = term::fg(palette::kAccent);
    spec.top_left = {Span(" " + name + " ", term::fg(palette::kAccent).with_bold())};
    // The pause mark goes in before the close mark, and the click regions below count on that
    // order.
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
                          app::ClickTarget::CloseOverlay{});
    // Starts five columns left of the close region (9 - 4), which is the width of both
    // `kPausedMark` and `kPlayingMark`. A mark of another width would need this offset changed
    // too.
    if (animated) {
        out.push_click_region({clamp_u16(sat_sub<std::size_t>(right, 9)), panel.y, 4, 1},
                              app::ClickTarget::TogglePause{url});
    }
    return inner;
}

// The image through a placement when it is there, else the line saying why: a load or retry
// that can be clicked, or the loading text.
void draw_viewer_body(const std::string& url, bool draft, const PreviewState* cached,
                      term::Buffer& buf, Rect body, ClickSink& out,
                      std::vector<ImagePlacement>& placements) {
    const bool room = !body.empty();
    // A draft has no load or retry states, so it is placed whenever there is room and the cached
    // state isn't looked at.
    if (draft) {
        if (room) placements.push_back({url, body});
        return;
    }
    // The defaults serve an image with no cached state: a clickable "Load image".
    std::string_view text = kLoadImage;
    // Declared out here because `text` may become a view into it, and the view must stay valid
    // until the line is drawn.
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
            // Cleaned before it is cut, so that the width is measured on the text as it will be
            // shown.
            error = retry_image_text(
                truncate_to_width(sanitized(failed->error, false), kMaxErrorWidth));
            text = error;
        }
    }
    // A body without rows has no line to write on, and text drawn there would land outside it.
    if (body.height == 0) return;
    const std::string shown = truncate_to_width(text, body.width);
    buf.set_string(body.x, body.y, shown,
                   term::fg(clickable ? palette::kAccent : palette::kSecondary), body.width);
    if (clickable) {
        // Only the columns the text fills are clickable, not the whole row, so the region is
        // measured on the cut text.
        const Rect line = term::take_top(body, 1).taken;
        out.push_click_region(term::split_columns(line, clamp_u16(text_width(shown))).taken,
                              app::ClickTarget::LoadImage{url});
    }
}

}  // namespace

// Looks the url up both as a draft and in the preview cache. A draft, when found, decides the
// name, the summary and the body; the cache serves images that are not drafts.
void draw_image_viewer(const app::App& app, term::Buffer& buf, Rect area, ClickSink& out,
                       std::vector<ImagePlacement>& placements) {
    const auto* viewer = app.overlay.current.get_if<app::Overlay::Image>();
    if (viewer == nullptr || area.empty()) return;
    const std::string& url = viewer->url;
    const Rect panel = media_panel(area);
    buf.clear(panel);
    buf.fill(panel, palette::kBase);
    out.push_click_region(panel, app::ClickTarget::OverlayPanel{});
    if (panel.width <= kTinyViewer || panel.height <= kTinyViewer) {
        buf.set_string(panel.x, panel.y, truncate_to_width(kImageTitle, panel.width),
                       palette::kBase, panel.width);
        // No frame is drawn at this size, so a click anywhere on the panel closes the viewer.
        out.push_click_region(panel, app::ClickTarget::CloseOverlay{});
        return;
    }

    const attachments::PreparedAttachment* draft = app::find_draft_preview(app, url);
    const PreviewState* cached = app.images.previews.get(url);
    // Settled once and passed to the frame, so the mark and its click region appear together.
    // Either source can make it true: a cached animation or a draft that carries one.
    const bool animated = panel.width >= kPauseMarkMinWidth &&
                          ((cached != nullptr && cached->is<PreviewState::Animated>()) ||
                           (draft != nullptr && draft->animation != nullptr));
    const std::string name =
        draft != nullptr ? sanitized(draft->file_name, false) : image_display_name(url);
    const Rect inner = draw_viewer_frame(app, url, name, animated, buf, panel, out);

    // A summary row, then the image.
    const auto [summary, body] = term::take_top(inner, 1);
    // A draft shows its size and that it is not sent; another image shows its link, cleaned
    // because it is outside text.
    const std::string text =
        draft != nullptr ? not_sent_text(draft->size()) : sanitized(url, false);
    buf.set_string(summary.x, summary.y, truncate_to_width(text, summary.width),
                   term::fg(palette::kSecondary), summary.width);
    draw_viewer_body(url, draft != nullptr, cached, buf, body, out, placements);
}

}  // namespace lorvane::ui
