// Routing of a key: mouse toggle, quit, login form, overlay, command popup, main bindings,
// then the composer.
#include "events.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/main_keys.hpp"
#include "lorvane/app/notices.hpp"
#include "lorvane/app/overlays.hpp"

namespace lorvane::app {
namespace {

using term::KeyCode;

bool is_control_char_key(const term::KeyEvent& key, char32_t ch) {
    return key.modifiers.control() && key.code == KeyCode::Char && key.ch == ch;
}

// Ctrl+N and Ctrl+P step through the conversation list, wrapping; from no conversation, or
// one the list does not hold, both open the first entry.
void step_conversation(App& app, bool forward, Effects& effects) {
    const std::vector<ConversationKey> keys = conversation_list(app);
    if (keys.empty()) return;
    const std::size_t n = keys.size();
    const std::optional<std::size_t> at =
        app.conversations.current ? position_of_conversation(keys, *app.conversations.current)
                                  : std::nullopt;
    std::size_t next = 0;
    if (at) next = forward ? (*at + 1) % n : (*at + n - 1) % n;
    open_conversation(app, keys[next], effects);
}

void handle_composer_key(App& app, const term::KeyEvent& key, Effects& effects) {
    if (is_control_char_key(key, U'v')) {
        effects.push_back(
            Effect::PasteClipboard{app.conversations.current, app.connection.session, true});
        return;
    }
    if (is_control_char_key(key, U'n') || is_control_char_key(key, U'p')) {
        step_conversation(app, key.ch == U'n', effects);
        return;
    }
    const std::uint64_t page = std::max<std::size_t>(app.frame.message_rows, 1);
    switch (key.code) {
        case KeyCode::Enter:
            submit_composer(app, effects);
            return;
        case KeyCode::Up:
        case KeyCode::Down:
            // History only from an empty composer or while browsing it: never over a draft.
            if (app.composer.field.empty() || app.composer.field.history_index()) {
                if (key.code == KeyCode::Up) {
                    app.composer.field.history_older();
                } else {
                    app.composer.field.history_newer();
                }
            }
            return;
        case KeyCode::PageUp:
        case KeyCode::PageDown:
            scroll_conversation(app, key.code == KeyCode::PageUp, page, effects);
            return;
        case KeyCode::Esc:
            if (app.composer.reply_target) {
                app.composer.reply_target.reset();
            } else {
                scroll_to_latest(app);
            }
            return;
        default:
            input::handle_field_key(app.composer.field, key);
            return;
    }
}

}  // namespace

void handle_key(App& app, const term::KeyEvent& key, Effects& effects) {
    if (key.kind == term::KeyKind::Release) return;
    if (key.code == KeyCode::F && key.number == 2) {
        set_mouse_capture_state(app, !app.options.mouse_capture, effects);
        return;
    }
    if (is_control_char_key(key, U'c')) {
        effects.push_back(Effect::Quit{});
        return;
    }
    if (app.on_login_screen()) {
        handle_login_key(app, key, effects);
        return;
    }
    if (handle_overlay_key(app, key, effects)) return;
    if (!key.modifiers.control() && !key.modifiers.alt() && command_popup_active(app)) {
        if (key.code == KeyCode::Esc) {
            dismiss_completion(app);
            return;
        }
        if (handle_command_popup_key(app, key, effects)) return;
    }
    if (handle_main_key(app, key, effects)) return;
    handle_composer_key(app, key, effects);
}

}  // namespace lorvane::app
