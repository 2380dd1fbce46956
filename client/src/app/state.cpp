/*
 * Builds the initial client state and changes small parts of it that other steps share: the status
 * line with its expiry, the dismissed completion, and the loading marks of requests. Status
 * deadlines count from app.now, while wall_clock is a separate source of Unix milliseconds. There
 * is one status line, so a later status replaces an earlier one even before it expires.
 */
#include <chrono>
#include <limits>

#include "events.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"

namespace lorvane::app {

std::uint64_t system_unix_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast below would turn
    // into a huge time.
    if (since_epoch.count() < 0) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return static_cast<std::uint64_t>(ms);
}

App App::create(config::ClientConfig config, AppServices services) {
    App app;
    app.login = login_form_from_settings(config);
    app.voice = VoiceState::create();
    app.now = services.start;
    app.options.mouse_capture = config.mouse;
    app.geometry = std::move(services.geometry);
    app.wall_clock =
        services.wall_clock ? std::move(services.wall_clock) : WallClock(system_unix_ms);
    return app;
}

void set_status(App& app, std::string text) {
    app.notices.status = StatusLine{std::move(text), false, app.now + kStatusLifetime};
}

void set_status_error(App& app, std::string text) {
    // The local line takes the text first, because the next statement moves it away.
    push_local_line(app, text);
    app.notices.status = StatusLine{std::move(text), true, app.now + kStatusLifetime};
}

void show_effect_status(App& app, AppEvent::EffectStatus status) {
    // The lifetime runs from the effect's own instant when it has one: 2 s old with a lifetime of
    // 5 s, it shows for 3 s more.
    const Instant from = status.from.value_or(app.now);
    app.notices.status = StatusLine{std::move(status.text), status.error, from + status.lifetime};
}

Result<std::uint64_t> current_room(const App& app) {
    if (app.conversations.current) {
        if (const auto* room =
                std::get_if<ConversationKey::Room>(&app.conversations.current->value)) {
            return room->room_id;
        }
    }
    return err(std::string(kNoRoomSelected));
}

void dismiss_completion(App& app) {
    app.completion.dismissed = true;
    app.frame.click_regions.clear();
}

namespace {

void clear_history_loading(App& app, const std::optional<ConversationKey>& conversation) {
    if (!conversation) return;
    if (ConversationView* view = conversation_state(app, *conversation)) {
        view->history_loading = false;
    }
}

}  // namespace

// Takes back the loading marks that belong to `pending`; kinds without a mark fall to the empty
// arm. A mark left behind would keep showing a load that is over.
void clear_request_marks(App& app, const PendingRequest& pending) {
    using R = protocol::ClientRequest;
    std::visit(
        Overloaded{
            [&](const R::GetRoomMembers& r) {
                app.members.in_flight.erase(r.room_id);
                // The room may be gone by now, so the in-flight mark above is erased by id without
                // needing the entry.
                if (RoomEntry* room = find_room(app, r.room_id)) {
                    room->members_loading = false;
                }
            },
            [&](const R::GetRoomHistory&) { clear_history_loading(app, pending.conversation); },
            [&](const R::GetDirectHistory&) { clear_history_loading(app, pending.conversation); },
            [&](const R::GetRadioQueue& r) { app.radio.session.queue_loading.erase(r.room_id); },
            [](const auto&) {},
        },
        pending.request.value);
}

}  // namespace lorvane::app
