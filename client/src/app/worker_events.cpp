// The workers' events, clipboard images fed back by the effect dispatcher, and the tick.
#include "events.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/previews.hpp"
#include "lorvane/app/radio.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/app/voice.hpp"

namespace lorvane::app {
namespace {

using A = attachments::AttachmentEvent;

std::uint64_t session_of(const radio::RadioEvent& event) {
    // The generic lambda needs a session_number in each alternative of the event, so an
    // alternative without one fails to compile here.
    return std::visit([](const auto& e) { return e.session_number; }, event.value);
}

// "Adding radio link" stays while its request of the current session is pending.
bool radio_link_pending(const App& app) {
    // The scan starts at the lowest key of the current session and stops at the first key of
    // another one, so requests left from other sessions are not looked at.
    for (auto it = app.requests.pending.lower_bound(RequestKey{app.connection.session, 0});
         it != app.requests.pending.end() && it->first.session == app.connection.session; ++it) {
        if (it->second.request.is<protocol::ClientRequest::AddRadioLink>()) return true;
    }
    return false;
}

}  // namespace

void handle_radio(App& app, radio::RadioEvent event, Effects& effects) {
    if (session_of(event) != app.connection.session) return;
    apply_radio_event(app, std::move(event), effects);
}

void handle_attachment(App& app, attachments::AttachmentEvent event) {
    std::visit(Overloaded{
                   [&](A::Prepared& e) { apply_attachment_prepared(app, std::move(e)); },
                   [&](A::Uploaded& e) { apply_attachment_uploaded(app, std::move(e)); },
                   [&](A::Downloaded& e) {
                       // This return leaves only the lambda: a download of another session changes
                       // neither the downloads nor the previews, yet the click regions are still
                       // cleared below.
                       if (e.session != app.connection.session) return;
                       app.attachments.downloads.erase(e.preview_request_id);
                       apply_image_result(
                           app, images::ImagePreviewReply{std::move(e.url), e.preview_request_id,
                                                          std::move(e.result)});
                   },
               },
               event.value);
    app.frame.click_regions.clear();
}

void handle_clipboard_image(App& app, AppEvent::ClipboardImage image, Effects& effects) {
    // The image comes back asynchronously, so the session may have changed since it was asked for;
    // such an image is dropped without a status message.
    if (image.session != app.connection.session) return;
    auto staged = stage_draft(app, image.conversation, std::move(image.image), effects);
    if (!staged) set_status_error(app, std::move(staged).error());
}

bool handle_tick(App& app, Instant now, Effects& effects) {
    app.now = now;
    // The result tells the caller whether this tick altered any of the state checked here. A
    // typing mark whose time equals now already counts as expired.
    bool changed =
        std::erase_if(app.typing.others, [&](const auto& mark) { return mark.second <= now; }) > 0;
    // The min keeps the difference from going negative: if since lies 5 ms after now, now is
    // subtracted from itself and the elapsed time is 0.
    if (app.typing.since && now - std::min(now, *app.typing.since) >= kTypingRefresh) {
        stop_typing(app, effects);
        changed = true;
    }
    // The |= evaluates its right side even when changed is already true; a short-circuiting ||
    // would skip the erasure.
    changed |= std::erase_if(app.voice.talking_until,
                             [&](const auto& mark) { return mark.second <= now; }) > 0;
    // Clearing the deadline makes this branch run once per test, so a single Leave command is
    // queued for it.
    if (app.voice.mic_test_until && *app.voice.mic_test_until <= now) {
        app.voice.mic_test_until.reset();
        app.voice.mic_test_level = 0;
        effects.push_back(Effect::Voice{voice::VoiceCommand::Leave{}});
        changed = true;
    }
    // The flag is copied first because update_radio_ducking works on app itself; the comparison
    // afterwards is what detects a switch.
    const bool ducked = app.voice.radio_ducked;
    update_radio_ducking(app, effects);
    changed |= ducked != app.voice.radio_ducked;
    // An expired status is normally removed, but the radio link text stays until a later tick
    // finds no pending request. The pending map is searched only once that text has expired.
    if (app.notices.status && now >= app.notices.status->expires &&
        !(app.notices.status->text == kAddingRadioLink && radio_link_pending(app))) {
        app.notices.status.reset();
        changed = true;
    }
    return changed;
}

}  // namespace lorvane::app
