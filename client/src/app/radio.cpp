#include "lorvane/app/radio.hpp"

#include <algorithm>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/common/saturating.hpp"

namespace lorvane::app {
namespace {

using R = protocol::ClientRequest;
using E = radio::RadioEvent;

constexpr std::string_view kRadioCapability = "radio";

bool has_room(const App& app, std::uint64_t room_id) {
    return find_room(app, room_id) != nullptr;
}

// Radio off for the tuned room: a new generation, and the worker stops.
void untune(App& app, Effects& effects) {
    app.radio_room.reset();
    app.radio_generation = sat_add<std::uint64_t>(app.radio_generation, 1);
    effects.push_back(Effect::Radio{radio::RadioCommand::Stop{}});
}

void apply_send_request(App& app, E::SendRequest& e, Effects& effects) {
    if (!app.connected()) return;
    std::uint64_t room_id = 0;
    bool upload = false;
    if (const auto* r = e.request.get_if<R::StartRadioUpload>(); r != nullptr && !e.generation) {
        room_id = r->room_id;
        upload = true;
    } else if (const auto* s = e.request.get_if<R::OpenRadioStream>();
               s != nullptr && e.generation == app.radio_generation &&
               app.radio_room == s->room_id) {
        room_id = s->room_id;
    } else {
        return;
    }
    if (app.capabilities.contains(std::string(kRadioCapability)) && has_room(app, room_id)) {
        if (!upload) app.radio_stream_intents.push(*e.generation);
        queue_request(app.session, ConversationKey::Room{room_id}, std::move(e.request), effects);
    } else if (upload) {
        effects.push_back(Effect::Radio{radio::RadioCommand::CancelUpload{}});
    }
}

}  // namespace

// The radio commands come with the radio control; the command line already routes here.
Result<void> run_radio_command(App&, commands::RadioSubcommand, Effects&) {
    return {};
}

void stop_radio(App& app, Effects& effects) {
    app.spectrum.reset();
    if (app.radio_room) untune(app, effects);
}

// The radio pane's controls act with the radio commands; until those exist the pane's targets
// are recognised and do nothing.
bool radio_skip_vote(App&, const ui::ClickTarget& target, const term::MouseEvent&, Effects&) {
    using T = ui::ClickTarget;
    return target.is<T::RadioTune>() || target.is<T::RadioMute>() || target.is<T::RadioSkip>() ||
           target.is<T::RadioQueue>() || target.is<T::RadioVolume>() ||
           target.is<T::RadioSpectrum>();
}

void radio_request_allowed(App& app, std::uint64_t room_id, bool force, Effects& effects) {
    if (!app.connected() || !app.capabilities.contains(std::string(kRadioCapability))) return;
    if (!force && app.radio_states.contains(room_id)) return;
    if (app.radio_queue_loading.contains(room_id) || !has_room(app, room_id)) return;
    app.radio_queue_loading.insert(room_id);
    queue_request(app.session, ConversationKey::Room{room_id}, R::GetRadioQueue{room_id}, effects);
}

void radio_request_failed(App& app, const protocol::ClientRequest& request,
                          std::optional<std::uint64_t> generation, Effects& effects) {
    const bool current = generation == app.radio_generation;
    if (const auto* r = request.get_if<R::SetRadioListening>()) {
        if (r->listening && app.radio_room == r->room_id && current) {
            app.spectrum.reset();
            untune(app, effects);
        }
    } else if (request.is<R::StartRadioUpload>()) {
        effects.push_back(Effect::Radio{radio::RadioCommand::CancelUpload{}});
    } else if (request.is<R::OpenRadioStream>() && current) {
        effects.push_back(Effect::Radio{radio::RadioCommand::StreamFailed{*generation}});
    }
}

void discard_unsent_radio_request(App& app, const protocol::ClientRequest& request) {
    if (request.is<R::OpenRadioStream>()) {
        app.radio_stream_intents.hold_back();
    } else if (const auto* r = request.get_if<R::SetRadioListening>();
               r != nullptr && r->listening) {
        app.radio_tune_intents.hold_back();
    }
}

void apply_radio_event(App& app, radio::RadioEvent event, Effects& effects) {
    std::visit(Overloaded{
                   [&](E::SendRequest& e) { apply_send_request(app, e, effects); },
                   [&](E::Notice& e) {
                       if (!app.connected()) return;
                       if (e.error) {
                           set_status_error(app, std::move(e.message));
                       } else {
                           set_status(app, std::move(e.message));
                       }
                   },
                   [&](E::Stopped& e) {
                       if (e.generation != app.radio_generation) return;
                       if (app.radio_room && app.connected()) {
                           queue_request(app.session, ConversationKey::Room{*app.radio_room},
                                         R::SetRadioListening{*app.radio_room, false}, effects);
                       }
                       stop_radio(app, effects);
                   },
                   [&](E::Spectrum& e) {
                       if (e.generation == app.radio_generation && app.radio_room &&
                           app.spectrum_enabled && e.bars.size() == radio::kSpectrumBars) {
                           app.spectrum = std::move(e.bars);
                       }
                   },
               },
               event.value);
}

}  // namespace lorvane::app
