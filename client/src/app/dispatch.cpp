/*
 * Routes each incoming event to its handler and returns the effects to carry out.
 * handle_turn_input is the outer step: it works out whether the event resets the connection, runs
 * handle_app_event, and puts the voice and radio resets ahead of the other effects.
 * handle_app_event compares the composer before and after keys and pastes, drops send times that
 * have no pending request, and raises app.revision when something shown may have changed. Handlers
 * share the App and append to one Effects list, so the order of effects is the order in which they
 * were added.
 */
#include "lorvane/app/dispatch.hpp"

#include <algorithm>
#include <iterator>

#include "events.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/previews.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/app/voice.hpp"
#include "lorvane/common/saturating.hpp"

namespace lorvane::app {
namespace {

using E = AppEvent;

// The composer and conversation before a key or a paste of a signed-in user. The text's
// version stands for the text: the composer's field is swapped for another only with the
// conversation, and two empty fields hold the same text whatever their versions.
struct ComposerSnapshot {
    std::optional<ConversationKey> conversation;
    std::uint64_t text_version = 0;
    // Kept besides the version because an empty field may be replaced by another empty one with a
    // different version.
    bool empty = true;
    std::size_t cursor = 0;
};

ComposerSnapshot composer_snapshot(const App& app) {
    const input::TextField& field = app.composer.field;
    return {app.conversations.current, field.text_version(), field.empty(), field.cursor()};
}

// Runs after the handler and refreshes what depends on the composer's text or cursor.
void after_composer_event(App& app, const ComposerSnapshot& before, Effects& effects) {
    if (before.conversation != app.conversations.current)
        return;  // the switch reset the popup already
    const input::TextField& field = app.composer.field;
    const bool text_changed =
        before.text_version != field.text_version() && !(before.empty && field.empty());
    // Moving only the cursor still gets past this point and resets the selection, but it neither
    // brings back a dismissed popup nor counts as typing.
    if (!text_changed && before.cursor == field.cursor()) return;
    app.completion.selection = 0;
    if (text_changed) app.completion.dismissed = false;
    app.frame.click_regions.clear();
    if (text_changed && !app.overlay.current.is_open()) typing_activity(app, effects);
}

// sent_at holds only send times of requests still pending.
void prune_sent_at(App& app) {
    if (app.requests.pending.empty()) {
        app.requests.sent_at.clear();
        return;
    }
    // Runs after every event, so handlers can remove pending requests without also clearing their
    // send times.
    std::erase_if(app.requests.sent_at,
                  [&](const auto& entry) { return !app.requests.pending.contains(entry.first); });
}

// The text goes to the emoji picker, the login form or the composer, whichever is active; in other
// states, such as with a message selected, it is discarded. It comes by reference so that the wipe
// at the end reaches the event's own string.
void handle_paste(App& app, std::string& text, Effects& effects) {
    app.completion.cycle.reset();
    auto* emoji = std::get_if<Overlay::Emoji>(&app.overlay.current.value);
    if (app.connection.own_name && !app.connection.phase.is<ConnectionPhase::Disconnected>() &&
        emoji != nullptr) {
        emoji->query = input::sanitize_paste(emoji->query + input::sanitize_paste(text));
        // The old selection was an index into the results of the previous query.
        emoji->selection = 0;
        app.frame.click_regions.clear();
    } else if (app.connection.phase.is<ConnectionPhase::Disconnected>()) {
        paste_into_login_form(app, text);
    } else if (app.connected() && !app.overlay.current.is_open() &&
               !app.conversations.selected_message_id) {
        // A true result means the path was handled, even if attaching it failed, so the path is
        // then not typed into the composer.
        if (!attach_if_image_path(app, text, effects)) app.composer.field.insert(text);
    }
    // A paste may be a password: no copy of it outlives the event.
    input::wipe_string(text);
}

void handle_viewport(App& app, const E::MessageViewport& report) {
    // Keeps the same messages in view when lines are added below: while anchored at scroll 10,
    // growth from 100 to 103 lines moves the scroll to 13. The old total must be read before it is
    // replaced below; a shrinking total counts as no growth.
    const std::uint64_t growth =
        app.frame.message_anchored
            ? sat_sub<std::uint64_t>(report.total_lines, app.frame.message_lines)
            : 0;
    app.frame.message_rows = std::max<std::uint64_t>(report.visible_rows, 1);
    app.frame.message_lines = report.total_lines;
    // An anchor is good for one report and has to be set again for the next.
    app.frame.message_anchored = false;
    if (!app.conversations.current) return;
    if (ConversationView* view = conversation_state(app, *app.conversations.current)) {
        // With 103 lines and 20 visible rows, the scroll can be at most 83.
        const std::uint64_t limit = sat_sub(report.total_lines, report.visible_rows);
        view->scroll = std::min(sat_add(view->scroll, growth), limit);
    }
}

}  // namespace

// The pointer leads into `regions`. Many handlers clear or replace the click regions, so the
// target has to be copied or used up before that happens.
const ClickTarget* hit_test(const std::vector<ClickRegion>& regions, std::uint16_t column,
                            std::uint16_t row) {
    const term::Position point{column, row};
    // Searched from the back, so where rectangles overlap the region added last wins.
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->rect.contains(point)) return &it->target;
    }
    return nullptr;
}

