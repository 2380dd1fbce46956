#include "lorvane/ui/screen.hpp"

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

LayoutFlags layout_flags(const app::App& app) {
    LayoutFlags flags;
    flags.reply_banner = app.reply_target.has_value();
    flags.radio_strip = radio_pane_visible(app).has_value();
    flags.spectrum = app.radio_room.has_value() && app.spectrum_enabled;
    flags.voice_strip = voice_pane_visible(app);
    flags.draft_bar = app::current_draft(app) != nullptr;
    return flags;
}

DrawOutput draw(term::Frame& frame, const app::App& app, View& view) {
    DrawOutput out;
    term::Buffer& buf = frame.buffer();
    const Rect area = buf.area();
    if (area.empty()) return out;
    buf.fill(area, palette::kBase);

    if (app.on_login_screen()) {
        draw_login_screen(app, frame, area, out.sink);
        return out;
    }

    const ScreenLayout layout = compute_layout(area, layout_flags(app));
    if (layout.sidebar) draw_sidebar(app, buf, *layout.sidebar, layout.roomy, out.sink);

    MessagePaneOutput pane =
        draw_message_pane(app, buf, layout.messages, layout.roomy, view.message_lines());
    out.sink.selection_scroll = pane.selection_scroll;
    out.sink.click_regions.insert(out.sink.click_regions.end(),
                                  std::make_move_iterator(pane.click_regions.begin()),
                                  std::make_move_iterator(pane.click_regions.end()));
    out.image_placements = std::move(pane.image_placements);
    out.message_viewport = pane.viewport;

    if (layout.spectrum) draw_spectrum(app, buf, *layout.spectrum);
    if (layout.radio) draw_radio_pane(app, buf, *layout.radio, out.sink);
    if (layout.voice) draw_voice_pane(app, buf, *layout.voice, out.sink);
    draw_composer(app, frame, layout.composer, layout.status, layout.roomy, out.sink);

    // Everything that floats stays inside the message pane's border.
    const Rect anchor = layout.roomy ? layout.messages.inner(1) : layout.messages;
    draw_command_popup(app, buf, anchor, out.sink);

    // Nothing of the message pane may paint over the popup or an overlay.
    if (app.overlay.is_open() || app::command_popup_active(app)) out.image_placements.clear();

    // The open overlay, then the two viewers, each over what was drawn before it.
    out.overlay_scroll_limit = draw_overlay(app, frame, anchor, out.sink);
    draw_image_viewer(app, buf, anchor, out.sink, out.image_placements);
    draw_gif_picker(app, buf, anchor, out.sink, out.image_placements);
    return out;
}

DrawOutput draw(term::Buffer& buf, const app::App& app, View& view) {
    term::Frame frame(buf);
    return draw(frame, app, view);
}

}  // namespace lorvane::ui
