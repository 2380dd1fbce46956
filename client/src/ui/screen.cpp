#include "lorvane/ui/screen.hpp"

#include <optional>

#include "lorvane/app/drafts.hpp"
#include "lorvane/app/main_keys.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/login.hpp"
#include "lorvane/ui/message_pane.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/popup.hpp"
#include "lorvane/ui/sidebar.hpp"
#include "screen_geometry.hpp"

namespace lorvane::ui {

using term::Rect;

namespace {

constexpr std::string_view kRadioCapability = "radio";
constexpr std::string_view kVoiceCapability = "voice";

bool current_room_with(const app::App& app, std::string_view capability) {
    return app.conversation &&
           std::holds_alternative<protocol::ConversationKey::Room>(app.conversation->value) &&
           app.capabilities.contains(std::string(capability));
}

// The radio strip's rule: the tuned room, else the open room of a server with radio. The radio
// pane's own visibility query takes this place once that pane exists.
bool radio_strip_shown(const app::App& app) {
    return app.radio_room.has_value() || current_room_with(app, kRadioCapability);
}

// The voice strip's rule: a voice room, an open room of a server with voice, or a microphone
// test. The voice pane's own visibility query takes this place once that pane exists.
bool voice_strip_shown(const app::App& app) {
    return app.voice.room.has_value() || current_room_with(app, kVoiceCapability) ||
           app.voice.mic_test_until.has_value();
}

}  // namespace

LayoutFlags layout_flags(const app::App& app) {
    LayoutFlags flags;
    flags.reply_banner = app.reply_target.has_value();
    flags.radio_strip = radio_strip_shown(app);
    flags.spectrum = app.radio_room.has_value() && app.spectrum_enabled;
    flags.voice_strip = voice_strip_shown(app);
    flags.draft_bar = app::current_draft(app) != nullptr;
    return flags;
}

DrawOutput draw(term::Frame& frame, const app::App& app) {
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

    // Without the App's own geometry (tests with a fake one) the lines are laid out afresh.
    std::optional<MessageLineCache> own_cache;
    MessageLineCache* cache = shared_line_cache(app);
    if (cache == nullptr) cache = &own_cache.emplace();
    MessagePaneOutput pane = draw_message_pane(app, buf, layout.messages, layout.roomy, *cache);
    out.sink.selection_scroll = pane.selection_scroll;
    out.sink.click_regions.insert(out.sink.click_regions.end(),
                                  std::make_move_iterator(pane.click_regions.begin()),
                                  std::make_move_iterator(pane.click_regions.end()));
    out.image_placements = std::move(pane.image_placements);
    out.message_viewport = pane.viewport;

    if (layout.spectrum) {
        // The spectrum strip is drawn here (draw_spectrum, no regions) once it exists.
    }
    if (layout.radio) {
        // The radio strip is drawn here (draw_radio_pane into out.sink) once it exists.
    }
    if (layout.voice) {
        // The voice strip is drawn here (draw_voice_pane into out.sink) once it exists.
    }
    draw_composer(app, frame, layout.composer, layout.status, layout.roomy, out.sink);

    // Everything that floats stays inside the message pane's border.
    const Rect anchor = layout.roomy ? layout.messages.inner(1) : layout.messages;
    draw_command_popup(app, buf, anchor, out.sink);

    // Nothing of the message pane may paint over the popup or an overlay.
    if (app.overlay.is_open() || app::command_popup_active(app)) out.image_placements.clear();

    // Drawn here within `anchor` once they exist, in this order: the open overlay
    // (draw_overlay into out.sink; its result becomes out.overlay_scroll_limit), then the image
    // viewer and the GIF picker (draw_image_viewer, draw_gif_picker into out.sink and
    // out.image_placements).
    return out;
}

DrawOutput draw(term::Buffer& buf, const app::App& app) {
    term::Frame frame(buf);
    return draw(frame, app);
}

}  // namespace lorvane::ui
