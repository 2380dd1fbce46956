#include "lorvane/app/voice.hpp"

#include <algorithm>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/common/saturating.hpp"

namespace lorvane::app {
namespace {

using R = protocol::ClientRequest;
using E = voice::VoiceEvent;

constexpr std::uint8_t kMaxLevel = 100;
constexpr std::string_view kVoiceCapability = "voice";

bool is_current(const App& app, std::uint64_t generation) {
    return app.voice.room.has_value() && generation == app.voice.generation;
}

// A participant of the voice room who may be heard: listed, neither muted nor deafened, and
// not the user itself.
bool is_audible_participant(const App& app, const std::string& user) {
    if (app.own_name == user) return false;
    const auto list = app.voice.participants.find(*app.voice.room);
    if (list == app.voice.participants.end()) return false;
    return std::any_of(list->second.begin(), list->second.end(),
                       [&](const protocol::VoiceParticipant& p) {
                           return p.user == user && !p.muted && !p.deafened;
                       });
}

}  // namespace

std::string voice_connected_text(std::string_view push_to_talk_key) {
    std::string text = "Voice connected; hold ";
    text += push_to_talk_key;
    text += " to talk";
    return text;
}

std::string voice_stopped_text(std::string_view reason) {
    std::string text = "Voice stopped: ";
    text += reason;
    return text;
}

// The voice commands come with the voice control; the command line already routes here.
Result<void> run_voice_command(App&, commands::VoiceSubcommand, Effects&) {
    return {};
}

std::optional<std::string_view> voice_available(const App& app, std::uint64_t room_id) {
    if (!app.connected()) return kVoiceNotConnected;
    if (!app.capabilities.contains(std::string(kVoiceCapability))) return kVoiceUnsupported;
    if (find_room(app, room_id) == nullptr) return kVoiceRoomGone;
    return std::nullopt;
}

void stop_voice(App& app, Effects& effects) {
    VoiceState& v = app.voice;
    const bool had_room = std::exchange(v.room, std::nullopt).has_value();
    const bool had_test = std::exchange(v.mic_test_until, std::nullopt).has_value();
    v.generation = sat_add<std::uint64_t>(v.generation, 1);
    v.session_id.reset();
    v.connected = false;
    v.transmitting = false;
    v.input_level = 0;
    v.mic_test_level = 0;
    v.talking_until.clear();
    if (had_room || had_test) effects.push_back(Effect::Voice{voice::VoiceCommand::Leave{}});
    update_radio_ducking(app, effects);
}

void forget_voice_connection(App& app) {
    app.voice.participants.clear();
    app.voice.join_intents.clear();
    app.voice.participant_requests.clear();
}

// The voice pane's controls act with the voice commands; until those exist the pane's targets
// are recognised and do nothing.
bool voice_pane_click(App&, const ui::ClickTarget& target, const term::MouseEvent&, Effects&) {
    using T = ui::ClickTarget;
    return target.is<T::VoiceJoin>() || target.is<T::VoiceLeave>() || target.is<T::VoiceMute>() ||
           target.is<T::VoiceDeafen>() || target.is<T::VoiceMembers>() ||
           target.is<T::VoiceUserVolume>() || target.is<T::VoiceInputDevice>() ||
           target.is<T::VoiceOutputDevice>();
}

void voice_request_failed(App& app, const protocol::ClientRequest& request,
                          std::optional<VoiceJoinIntent> intent, Effects& effects) {
    if (const auto* r = request.get_if<R::GetVoiceParticipants>()) {
        app.voice.participant_requests.erase(r->room_id);
    }
    if (intent && is_current_voice_join(app, *intent)) stop_voice(app, effects);
}

bool is_current_voice_join(const App& app, const VoiceJoinIntent& intent) {
    return intent.generation == app.voice.generation && app.voice.room == intent.room;
}

void discard_unsent_voice_join(App& app, const protocol::ClientRequest& request) {
    if (request.is<R::VoiceJoin>()) app.voice.join_intents.hold_back();
}

void apply_voice_event(App& app, voice::VoiceEvent event, Effects& effects) {
    VoiceState& v = app.voice;
    std::visit(Overloaded{
                   [&](E::Connected& e) {
                       if (!is_current(app, e.generation)) return;
                       v.connected = true;
                       set_status(app, voice_connected_text(v.push_to_talk_key));
                   },
                   [&](E::Ended& e) {
                       if (!is_current(app, e.generation)) return;
                       if (app.connected())
                           queue_request(app.session, std::nullopt, R::VoiceLeave{}, effects);
                       stop_voice(app, effects);
                       set_status_error(app, voice_stopped_text(e.message));
                   },
                   [&](E::Transmitting& e) {
                       if (!is_current(app, e.generation)) return;
                       v.transmitting = v.connected && e.on && !v.muted && !v.deafened;
                       if (!v.transmitting) v.input_level = 0;
                   },
                   [&](E::InputLevel& e) {
                       if (!is_current(app, e.generation)) return;
                       v.input_level = v.transmitting ? std::min(e.percent, kMaxLevel) : 0;
                   },
                   [&](E::Talking& e) {
                       if (!is_current(app, e.generation) || !v.connected || v.deafened) return;
                       if (is_audible_participant(app, e.user)) {
                           v.talking_until.insert_or_assign(e.user, app.now + kTalkingMark);
                       }
                   },
                   [&](E::Devices& e) {
                       v.input_devices = std::move(e.inputs);
                       v.output_devices = std::move(e.outputs);
                       v.devices_listed = true;
                   },
                   [&](E::Notice& e) {
                       if (!v.room) {
                           v.mic_test_until.reset();
                           v.mic_test_level = 0;
                       }
                       if (app.overlay.is<Overlay::VoiceDevices>()) v.devices_listed = true;
                       if (e.error) {
                           set_status_error(app, std::move(e.message));
                       } else {
                           set_status(app, std::move(e.message));
                       }
                   },
                   [&](E::MicTestLevel& e) {
                       if (!v.room && v.mic_test_until)
                           v.mic_test_level = std::min(e.percent, kMaxLevel);
                   },
               },
               event.value);
    update_radio_ducking(app, effects);
}

void update_radio_ducking(App& app, Effects& effects) {
    const VoiceState& v = app.voice;
    const bool someone_talks = std::any_of(v.talking_until.begin(), v.talking_until.end(),
                                           [&](const auto& mark) { return mark.second > app.now; });
    const bool ducked =
        v.room.has_value() && v.connected && !v.deafened && (v.transmitting || someone_talks);
    if (ducked == v.radio_ducked) return;
    app.voice.radio_ducked = ducked;
    effects.push_back(Effect::Radio{radio::RadioCommand::SetDucked{ducked}});
}

}  // namespace lorvane::app
