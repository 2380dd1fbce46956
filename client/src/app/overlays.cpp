#include "lorvane/app/overlays.hpp"

#include "lorvane/app/app.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/gif.hpp"

namespace lorvane::app {

void set_overlay(App& app, Overlay overlay) {
    if (!overlay.is<Overlay::Emoji>()) app.emoji_context.reset();
    app.click_regions.clear();
    app.overlay = std::move(overlay);
    app.overlay_scroll = 0;
    app.overlay_scroll_max = 0;
}

// Only Esc acts so far: it closes any overlay, and cancels the GIF picker. Every other key is
// consumed while an overlay is open, so none reaches the composer.
bool handle_overlay_key(App& app, const term::KeyEvent& key, Effects& effects) {
    if (!app.overlay.is_open()) return false;
    if (key.code != term::KeyCode::Esc) return true;
    if (app.overlay.is<Overlay::Gif>()) {
        if (auto done = choose_gif(app, GifAction::Cancel, effects); !done) {
            set_status(app, std::move(done).error());
        }
    } else {
        set_overlay(app, Overlay::None{});
    }
    return true;
}

void select_overlay_item(App&, std::size_t, Effects&) {}

void run_message_action(App&, std::uint8_t, Effects&) {}

bool same_identity(const App& app, const DeliveryNotice& notice) {
    return app.connected() && app.identity && app.identity->port == notice.port &&
           app.identity->host == notice.host && app.identity->username == notice.username;
}

}  // namespace lorvane::app
