// The radio commands and the radio pane: their checks and texts, what reaches the server and
// the worker, the playback position, and the undoing of refused or stale radio requests.
#include <gtest/gtest.h>

#include <limits>

#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "app/support/radio_voice.hpp"
#include "lorvane/app/radio.hpp"

namespace lorvane::apptest {
namespace {

using namespace std::chrono_literals;
using app::AppEvent;
using app::Effects;
using protocol::ClientRequest;
using Sub = commands::RadioSubcommand;
using T = app::ClickTarget;
using RC = radio::RadioCommand;
using RE = radio::RadioEvent;

// The largest value of the counters, used to show that positions and generations stop there
// instead of wrapping round to small numbers.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Without a track, playing stays empty but the position is still set, which gives a state for a
// silent room that nevertheless has a position. The default duration is three minutes.
protocol::RadioQueueState radio_state(std::uint64_t room_id, std::optional<std::uint64_t> track,
                                      std::uint64_t position_ms = 0,
                                      std::uint64_t duration_ms = 180'000) {
    protocol::RadioQueueState state;
    state.room_id = room_id;
    if (track) state.playing = protocol::RadioTrack{*track, "song", "bob", duration_ms, 0};
    state.position_ms = position_ms;
    return state;
}

// Writes the entry directly instead of pushing an event, so the test picks the arrival time
// itself. An earlier state of the same room is replaced.
void store_state(app::App& app, protocol::RadioQueueState state, app::Instant arrived) {
    // The id is copied first because the call below both needs it as the key and moves from the
    // state, and C++ does not fix the order in which arguments are evaluated.
    const std::uint64_t room_id = state.room_id;
    app.radio.session.states.insert_or_assign(room_id,
                                              app::RadioStateEntry{std::move(state), arrived});
}

// The error text of a radio command, empty when it was accepted.
std::string refusal(RadioVoiceWorld& w, Sub command, Effects& effects) {
    // Calling the command function directly returns the refusal as a value, which lets the caller
    // check that the function itself set no status.
    auto done = app::run_radio_command(w.app(), std::move(command), effects);
    return done ? std::string() : done.error();
}

// A refused command must leave no trace: no effects, the same tuned room, no status and no
// overlay. The setup of a case runs on a fresh world, so the cases do not depend on their order.
TEST(RadioCommands, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        // A plain function pointer, so the setup lambdas cannot capture and must reach everything
        // through the world they are given.
        void (*setup)(RadioVoiceWorld&);
        Sub command;
        std::string_view error;
    };
    const Case cases[] = {
        {"offline",
         [](RadioVoiceWorld& w) {
             w.app().connection.phase = app::ConnectionPhase::Disconnected{};
         },
         Sub::Listen{true}, app::kRadioNotConnected},
        {"no radio", [](RadioVoiceWorld& w) { w.app().connection.capabilities = {"voice"}; },
         Sub::Upload{"a.mp3"}, app::kRadioUnsupported},
        {"direct shown",
         [](RadioVoiceWorld& w) {
             w.app().conversations.current = protocol::ConversationKey::Direct{"bob"};
         },
         Sub::Queue{}, app::kNoRoomSelected},
        {"no links", [](RadioVoiceWorld& w) { w.app().connection.capabilities = {"radio"}; },
         Sub::Add{"https://example.org/a.mp3"}, app::kRadioLinksDisabled},
        {"links before room",
         [](RadioVoiceWorld& w) {
             // Two reasons to refuse apply here, no link support and no current room. The expected
             // text shows that link support is checked first.
             w.app().connection.capabilities = {"radio"};
             w.app().conversations.current.reset();
         },
         Sub::Add{"https://example.org/a.mp3"}, app::kRadioLinksDisabled},
        {"remove offline",
         [](RadioVoiceWorld& w) {
             w.app().connection.phase = app::ConnectionPhase::Disconnected{};
         },
         Sub::Remove{4}, app::kRadioNotConnected},
        {"skip untuned", [](RadioVoiceWorld&) {}, Sub::Skip{}, app::kTuneInBeforeVoting},
        {"skip loading", [](RadioVoiceWorld& w) { w.app().radio.room = kLobby; }, Sub::Skip{},
         app::kRadioStateLoading},
        {"skip silence",
         [](RadioVoiceWorld& w) {
             // A stored state without a track differs from having no state at all: the case before
             // this one gets the loading text, this one the text for silence.
             w.app().radio.room = kLobby;
             store_state(w.app(), radio_state(kLobby, std::nullopt), w.h.now());
         },
         Sub::Skip{}, app::kNoTrackPlaying},
        {"skip twice",
         [](RadioVoiceWorld& w) {
             w.app().radio.room = kLobby;
             auto state = radio_state(kLobby, 12);
             // A track is playing and its state is known, so the recorded vote is what is left to
             // refuse the command.
             state.voted = true;
             store_state(w.app(), state, w.h.now());
         },
         Sub::Skip{}, app::kAlreadyVotedSkip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RadioVoiceWorld w;
        c.setup(w);
        // Some setups tune in before the command runs, so the room is remembered here and compared
        // afterwards instead of being expected empty.
        const auto room = w.app().radio.room;
        Effects effects;
        EXPECT_EQ(refusal(w, c.command, effects), c.error);
        EXPECT_TRUE(effects.empty()) << describe(effects);
        EXPECT_EQ(w.app().radio.room, room);
        EXPECT_FALSE(w.app().notices.status.has_value());
        EXPECT_TRUE(w.app().overlay.current.is<app::Overlay::None>());
    }
}

TEST(RadioCommands, TuneInChecksAndTheTunedRoom) {
    RadioVoiceWorld w;
    Effects effects;
    // Room 9 is not among the user's rooms, so tuning in fails before it adds an effect.
    EXPECT_EQ(app::radio_tune_in(w.app(), 9, effects).error(), app::kRadioRoomGone);
    EXPECT_TRUE(effects.empty());

    w.send(w.command("/radio on"));
    // Repeating the command in the tuned room changes the status and nothing more. The generation
    // stays 1 and one tune-in intent remains, so the running playback is not restarted.
    EXPECT_TRUE(w.command("/radio on").empty());
    EXPECT_EQ(w.status(), app::kAlreadyListening);
    EXPECT_EQ(w.app().radio.generation, 1u);
    EXPECT_EQ(w.app().radio.session.tune_intents.by_id.size(), 1u);
}

// The generation goes up both on tuning in and on turning off, so two rounds give 1, 2, 3, 4. That
// makes whatever the worker still sends for an ended playback recognisable as old.
TEST(RadioCommands, RadioOffStopsPlaybackOnlineAndOffline) {
    RadioVoiceWorld w;
    w.send(w.command("/radio on"));
    // Bars are put in place by hand so that the check below proves that turning off clears them.
    w.app().radio.spectrum = std::vector<float>(128, 0.25f);
    // Online, the server is told first and the worker is stopped after it. The comparison covers
    // the order of the effects as well.
    EXPECT_EQ(w.command("/radio off"),
              (Effects{request_effect(ClientRequest::SetRadioListening{kLobby, false}, kLobby),
                       radio_effect(RC::Stop{})}));
    EXPECT_EQ(w.status(), app::kRadioOff);
    EXPECT_FALSE(w.app().radio.spectrum.has_value());
    EXPECT_EQ(w.app().radio.generation, 2u);

    w.send(w.command("/radio on"));
    w.app().connection.phase = app::ConnectionPhase::Disconnected{};
    Effects effects;
    ASSERT_TRUE(app::run_radio_command(w.app(), Sub::Listen{false}, effects));
    // Offline there is no request to make, but the worker must still be stopped, otherwise
    // playback would go on.
    EXPECT_EQ(effects, Effects{radio_effect(RC::Stop{})});
    EXPECT_EQ(w.status(), app::kRadioOff);
    EXPECT_FALSE(w.app().radio.room.has_value());
    EXPECT_EQ(w.app().radio.generation, 4u);

    // Untuned: nothing to stop, the status all the same.
    effects.clear();
    ASSERT_TRUE(app::run_radio_command(w.app(), Sub::Listen{false}, effects));
    EXPECT_TRUE(effects.empty());
    // With no room tuned there is no playback to end, so the generation is not raised.
    EXPECT_EQ(w.app().radio.generation, 4u);
}

TEST(RadioCommands, RequestsAndWorkerCommands) {
    RadioVoiceWorld w;
    // The path runs to the end of the command and keeps its space. The effect goes to the worker,
    // since the request to the server follows later, when the worker asks for it.
    EXPECT_EQ(w.command("/radio upload /music/a b.mp3"),
              Effects{radio_effect(RC::StartUpload{"/music/a b.mp3", 1, kLobby})});
    EXPECT_EQ(w.status(), app::kPreparingRadioUpload);

    EXPECT_EQ(w.command("/radio add https://example.org/a.mp3"),
              Effects{request_effect(
                  ClientRequest::AddRadioLink{kLobby, "https://example.org/a.mp3"}, kLobby)});
    EXPECT_EQ(w.status(), app::kAddingRadioLink);

    EXPECT_EQ(w.command("/radio remove 17"),
              Effects{request_effect(ClientRequest::RemoveTrack{kLobby, 17}, kLobby)});

    // The queue view asks again even with a state stored, but not while one request is out.
    store_state(w.app(), radio_state(kLobby, 3), w.h.now());
    const Effects queue = w.command("/radio queue");
    EXPECT_EQ(queue, Effects{request_effect(ClientRequest::GetRadioQueue{kLobby}, kLobby)});
    EXPECT_EQ(w.app().overlay.current, app::Overlay(app::Overlay::RadioQueue{kLobby}));
    // Sending marks the queue request as out, which is the condition the next command is checked
    // against.
    w.send(queue);
    // The view is closed first, so finding it open at the end shows that the second command opened
    // it again although it made no request.
    w.h.key(term::KeyCode::Esc);
    EXPECT_TRUE(w.command("/radio queue").empty());
    EXPECT_EQ(w.app().overlay.current, app::Overlay(app::Overlay::RadioQueue{kLobby}));
}

TEST(RadioCommands, ListenerSettings) {
    RadioVoiceWorld w;
    EXPECT_EQ(w.command("/radio volume 70"), Effects{radio_effect(RC::SetVolume{70})});
    EXPECT_EQ(w.status(), "Radio volume: 70%");
    EXPECT_EQ(w.app().radio.volume, 70u);

    EXPECT_EQ(w.command("/radio mute"), Effects{radio_effect(RC::SetMuted{true})});
    EXPECT_EQ(w.status(), app::kRadioMuted);
    // The command is a toggle: the same text first mutes and then unmutes.
    EXPECT_EQ(w.command("/radio mute"), Effects{radio_effect(RC::SetMuted{false})});
    EXPECT_EQ(w.status(), app::kRadioUnmuted);

    EXPECT_EQ(w.command("/radio spectrum"), Effects{radio_effect(RC::SetSpectrum{true})});
    EXPECT_EQ(w.status(), app::kSpectrumShown);
    // Without an argument the command toggles, here from off to on. With "on" it sets the value,
    // and sends it again even though the spectrum is already shown.
    EXPECT_EQ(w.command("/radio spectrum on"), Effects{radio_effect(RC::SetSpectrum{true})});
    EXPECT_TRUE(w.app().radio.spectrum_enabled);
    w.app().radio.spectrum = std::vector<float>(128, 0.5f);
    EXPECT_EQ(w.command("/radio spectrum off"), Effects{radio_effect(RC::SetSpectrum{false})});
    EXPECT_EQ(w.status(), app::kSpectrumHidden);
    // Hiding the spectrum also drops the bars already received, so old ones cannot reappear when
    // it is shown again.
    EXPECT_FALSE(w.app().radio.spectrum.has_value());

    // None of these needs the server: they work offline and are sent again at the next tune-in.
    w.app().connection.phase = app::ConnectionPhase::Disconnected{};
    Effects effects;
    ASSERT_TRUE(app::run_radio_command(w.app(), Sub::Volume{20}, effects));
    EXPECT_EQ(effects, Effects{radio_effect(RC::SetVolume{20})});
    w.app().connection.phase = app::ConnectionPhase::Connected{};
    const Effects tune = w.command("/radio on");
    // The count has to be checked with an assertion that ends the test, because taking begin() + 3
    // of a shorter list would be undefined behaviour.
    ASSERT_GE(tune.size(), 3u);
    // The settings come ahead of the rest of the tune-in, with the values from the steps above:
    // volume 20, unmuted, spectrum off.
    EXPECT_EQ(Effects(tune.begin(), tune.begin() + 3),
              (Effects{radio_effect(RC::SetVolume{20}), radio_effect(RC::SetMuted{false}),
                       radio_effect(RC::SetSpectrum{false})}));
}

// The vote goes to the tuned lobby while the music room is on screen. Track 12 is taken from the
// state stored for the lobby, so without that state the command would be refused as loading.
TEST(RadioCommands, SkipVotesInTheTunedRoomWhateverIsShown) {
    RadioVoiceWorld w;
    w.send(w.command("/radio on"));
    store_state(w.app(), radio_state(kLobby, 12), w.h.now());
    w.show_room(kMusic);
    EXPECT_EQ(w.command("/radio skip"),
              Effects{request_effect(ClientRequest::VoteSkipTrack{kLobby, 12}, kLobby)});
}

TEST(RadioPane, ClicksAndWheel) {
    RadioVoiceWorld w;
    app::App& app = w.app();
    // Tune in by click, then out by the same control.
    Effects effects = w.h.click(T::RadioTune{kMusic});
    EXPECT_EQ(requests_in(effects),
              (std::vector<ClientRequest>{ClientRequest::SetRadioListening{kMusic, true}}));
    EXPECT_EQ(app.radio.room, kMusic);
    w.send(effects);
    EXPECT_EQ(w.h.click(T::RadioTune{kMusic}),
              (Effects{request_effect(ClientRequest::SetRadioListening{kMusic, false}, kMusic),
                       radio_effect(RC::Stop{})}));
    EXPECT_EQ(w.status(), app::kRadioOff);

    // Right presses and wheel notches on press-only controls do nothing.
    EXPECT_TRUE(w.h.click(T::RadioTune{kMusic}, term::MouseButton::Right).empty());
    EXPECT_TRUE(w.h.wheel(T::RadioMute{}, true).empty());
    EXPECT_FALSE(app.radio.room.has_value());

    // No room is tuned at this point, so a click on the skip control sends no vote and shows an
    // error instead.
    EXPECT_TRUE(w.h.click(T::RadioSkip{kLobby}).empty());
    EXPECT_EQ(w.status(), app::kTuneInToThisRoom);
    EXPECT_TRUE(w.status_is_error());

    // These two settings act on the worker alone, so they work with no room tuned.
    EXPECT_EQ(w.h.click(T::RadioMute{}), Effects{radio_effect(RC::SetMuted{true})});
    EXPECT_EQ(w.h.click(T::RadioSpectrum{}), Effects{radio_effect(RC::SetSpectrum{true})});

    // Five points a notch, within 0 and 100; a press on the volume does nothing.
    const std::pair<std::uint8_t, bool> notches[] = {{98, true}, {3, false}, {50, true}};
    const std::uint8_t expected[] = {100, 0, 55};
    for (std::size_t i = 0; i < std::size(notches); ++i) {
        app.radio.volume = notches[i].first;
        // The command must carry the limited value, the same one the app keeps, or the worker and
        // the display would disagree.
        EXPECT_EQ(w.h.wheel(T::RadioVolume{}, notches[i].second),
                  Effects{radio_effect(RC::SetVolume{expected[i]})});
        EXPECT_EQ(app.radio.volume, expected[i]);
    }
    EXPECT_TRUE(w.h.click(T::RadioVolume{}).empty());

    // The queue control checks as tuning in does, then opens the view.
    app.connection.capabilities = {"voice"};
    EXPECT_TRUE(w.h.click(T::RadioQueue{kLobby}).empty());
    EXPECT_EQ(w.status(), app::kRadioUnsupported);
    EXPECT_TRUE(app.overlay.current.is<app::Overlay::None>());
    app.connection.capabilities = {"radio"};
    EXPECT_TRUE(w.h.click(T::RadioQueue{9}).empty());
    EXPECT_EQ(w.status(), app::kRadioRoomGone);
    EXPECT_EQ(w.h.click(T::RadioQueue{kMusic}),
              Effects{request_effect(ClientRequest::GetRadioQueue{kMusic}, kMusic)});
    EXPECT_EQ(app.overlay.current, app::Overlay(app::Overlay::RadioQueue{kMusic}));
}

// The result tells whether the target belongs to the radio pane, not whether something happened. A
// right press on a radio control is claimed but has no effect, while voice and message targets are
// left to others whichever button is used.
TEST(RadioPane, OnlyItsOwnTargets) {
    RadioVoiceWorld w;
    term::MouseEvent press;
    press.kind = term::MouseKind::Down;
    press.button = term::MouseButton::Right;
    Effects effects;
    EXPECT_TRUE(app::radio_skip_vote(w.app(), T::RadioTune{kLobby}, press, effects));
    EXPECT_FALSE(app::radio_skip_vote(w.app(), T::VoiceMute{}, press, effects));
    press.button = term::MouseButton::Left;
    EXPECT_FALSE(app::radio_skip_vote(w.app(), T::MessagePane{}, press, effects));
    EXPECT_TRUE(effects.empty());
}

// The position is the one the server sent plus the time since it arrived, cut off at the track's
// duration. So 5,000 + 2,500 gives 7,500, while 179,000 plus ten minutes gives 779,000 and is cut
// to 180,000. In the last two cases the sum would wrap round to 989 if it did not saturate.
TEST(RadioPosition, NeverPastTheTrackEnd) {
    struct Case {
        std::optional<std::uint64_t> track;
        std::uint64_t position;
        std::uint64_t duration;
        app::Duration ago;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 5'000, 0, 1s, 0},  // nothing plays
        {7, 5'000, 180'000, 0s, 5'000},   // just arrived
        {7, 5'000, 180'000, 2500ms, 7'500},   {7, 179'000, 180'000, 10min, 180'000},
        {7, 200'000, 180'000, 0s, 180'000},  // the server's position past the end
        {7, kMax - 10, 180'000, 1s, 180'000}, {7, kMax - 10, kMax, 1s, kMax},  // the sum saturates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        RadioVoiceWorld w;
        // The state is stamped with the time before the tick, so the tick is exactly the time
        // passed since its arrival.
        store_state(w.app(), radio_state(kLobby, c.track, c.position, c.duration), w.h.now());
        w.h.tick(c.ago);
        EXPECT_EQ(app::radio_position_ms(w.app(), kLobby), c.expected);
        // No state is stored for the music room, so its position is 0.
        EXPECT_EQ(app::radio_position_ms(w.app(), kMusic), 0u);
    }
}

TEST(RadioFailures, RefusedOrUnsentRequests) {
    // A tune-in the network could not take stops the radio through the held intent.
    RadioVoiceWorld w;
    Effects tune = w.command("/radio on");
    // The request is the last effect of a tune-in, after the settings. Being refused by the
    // network, it has no number yet, so the failure is matched through the intent that was held
    // for it.
    EXPECT_EQ(w.network.refuse(w.h, *tune.back().get_if<app::Effect::Request>()).front(),
              radio_effect(RC::Stop{}));
    EXPECT_FALSE(w.app().radio.room.has_value());
    // The failure also uses up the intent. One left behind could be matched with a later request
    // that it does not belong to.
    EXPECT_EQ(w.app().radio.session.tune_intents.outstanding(), 0u);

    // A refusal of an earlier tune-in leaves the current one alone.
    const FakeNetwork::Numbered first = w.send(w.command("/radio on"));
    w.show_room(kMusic);
    w.send(w.command("/radio on"));
    // The error belongs to the lobby tune-in, which the music room has replaced by now, so it
    // yields no effects and playback goes on.
    EXPECT_TRUE(w.network.reply(w.h, first, error(5, "busy")).empty());
    EXPECT_EQ(w.app().radio.room, kMusic);

    // An upload the server refuses cancels the worker's prepared upload.
    const ClientRequest upload = ClientRequest::StartRadioUpload{kMusic, "a.mp3", 100};
    // The upload request starts as a worker event. It has no generation, since an upload does not
    // depend on a tune-in, and the app passes it on as a request to the server.
    const FakeNetwork::Numbered& sent =
        w.send(w.h.event(AppEvent::Radio{RE::SendRequest{std::nullopt, upload, 1}}));
    EXPECT_EQ(sent.request, upload);
    EXPECT_EQ(w.network.reply(w.h, sent, error(3, "too large")),
              Effects{radio_effect(RC::CancelUpload{})});
    EXPECT_EQ(w.status(), "could not upload track: too large");

    // So does an upload request the network could not take.
    Effects asked = w.h.event(AppEvent::Radio{RE::SendRequest{std::nullopt, upload, 1}});
    EXPECT_EQ(w.network.refuse(w.h, *asked.front().get_if<app::Effect::Request>()).front(),
              radio_effect(RC::CancelUpload{}));
}

TEST(RadioFailures, StreamRequestsOfTheCurrentTuneInOnly) {
    RadioVoiceWorld w;
    w.send(w.command("/radio on"));
    // The worker must quote this value in its stream requests, and the app gives it back in
    // StreamFailed so the worker can tell which tune-in failed.
    const std::uint64_t generation = w.app().radio.generation;
    const FakeNetwork::Numbered stream = w.send(w.h.event(
        AppEvent::Radio{RE::SendRequest{generation, ClientRequest::OpenRadioStream{kLobby}, 1}}));
    EXPECT_EQ(stream.request, ClientRequest(ClientRequest::OpenRadioStream{kLobby}));
    // This request was sent and numbered before it failed, unlike the next one, which the network
    // does not take at all. Both must lead to the same command for the worker.
    EXPECT_EQ(w.network.fail(w.h, stream, "queue full").front(),
              radio_effect(RC::StreamFailed{generation}));

    // Unsent: the held intent carries the generation.
    Effects asked = w.h.event(
        AppEvent::Radio{RE::SendRequest{generation, ClientRequest::OpenRadioStream{kLobby}, 1}});
    EXPECT_EQ(w.network.refuse(w.h, *asked.front().get_if<app::Effect::Request>()).front(),
              radio_effect(RC::StreamFailed{generation}));

    // Numbered before a retune, failed after it: dropped.
    const FakeNetwork::Numbered old = w.send(w.h.event(
        AppEvent::Radio{RE::SendRequest{generation, ClientRequest::OpenRadioStream{kLobby}, 1}}));
    // Tuning in to another room raises the generation, so the request numbered above now belongs
    // to an ended tune-in.
    w.show_room(kMusic);
    w.send(w.command("/radio on"));
    // Other effects are allowed here. What must not appear is a radio command, because a
    // StreamFailed would concern a stream that has already been replaced.
    const Effects failed = w.network.fail(w.h, old, "queue full");
    for (const app::Effect& e : failed)
        EXPECT_EQ(e.get_if<app::Effect::Radio>(), nullptr);
}

TEST(RadioEvents, StaleGenerationsAndOtherSessionsAreDropped) {
    RadioVoiceWorld w;
    // Switched on so that the empty spectrum checked below is owed to the dropped events and not
    // to this setting.
    w.app().radio.spectrum_enabled = true;
    w.send(w.command("/radio on"));
    const std::uint64_t now = w.app().radio.generation;
    const std::vector<float> bars(128, 0.5f);
    // The rows differ from an acceptable event in one point: an old generation, 127 bars instead
    // of 128, the wrong room, or a session other than the current 1. The last two rows carry no
    // generation, so the session is what gives them away.
    const RE stale[] = {
        RE::Stopped{1, now - 1},
        RE::Spectrum{bars, 1, now - 1},
        RE::Spectrum{std::vector<float>(127, 0.5f), 1, now},
        RE::SendRequest{now - 1, ClientRequest::OpenRadioStream{kLobby}, 1},
        RE::SendRequest{now, ClientRequest::OpenRadioStream{kMusic}, 1},  // not the tuned room
        RE::Stopped{2, now},
        RE::Spectrum{bars, 2, now},
        RE::Notice{"from before", 0, true},
        RE::SendRequest{std::nullopt, ClientRequest::StartRadioUpload{kLobby, "a", 1}, 0},
    };
    for (const RE& event : stale) {
        const Effects effects = w.h.event(AppEvent::Radio{event});
        EXPECT_TRUE(effects.empty()) << describe(effects);
        // An accepted Stopped event would clear the room, so finding it still tuned shows that
        // both such rows were dropped.
        EXPECT_EQ(w.app().radio.room, kLobby);
        EXPECT_FALSE(w.app().radio.spectrum.has_value());
        // The tune-in may have left a status of its own, so the text is compared instead of
        // expecting no status.
        EXPECT_FALSE(w.app().notices.status && w.app().notices.status->text == "from before");
    }
    // The counterpart to the rows above: the same bars with the current session and generation are
    // stored, so the drops were not caused by the bars themselves.
    w.h.event(AppEvent::Radio{RE::Spectrum{bars, 1, now}});
    EXPECT_EQ(w.app().radio.spectrum, bars);
    // Server texts are kept as they came; the screen makes them inert when drawing.
    w.h.event(AppEvent::Radio{RE::Notice{"bad \x1b[2Jtrack", 1, false}});
    EXPECT_EQ(w.status(), "bad \x1b[2Jtrack");
}

// From one below the limit, tuning in reaches it and turning off stays there. Wrapping to 0 would
// let the numbers of long past tune-ins come round again, yet turning off still has to clear the
// room at the limit.
TEST(RadioGeneration, Saturates) {
    RadioVoiceWorld w;
    w.app().radio.generation = kMax - 1;
    w.send(w.command("/radio on"));
    EXPECT_EQ(w.app().radio.generation, kMax);
    w.command("/radio off");
    EXPECT_EQ(w.app().radio.generation, kMax);
    EXPECT_FALSE(w.app().radio.room.has_value());
}

}  // namespace
}  // namespace lorvane::apptest
