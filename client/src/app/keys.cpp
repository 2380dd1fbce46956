// Routing of a key: mouse toggle, quit, login form, overlay, command popup, main bindings,
// then the composer. What each key does in each of them is the table of key_bindings.cpp.
#include "events.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/key_bindings.hpp"
#include "lorvane/app/main_keys.hpp"
#include "lorvane/app/notices.hpp"
#include "lorvane/app/overlays.hpp"

namespace lorvane::app {
namespace {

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
    const std::optional<KeyAction> action = key_action(KeyContext::Composer, key);
    if (!action) {
        input::handle_field_key(app.composer.field, key);
        return;
    }
    const std::uint64_t page = std::max<std::size_t>(app.frame.message_rows, 1);
    switch (*action) {
        case KeyAction::PasteClipboard:
            effects.push_back(
                Effect::PasteClipboard{app.conversations.current, app.connection.session, true});
            return;
        case KeyAction::NextConversation:
        case KeyAction::PreviousConversation:
            step_conversation(app, *action == KeyAction::NextConversation, effects);
            return;
        case KeyAction::Submit:
            submit_composer(app, effects);
            return;
        case KeyAction::HistoryOlder:
        case KeyAction::HistoryNewer:
            // History only from an empty composer or while browsing it: never over a draft.
            if (app.composer.field.empty() || app.composer.field.history_index()) {
                if (*action == KeyAction::HistoryOlder) {
                    app.composer.field.history_older();
                } else {
                    app.composer.field.history_newer();
                }
            }
            return;
        case KeyAction::PagePrevious:
        case KeyAction::PageNext:
            scroll_conversation(app, *action == KeyAction::PagePrevious, page, effects);
            return;
        case KeyAction::EscapeComposer:
            if (app.composer.reply_target) {
                app.composer.reply_target.reset();
            } else {
                scroll_to_latest(app);
            }
            return;
        default:
            return;
    }
}

}  // namespace

void handle_key(App& app, const term::KeyEvent& key, Effects& effects) {
    if (key.kind == term::KeyKind::Release) return;
    if (const std::optional<KeyAction> action = key_action(KeyContext::Global, key)) {
        if (*action == KeyAction::ToggleMouse) {
            set_mouse_capture_state(app, !app.options.mouse_capture, effects);
        } else if (*action == KeyAction::Quit) {
            effects.push_back(Effect::Quit{});
        }
        return;
    }
    if (app.on_login_screen()) {
        handle_login_key(app, key, effects);
        return;
    }
    if (handle_overlay_key(app, key, effects)) return;
    if (!key.modifiers.control() && !key.modifiers.alt() && command_popup_active(app) &&
        handle_command_popup_key(app, key, effects)) {
        return;
    }
    if (handle_main_key(app, key, effects)) return;
    handle_composer_key(app, key, effects);
}

}  // namespace lorvane::app
