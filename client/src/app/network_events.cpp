// The network task's events: session progress and endings, numbered and failed requests, and
// the server's messages of the current session.
#include "events.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/dispatch.hpp"
#include "lorvane/app/gif.hpp"
#include "lorvane/app/notices.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/radio.hpp"
#include "lorvane/app/requests.hpp"
#include "lorvane/app/voice.hpp"
#include "server_messages.hpp"

namespace lorvane::app {
namespace {

using N = net::NetEvent;
using R = protocol::ClientRequest;

bool is_message_send(const protocol::ClientRequest& request) {
    return request.is<R::SendRoomMessage>() || request.is<R::SendDirectMessage>() ||
           request.is<R::SendReply>();
}

// The same request type also switches listening off; only the variant that switches it on counts.
bool is_tune_in(const protocol::ClientRequest& request) {
    const auto* listening = request.get_if<R::SetRadioListening>();
    return listening != nullptr && listening->listening;
}

// Both the query and the conversation must agree, so the same search made from two conversations
// is not mixed up.
bool gif_intent_matches(const GifIntent& intent, const protocol::ClientRequest& request,
                        const std::optional<ConversationKey>& conversation) {
    const auto* search = request.get_if<R::GifSearch>();
    return search != nullptr && conversation == intent.conversation &&
           search->query == intent.query;
}

ConnectionPhase phase_of(net::ConnectStep step) {
    switch (step) {
        case net::ConnectStep::Connecting:
            return ConnectionPhase::Connecting{};
        case net::ConnectStep::Securing:
            return ConnectionPhase::Securing{};
        case net::ConnectStep::SigningIn:
            return ConnectionPhase::SigningIn{};
    }
    // Reached only for a value outside the enumerators, which is then treated as the first step.
    return ConnectionPhase::Connecting{};
}

// Session numbers only grow here. With session 4 current, progress of session 3 is ignored, while
// progress of session 5 first winds up session 4 and then becomes current.
void on_progress(App& app, const N::Progress& e, Effects& effects) {
    if (e.session < app.connection.session) return;
    if (e.session > app.connection.session) {
        reset_session_state(app, effects);
        // The old number is passed on before it is overwritten below, because the pending requests
        // of the ending session are found by it.
        on_disconnected(app, app.connection.session);
    }
    app.connection.session = e.session;
    app.connection.phase = phase_of(e.step);
}

// Links a request that now has an id to the intent that caused it, so that a later failure can be
// traced back by id. Voice joins and radio requests use the front of their queue; GIF searches and
// attachments use the first intent that matches the request.
void on_sent(App& app, N::Sent& e) {
    if (e.session != app.connection.session) return;
    const RequestKey key{e.session, e.request_id};
    if (e.request.is<R::VoiceJoin>()) app.voice.join_intents.file_front(e.request_id);
    app.gif.intents.file_first(e.request_id, [&](const GifIntent& intent) {
        return gif_intent_matches(intent, e.request, e.conversation);
    });
    app.attachments.intents.file_first(e.request_id, [&](const AttachmentIntent& intent) {
        return request_matches(intent, e.request);
    });
    if (e.request.is<R::OpenRadioStream>())
        app.radio.session.stream_intents.file_front(e.request_id);
    if (is_tune_in(e.request)) app.radio.session.tune_intents.file_front(e.request_id);
    if (const auto* members = e.request.get_if<R::GetRoomMembers>()) {
        app.members.in_flight.insert(members->room_id);
    }
    if (is_message_send(e.request)) app.requests.sent_at.insert_or_assign(key, app.unix_ms());
    // This comes last because it moves the request out of the event, and the steps above still
    // read it.
    app.requests.pending.insert_or_assign(
        key, PendingRequest{std::move(e.request), std::move(e.conversation)});
}

// Undoes what was noted for a request and reports the error. GIF searches and voice joins that are
// no longer current leave early, so they neither reach the status line nor ask for more history.
void on_failed(App& app, N::Failed& e, Effects& effects) {
    // The entry is erased before the session check, so a late failure of an older session still
    // removes its own entry. A request refused before sending has no id and nothing to erase.
    if (e.request_id) app.requests.pending.erase(RequestKey{e.session, *e.request_id});
    if (e.session != app.connection.session) return;
    const protocol::ClientRequest& request = e.request;
    if (request.is<R::GifSearch>()) {
        auto intent = app.gif.intents.take_for_failure(e.request_id, [&](const GifIntent& i) {
            return gif_intent_matches(i, request, e.conversation);
        });
        if (intent) show_gif_message(app, *intent, e.error);
        return;
    }
    if (request.is<R::ReserveAttachment>() || request.is<R::DownloadAttachment>()) {
        auto intent = app.attachments.intents.take_for_failure(
            e.request_id, [&](const AttachmentIntent& i) { return request_matches(i, request); });
        if (intent) fail_attachment_intent(app, std::move(*intent), e.error);
    }
    // The pending entry may be erased already or may never have existed, so an equivalent one is
    // built from the event to clear the marks.
    clear_request_marks(app, PendingRequest{request, e.conversation});
    if (request.is<R::VoiceJoin>()) {
        // A join that is no longer the one in progress fails silently.
        const auto intent = app.voice.join_intents.take_for_failure(e.request_id);
        if (!intent || !is_current_voice_join(app, *intent)) return;
        voice_request_failed(app, request, intent, effects);
    } else if (request.is<R::GetVoiceParticipants>()) {
        voice_request_failed(app, request, std::nullopt, effects);
    }
    // Stays empty for requests other than opening a stream or tuning in, and also when no intent
    // is found for the id.
    std::optional<std::uint64_t> generation;
    if (request.is<R::OpenRadioStream>()) {
        generation = app.radio.session.stream_intents.take_for_failure(e.request_id);
    } else if (is_tune_in(request)) {
        generation = app.radio.session.tune_intents.take_for_failure(e.request_id);
    }
    radio_request_failed(app, request, generation, effects);
    // These two fail without a status message, and they skip the history request below too.
    if (request.is<R::GetCapabilities>() || request.is<R::SetTyping>()) return;
    set_status_error(app, not_sent_text(request, e.error));
    request_next_history(app, effects);
}

}  // namespace

void discard_unsent(App& app, const protocol::ClientRequest& request) {
    discard_unsent_radio_request(app, request);
    discard_unsent_voice_join(app, request);
    discard_unsent_request(app, request);
    discard_unsent_gif_search(app, request);
}

// Turns a request that was refused before it got an id into an ordinary failure event. The missing
// id makes on_failed skip the pending map and look for the intent without one.
net::NetEvent refused_request_event(net::OutgoingRequest outgoing, std::string error) {
    PendingRequest& pending = outgoing.pending;
    return N::Failed{std::move(pending.request), std::move(pending.conversation), std::move(error),
                     std::nullopt, outgoing.session};
}

namespace {

// Only the current session's end counts. The session number stays the same, and the phase holds
// the time of the next attempt, measured from the app's current time.
void on_disconnected_event(App& app, const N::Disconnected& e, Effects& effects) {
    if (e.session != app.connection.session) return;
    reset_session_state(app, effects);
    on_disconnected(app, e.session);
    app.connection.phase =
        ConnectionPhase::RetryAt{app.now + std::chrono::duration_cast<Duration>(e.retry_delay)};
    set_status(app, disconnected_text(e.error));
}

// Ends the session for good, without a retry time. Unlike a disconnect it also accepts a newer
// session number, so a session that closes before reporting any progress is still handled.
void on_closed(App& app, N::Closed& e, Effects& effects) {
    if (e.session < app.connection.session) return;
    reset_session_state(app, effects);
    // Runs with the old number, before the event's number replaces it, so that the old session's
    // pending requests are the ones settled.
    on_disconnected(app, app.connection.session);
    app.connection.session = e.session;
    app.connection.phase = ConnectionPhase::Disconnected{};
    app.connection.own_name.reset();
    if (app.overlay.current.is<Overlay::Emoji>()) set_overlay(app, Overlay::None{});
    // When the connection closes during registration, the account may or may not exist. The form
    // therefore switches to signing in, with the focus on the password, and shows a fixed text in
    // place of the event's error.
    if (e.registering) {
        app.login.register_mode = false;
        app.login.focus = kFocusPassword;
        app.login.error = std::string(net::text::kRegistrationUnknown);
    } else {
        app.login.error = std::move(e.error);
    }
}

}  // namespace

std::string disconnected_text(std::string_view error) {
    std::string text = "disconnected: ";
    text += error;
    return text;
}

// Leaves the pending requests alone; the callers in these handlers run on_disconnected right after
// it to settle those.
void reset_session_state(App& app, Effects& effects) {
    reset_gif_session(app);
    reset_drafts(app, effects);
    reset_voice_and_radio(app, effects);
}

void reset_voice_and_radio(App& app, Effects& effects) {
    stop_voice(app, effects);
    forget_voice_connection(app);
    if (app.overlay.current.is<Overlay::VoiceMembers>() ||
        app.overlay.current.is<Overlay::VoiceDevices>()) {
        set_overlay(app, Overlay::None{});
    }
    stop_radio(app, effects);
    // Replacing the whole session also drops the stream and tune intents filed by on_sent, so ids
    // of the old session cannot match later.
    app.radio.session = {};
}

// Takes the event by value so that the handlers can move strings and requests out of it. Messages
// are checked against the current session here; the other events are checked in their own
// handlers.
void handle_network(App& app, net::NetEvent event, Effects& effects) {
    std::visit(Overloaded{
                   [&](N::Progress& e) { on_progress(app, e, effects); },
                   [&](N::Message& e) {
                       if (e.session != app.connection.session) return;
                       handle_server_message(app, e.request_id, std::move(e.message), effects);
                   },
                   [&](N::Sent& e) { on_sent(app, e); },
                   [&](N::Failed& e) { on_failed(app, e, effects); },
                   [&](N::Disconnected& e) { on_disconnected_event(app, e, effects); },
                   [&](N::Closed& e) { on_closed(app, e, effects); },
               },
               event.value);
}

}  // namespace lorvane::app
