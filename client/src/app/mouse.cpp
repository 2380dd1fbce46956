// Routing of a mouse event: hit test against the last frame's regions, then the login form,
// the open overlay or the main screen.
#include <algorithm>

#include "click.hpp"
#include "events.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/dispatch.hpp"
#include "lorvane/app/main_keys.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/previews.hpp"
#include "lorvane/app/radio.hpp"
#include "lorvane/app/reactions.hpp"
#include "lorvane/app/selection.hpp"
#include "lorvane/app/voice.hpp"
#include "lorvane/protocol/emoji.hpp"

namespace lorvane::app {
namespace {

using T = ClickTarget;

// A successful result leaves the current status line as it is.
void report_error(App& app, Result<void> result) {
    if (!result) set_status_error(app, std::move(result).error());
}

void login_click(App& app, const std::optional<T>& target, Click click, Effects& effects) {
    if (!click.left() || !target) return;
    if (target->is<T::Quit>()) {
        effects.push_back(Effect::Quit{});
        return;
    }
    // Quit works in every phase, but the form reacts only while disconnected, so a click cannot
    // alter its fields during a connection attempt.
    if (!app.connection.phase.is<ConnectionPhase::Disconnected>()) return;
    LoginForm& form = app.login;
    if (const auto* cursor = target->get_if<T::TextCursor>()) {
        // A cursor target without a login field yields 0, which lies outside 1 to 4, so no field
        // is looked up and the focus stays where it was.
        const std::uint64_t index = cursor->login_field.value_or(0);
        if (input::TextField* field = index >= 1 && index <= 4 ? form.field(index) : nullptr) {
            form.focus = index;
            field->set_cursor(cursor->position);
        }
    } else if (const auto* mode = target->get_if<T::LoginMode>()) {
        form.register_mode = mode->register_mode;
        form.focus = kFocusModeSwitch;
        form.error.reset();
    } else if (target->is<T::LoginSubmit>()) {
        // The focus moves to the submit item first, because the Enter key sent next goes through
        // the same handler as a typed one and acts on the focused item.
        form.focus = form.submit_item();
        handle_login_key(app, term::key(term::KeyCode::Enter), effects);
    } else {
        return;
    }
    // The regions describe the frame drawn before this change. While the list is empty
    // handle_mouse drops events, so a second click cannot hit a stale target.
    app.frame.click_regions.clear();
}

// Scans all regions instead of using the hit target, because a point over a button inside the
// panel may report the button and not the panel.
bool inside_overlay_panel(const App& app, const term::MouseEvent& mouse) {
    const term::Position point{mouse.column, mouse.row};
    return std::any_of(app.frame.click_regions.begin(), app.frame.click_regions.end(),
                       [&](const ClickRegion& r) {
                           return r.target.is<T::OverlayPanel>() && r.rect.contains(point);
                       });
}

// Must be called only while the GIF overlay is open, since the overlay pointer is used without a
// null check; handle_mouse picks this branch by that test.
void gif_picker_click(App& app, const std::optional<T>& target, Click click, bool inside,
                      Effects& effects) {
    if (!click.left()) return;
    const std::uint64_t open_id = app.overlay.current.get_if<Overlay::Gif>()->search_id;
    // A left click outside the panel counts as cancelling, just like the close control, and goes
    // through choose_gif instead of closing the overlay directly.
    if (!inside || (target && target->is<T::CloseOverlay>())) {
        report_error(app, choose_gif(app, GifAction::Cancel, effects));
        return;
    }
    const auto* control = target ? target->get_if<T::GifAction>() : nullptr;
    // The target must carry the id of the search now open, so a control drawn for an earlier
    // search does nothing. The action is a plain number, so its range is checked before the cast
    // to the enum.
    if (control != nullptr && control->search_id == open_id &&
        control->action <= static_cast<std::uint8_t>(GifAction::TogglePause)) {
        report_error(app, choose_gif(app, static_cast<GifAction>(control->action), effects));
    }
}

// Wheel notches scroll lists of several rows per notch, and the others by one row.
int wheel_presses(const Overlay& overlay) {
    const bool long_list = overlay.is<Overlay::Members>() || overlay.is<Overlay::RadioQueue>() ||
                           overlay.is<Overlay::VoiceMembers>() ||
                           overlay.is<Overlay::VoiceDevices>() || overlay.is<Overlay::Help>();
    return long_list ? 3 : 1;
}

// Handles a left press inside an open overlay other than the GIF picker. Load and pause targets
// count only when their URL equals that of the open image viewer. The regions are cleared
// afterwards whichever branch ran.
void overlay_left_click(App& app, const T& target, const term::MouseEvent& mouse,
                        Effects& effects) {
    const auto* viewer = app.overlay.current.get_if<Overlay::Image>();
    const std::string viewer_url = viewer != nullptr ? viewer->url : std::string();
    if (const auto* load = target.get_if<T::LoadImage>();
        load && viewer && load->url == viewer_url) {
        report_error(app, request_image_preview(app, load->url, effects));
    } else if (const auto* pause = target.get_if<T::TogglePause>();
               pause && viewer && pause->url == viewer_url) {
        toggle_preview_pause(app, pause->url);
    } else if (const auto* item = target.get_if<T::OverlayItem>()) {
        select_overlay_item(app, static_cast<std::size_t>(item->index), effects);
    } else if (target.is<T::CloseOverlay>()) {
        set_overlay(app, Overlay::None{});
    } else if (const auto* action = target.get_if<T::MessageAction>()) {
        run_message_action(app, action->action, effects);
    } else {
        // Takes whatever no branch above claimed, including a load or pause target whose URL
        // differs from the viewer's. The result is not needed, as the regions are cleared either
        // way.
        radio_skip_vote(app, target, mouse, effects);
    }
    app.frame.click_regions.clear();
}

// The order matters: presses outside the panel are settled first, then the voice pane may claim
// the event, then the wheel is turned into key presses, and only then is a left press matched to a
// target.
void overlay_click(App& app, const std::optional<T>& target, Click click, bool inside,
                   Effects& effects) {
    // A left press outside closes the overlay. Right presses and wheel notches there are
    // swallowed, so they do not reach the screen behind it.
    if (!inside) {
        if (click.left()) set_overlay(app, Overlay::None{});
        if (click.left()) app.frame.click_regions.clear();
        return;
    }
    if (target && voice_pane_click(app, *target, click.mouse, effects)) {
        app.frame.click_regions.clear();
        return;
    }
    if (click.wheel()) {
        const term::KeyEvent key =
            term::key(click.wheel_up() ? term::KeyCode::Up : term::KeyCode::Down);
        // The number of presses is read once, before the first key is handled, so it stays fixed
        // even if a key changes the overlay. One notch up over the member list sends three Up
        // keys; over a short list it sends one.
        for (int i = wheel_presses(app.overlay.current); i > 0; --i)
            handle_overlay_key(app, key, effects);
        app.frame.click_regions.clear();
        return;
    }
    if (click.left() && target) overlay_left_click(app, *target, click.mouse, effects);
}

// Previews and reactions have targets of their own, so a wheel event over them does not report the
// pane. They are listed here to let the conversation scroll there too.
bool is_message_area(const T& target) {
    return target.is<T::MessagePane>() || target.is<T::Message>() || target.is<T::ImagePreview>() ||
           target.is<T::HidePreview>() || target.is<T::Reaction>();
}

void main_wheel(App& app, const T& target, Click click, Effects& effects) {
    if (is_message_area(target)) {
        // The exchange clears the selection and tells whether there was one. If so, the view takes
        // over the scroll offset that was last drawn, so that the three-row scroll below starts
        // from what is on screen and not from an older stored offset.
        if (std::exchange(app.conversations.selected_message_id, std::nullopt) &&
            app.frame.drawn_scroll && app.conversations.current) {
            if (ConversationView* view = conversation_state(app, *app.conversations.current)) {
                view->scroll = *app.frame.drawn_scroll;
            }
        }
        scroll_conversation(app, click.wheel_up(), 3, effects);
    } else if (target.is<T::Sidebar>() || target.is<T::Conversation>()) {
        scroll_sidebar(app, click.wheel_up());
    } else {
        return;
    }
    app.frame.click_regions.clear();
}

// Accepts a key only if it is already in canonical form: one that reaction_key rejects, or would
// change into another key, is refused.
bool is_reaction_key(std::string_view key) {
    const auto canonical = protocol::reaction_key(key);
    return canonical && *canonical == key;
}

// A left press on the main screen; false when the target did nothing.
bool main_left_click(App& app, const T& target, Effects& effects) {
    // Visits the target's alternatives; the generic lambda at the end catches those without a
    // handler and returns false. The caller clears the click regions only on true, so an
    // ineffective click leaves the frame's targets usable.
    return std::visit(
        Overloaded{
            [&](const T::EmojiButton&) {
                open_emoji_picker(app, false, "", effects);
                return true;
            },
            [&](const T::Conversation& c) {
                // The region comes from the last frame, so its conversation may have gone since;
                // without state for the key the click does nothing.
                if (conversation_state(app, c.key) == nullptr) return false;
                open_conversation(app, c.key, effects);
                return true;
            },
            [&](const T::Message& m) { return select_message(app, m.message_id, effects); },
            [&](const T::ImagePreview& p) {
                open_message_image(app, p.message_id, p.url, effects);
                return true;
            },
            [&](const T::HidePreview& p) {
                app.images.previews.remove(p.url);
                return true;
            },
            [&](const T::TogglePause& p) {
                toggle_preview_pause(app, p.url);
                return true;
            },
            [&](const T::ClearDraft&) {
                report_error(app, clear_draft(app));
                return true;
            },
            [&](const T::DraftPreview& d) {
                open_draft_preview(app, d.draft_id);
                return true;
            },
            [&](const T::Reaction& r) {
                // Selecting the message doubles as the check that it can still be acted on. The
                // selection is only a means here and is reset once the reaction has been sent.
                if (!is_reaction_key(r.key) || !select_message(app, r.message_id, effects)) {
                    return false;
                }
                send_reaction(app, r.message_id, r.key, effects);
                app.conversations.selected_message_id.reset();
                return true;
            },
            [&](const T::TextCursor& c) {
                // A cursor target that names a login field belongs to the login form and must not
                // move the composer's cursor.
                if (c.login_field) return false;
                app.conversations.selected_message_id.reset();
                app.composer.field.set_cursor(static_cast<std::size_t>(c.position));
                return true;
            },
            [&](const T::CancelReply&) {
                app.composer.reply_target.reset();
                return true;
            },
            [](const auto&) { return false; },
        },
        target.value);
}

// Offers the event in turn to the command popup, the voice pane, the radio skip vote, the wheel
// and the left button. What remains is a right press, which opens the action menu on a message or
// one of its reactions.
void main_screen_click(App& app, const std::optional<T>& target, Click click, Effects& effects) {
    if (target && (target->is<T::CommandPopup>() || target->is<T::CommandSuggestion>() ||
                   target->is<T::DismissCommandPopup>())) {
        // Popup targets end here even when the popup is no longer active, so a click on a stale
        // popup row never falls through to the handlers below.
        if (!command_popup_active(app)) return;
        if (click.wheel()) {
            move_completion(app, click.wheel_up());
        } else if (click.left() && target->is<T::DismissCommandPopup>()) {
            dismiss_completion(app);
        } else if (const auto* row = target->get_if<T::CommandSuggestion>(); row && click.left()) {
            complete_command(app, static_cast<std::size_t>(row->index), effects);
        }
        return;
    }
    // The skip vote is tried only if the voice pane did not claim the event, so one event cannot
    // trigger both.
    if (target && (voice_pane_click(app, *target, click.mouse, effects) ||
                   radio_skip_vote(app, *target, click.mouse, effects))) {
        app.frame.click_regions.clear();
        return;
    }
    if (click.wheel()) {
        if (target) main_wheel(app, *target, click, effects);
        return;
    }
    if (click.left()) {
        // A left press ends a running completion cycle even when it hits no target, since the
        // cycle is reset before the target is looked at.
        app.completion.cycle.reset();
        if (target && main_left_click(app, *target, effects)) app.frame.click_regions.clear();
        return;
    }
    const auto* message = target ? target->get_if<T::Message>() : nullptr;
    const auto* reaction = target ? target->get_if<T::Reaction>() : nullptr;
    if (message == nullptr && reaction == nullptr) return;
    const std::uint64_t id = message != nullptr ? message->message_id : reaction->message_id;
    // If the message cannot be selected, no menu opens, so the overlay is not created for an id
    // that failed this step.
    if (!select_message(app, id, effects)) return;
    set_overlay(app, Overlay::MessageActions{id, 0, click.mouse.column, click.mouse.row});
    app.frame.click_regions.clear();
}

}  // namespace

// Drops events while capture is off or no regions are known, and buttons other than left and
// right. The login screen is tested before any overlay, and the GIF picker before the general
// overlay branch, which would otherwise take it as well.
void handle_mouse(App& app, const term::MouseEvent& mouse, Effects& effects) {
    if (!app.options.mouse_capture || app.frame.click_regions.empty()) return;
    const Click click{mouse};
    const bool button = click.left() || click.right();
    if (!button && !click.wheel()) return;
    // A copy: handlers may empty the region list.
    std::optional<T> target;
    if (const T* hit = hit_test(app.frame.click_regions, mouse.column, mouse.row)) target = *hit;
    if (app.on_login_screen()) {
        login_click(app, target, click, effects);
    } else if (app.overlay.current.is<Overlay::Gif>()) {
        gif_picker_click(app, target, click, inside_overlay_panel(app, mouse), effects);
    } else if (app.overlay.current.is_open()) {
        overlay_click(app, target, click, inside_overlay_panel(app, mouse), effects);
    } else {
        main_screen_click(app, target, click, effects);
    }
}

// Turning the option off makes handle_mouse ignore later events. The status text expires
// kStatusLifetime after the app's current time.
void mouse_capture_failed(App& app, std::string status) {
    app.options.mouse_capture = false;
    app.notices.status = StatusLine{std::move(status), true, app.now + kStatusLifetime};
}

}  // namespace lorvane::app
