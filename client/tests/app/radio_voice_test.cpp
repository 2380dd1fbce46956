// The radio and voice together, from the user's commands through the server's replies and the
// workers' events to a session reset: each step's effects in order.
#include <gtest/gtest.h>

#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "app/support/radio_voice.hpp"
#include "lorvane/app/radio.hpp"
#include "lorvane/app/voice.hpp"

namespace lorvane::apptest {
namespace {

using namespace std::chrono_literals;
using app::AppEvent;
using app::Effects;
using protocol::ClientRequest;
using RC = radio::RadioCommand;
using VC = voice::VoiceCommand;
using VE = voice::VoiceEvent;

TEST(RadioAndVoice, FromTuningInToASessionReset) {
    RadioVoiceWorld w;
    app::App& app = w.app();
    // Signing in already stopped voice once or more.
    const std::uint64_t voice_start = app.voice.generation;

    // Tuning in sends the listener's settings, then asks the server.
    Effects effects = w.command("/radio on");
    EXPECT_EQ(effects,
              (Effects{radio_effect(RC::SetVolume{50}), radio_effect(RC::SetMuted{false}),
                       radio_effect(RC::SetSpectrum{false}),
                       request_effect(ClientRequest::SetRadioListening{kLobby, true}, kLobby)}));
    EXPECT_EQ(w.status(), app::kTuningIn);
    EXPECT_EQ(app.radio.room, kLobby);

    // The server refuses: the radio stops under a new generation.
    const FakeNetwork::Numbered& tune = w.send(effects);
    EXPECT_EQ(w.network.reply(w.h, tune, error(5, "radio is busy")),
              Effects{radio_effect(RC::Stop{})});
    EXPECT_EQ(app.radio.generation, 2u);
    EXPECT_FALSE(app.radio.room.has_value());
    EXPECT_EQ(w.status(), "could not tune in to radio: radio is busy");
    EXPECT_TRUE(w.status_is_error());

    // Retuning from one room to another leaves the first one before anything else.
    w.send(w.command("/radio on"));
    w.show_room(kMusic);
    effects = w.command("/radio on");
    EXPECT_EQ(effects,
              (Effects{request_effect(ClientRequest::SetRadioListening{kLobby, false}, kLobby),
                       radio_effect(RC::Stop{}), radio_effect(RC::SetVolume{50}),
                       radio_effect(RC::SetMuted{false}), radio_effect(RC::SetSpectrum{false}),
                       request_effect(ClientRequest::SetRadioListening{kMusic, true}, kMusic)}));
    EXPECT_EQ(app.radio.generation, 5u);
    EXPECT_EQ(app.radio.room, kMusic);
    w.send(effects);

    // A stored volume for bob goes to the worker again after the join.
    EXPECT_EQ(w.command("/voice volume bob 150"),
              Effects{voice_effect(VC::SetUserVolume{"bob", 150})});
    effects = w.command("/voice on");
    EXPECT_EQ(effects, Effects{request_effect(ClientRequest::VoiceJoin{kMusic}, kMusic)});
    EXPECT_EQ(w.status(), app::kJoiningVoice);
    const FakeNetwork::Numbered& join = w.send(effects);
    const std::vector<protocol::VoiceParticipant> listed{participant(31, "alice"),
                                                         participant(32, "bob")};
    effects = w.network.reply(w.h, join, voice_joined(kMusic, 31, "token-1", 7000, listed));
    ASSERT_EQ(effects.size(), 4u) << describe(effects);
    const auto* server = effects[0].get_if<app::Effect::Voice>();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->command.get_if<VC::SetServer>()->endpoint.host, "::1");
    EXPECT_EQ(effects[1], request_effect(ClientRequest::SetVoiceState{false, false}));
    EXPECT_EQ(effects[2],
              voice_effect(VC::Join{"token-1", "F9", listed, std::nullopt, std::nullopt, 1,
                                    voice_start + 1, kMusic, 31, 7000, false, false}));
    EXPECT_EQ(effects[3], voice_effect(VC::SetUserVolume{"bob", 150}));

    // Joining the lobby's voice leaves the music room's first.
    w.show_room(kLobby);
    effects = w.command("/voice on");
    EXPECT_EQ(effects,
              (Effects{request_effect(ClientRequest::VoiceLeave{}), voice_effect(VC::Leave{}),
                       request_effect(ClientRequest::VoiceJoin{kLobby}, kLobby)}));
    EXPECT_EQ(app.voice.join_intents.fifo,
              (std::deque<app::VoiceJoinIntent>{app::VoiceJoinIntent{voice_start + 2, kLobby}}));
    const FakeNetwork::Numbered& rejoin = w.send(effects);
    w.network.reply(w.h, rejoin,
                    voice_joined(kLobby, 41, "token-2", 7000,
                                 {participant(41, "alice"), participant(42, "bob")}));
    w.h.event(AppEvent::Voice{VE::Connected{voice_start + 2}});
    EXPECT_EQ(w.status(), "Voice connected; hold F9 to talk");

    // Bob talks: the radio is ducked for 900 ms after his last report.
    EXPECT_EQ(w.h.event(AppEvent::Voice{VE::Talking{"bob", voice_start + 2}}),
              Effects{radio_effect(RC::SetDucked{true})});
    EXPECT_TRUE(w.h.tick(899ms).empty());
    EXPECT_EQ(w.h.tick(1ms), Effects{radio_effect(RC::SetDucked{false})});
    EXPECT_TRUE(app.voice.talking_until.empty());

    // A session reset: attachments first, then voice (the radio comes back up), then the radio.
    w.h.event(AppEvent::Voice{VE::Talking{"bob", voice_start + 2}});
    app.attachments.work_started = true;
    effects = w.h.net(net::NetEvent::Disconnected{"connection reset", 2s, 1});
    EXPECT_EQ(effects, (Effects{app::Effect::Attachment{attachments::AttachmentRequest::Reset{}},
                                voice_effect(VC::Leave{}), radio_effect(RC::SetDucked{false}),
                                radio_effect(RC::Stop{})}));
    EXPECT_FALSE(app.voice.room.has_value());
    EXPECT_FALSE(app.radio.room.has_value());
    EXPECT_EQ(app.voice.generation, voice_start + 3);
    EXPECT_EQ(app.radio.generation, 6u);
}

}  // namespace
}  // namespace lorvane::apptest
