/*
 * Runs the user's side of voice: commands and pane clicks change VoiceState, queue requests for
 * the server and push commands for the voice worker, whose events come back through
 * apply_voice_event(). Joining and leaving both pass through stop_voice(), which raises the
 * generation. Events and join intents carry the generation they were made under, so late ones from
 * an ended session can be told apart and dropped. Mute, deafen, devices, key and volumes outlast a
 * session. After a change that may matter to it, update_radio_ducking() decides again whether the
 * radio is turned down.
 */
#include "lorvane/app/voice.hpp"

#include <algorithm>

#include "click.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/common/saturating.hpp"

namespace lorvane::app {
namespace {

using R = protocol::ClientRequest;
using E = voice::VoiceEvent;
using Sub = commands::VoiceSubcommand;

constexpr std::uint8_t kMaxLevel = 100;
constexpr std::string_view kVoiceCapability = "voice";

void voice_command(Effects& effects, voice::VoiceCommand command) {
    effects.push_back(Effect::Voice{std::move(command)});
}

Result<void> available(const App& app, std::uint64_t room_id) {
    if (auto refused = voice_available(app, room_id)) return err(std::string(*refused));
    return {};
}

// Voice ends: the server hears of it only while connected; the worker stops anyway.
void end_voice(App& app, Effects& effects) {
    // Must come before stop_voice(), which clears the room that this test reads.
    if (app.voice.room && app.connected()) {
        queue_request(app.connection.session, std::nullopt, R::VoiceLeave{}, effects);
    }
    stop_voice(app, effects);
}

void leave_voice(App& app, Effects& effects) {
    end_voice(app, effects);
    set_status(app, std::string(kVoiceOff));
}

// Mute or deafen was toggled and the worker told: nothing is sent while either is on, and in
// voice the server hears the new flags at once.
void voice_flags_changed(App& app, Effects& effects) {
    VoiceState& v = app.voice;
    // Cleared here at once instead of waiting for the worker to report that transmission ended.
    if (v.muted || v.deafened) {
        v.transmitting = false;
        v.input_level = 0;
    }
    if (v.room && app.connected()) {
        queue_request(app.connection.session, std::nullopt, R::SetVoiceState{v.muted, v.deafened},
                      effects);
    }
    // Both flags feed the ducking: deafening lifts it, and muting ends the part caused by the
    // user's own speech.
    update_radio_ducking(app, effects);
}

// The participants view of a room, and one request for its list at a time.
void open_voice_members(App& app, std::uint64_t room_id, Effects& effects) {
    set_overlay(app, Overlay::VoiceMembers{room_id});
    // A room already in the set has a request on its way, so opening the view again only shows it.
    // voice_request_failed() takes the room out after a failure, which allows a new request.
    if (!app.voice.participant_requests.insert(room_id).second) return;
    queue_request(app.connection.session, ConversationKey::Room{room_id},
                  R::GetVoiceParticipants{room_id}, effects);
}

Result<void> show_voice_members(App& app, Effects& effects) {
    // The voice room wins over the room on screen, so while in voice the list is about the people
    // being heard.
    std::optional<std::uint64_t> room_id = app.voice.room;
    if (!room_id) {
        if (auto current = current_room(app)) room_id = *current;
    }
    if (!room_id) return err(std::string(kSelectRoomForParticipants));
    if (auto usable = available(app, *room_id); !usable) return usable;
    open_voice_members(app, *room_id, effects);
    return {};
}

// A key or device choice: kept for the next join; voice or a test running now ends, since
// the worker only takes the choice when it starts.
template <class T>
Result<void> save_voice_setting(App& app, T& setting, T value, Effects& effects) {
    // Stored before voice is left, and stop_voice() does not touch it, so the choice is there for
    // the next join.
    setting = std::move(value);
    if (app.voice.room || app.voice.mic_test_until) {
        // leave_voice() sets its own status, which the next line replaces with the hint to join
        // again.
        leave_voice(app, effects);
        set_status(app, std::string(kVoiceSettingRejoin));
    } else {
        set_status(app, std::string(kVoiceSettingSaved));
    }
    return {};
}

Result<void> set_user_volume(App& app, std::string user, std::uint8_t percent, Effects& effects) {
    auto& volumes = app.voice.user_volumes;
    // Only a new name counts against the limit; a user already in the full map can still be
    // changed.
    if (volumes.size() >= kMaxUserVolumes && !volumes.contains(user)) {
        return err(std::string(kVoiceVolumeLimit));
    }
    const std::uint8_t value = std::min(percent, kMaxUserVolume);
    // The name is copied here because the command below moves it away.
    volumes.insert_or_assign(user, value);
    voice_command(effects, voice::VoiceCommand::SetUserVolume{std::move(user), value});
    return {};
}

Result<void> start_mic_test(App& app, Effects& effects) {
    VoiceState& v = app.voice;
    // Voice and the microphone test exclude each other. A test is refused during voice, while
    // join_voice() ends a running test through stop_voice().
    if (v.room) return err(std::string(kLeaveVoiceBeforeTest));
    if (v.mic_test_until) return err(std::string(kMicTestRunning));
    v.mic_test_level = 0;
    v.mic_test_until = app.now + kMicTestLength;
    voice_command(effects, voice::VoiceCommand::MicTest{v.input_device});
    set_status(app, std::string(kMicTestStarted));
    return {};
}

// One wheel notch on a participant: 10 points from the stored volume (100 when none), within
// 0 and 200.
std::uint8_t wheeled_user_volume(const App& app, const std::string& user, bool up) {
    const auto stored = app.voice.user_volumes.find(user);
    const std::uint8_t volume =
        stored == app.voice.user_volumes.end() ? kDefaultUserVolume : stored->second;
    // At 195 a notch up gives 205, cut to 200; at 5 a notch down stops at 0 instead of wrapping
    // round.
    if (up) return std::min<std::uint8_t>(sat_add(volume, kUserVolumeStep), kMaxUserVolume);
    return sat_sub(volume, kUserVolumeStep);
}

// True only for the voice session running now. stop_voice() raises the generation, so an event
// from before a leave or a room change no longer matches, even if the same room was joined again.
bool is_current(const App& app, std::uint64_t generation) {
    return app.voice.room.has_value() && generation == app.voice.generation;
}

// A participant of the voice room who may be heard: listed, neither muted nor deafened, and
// not the user itself.
bool is_audible_participant(const App& app, const std::string& user) {
    if (app.connection.own_name == user) return false;
    // Dereferences the voice room, so the caller must have checked is_current() first.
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

Result<void> run_voice_command(App& app, commands::VoiceSubcommand command, Effects& effects) {
    VoiceState& v = app.voice;
    return std::visit(
        Overloaded{
            [&](Sub::Active& c) -> Result<void> {
                // Leaving needs no current room and cannot fail, also when voice is already off.
                if (!c.on) {
                    leave_voice(app, effects);
                    return {};
                }
                const Result<std::uint64_t> room = current_room(app);
                if (!room) return err(room.error());
                return join_voice(app, *room, effects);
            },
            [&](Sub::Mute&) -> Result<void> {
                // The flag flips outside voice too and stop_voice() leaves it alone, so it still
                // holds at the next join. The worker is told here in either case, the server only
                // while in voice.
                v.muted = !v.muted;
                voice_command(effects, voice::VoiceCommand::SetMuted{v.muted});
                voice_flags_changed(app, effects);
                return {};
            },
            [&](Sub::Deafen&) -> Result<void> {
                v.deafened = !v.deafened;
                voice_command(effects, voice::VoiceCommand::SetDeafened{v.deafened});
                voice_flags_changed(app, effects);
                return {};
            },
            [&](Sub::Members&) { return show_voice_members(app, effects); },
            [&](Sub::Devices&) -> Result<void> {
                // Reset before asking, so a list from an earlier request does not pass for the
                // answer to this one.
                v.devices_listed = false;
                set_overlay(app, Overlay::VoiceDevices{});
                voice_command(effects, voice::VoiceCommand::ListDevices{});
                return {};
            },
            [&](Sub::Key& c) {
                return save_voice_setting(app, v.push_to_talk_key, std::move(c.name), effects);
            },
            [&](Sub::Input& c) {
                return save_voice_setting(app, v.input_device, std::move(c.device), effects);
            },
            [&](Sub::Output& c) {
                return save_voice_setting(app, v.output_device, std::move(c.device), effects);
            },
            [&](Sub::Volume& c) {
                return set_user_volume(app, std::move(c.user), c.percent, effects);
            },
            [&](Sub::Test&) { return start_mic_test(app, effects); },
        },
        command.value);
}

// Gives the reason why voice cannot be used in the room, or none when it can. The first check that
// fails picks the text, so a lost connection is reported before a missing capability or room.
std::optional<std::string_view> voice_available(const App& app, std::uint64_t room_id) {
    if (!app.connected()) return kVoiceNotConnected;
    if (!app.connection.capabilities.contains(std::string(kVoiceCapability)))
        return kVoiceUnsupported;
    if (find_room(app, room_id) == nullptr) return kVoiceRoomGone;
    return std::nullopt;
}

Result<void> join_voice(App& app, std::uint64_t room_id, Effects& effects) {
    if (auto usable = available(app, room_id); !usable) return usable;
    // Counts as success but sends nothing, so choosing the same room twice does not interrupt the
    // voice there.
    if (app.voice.room == room_id) {
        set_status(app, std::string(kAlreadyInVoiceRoom));
        return {};
    }
    // The leave for the old room is queued ahead of the join for the new one, and before
    // stop_voice() clears the room.
    if (app.voice.room)
        queue_request(app.connection.session, std::nullopt, R::VoiceLeave{}, effects);
    stop_voice(app, effects);
    // Set only after stop_voice(), which would clear the room again. The intent needs the raised
    // generation as well: leaving generation 4 makes it 5, the intent carries 5, and a later leave
    // makes it 6, so that an answer to this join is then known to be stale.
    app.voice.room = room_id;
    app.voice.join_intents.push(VoiceJoinIntent{app.voice.generation, room_id});
    queue_request(app.connection.session, ConversationKey::Room{room_id}, R::VoiceJoin{room_id},
                  effects);
    set_status(app, std::string(kJoiningVoice));
    return {};
}

// Ends voice or a microphone test on this side only; telling the server is left to end_voice() and
// join_voice(). May be called when nothing is running.
void stop_voice(App& app, Effects& effects) {
    VoiceState& v = app.voice;
    const bool had_room = std::exchange(v.room, std::nullopt).has_value();
    const bool had_test = std::exchange(v.mic_test_until, std::nullopt).has_value();
    // Raised on every call, even with nothing running, so that whatever was made under the old
    // number no longer matches.
    v.generation = sat_add<std::uint64_t>(v.generation, 1);
    v.session_id.reset();
    v.connected = false;
    v.transmitting = false;
    v.input_level = 0;
    v.mic_test_level = 0;
    v.talking_until.clear();
    // One Leave ends either voice or a test; with neither running the worker hears nothing.
    if (had_room || had_test) voice_command(effects, voice::VoiceCommand::Leave{});
    // With the room cleared this can only lift the ducking, and it sends a command only if the
    // radio was turned down.
    update_radio_ducking(app, effects);
}

// Drops the lists, intents and open requests that belong to one server connection. Room and
// generation stay as they are; clearing those is the work of stop_voice(). A room left in
// participant_requests would never be asked for again.
void forget_voice_connection(App& app) {
    app.voice.participants.clear();
    app.voice.join_intents.clear();
    app.voice.participant_requests.clear();
}

bool voice_pane_click(App& app, const ClickTarget& target, const term::MouseEvent& mouse,
                      Effects& effects) {
    using T = ClickTarget;
    const Click click{mouse};
    const bool left = click.left();
    Result<void> done;
    // The result says whether the target is one of the voice pane's, not whether anything
    // happened: a right click on mute changes nothing and still returns true.
    const bool ours = std::visit(
        Overloaded{
            [&](const T::VoiceJoin& t) {
                if (left) done = join_voice(app, t.room_id, effects);
                return true;
            },
            [&](const T::VoiceLeave&) {
                if (left) done = run_voice_command(app, Sub::Active{false}, effects);
                return true;
            },
            [&](const T::VoiceMute&) {
                if (left) done = run_voice_command(app, Sub::Mute{}, effects);
                return true;
            },
            [&](const T::VoiceDeafen&) {
                if (left) done = run_voice_command(app, Sub::Deafen{}, effects);
                return true;
            },
            [&](const T::VoiceMembers& t) {
                if (!left) return true;
                // Checked here because open_voice_members() opens the view and asks the server
                // without any check of its own.
                done = available(app, t.room_id);
                if (done) open_voice_members(app, t.room_id, effects);
                return true;
            },
            [&](const T::VoiceUserVolume& t) {
                if (click.wheel()) {
                    // The new volume is worked out from the stored one and then set through the
                    // ordinary command, so the limit on stored users applies to the wheel as well.
                    const std::uint8_t percent = wheeled_user_volume(app, t.user, click.wheel_up());
                    done = run_voice_command(app, Sub::Volume{t.user, percent}, effects);
                }
                return true;
            },
            [&](const T::VoiceInputDevice& t) {
                if (left) done = run_voice_command(app, Sub::Input{t.device}, effects);
                return true;
            },
            [&](const T::VoiceOutputDevice& t) {
                if (left) done = run_voice_command(app, Sub::Output{t.device}, effects);
                return true;
            },
            [](const auto&) { return false; },
        },
        target.value);
    // Commands report a refusal only through their result; here it becomes the error status, as a
    // click has no other place to show it.
    if (!done) set_status_error(app, std::move(done).error());
    return ours;
}

void voice_request_failed(App& app, const protocol::ClientRequest& request,
                          std::optional<VoiceJoinIntent> intent, Effects& effects) {
    if (const auto* r = request.get_if<R::GetVoiceParticipants>()) {
        // Without this the room would still count as being asked for, and its list could not be
        // requested again.
        app.voice.participant_requests.erase(r->room_id);
    }
    // A failed join ends voice only while it is still the wanted one. After a quick change from
    // room 1 to room 2, the late failure for room 1 leaves room 2 alone.
    if (intent && is_current_voice_join(app, *intent)) stop_voice(app, effects);
}

// The room is compared as well as the generation, since the generation alone also matches when no
// room is set.
bool is_current_voice_join(const App& app, const VoiceJoinIntent& intent) {
    return intent.generation == app.voice.generation && app.voice.room == intent.room;
}

void discard_unsent_voice_join(App& app, const protocol::ClientRequest& request) {
    if (request.is<R::VoiceJoin>()) app.voice.join_intents.hold_back();
}

// Takes one event from the worker. Events of a voice session carry a generation and are ignored
// unless it is the current one; device lists, notices and test levels have none and are judged by
// the state instead.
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
                       // The server is told too, as it did not ask for this end. No status is set
                       // on the way, so the error below is the one shown.
                       end_voice(app, effects);
                       set_status_error(app, voice_stopped_text(e.message));
                   },
                   [&](E::Transmitting& e) {
                       if (!is_current(app, e.generation)) return;
                       // The worker's word is not enough: an event sent just before a mute can
                       // arrive after it, and must not switch the mark on again.
                       v.transmitting = v.connected && e.on && !v.muted && !v.deafened;
                       if (!v.transmitting) v.input_level = 0;
                   },
                   [&](E::InputLevel& e) {
                       if (!is_current(app, e.generation)) return;
                       // A level that arrives after transmission has ended counts as 0, so the
                       // meter does not stick at an old value.
                       v.input_level = v.transmitting ? std::min(e.percent, kMaxLevel) : 0;
                   },
                   [&](E::Talking& e) {
                       // While deafened nobody is heard, so no marks are made.
                       if (!is_current(app, e.generation) || !v.connected || v.deafened) return;
                       if (is_audible_participant(app, e.user)) {
                           // Each event renews the mark, which runs out by time; no event for the
                           // end of speech is needed.
                           v.talking_until.insert_or_assign(e.user, app.now + kTalkingMark);
                       }
                   },
                   [&](E::Devices& e) {
                       v.input_devices = std::move(e.inputs);
                       v.output_devices = std::move(e.outputs);
                       v.devices_listed = true;
                   },
                   [&](E::Notice& e) {
                       // Outside voice a notice also ends a microphone test, whether it reports an
                       // error or not. In voice there is no test to end.
                       if (!v.room) {
                           v.mic_test_until.reset();
                           v.mic_test_level = 0;
                       }
                       // With the device view open, a notice counts as the answer to the listing,
                       // so the view does not wait for a list that may not come.
                       if (app.overlay.current.is<Overlay::VoiceDevices>()) v.devices_listed = true;
                       if (e.error) {
                           set_status_error(app, std::move(e.message));
                       } else {
                           set_status(app, std::move(e.message));
                       }
                   },
                   [&](E::MicTestLevel& e) {
                       // A level that comes in after the test has ended, or once voice has begun,
                       // is dropped.
                       if (!v.room && v.mic_test_until)
                           v.mic_test_level = std::min(e.percent, kMaxLevel);
                   },
               },
               event.value);
    // Runs after ignored events as well, because a return above leaves only its own arm. Talking
    // marks may have run out since the last event.
    update_radio_ducking(app, effects);
}

void update_radio_ducking(App& app, Effects& effects) {
    const VoiceState& v = app.voice;
    // Marks are compared with app.now and expired ones may still be in the map, so the answer can
    // change through time alone and holds only until the next call.
    const bool someone_talks = std::any_of(v.talking_until.begin(), v.talking_until.end(),
                                           [&](const auto& mark) { return mark.second > app.now; });
    const bool ducked =
        v.room.has_value() && v.connected && !v.deafened && (v.transmitting || someone_talks);
    // Only a change is sent: if a second person starts talking while the radio is already turned
    // down, no command goes out.
    if (ducked == v.radio_ducked) return;
    app.voice.radio_ducked = ducked;
    effects.push_back(Effect::Radio{radio::RadioCommand::SetDucked{ducked}});
}

}  // namespace lorvane::app