Effects handle_app_event(App& app, AppEvent event) {
    Effects effects;
    std::optional<ComposerSnapshot> snapshot;
    // Taken before the handler runs, and only if a user is signed in at that moment; a key that
    // completes a sign-in is not compared.
    if ((event.is<E::Key>() || event.is<E::Paste>()) && app.connection.own_name) {
        snapshot = composer_snapshot(app);
    }
    // The frame reports are drawing's own output; of what they change, drawing reads only the
    // scrolls.
    bool shown_may_change = true;
    std::visit(
        Overloaded{
            [&](E::Key& e) { handle_key(app, e.key, effects); },
            [&](E::Mouse& e) { handle_mouse(app, e.mouse, effects); },
            [&](E::ClickRegions& e) {
                // Storing the regions does not count as a visible change; otherwise every drawn
                // frame would raise the revision again.
                app.frame.click_regions = std::move(e.regions);
                app.frame.drawn_scroll = e.drawn_scroll;
                shown_may_change = false;
            },
            [&](E::Paste& e) { handle_paste(app, e.text, effects); },
            [&](E::Network& e) { handle_network(app, std::move(e.event), effects); },
            [&](E::Radio& e) { handle_radio(app, std::move(e.event), effects); },
            [&](E::Voice& e) { apply_voice_event(app, std::move(e.event), effects); },
            [&](E::Image& e) { apply_image_result(app, std::move(e.reply)); },
            [&](E::Attachment& e) { handle_attachment(app, std::move(e.event)); },
            [&](E::ClipboardImage& e) { handle_clipboard_image(app, std::move(e), effects); },
            [&](E::Tick& e) { shown_may_change = handle_tick(app, e.now, effects); },
            [&](E::Resize& e) {
                // The old rectangles no longer match the screen after a resize.
                app.frame.click_regions.clear();
                app.frame.drawn_scroll.reset();
                app.frame.terminal_size = term::Size{e.columns, e.rows};
                // A new width can wrap the same messages into a different number of lines, which
                // must not be taken for new lines below.
                app.frame.message_anchored = false;
            },
            [&](E::MessageViewport& e) {
                // Read before and after, so a report that leaves the scroll where it was does not
                // raise the revision.
                const std::uint64_t scroll = conversation_scroll(app);
                handle_viewport(app, e);
                shown_may_change = conversation_scroll(app) != scroll;
            },
            [&](E::OverlayScrollLimit& e) {
                const std::size_t scroll = app.overlay.scroll;
                app.overlay.scroll_max = e.max_scroll;
                app.overlay.scroll = std::min<std::size_t>(app.overlay.scroll, e.max_scroll);
                shown_may_change = app.overlay.scroll != scroll;
            },
            [&](E::EffectStatus& e) { show_effect_status(app, std::move(e)); },
            [&](E::MouseCaptureFailed& e) { mouse_capture_failed(app, std::move(e.status)); },
            [&](E::RequestUnsent& e) { discard_unsent(app, e.request); },
        },
        event.value);
    // Comes before the revision check because it can add effects, and any effect raises the
    // revision.
    if (snapshot) after_composer_event(app, *snapshot, effects);
    prune_sent_at(app);
    if (shown_may_change || !effects.empty()) ++app.revision;
    return effects;
}

// Gives the session of a Progress, Disconnected or Closed event, unless it is older than the
// App's. With the App at session 5, an event for 4 gives nothing, while 5 and 6 are returned.
std::optional<std::uint64_t> connection_reset_session(const AppEvent& event,
                                                      std::uint64_t app_session) {
    const auto* network = event.get_if<E::Network>();
    if (network == nullptr) return std::nullopt;
    const std::optional<std::uint64_t> session =
        std::visit(Overloaded{
                       [](const net::NetEvent::Progress& e) -> std::optional<std::uint64_t> {
                           return e.session;
                       },
                       [](const net::NetEvent::Disconnected& e) -> std::optional<std::uint64_t> {
                           return e.session;
                       },
                       [](const net::NetEvent::Closed& e) -> std::optional<std::uint64_t> {
                           return e.session;
                       },
                       [](const auto&) -> std::optional<std::uint64_t> { return std::nullopt; },
                   },
                   network->event.value);
    if (!session || *session < app_session) return std::nullopt;
    return session;
}

Effects handle_turn_input(App& app, AppEvent event) {
    // Decided against the session the App has before the event may move it.
    const std::optional<std::uint64_t> reset =
        connection_reset_session(event, app.connection.session);
    Effects effects = handle_app_event(app, std::move(event));
    if (!reset) return effects;
    // These go in front so that a voice or radio effect produced by the event itself is carried
    // out after the reset and not undone by it.
    Effects first{Effect::Voice{voice::VoiceCommand::Leave{}},
                  Effect::Radio{radio::RadioCommand::Reset{*reset}}};
    first.insert(first.end(), std::make_move_iterator(effects.begin()),
                 std::make_move_iterator(effects.end()));
    return first;
}

}  // namespace lorvane::app
