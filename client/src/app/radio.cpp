/*
 * Turns radio commands, clicks and player events into server requests and radio commands, both
 * pushed onto the caller's Effects list. The shared state is app.radio: the tuned room, a
 * generation number, the sound settings, and session data such as stored queue states and pending
 * intents. The generation moves on at each tune-in and each real stop, so an event or failure
 * carrying an older number is recognised as belonging to an earlier listening period and ignored.
 * User actions report refusals through Result, while events and failed requests that no longer
 * apply are mostly dropped without a message.
 */
#include "lorvane/app/radio.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "click.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/common/saturating.hpp"

namespace lorvane::app {
namespace {

using R = protocol::ClientRequest;
using E = radio::RadioEvent;
using Sub = commands::RadioSubcommand;

constexpr std::string_view kRadioCapability = "radio";
constexpr std::string_view kRadioLinksCapability = "radio-links";

bool has_room(const App& app, std::uint64_t room_id) {
    return find_room(app, room_id) != nullptr;
}

void radio_command(Effects& effects, radio::RadioCommand command) {
    effects.push_back(Effect::Radio{std::move(command)});
}

// A server that can be asked about radio now.
Result<void> radio_usable(const App& app) {
    if (!app.connected()) return err(std::string(kRadioNotConnected));
    // Checked after the connection, so a disconnected user is told about the connection and not
    // that the server lacks radio.
    if (!app.connection.capabilities.contains(std::string(kRadioCapability))) {
        return err(std::string(kRadioUnsupported));
    }
    return {};
}

// The checks before any radio request about a room the user names or clicks.
Result<void> radio_room_usable(const App& app, std::uint64_t room_id) {
    if (auto usable = radio_usable(app); !usable) return usable;
    // The id can come from a click target, so it may name a room that find_room no longer knows.
    if (!has_room(app, room_id)) return err(std::string(kRadioRoomGone));
    return {};
}

// The checks of the commands about the current room; the room when they pass.
Result<std::uint64_t> radio_current_room(const App& app) {
    if (auto usable = radio_usable(app); !usable) return err(std::move(usable).error());
    return current_room(app);
}

// The fetch is forced, so opening the overlay refreshes a queue state that is already stored. A
// fetch already marked as loading still prevents a second one.
void open_radio_queue(App& app, std::uint64_t room_id, Effects& effects) {
    set_overlay(app, Overlay::RadioQueue{room_id});
    radio_request_allowed(app, room_id, true, effects);
}

// "Radio off": the server hears of it only while connected; playback stops anyway.
void radio_off(App& app, Effects& effects) {
    // The request has to be built first, because stop_radio resets app.radio.room, the only record
    // here of which room to leave.
    if (app.radio.room && app.connected()) {
        queue_request(app.connection.session, ConversationKey::Room{*app.radio.room},
                      R::SetRadioListening{*app.radio.room, false}, effects);
    }
    stop_radio(app, effects);
}

// Votes in the tuned room, which may differ from the room being viewed. The stored queue state
// must have arrived, show a playing track and not already carry this user's vote; each missing
// condition has its own message.
Result<void> vote_skip(App& app, Effects& effects) {
    if (auto usable = radio_usable(app); !usable) return usable;
    if (!app.radio.room) return err(std::string(kTuneInBeforeVoting));
    const std::uint64_t room_id = *app.radio.room;
    const auto entry = app.radio.session.states.find(room_id);
    if (entry == app.radio.session.states.end()) return err(std::string(kRadioStateLoading));
    const protocol::RadioQueueState& state = entry->second.state;
    if (!state.playing) return err(std::string(kNoTrackPlaying));
    if (state.voted) return err(std::string(kAlreadyVotedSkip));
    // The request names the playing track as well as the room, so the vote is tied to the track
    // this client saw playing.
    queue_request(app.connection.session, ConversationKey::Room{room_id},
                  R::VoteSkipTrack{room_id, state.playing->track_id}, effects);
    return {};
}

// Needs no connection or tuned room: the value is kept in app.radio and sent again by
// radio_tune_in. Anything over the maximum is lowered before it is stored, sent and shown, so 130
// becomes 100 in all three places.
Result<void> set_radio_volume(App& app, std::uint8_t percent, Effects& effects) {
    app.radio.volume = std::min(percent, kMaxRadioVolume);
    radio_command(effects, radio::RadioCommand::SetVolume{app.radio.volume});
    set_status(app, radio_volume_text(app.radio.volume));
    return {};
}

// Mute is a flag of its own and leaves the volume untouched, so unmuting returns to the previous
// level.
Result<void> toggle_radio_mute(App& app, Effects& effects) {
    app.radio.muted = !app.radio.muted;
    radio_command(effects, radio::RadioCommand::SetMuted{app.radio.muted});
    set_status(app, std::string(app.radio.muted ? kRadioMuted : kRadioUnmuted));
    return {};
}

// An explicit value sets the display; an empty one flips it, which is what a click on the control
// passes.
Result<void> set_spectrum(App& app, std::optional<bool> on, Effects& effects) {
    app.radio.spectrum_enabled = on.value_or(!app.radio.spectrum_enabled);
    // Drops the last bars so that old ones are not still there when the display is turned on
    // again. While it is off, apply_radio_event stores no new ones.
    if (!app.radio.spectrum_enabled) app.radio.spectrum.reset();
    radio_command(effects, radio::RadioCommand::SetSpectrum{app.radio.spectrum_enabled});
    set_status(app, std::string(app.radio.spectrum_enabled ? kSpectrumShown : kSpectrumHidden));
    return {};
}

// One wheel notch on the volume control: 5 points, within 0 and 100.
std::uint8_t wheeled_volume(std::uint8_t volume, bool up) {
    // Saturating arithmetic keeps the 8-bit value from wrapping before the cap is applied. Going
    // up, 98 becomes 103 and is capped to 100; going down, 3 stops at 0.
    if (up) return std::min<std::uint8_t>(sat_add(volume, kRadioVolumeStep), kMaxRadioVolume);
    return sat_sub(volume, kRadioVolumeStep);
}

// Forwards only two kinds of request: an upload without a generation, and a stream whose
// generation and room both match the current tuning. Other combinations are dropped, such as a
// stream asked for just before the user changed rooms.
void apply_send_request(App& app, E::SendRequest& e, Effects& effects) {
    if (!app.connected()) return;
    std::uint64_t room_id = 0;
    bool upload = false;
    if (const auto* r = e.request.get_if<R::StartRadioUpload>(); r != nullptr && !e.generation) {
        room_id = r->room_id;
        upload = true;
    } else if (const auto* s = e.request.get_if<R::OpenRadioStream>();
               s != nullptr && e.generation == app.radio.generation &&
               app.radio.room == s->room_id) {
        room_id = s->room_id;
    } else {
        return;
    }
    // Capability and room are tested again because either may have changed since the work began. A
    // refused upload is answered with CancelUpload; a refused stream is dropped without a command.
    if (app.connection.capabilities.contains(std::string(kRadioCapability)) &&
        has_room(app, room_id)) {
        // Only streams record an intent, pushed just before the request it belongs to. The
        // dereference relies on the match above, since an empty generation never equals the
        // current one.
        if (!upload) app.radio.session.stream_intents.push(*e.generation);
        // The request is moved away here, so the room id was copied out earlier; the pointers used
        // to inspect it refer into this same object.
        queue_request(app.connection.session, ConversationKey::Room{room_id}, std::move(e.request),
                      effects);
    } else if (upload) {
        radio_command(effects, radio::RadioCommand::CancelUpload{});
    }
}

}  // namespace

std::string radio_volume_text(std::uint8_t percent) {
    std::string text = "Radio volume: ";
    text += std::to_string(percent);
    text += "%";
    return text;
}

// Switches listening to the given room, leaving any previous one first. The checks come before any
// change, so a refused tune-in leaves the current playback running.
Result<void> radio_tune_in(App& app, std::uint64_t room_id, Effects& effects) {
    if (auto usable = radio_room_usable(app, room_id); !usable) return usable;
    // Tuning in to the same room again must not reach the steps below, which would stop and
    // restart the playback.
    if (app.radio.room == room_id) {
        set_status(app, std::string(kAlreadyListening));
        return {};
    }
    // Tells the server about the old room and stops playback. With no room tuned, it only clears
    // the spectrum bars.
    radio_off(app, effects);
    // Moves on even after radio_off has done so, since that happens only if a room was tuned.
    // Switching rooms at generation 4 gives 5 on the stop and 6 here; starting from silence at 4
    // gives 5.
    app.radio.generation = sat_add<std::uint64_t>(app.radio.generation, 1);
    app.radio.room = room_id;
    // Must follow the increment, so that the intent carries the new generation. One intent is
    // pushed for each request to start listening and none for a request to stop, a pairing
    // discard_unsent_radio_request relies on.
    app.radio.session.tune_intents.push(app.radio.generation);
    // Volume, mute and spectrum can be changed while nothing is tuned, so the current settings are
    // sent again before listening is requested.
    radio_command(effects, radio::RadioCommand::SetVolume{app.radio.volume});
    radio_command(effects, radio::RadioCommand::SetMuted{app.radio.muted});
    radio_command(effects, radio::RadioCommand::SetSpectrum{app.radio.spectrum_enabled});
    queue_request(app.connection.session, ConversationKey::Room{room_id},
                  R::SetRadioListening{room_id, true}, effects);
    set_status(app, std::string(kTuningIn));
    return {};
}

// Runs one typed or clicked radio command. Handlers return an error for the caller to show and set
// any success status themselves. The command is taken by value so that its path or link can be
// moved out.
Result<void> run_radio_command(App& app, commands::RadioSubcommand command, Effects& effects) {
    // std::visit needs one return type from all handlers, hence the explicit Result<void> on the
    // lambdas that return an empty result or an error.
    return std::visit(
        Overloaded{
            [&](Sub::Listen& c) -> Result<void> {
                if (c.on) {
                    const Result<std::uint64_t> room = radio_current_room(app);
                    if (!room) return err(room.error());
                    return radio_tune_in(app, *room, effects);
                }
                // Turning off skips the usual checks, so it works while disconnected and whichever
                // room is being viewed.
                radio_off(app, effects);
                set_status(app, std::string(kRadioOff));
                return {};
            },
            [&](Sub::Upload& c) -> Result<void> {
                const Result<std::uint64_t> room = radio_current_room(app);
                if (!room) return err(room.error());
                // No server request is queued at this point. The session and room travel with the
                // command, and an R::StartRadioUpload is accepted later as an event in
                // apply_send_request.
                radio_command(effects, radio::RadioCommand::StartUpload{
                                           std::move(c.path), app.connection.session, *room});
                set_status(app, std::string(kPreparingRadioUpload));
                return {};
            },
            [&](Sub::Add& c) -> Result<void> {
                if (auto usable = radio_usable(app); !usable) return usable;
                // Links need a second capability on top of the one radio_usable tests.
                if (!app.connection.capabilities.contains(std::string(kRadioLinksCapability))) {
                    return err(std::string(kRadioLinksDisabled));
                }
                const Result<std::uint64_t> room = current_room(app);
                if (!room) return err(room.error());
                queue_request(app.connection.session, ConversationKey::Room{*room},
                              R::AddRadioLink{*room, std::move(c.link)}, effects);
                set_status(app, std::string(kAddingRadioLink));
                return {};
            },
            [&](Sub::Queue&) -> Result<void> {
                const Result<std::uint64_t> room = radio_current_room(app);
                if (!room) return err(room.error());
                open_radio_queue(app, *room, effects);
                return {};
            },
            [&](Sub::Skip&) { return vote_skip(app, effects); },
            [&](Sub::Remove& c) -> Result<void> {
                // Removal concerns the room being viewed, unlike a skip vote, which concerns the
                // tuned one.
                const Result<std::uint64_t> room = radio_current_room(app);
                if (!room) return err(room.error());
                queue_request(app.connection.session, ConversationKey::Room{*room},
                              R::RemoveTrack{*room, c.track_id}, effects);
                return {};
            },
            [&](Sub::Volume& c) { return set_radio_volume(app, c.percent, effects); },
            [&](Sub::Mute&) { return toggle_radio_mute(app, effects); },
            [&](Sub::Spectrum& c) { return set_spectrum(app, c.on, effects); },
        },
        command.value);
}

// Stops playback locally and tells the server nothing; radio_off adds that part. Calling it with
// no room tuned only clears the bars, so repeated calls send no second Stop.
void stop_radio(App& app, Effects& effects) {
    app.radio.spectrum.reset();
    if (!app.radio.room) return;
    app.radio.room.reset();
    // Makes events still on their way stale: their generation no longer matches, so a late
    // spectrum or stream request cannot bring anything back.
    app.radio.generation = sat_add<std::uint64_t>(app.radio.generation, 1);
    radio_command(effects, radio::RadioCommand::Stop{});
}

// Handles clicks on all the radio controls, not just the skip vote. It returns true when the
// target is a radio one, even if the button does nothing there, and false for other targets.
bool radio_skip_vote(App& app, const ClickTarget& target, const term::MouseEvent& mouse,
                     Effects& effects) {
    using T = ClickTarget;
    const Click click{mouse};
    const bool left = click.left();
    Result<void> done;
    const bool ours = std::visit(
        Overloaded{
            [&](const T::RadioTune& t) {
                if (!left) return true;
                // The same control works as a switch: off when its room is the tuned one,
                // otherwise a tune-in to that room.
                done = app.radio.room == t.room_id
                           ? run_radio_command(app, Sub::Listen{false}, effects)
                           : radio_tune_in(app, t.room_id, effects);
                return true;
            },
            [&](const T::RadioMute&) {
                if (left) done = run_radio_command(app, Sub::Mute{}, effects);
                return true;
            },
            [&](const T::RadioSkip& t) {
                if (!left) return true;
                // vote_skip uses the tuned room and never sees the clicked id, so a click for
                // another room must be refused here or it would vote in the wrong one.
                done = app.radio.room == t.room_id ? run_radio_command(app, Sub::Skip{}, effects)
                                                   : err(std::string(kTuneInToThisRoom));
                return true;
            },
            [&](const T::RadioQueue& t) {
                if (!left) return true;
                // Sub::Queue would open the queue of the room being viewed, so the clicked room is
                // checked and opened directly.
                done = radio_room_usable(app, t.room_id);
                if (done) open_radio_queue(app, t.room_id, effects);
                return true;
            },
            [&](const T::RadioVolume&) {
                // Reacts to the wheel only; other mouse input on the control is still claimed but
                // changes nothing.
                if (click.wheel()) {
                    const std::uint8_t percent = wheeled_volume(app.radio.volume, click.wheel_up());
                    done = run_radio_command(app, Sub::Volume{percent}, effects);
                }
                return true;
            },
            [&](const T::RadioSpectrum&) {
                if (left) done = run_radio_command(app, Sub::Spectrum{std::nullopt}, effects);
                return true;
            },
            [](const auto&) { return false; },
        },
        target.value);
    // Refusals from all the handlers above end up in done and are shown once.
    if (!done) set_status_error(app, std::move(done).error());
    return ours;
}

// Queues a fetch of the room's radio queue unless one is pointless or already under way. Without
// force, a stored state is enough and nothing is sent; force skips only that test.
void radio_request_allowed(App& app, std::uint64_t room_id, bool force, Effects& effects) {
    if (!app.connected() || !app.connection.capabilities.contains(std::string(kRadioCapability)))
        return;
    if (!force && app.radio.session.states.contains(room_id)) return;
    if (app.radio.session.queue_loading.contains(room_id) || !has_room(app, room_id)) return;
    // Marked only once every check has passed, since a mark without a request would block later
    // fetches for the room. While the mark stays, further calls queue nothing.
    app.radio.session.queue_loading.insert(room_id);
    queue_request(app.connection.session, ConversationKey::Room{room_id}, R::GetRadioQueue{room_id},
                  effects);
}

// Estimates the playing position by adding the time since the state arrived to the position it
// reported, capped at the track length. With 60000 ms reported, 2500 ms elapsed and a length of
// 61000 ms, the result is 61000. It is 0 when no state is stored or no track is playing.
std::uint64_t radio_position_ms(const App& app, std::uint64_t room_id) {
    const auto entry = app.radio.session.states.find(room_id);
    if (entry == app.radio.session.states.end() || !entry->second.state.playing) return 0;
    const protocol::RadioQueueState& state = entry->second.state;
    const std::uint64_t length = state.playing->duration_ms;
    const auto since = app.now - entry->second.arrived;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // If app.now is earlier than the arrival, the difference is negative; cast to unsigned it
    // would be huge and push the position to the end of the track.
    const std::uint64_t elapsed_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    return std::min(sat_add(state.position_ms, elapsed_ms), length);
}

// Undoes the local side of a request that failed. Listening and stream failures count only for the
// current generation, so a late failure from an earlier room does not stop the present one.
void radio_request_failed(App& app, const protocol::ClientRequest& request,
                          std::optional<std::uint64_t> generation, Effects& effects) {
    const bool current = generation == app.radio.generation;
    if (const auto* r = request.get_if<R::SetRadioListening>()) {
        // Uses stop_radio rather than radio_off, as the request to start listening failed and no
        // request to stop is sent after it. A failed request to stop needs nothing, because
        // playback has already ended locally.
        if (r->listening && app.radio.room == r->room_id && current) stop_radio(app, effects);
    } else if (request.is<R::StartRadioUpload>()) {
        // Uploads are sent without a generation, so there is none to compare.
        radio_command(effects, radio::RadioCommand::CancelUpload{});
    } else if (request.is<R::OpenRadioStream>() && current) {
        radio_command(effects, radio::RadioCommand::StreamFailed{*generation});
    }
}

// Mirrors the intent pushes: a stream request and a request to start listening each pushed one, so
// each calls hold_back on its own queue. Requests to stop listening pushed none and must be left
// out, or the queues would no longer match the requests.
void discard_unsent_radio_request(App& app, const protocol::ClientRequest& request) {
    if (request.is<R::OpenRadioStream>()) {
        app.radio.session.stream_intents.hold_back();
    } else if (const auto* r = request.get_if<R::SetRadioListening>();
               r != nullptr && r->listening) {
        app.radio.session.tune_intents.hold_back();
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
                       // A late stop from before a room change must not end the new playback. For
                       // the current generation radio_off is used, so the server also learns that
                       // listening ended.
                       if (e.generation == app.radio.generation) radio_off(app, effects);
                   },
                   [&](E::Spectrum& e) {
                       // Bars are kept only for the current playback with the display on, and only
                       // in the expected number, so a stored spectrum always has kSpectrumBars
                       // entries.
                       if (e.generation == app.radio.generation && app.radio.room &&
                           app.radio.spectrum_enabled && e.bars.size() == radio::kSpectrumBars) {
                           app.radio.spectrum = std::move(e.bars);
                       }
                   },
               },
               event.value);
}

}  // namespace lorvane::app
