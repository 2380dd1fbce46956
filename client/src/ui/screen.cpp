#include "lorvane/ui/screen.hpp"

#include <array>
#include <optional>

#include "lorvane/app/drafts.hpp"
#include "lorvane/app/main_keys.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/login.hpp"
#include "lorvane/ui/media.hpp"
#include "lorvane/ui/message_pane.hpp"
#include "lorvane/ui/overlays.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/popup.hpp"
#include "lorvane/ui/sidebar.hpp"

namespace lorvane::ui {

using term::Rect;

app::LayoutFlags layout_flags(const app::App& app) {
    app::LayoutFlags flags;
    flags.reply_banner = app.composer.reply_target.has_value();
    flags.radio_strip = radio_pane_visible(app).has_value();
    flags.spectrum = app.radio.room.has_value() && app.radio.spectrum_enabled;
    flags.voice_strip = voice_pane_visible(app);
    flags.draft_bar = app::current_draft(app) != nullptr;
    return flags;
}

namespace {

// Whether the panes cover the area exactly, each cell once: then a pane drawn again over a
// blank rect of its own gives the cells a whole draw gives there.
bool tiles(const app::ScreenLayout& layout, Rect area) {
    std::array<Rect, 7> rects{};
    std::size_t n = 0;
    for (const auto& r :
         {layout.sidebar, layout.status, layout.spectrum, layout.radio, layout.voice,
          std::optional<Rect>(layout.messages), std::optional<Rect>(layout.composer)}) {
        if (r && !r->empty()) rects[n++] = *r;
    }
    std::size_t covered = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Rect& a = rects[i];
        if (a.x < area.x || a.y < area.y || a.right() > area.right() ||
            a.bottom() > area.bottom()) {
            return false;
        }
        for (std::size_t j = i + 1; j < n; ++j) {
            const Rect& b = rects[j];
            if (a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom())
                return false;
        }
        covered += a.area();
    }
    return covered == area.area();
}

}  // namespace

DrawOutput draw(term::Frame& frame, const app::App& app, View& view) {
    DrawOutput out;
    term::Buffer& buf = frame.buffer();
    const Rect area = buf.area();
    // Whatever is drawn now, the record of the last frame no longer holds for the next.
    const std::optional<View::Drawn> last = std::move(view.drawn_);
    view.drawn_.reset();
    if (area.empty()) return out;

    if (app.on_login_screen()) {
        buf.fill(area, palette::kBase);
        draw_login_screen(app, frame, area, out.sink);
        return out;
    }

    const app::ScreenLayout layout = compute_layout(area, layout_flags(app));
    const bool floats = app.overlay.current.is_open() || app::command_popup_active(app);
    const bool tiled = tiles(layout, area);

    SidebarContent sidebar;
    if (layout.sidebar) sidebar = sidebar_content(app, *layout.sidebar, layout.roomy);
    MessagePaneKept& kept = view.message_pane_;
    message_pane(app, layout.messages, layout.roomy, view.message_lines(), kept);
    MessagePaneOutput pane = kept.output;

    // Drawn in part over the last frame's cells when that frame was drawn through this view
    // into this buffer just before, with the same panes and nothing over them then or now.
    const bool in_part = last && frame.over_last() && last->buffer == &buf &&
                         frame.serial() == last->serial + 1 && last->area == area &&
                         last->layout == layout && tiled && !floats &&
                         pane.image_placements.empty();
    std::vector<Rect> redrawn;
    // A pane drawn again starts from the blank cells a whole draw starts from.
    const auto again = [&](Rect r) {
        buf.fill(r, palette::kBase);
        redrawn.push_back(r);
    };
    if (!in_part) buf.fill(area, palette::kBase);

    if (layout.sidebar) {
        const bool draw_it = !in_part || !(sidebar == last->sidebar);
        if (draw_it && in_part) again(*layout.sidebar);
        draw_sidebar_content(draw_it ? &buf : nullptr, sidebar, out.sink);
    }

    if (!in_part || kept.generation != last->messages) {
        if (in_part) again(layout.messages);
        paint_message_pane(buf, kept.content);
    }
    out.sink.selection_scroll = pane.selection_scroll;
    out.sink.click_regions.insert(out.sink.click_regions.end(),
                                  std::make_move_iterator(pane.click_regions.begin()),
                                  std::make_move_iterator(pane.click_regions.end()));
    out.image_placements = std::move(pane.image_placements);
    out.message_viewport = pane.viewport;

    // The strips and the composer follow clocks and keys: always drawn.
    if (in_part) {
        for (const auto& r : {layout.spectrum, layout.radio, layout.voice, layout.status}) {
            if (r && !r->empty()) again(*r);
        }
        if (!layout.composer.empty()) again(layout.composer);
    }
    if (layout.spectrum) draw_spectrum(app, buf, *layout.spectrum);
    if (layout.radio) draw_radio_pane(app, buf, *layout.radio, out.sink);
    if (layout.voice) draw_voice_pane(app, buf, *layout.voice, out.sink);
    draw_composer(app, frame, layout.composer, layout.status, layout.roomy, out.sink);

    // Everything that floats stays inside the message pane's border.
    const Rect anchor = layout.roomy ? layout.messages.inner(1) : layout.messages;
    draw_command_popup(app, buf, anchor, out.sink);

    // Nothing of the message pane may paint over the popup or an overlay.
    if (floats) out.image_placements.clear();

    // The open overlay, then the two viewers, each over what was drawn before it.
    out.overlay_scroll_limit = draw_overlay(app, frame, anchor, out.sink);
    draw_image_viewer(app, buf, anchor, out.sink, out.image_placements);
    draw_gif_picker(app, buf, anchor, out.sink, out.image_placements);

    if (in_part) frame.set_redrawn(std::move(redrawn));
    // The images go over the cells after drawing: a frame with any is not drawn over again.
    if (tiled && !floats && out.image_placements.empty()) {
        view.drawn_ =
            View::Drawn{&buf, frame.serial(), area, layout, std::move(sidebar), kept.generation};
    }
    return out;
}

DrawOutput draw(term::Buffer& buf, const app::App& app, View& view) {
    term::Frame frame(buf);
    return draw(frame, app, view);
}

}  // namespace lorvane::ui
