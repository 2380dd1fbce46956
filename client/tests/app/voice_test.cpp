// The voice commands and the voice pane: checks and texts, joining and leaving, mute and
// deafen, the local volumes, the microphone test, device choices, refused joins, the worker's
// events of stale joins and the ducking of the radio.
#include <gtest/gtest.h>

#include <limits>

#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "app/support/radio_voice.hpp"
#include "lorvane/app/voice.hpp"

namespace lorvane::apptest {
namespace {

using namespace std::chrono_literals;
using app::AppEvent;
using app::Effects;
using protocol::ClientRequest;
using Sub = commands::VoiceSubcommand;
using T = app::ClickTarget;
using RC = radio::RadioCommand;
using VC = voice::VoiceCommand;
using VE = voice::VoiceEvent;

// In the lobby's voice, connected, with bob as the other participant.
void join_lobby(RadioVoiceWorld& w) {
    // The request has to be sent before it can be answered, since the reply is matched to its
    // numbered entry.
    const FakeNetwork::Numbered& join = w.send(w.command("/voice on"));
    w.network.reply(w.h, join,
                    voice_joined(kLobby, 31, "token", 7000,
                                 {participant(31, "alice"), participant(32, "bob")}));
    // The server's reply alone does not connect. The worker must report it too, with the
    // generation of this join, or the event is dropped as stale.
    w.h.event(AppEvent::Voice{VE::Connected{w.app().voice.generation}});
    // A fatal assertion returns only from this helper, not from the calling test, and needs a void
    // function.
    ASSERT_TRUE(w.app().voice.connected);
}

// Runs the command without the composer and gives the error text, or an empty string on success,
// so one comparison covers both outcomes. Effects are added to the caller's list, which the caller
// must clear between uses.
std::string refusal(RadioVoiceWorld& w, Sub command, Effects& effects) {
    auto done = app::run_voice_command(w.app(), std::move(command), effects);
    return done ? std::string() : done.error();
}

TEST(VoiceCommands, JoinRefusals) {
    struct Case {
        const char* name;
        void (*setup)(RadioVoiceWorld&);
        std::string_view error;
    };
    // Each case breaks one condition of an otherwise working join, so the error can come from that
    // condition alone.
    const Case cases[] = {
        {"offline",
         [](RadioVoiceWorld& w) {
             w.app().connection.phase = app::ConnectionPhase::Disconnected{};
         },
         app::kVoiceNotConnected},
        {"no voice", [](RadioVoiceWorld& w) { w.app().connection.capabilities = {"radio"}; },
         app::kVoiceUnsupported},
        {"no room", [](RadioVoiceWorld& w) { w.app().conversations.current.reset(); },
         app::kNoRoomSelected},
        {"room gone",
         [](RadioVoiceWorld& w) {
             // The lobby was added first, so this removes its entry while the current conversation
             // still names it.
             w.app().conversations.rooms.erase(w.app().conversations.rooms.begin());
         },
         app::kVoiceRoomGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RadioVoiceWorld w;
        c.setup(w);
        // Read after the setup, so the comparison below covers the command alone. A refused join
        // must not use up a generation, because the worker's events are matched against it.
        const std::uint64_t generation = w.app().voice.generation;
        Effects effects;
        EXPECT_EQ(refusal(w, Sub::Active{true}, effects), c.error);
        EXPECT_TRUE(effects.empty()) << describe(effects);
        EXPECT_FALSE(w.app().voice.room.has_value());
        EXPECT_EQ(w.app().voice.generation, generation);
    }
}

TEST(VoiceCommands, JoiningTheSameRoomTwiceSendsNothing) {
    RadioVoiceWorld w;
    w.send(w.command("/voice on"));
    // The first join is still unanswered here, so a pending join already counts as being in the
    // room.
    EXPECT_TRUE(w.command("/voice on").empty());
    EXPECT_EQ(w.status(), app::kAlreadyInVoiceRoom);
    EXPECT_TRUE(w.h.click(T::VoiceJoin{kLobby}).empty());
    // Neither the second command nor the click added an intent; the one left belongs to the first
    // join.
    EXPECT_EQ(w.app().voice.join_intents.by_id.size(), 1u);
}

TEST(VoiceCommands, LeaveOnlineAndOffline) {
    RadioVoiceWorld w;
    join_lobby(w);
    // Online, the leave goes both to the server and to the worker, in this order.
    EXPECT_EQ(w.command("/voice off"),
              (Effects{request_effect(ClientRequest::VoiceLeave{}), voice_effect(VC::Leave{})}));
    EXPECT_EQ(w.status(), app::kVoiceOff);
    EXPECT_FALSE(w.app().voice.connected);

    join_lobby(w);
    // Without a connection there is no one to send the leave to, but the worker must still be
    // stopped and the room forgotten.
    w.app().connection.phase = app::ConnectionPhase::Disconnected{};
    Effects effects;
    ASSERT_TRUE(app::run_voice_command(w.app(), Sub::Active{false}, effects));
    EXPECT_EQ(effects, Effects{voice_effect(VC::Leave{})});
    EXPECT_FALSE(w.app().voice.room.has_value());
}

TEST(VoiceCommands, MutingWhileTransmittingStopsAtOnce) {
    RadioVoiceWorld w;
    join_lobby(w);
    const std::uint64_t generation = w.app().voice.generation;
    // Not connected yet: nothing is sent, whatever the worker says.
    w.app().voice.connected = false;
    EXPECT_TRUE(w.h.event(AppEvent::Voice{VE::Transmitting{generation, true}}).empty());
    w.h.event(AppEvent::Voice{VE::InputLevel{generation, 60}});
    EXPECT_EQ(w.app().voice.input_level, 0u);
    w.app().voice.connected = true;
    // The same report counts once connected, and the user's own talking lowers the radio.
    EXPECT_EQ(w.h.event(AppEvent::Voice{VE::Transmitting{generation, true}}),
              Effects{radio_effect(RC::SetDucked{true})});
    w.h.event(AppEvent::Voice{VE::InputLevel{generation, 140}});
    // A level of 140 is held at 100, the top of the range.
    EXPECT_EQ(w.app().voice.input_level, 100u);

    // The worker is silenced first, then the server is told. The radio comes back in the same step
    // because muting ends the transmission that had ducked it.
    EXPECT_EQ(w.command("/voice mute"),
              (Effects{voice_effect(VC::SetMuted{true}),
                       request_effect(ClientRequest::SetVoiceState{true, false}),
                       radio_effect(RC::SetDucked{false})}));
    EXPECT_FALSE(w.app().voice.transmitting);
    EXPECT_EQ(w.app().voice.input_level, 0u);
    // While muted the worker's transmit report changes nothing.
    EXPECT_TRUE(w.h.event(AppEvent::Voice{VE::Transmitting{generation, true}}).empty());
    EXPECT_FALSE(w.app().voice.transmitting);

    // The request carries both flags, so the earlier mute is sent again with the deafening. No
    // radio effect follows, since muting already lifted the ducking.
    EXPECT_EQ(w.command("/voice deafen"),
              (Effects{voice_effect(VC::SetDeafened{true}),
                       request_effect(ClientRequest::SetVoiceState{true, true})}));
    // Outside voice only the worker hears of it.
    w.command("/voice off");
    // Both flags outlived the leave, so these toggles switch them off again.
    EXPECT_EQ(w.command("/voice mute"), Effects{voice_effect(VC::SetMuted{false})});
    EXPECT_EQ(w.h.click(T::VoiceDeafen{}), Effects{voice_effect(VC::SetDeafened{false})});
}

TEST(VoiceCommands, LocalVolumes) {
    RadioVoiceWorld w;
    EXPECT_EQ(w.command("/voice volume bob 150"),
              Effects{voice_effect(VC::SetUserVolume{"bob", 150})});
    Effects effects;
    // A volume above the limit is not an error: 250 is accepted and stored as 200.
    EXPECT_EQ(refusal(w, Sub::Volume{"bob", 250}, effects), "");
    EXPECT_EQ(effects, Effects{voice_effect(VC::SetUserVolume{"bob", 200})});
    EXPECT_EQ(w.app().voice.user_volumes.at("bob"), 200u);

    effects.clear();
    // Fills the table up to its limit. The entry for bob counts, so one name fewer than the limit
    // is added.
    for (int i = 0; w.app().voice.user_volumes.size() < app::kMaxUserVolumes; ++i)
        w.app().voice.user_volumes.emplace("user" + std::to_string(i), 100);
    // At the limit a new name is refused and leaves no trace, neither an effect nor an entry.
    EXPECT_EQ(refusal(w, Sub::Volume{"carol", 80}, effects), app::kVoiceVolumeLimit);
    EXPECT_TRUE(effects.empty());
    EXPECT_FALSE(w.app().voice.user_volumes.contains("carol"));
    // Changing a stored name does not grow the table, so it still works when full.
    EXPECT_EQ(refusal(w, Sub::Volume{"bob", 80}, effects), "");
    EXPECT_EQ(effects, Effects{voice_effect(VC::SetUserVolume{"bob", 80})});
    EXPECT_EQ(w.app().voice.user_volumes.size(), app::kMaxUserVolumes);

    // The pane's wheel refuses a new name with an error status.
    EXPECT_TRUE(w.h.wheel(T::VoiceUserVolume{"carol"}, true).empty());
    EXPECT_EQ(w.status(), app::kVoiceVolumeLimit);
    EXPECT_TRUE(w.status_is_error());
}

TEST(VoicePane, ParticipantWheel) {
    RadioVoiceWorld w;
    struct Case {
        std::optional<std::uint8_t> stored;
        bool up;
        std::uint8_t expected;
    };
    // A notch is 10 and a missing entry counts as 100, giving 110 or 90. The ends hold: 195 goes
    // to 200 rather than 205, and 5 goes to 0 rather than below zero, which the unsigned type
    // could not store.
    const Case cases[] = {
        {std::nullopt, true, 110}, {std::nullopt, false, 90}, {195, true, 200}, {5, false, 0},
        {200, true, 200},
    };
    for (const Case& c : cases) {
        // Removes what the case before left behind, so an empty stored value really means no
        // entry.
        w.app().voice.user_volumes.erase("bob");
        if (c.stored) w.app().voice.user_volumes["bob"] = *c.stored;
        // An effect is expected even when the volume stays the same, as with 200 and up.
        EXPECT_EQ(w.h.wheel(T::VoiceUserVolume{"bob"}, c.up),
                  Effects{voice_effect(VC::SetUserVolume{"bob", c.expected})});
    }
    // A volume row answers only the wheel, and the mute button ignores it.
    EXPECT_TRUE(w.h.click(T::VoiceUserVolume{"bob"}).empty());
    EXPECT_TRUE(w.h.wheel(T::VoiceMute{}, true).empty());
}

TEST(VoicePane, OnlyItsOwnTargets) {
    RadioVoiceWorld w;
    term::MouseEvent press;
    press.kind = term::MouseKind::Down;
    press.button = term::MouseButton::Left;
    Effects effects;
    // False means the target is not the pane's, so the click is left for others to handle.
    EXPECT_FALSE(app::voice_pane_click(w.app(), T::RadioMute{}, press, effects));
    EXPECT_FALSE(app::voice_pane_click(w.app(), T::Sidebar{}, press, effects));
    press.button = term::MouseButton::Middle;
    // The target decides the result, not the button: a middle click on the pane's own join target
    // is taken, yet starts nothing.
    EXPECT_TRUE(app::voice_pane_click(w.app(), T::VoiceJoin{kLobby}, press, effects));
    EXPECT_TRUE(effects.empty());
    EXPECT_FALSE(w.app().voice.room.has_value());
}

TEST(VoicePane, JoinLeaveAndParticipants) {
    RadioVoiceWorld w;
    Effects effects = w.h.click(T::VoiceJoin{kMusic});
    // The click names its room, so the request goes to the music room although the lobby is shown.
    EXPECT_EQ(effects, Effects{request_effect(ClientRequest::VoiceJoin{kMusic}, kMusic)});
    w.send(effects);

    // Participants of the voice room, whatever room is shown; one request at a time.
    const Effects members = w.command("/voice members");
    EXPECT_EQ(members,
              Effects{request_effect(ClientRequest::GetVoiceParticipants{kMusic}, kMusic)});
    // The overlay opens with the request, before any answer has come.
    EXPECT_EQ(w.app().overlay.current, app::Overlay(app::Overlay::VoiceMembers{kMusic}));
    const FakeNetwork::Numbered& asked = w.send(members);
    // The first request is still unanswered, so asking again sends nothing.
    EXPECT_TRUE(w.h.click(T::VoiceMembers{kMusic}).empty());
    // A refused participants request may be asked again.
    w.network.reply(w.h, asked, error(5, "busy"));
    // The refusal freed the way for a new request. A click asks for the room it names, here the
    // lobby, even while voice is in the music room.
    EXPECT_EQ(w.h.click(T::VoiceMembers{kLobby}),
              Effects{request_effect(ClientRequest::GetVoiceParticipants{kLobby}, kLobby)});
    EXPECT_EQ(w.app().overlay.current, app::Overlay(app::Overlay::VoiceMembers{kLobby}));

    w.h.key(term::KeyCode::Esc);
    EXPECT_EQ(w.h.click(T::VoiceLeave{}),
              (Effects{request_effect(ClientRequest::VoiceLeave{}), voice_effect(VC::Leave{})}));
    EXPECT_EQ(w.status(), app::kVoiceOff);

    // Without a voice room the shown room's; without one either, an error.
    w.app().conversations.current.reset();
    Effects none;
    // The leave cleared the voice room and the line above cleared the shown one, so no room is
    // left to ask about.
    EXPECT_EQ(refusal(w, Sub::Members{}, none), app::kSelectRoomForParticipants);
    w.app().connection.capabilities = {"radio"};
    // The click names a room, so only the missing capability can refuse it. A click reports its
    // refusal in the status.
    EXPECT_TRUE(w.h.click(T::VoiceMembers{kLobby}).empty());
    EXPECT_EQ(w.status(), app::kVoiceUnsupported);
    EXPECT_TRUE(w.status_is_error());
    // A refused view must not open, or it would wait for an answer that was never requested.
    EXPECT_TRUE(w.app().overlay.current.is<app::Overlay::None>());
    EXPECT_TRUE(none.empty());
}

TEST(VoiceCommands, DevicesAndSettings) {
    RadioVoiceWorld w;
    // Set beforehand, so that finding it false below proves the command cleared it for the new
    // listing.
    w.app().voice.devices_listed = true;
    EXPECT_EQ(w.command("/voice devices"), Effects{voice_effect(VC::ListDevices{})});
    EXPECT_TRUE(w.app().overlay.current.is<app::Overlay::VoiceDevices>());
    EXPECT_FALSE(w.app().voice.devices_listed);
    // A notice instead of the lists answers the view too.
    w.h.event(AppEvent::Voice{VE::Notice{"No audio devices", true}});
    EXPECT_TRUE(w.app().voice.devices_listed);
    EXPECT_EQ(w.status(), "No audio devices");
    // Cleared again, so the flag seen next comes from the lists and not from the notice.
    w.app().voice.devices_listed = false;
    w.h.event(AppEvent::Voice{VE::Devices{{"Mic A", "Mic B"}, {"Speakers"}}});
    EXPECT_TRUE(w.app().voice.devices_listed);
    EXPECT_EQ(w.app().voice.input_devices, (std::vector<std::string>{"Mic A", "Mic B"}));

    // Outside voice a choice is only kept.
    EXPECT_TRUE(w.h.click(T::VoiceInputDevice{"Mic B"}).empty());
    EXPECT_EQ(w.status(), app::kVoiceSettingSaved);
    EXPECT_EQ(w.app().voice.input_device, "Mic B");
    w.h.key(term::KeyCode::Esc);
    EXPECT_TRUE(w.command("/voice key F5").empty());
    // The key is kept like the devices and gives no effect; it shows again in the status at the
    // next join.
    EXPECT_EQ(w.app().voice.push_to_talk_key, "F5");

    // In voice it leaves, to be taken at the next join.
    join_lobby(w);
    EXPECT_EQ(w.status(), "Voice connected; hold F5 to talk");
    // No value chooses the default device. Being in voice, the choice leaves both the server's
    // room and the worker.
    EXPECT_EQ(w.h.click(T::VoiceOutputDevice{std::nullopt}),
              (Effects{request_effect(ClientRequest::VoiceLeave{}), voice_effect(VC::Leave{})}));
    EXPECT_EQ(w.status(), app::kVoiceSettingRejoin);
    EXPECT_FALSE(w.app().voice.room.has_value());
    EXPECT_FALSE(w.app().voice.output_device.has_value());

    // So does a running microphone test.
    w.command("/voice test");
    // A test has no part on the server, so only the worker is stopped and no leave request is
    // sent.
    EXPECT_EQ(w.command("/voice input default"), Effects{voice_effect(VC::Leave{})});
    EXPECT_EQ(w.status(), app::kVoiceSettingRejoin);
    EXPECT_FALSE(w.app().voice.mic_test_until.has_value());
    // The word "default" is stored as no device, not as a name.
    EXPECT_FALSE(w.app().voice.input_device.has_value());
}

TEST(VoiceCommands, MicrophoneTest) {
    RadioVoiceWorld w;
    w.app().voice.input_device = "Mic A";
    // The chosen device goes along with the command, so the test listens to the same microphone as
    // a join would.
    EXPECT_EQ(w.command("/voice test"), Effects{voice_effect(VC::MicTest{"Mic A"})});
    EXPECT_EQ(w.status(), app::kMicTestStarted);

    w.h.tick(3s);
    Effects effects;
    // 3 s in, the test is still running, and a second one must not restart its time.
    EXPECT_EQ(refusal(w, Sub::Test{}, effects), app::kMicTestRunning);
    EXPECT_TRUE(effects.empty());
    w.h.event(AppEvent::Voice{VE::MicTestLevel{130}});
    EXPECT_EQ(w.app().voice.mic_test_level, 100u);

    // 3 s and 2999 ms make 5.999 s, still inside the test; one more millisecond reaches 6 s and
    // stops the worker.
    EXPECT_TRUE(w.h.tick(2999ms).empty());
    EXPECT_EQ(w.h.tick(1ms), Effects{voice_effect(VC::Leave{})});
    EXPECT_EQ(w.app().voice.mic_test_level, 0u);
    // The end is cleared once reached, so later ticks do not stop the worker again.
    EXPECT_TRUE(w.h.tick(10s).empty());
    // After the test, levels are ignored.
    w.h.event(AppEvent::Voice{VE::MicTestLevel{40}});
    EXPECT_EQ(w.app().voice.mic_test_level, 0u);

    // A worker notice ends a test early.
    w.command("/voice test");
    w.h.event(AppEvent::Voice{VE::Notice{"No microphone found", true}});
    EXPECT_FALSE(w.app().voice.mic_test_until.has_value());
    EXPECT_EQ(w.status(), "No microphone found");
    EXPECT_TRUE(w.status_is_error());

    w.send(w.command("/voice on"));
    // A join that is sent but unanswered already blocks the test, because voice and the test share
    // the worker and ending a test would stop it.
    EXPECT_EQ(refusal(w, Sub::Test{}, effects), app::kLeaveVoiceBeforeTest);
    EXPECT_TRUE(effects.empty());
}

TEST(VoiceFailures, RefusedAndUnsentJoins) {
    RadioVoiceWorld w;
    // Unsent: the held intent is the current join; voice stops.
    Effects join = w.command("/voice on");
    // Read after the command, so this is the generation of the join about to fail.
    const std::uint64_t generation = w.app().voice.generation;
    // The network never takes the request, so the failure must undo the join that the command had
    // already begun. The dereference relies on the request being the first effect.
    EXPECT_EQ(w.network.refuse(w.h, *join.front().get_if<app::Effect::Request>()),
              Effects{voice_effect(VC::Leave{})});
    EXPECT_FALSE(w.app().voice.room.has_value());
    // Stopping moves on to a new generation, so late worker events of the failed join no longer
    // match.
    EXPECT_EQ(w.app().voice.generation, generation + 1);
    EXPECT_EQ(w.status(),
              "could not join voice: not sent (" + std::string(main::kNetworkQueueFull) + ")");

    // Refused by the server after a newer join: silent.
    const FakeNetwork::Numbered first = w.send(w.command("/voice on"));
    // The command joins the shown room, so the music room must be shown first.
    w.show_room(kMusic);
    w.send(w.command("/voice on"));
    // Cleared so that a text found afterwards could only come from the old join's refusal.
    w.app().notices.status.reset();
    // The reply belongs to the lobby join, which the music join has replaced, so it must neither
    // stop voice nor show its error.
    EXPECT_TRUE(w.network.reply(w.h, first, error(5, "full")).empty());
    EXPECT_EQ(w.app().voice.room, kMusic);
    EXPECT_FALSE(w.app().notices.status.has_value());

    // Refused while current: voice stops with the server's text.
    const FakeNetwork::Numbered& current = w.network.last();
    EXPECT_EQ(w.network.reply(w.h, current, error(5, "full")), Effects{voice_effect(VC::Leave{})});
    EXPECT_FALSE(w.app().voice.room.has_value());
    EXPECT_EQ(w.status(), "could not join voice: full");
}

TEST(VoiceEvents, StaleGenerationsAreDropped) {
    RadioVoiceWorld w;
    join_lobby(w);
    const std::uint64_t now = w.app().voice.generation;
    // Joining left its own text, which would hide whether a stale event wrote one.
    w.app().notices.status.reset();
    // Values on both sides of the current generation, since only an equal one counts; a newer one
    // is dropped as well.
    const VE stale[] = {
        VE::Connected{now - 1},      VE::Ended{"old", now - 1},   VE::Transmitting{now - 1, true},
        VE::InputLevel{now - 1, 50}, VE::Talking{"bob", now - 1}, VE::Ended{"newer", now + 1},
    };
    // Set to false so that a stale connected event, if taken, would show by turning it true.
    w.app().voice.connected = false;
    for (const VE& event : stale) {
        const Effects effects = w.h.event(AppEvent::Voice{event});
        EXPECT_TRUE(effects.empty()) << describe(effects);
        EXPECT_EQ(w.app().voice.room, kLobby);
        EXPECT_FALSE(w.app().voice.connected);
        EXPECT_FALSE(w.app().voice.transmitting);
        EXPECT_EQ(w.app().voice.input_level, 0u);
        EXPECT_TRUE(w.app().voice.talking_until.empty());
        EXPECT_FALSE(w.app().notices.status.has_value());
    }
    // Server texts are kept as they came; the screen makes them inert when drawing.
    w.h.event(AppEvent::Voice{VE::Ended{"gone \x1b]0;x\x07", now}});
    EXPECT_EQ(w.status(), "Voice stopped: gone \x1b]0;x\x07");
}

TEST(VoiceEvents, NobodyWhoCannotBeHeardDucksTheRadio) {
    RadioVoiceWorld w;
    join_lobby(w);
    const std::uint64_t g = w.app().voice.generation;
    // The third participant has the last flag set, unlike bob, who could be heard.
    w.app().voice.participants[kLobby].push_back(protocol::VoiceParticipant{33, "carol", true});
    // Three reasons not to duck: alice is the user, carol has the flag set and dave is not in the
    // room.
    for (const char* user : {"alice", "carol", "dave"}) {
        EXPECT_TRUE(w.h.event(AppEvent::Voice{VE::Talking{user, g}}).empty()) << user;
    }
    w.command("/voice deafen");
    // Bob is an ordinary participant, so only the user's own deafening keeps his talking from
    // counting.
    EXPECT_TRUE(w.h.event(AppEvent::Voice{VE::Talking{"bob", g}}).empty());
    // Checked after all four events: ignored talkers leave no entry either, so nothing remains
    // that could duck the radio later.
    EXPECT_TRUE(w.app().voice.talking_until.empty());
    EXPECT_FALSE(w.app().voice.radio_ducked);
}

TEST(VoiceGeneration, Saturates) {
    RadioVoiceWorld w;
    // At the largest value one more step would wrap to 0, so the join has to keep the number as it
    // is.
    w.app().voice.generation = std::numeric_limits<std::uint64_t>::max();
    w.send(w.command("/voice on"));
    EXPECT_EQ(w.app().voice.generation, std::numeric_limits<std::uint64_t>::max());
    // The intent holds the same number as the state, so the join is still recognised as the
    // current one when its answer comes.
    EXPECT_EQ(w.app().voice.join_intents.by_id.begin()->second.generation,
              std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace lorvane::apptest
