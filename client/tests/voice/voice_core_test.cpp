// The voice worker's decisions, without threads, sockets, devices or a runtime: each case brings
// VoiceCore to a state with commands, outcomes and audio reports, feeds it one more input and
// checks the actions it asks for, in order.
#include "worker/voice_core.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lorvane/protocol/voice_packet.hpp"
#include "lorvane/voice/worker/voice_worker.hpp"

namespace lorvane::voice {
namespace {

using namespace std::chrono_literals;
using protocol::VoiceParticipant;

// The generation ties reports to one join. Cases use 6 or 8 for reports that belong to another
// session and must be ignored.
constexpr std::uint64_t kGeneration = 7;
constexpr std::uint64_t kOwnSession = 11;
constexpr std::uint64_t kPeerSession = 12;

// The core is handed the time as an argument, so the tests express each moment as t0 plus an
// offset and never wait.
const runtime::Instant t0{std::chrono::seconds(100)};

// There is no catch-all handler, so a new kind of audio command does not compile here until it is
// given a name.
std::string audio_name(const AudioCommand& c) {
    return std::visit(Overloaded{
                          [](const AudioCommand::Start&) { return "Start"; },
                          [](const AudioCommand::Stop&) { return "Stop"; },
                          [](const AudioCommand::SetMuted&) { return "SetMuted"; },
                          [](const AudioCommand::SetDeafened&) { return "SetDeafened"; },
                          [](const AudioCommand::SetUserVolume&) { return "SetUserVolume"; },
                          [](const AudioCommand::Packet&) { return "Packet"; },
                          [](const AudioCommand::Roster&) { return "Roster"; },
                          [](const AudioCommand::ListDevices&) { return "ListDevices"; },
                          [](const AudioCommand::MicTest&) { return "MicTest"; },
                      },
                      c.value);
}

// Works like audio_name: a new kind of event has to be named here before the test compiles.
std::string event_name(const VoiceEvent& e) {
    return std::visit(Overloaded{
                          [](const VoiceEvent::Connected&) { return "Connected"; },
                          [](const VoiceEvent::Ended&) { return "Ended"; },
                          [](const VoiceEvent::Transmitting&) { return "Transmitting"; },
                          [](const VoiceEvent::InputLevel&) { return "InputLevel"; },
                          [](const VoiceEvent::Talking&) { return "Talking"; },
                          [](const VoiceEvent::Devices&) { return "Devices"; },
                          [](const VoiceEvent::Notice&) { return "Notice"; },
                          [](const VoiceEvent::MicTestLevel&) { return "MicTestLevel"; },
                      },
                      e.value);
}

// One word per action, with the command or event it carries: "SendAudio:Start", "Emit:Ended".
std::vector<std::string> names(const VoiceActions& actions) {
    std::vector<std::string> out;
    for (const VoiceAction& a : actions) {
        // std::visit needs one return type from all handlers. The first ones build a std::string
        // by joining, so the fixed names are wrapped in std::string too.
        out.push_back(std::visit(
            Overloaded{
                [](const VoiceAction::Emit& x) { return "Emit:" + event_name(x.event); },
                [](const VoiceAction::Offer& x) { return "Offer:" + event_name(x.event); },
                [](const VoiceAction::SendAudio& x) {
                    return "SendAudio:" + audio_name(x.command);
                },
                [](const VoiceAction::OfferAudio& x) {
                    // The nudge flag is part of the name, so a case also fails when a command is
                    // offered with the wrong flag.
                    return "OfferAudio:" + audio_name(x.command) + (x.nudge ? "+nudge" : "");
                },
                [](const VoiceAction::StopAudio&) { return std::string("StopAudio"); },
                [](const VoiceAction::EndTalk&) { return std::string("EndTalk"); },
                [](const VoiceAction::MarkAudioFailed&) { return std::string("MarkAudioFailed"); },
                [](const VoiceAction::CloseLink&) { return std::string("CloseLink"); },
                [](const VoiceAction::KeepLink&) { return std::string("KeepLink"); },
                [](const VoiceAction::AbortConnection&) { return std::string("AbortConnection"); },
                [](const VoiceAction::Connect&) { return std::string("Connect"); },
                [](const VoiceAction::SendDatagram&) { return std::string("SendDatagram"); },
            },
            a.value));
    }
    return out;
}

// The first event the actions report (waiting or not).
std::optional<VoiceEvent> first_event(const VoiceActions& actions) {
    // Emit and Offer both carry an event. Other actions are skipped, so the steps that end a
    // session may come before the event a test looks for.
    for (const VoiceAction& a : actions) {
        if (const auto* e = a.get_if<VoiceAction::Emit>()) return e->event;
        if (const auto* o = a.get_if<VoiceAction::Offer>()) return o->event;
    }
    return std::nullopt;
}

// Builds a join that agrees with itself: voice_session is the session of the first participant.
// Port 7001 differs from the server ports in these tests, so a mix-up of the two would show.
VoiceCommand::Join join_command(std::uint64_t generation = kGeneration) {
    VoiceCommand::Join join;
    join.token = protocol::SecretString("token");
    join.ptt_key = "F8";
    // The core judges incoming packets by this roster: session 12 is a known peer, 11 is the
    // user's own, and a number such as 99 belongs to nobody.
    join.participants = {VoiceParticipant{kOwnSession, "me", false, false},
                         VoiceParticipant{kPeerSession, "bob", false, false}};
    join.generation = generation;
    join.room = 5;
    join.voice_session = kOwnSession;
    join.port = 7001;
    return join;
}

// The states a case starts from.
void joining(VoiceCore& core) {
    (void)core.on_command(join_command());
}
// An outcome without an error text means the connection succeeded. It is reported at t0, so the
// limit for starting the audio counts from there.
void connected(VoiceCore& core) {
    joining(core);
    (void)core.on_connection_outcome(std::nullopt, t0);
}
// The audio report must carry the join's generation. With any other, the core would stay in the
// connected state and the cases built on this one would test the wrong thing.
void started(VoiceCore& core) {
    connected(core);
    (void)core.on_audio_event(AudioEvent::Started{kGeneration}, {}, t0);
}

// The run of actions that ends a session, in the order the core must ask for them. A join from
// idle expects it as well, so the core asks for it even when there is nothing to end. A failed
// connection and a refused event have shorter lists of their own.
const std::vector<std::string> kEndSession = {"EndTalk", "CloseLink", "AbortConnection",
                                              "StopAudio"};

// The first list is taken by value, so appending to it leaves kEndSession as it was for the other
// cases.
std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The encoder's result is used without a check, so the fields set here must form a packet it
// accepts. Only the session differs between cases, which leaves the sender as the one reason to
// accept or drop.
std::vector<std::uint8_t> packet_from(std::uint64_t session) {
    protocol::VoicePacket p;
    p.session = session;
    p.seq = 1;
    p.timestamp = 960;
    p.kind = protocol::VoicePacketKind::Audio;
    p.payload = {1, 2, 3};
    return *protocol::encode_voice_packet(p);
}

// The generation and the talk counter decide whether the frame may go out. Sequence 5 and
// timestamp 960 come back in the test that decodes the packet.
AudioEvent::Frame own_frame(std::uint64_t generation, std::uint64_t counter) {
    AudioEvent::Frame f;
    f.payload = {1, 2, 3};
    f.captured_at = t0;
    f.generation = generation;
    f.talk_counter = counter;
    f.sequence = 5;
    f.timestamp = 960;
    f.kind = FRAME_KIND_AUDIO;
    return f;
}

// Each row brings a new core to its state, applies one input and lists the full set of expected
// actions. The rows share nothing, so they can be moved, added or removed freely.
TEST(VoiceCore, DecisionsInOrder) {
    struct Case {
        const char* name;
        std::function<void(VoiceCore&)> from;
        std::function<VoiceActions(VoiceCore&)> input;
        std::vector<std::string> actions;
    };
    // Both states carry counter 3. A frame captured under counter 3 belongs to the current talk
    // spurt, while one with counter 2 is left over from an earlier spurt and is dropped.
    const TalkState talking{true, 3};
    const TalkState silent{false, 3};
    // Leaves the core as constructed: no join, no link and no audio.
    auto idle = [](VoiceCore&) {};
    const Case cases[] = {
        {"join ends the last session, sends the roster, then connects", idle,
         [](VoiceCore& c) { return c.on_command(join_command()); },
         then(kEndSession, {"OfferAudio:Roster", "Connect"})},
        {"leave", started, [](VoiceCore& c) { return c.on_command(VoiceCommand::Leave{}); },
         kEndSession},
        {"set server ends the session", started,
         [](VoiceCore& c) { return c.on_command(VoiceCommand::SetServer{}); }, kEndSession},
        {"connected: keep the link, start audio",
         joining,
         [](VoiceCore& c) { return c.on_connection_outcome(std::nullopt, t0); },
         {"KeepLink", "SendAudio:Start"}},
        {"connected: stored volumes follow the start",
         [](VoiceCore& c) {
             (void)c.on_command(VoiceCommand::SetUserVolume{"bob", 150});
             (void)c.on_command(VoiceCommand::SetUserVolume{"amy", 20});
             // The volumes are set before any session exists, so the core has to remember them and
             // send them once the audio is started. Two users give two commands after Start; the
             // names show their order and number, but not the values.
             joining(c);
         },
         [](VoiceCore& c) { return c.on_connection_outcome(std::nullopt, t0); },
         {"KeepLink", "SendAudio:Start", "SendAudio:SetUserVolume", "SendAudio:SetUserVolume"}},
        {"connection failed",
         joining,
         [](VoiceCore& c) { return c.on_connection_outcome("refused", t0); },
         {"Emit:Ended"}},
        {"outcome without a join is dropped",
         idle,
         [](VoiceCore& c) { return c.on_connection_outcome(std::nullopt, t0); },
         {}},
        {"mute ends the talk first",
         started,
         [](VoiceCore& c) { return c.on_command(VoiceCommand::SetMuted{true}); },
         {"EndTalk", "SendAudio:SetMuted"}},
        {"unmute",
         started,
         [](VoiceCore& c) { return c.on_command(VoiceCommand::SetMuted{false}); },
         {"SendAudio:SetMuted"}},
        {"deafen ends the talk first",
         started,
         [](VoiceCore& c) { return c.on_command(VoiceCommand::SetDeafened{true}); },
         {"EndTalk", "SendAudio:SetDeafened"}},
        {"volume for an invalid name is ignored",
         idle,
         [](VoiceCore& c) {
             // The space makes the name invalid, so the core must not store the volume or pass it
             // on.
             return c.on_command(VoiceCommand::SetUserVolume{"no spaces", 50});
         },
         {}},
        {"participants of the session",
         started,
         [](VoiceCore& c) {
             // An empty list is still a valid roster for the session and is offered to the audio
             // side.
             return c.on_command(VoiceCommand::Participants{kGeneration, {}});
         },
         {"OfferAudio:Roster"}},
        {"participants of another generation",
         started,
         [](VoiceCore& c) {
             // The generation is one ahead of the session's, so the list must not replace the
             // current roster.
             return c.on_command(VoiceCommand::Participants{kGeneration + 1, {}});
         },
         {}},
        {"list devices",
         idle,
         [](VoiceCore& c) { return c.on_command(VoiceCommand::ListDevices{}); },
         {"SendAudio:ListDevices"}},
        {"mic test while idle",
         idle,
         [](VoiceCore& c) { return c.on_command(VoiceCommand::MicTest{}); },
         {"SendAudio:MicTest"}},
        {"mic test while joining",
         joining,
         [](VoiceCore& c) { return c.on_command(VoiceCommand::MicTest{}); },
         {"Emit:Notice"}},
        {"audio started",
         connected,
         [](VoiceCore& c) { return c.on_audio_event(AudioEvent::Started{kGeneration}, {}, t0); },
         {"Emit:Connected"}},
        {"audio started for another generation",
         connected,
         [](VoiceCore& c) {
             // A start report for another session must not make this one count as started, so no
             // Connected event follows.
             return c.on_audio_event(AudioEvent::Started{kGeneration + 1}, {}, t0);
         },
         {}},
        {"tick before the start limit: no push-to-talk yet",
         connected,
         [&](VoiceCore& c) { return c.on_tick(t0 + kAudioStartLimit - 1ms, talking); },
         {}},
        {"tick at the start limit ends the session", connected,
         [&](VoiceCore& c) { return c.on_tick(t0 + kAudioStartLimit, talking); },
         then(kEndSession, {"Emit:Ended"})},
        {"tick while talking starts transmitting",
         started,
         [&](VoiceCore& c) { return c.on_tick(t0, talking); },
         {"Emit:Transmitting"}},
        {"tick while silent changes nothing",
         started,
         [&](VoiceCore& c) { return c.on_tick(t0, silent); },
         {}},
        {"talk state change while muted does not transmit",
         [](VoiceCore& c) {
             // Muted after the session has started, so the mute alone holds back the transmission
             // that the talking state would otherwise begin.
             started(c);
             (void)c.on_command(VoiceCommand::SetMuted{true});
         },
         [&](VoiceCore& c) {
             // The report and the talk state both say that the user talks, and the generation
             // fits. The empty action list is therefore due to the mute.
             return c.on_audio_event(AudioEvent::TalkStateChanged{kGeneration, true}, talking, t0);
         },
         {}},
        {"own frame while talking goes out",
         started,
         [&](VoiceCore& c) { return c.on_audio_event(own_frame(kGeneration, 3), talking, t0); },
         {"SendDatagram"}},
        {"own frame of an old talk spurt is dropped",
         started,
         [&](VoiceCore& c) { return c.on_audio_event(own_frame(kGeneration, 2), talking, t0); },
         {}},
        {"peer packet reaches the mixer",
         started,
         [](VoiceCore& c) { return c.on_datagram(packet_from(kPeerSession)); },
         {"OfferAudio:Packet+nudge"}},
        {"own packet echoed back is dropped",
         started,
         [](VoiceCore& c) { return c.on_datagram(packet_from(kOwnSession)); },
         {}},
        {"packet of a stranger is dropped",
         started,
         [](VoiceCore& c) { return c.on_datagram(packet_from(99)); },
         {}},
        {"packet before the audio started is dropped",
         connected,
         [](VoiceCore& c) { return c.on_datagram(packet_from(kPeerSession)); },
         {}},
        {"packet while deafened is dropped",
         [](VoiceCore& c) {
             // The sender is on the roster and the audio runs, so being deafened is the only
             // reason left to drop the packet.
             started(c);
             (void)c.on_command(VoiceCommand::SetDeafened{true});
         },
         [](VoiceCore& c) { return c.on_datagram(packet_from(kPeerSession)); },
         {}},
        {"devices are passed on",
         idle,
         [](VoiceCore& c) {
             // Device lists carry no generation, so they are reported in the idle state too.
             return c.on_audio_event(AudioEvent::Devices{{"mic"}, {"speaker"}}, {}, t0);
         },
         {"Emit:Devices"}},
        {"audio failure outside a session is a notice",
         idle,
         [](VoiceCore& c) {
             // Generation 0 stands for audio work outside a session. With no session to end, the
             // failure becomes a notice and nothing is torn down.
             return c.on_audio_event(AudioEvent::Failed{"no mic", 0}, {}, t0);
         },
         {"Emit:Notice"}},
        {"audio failure of the session ends it", started,
         [](VoiceCore& c) {
             // The same failure with the session's own generation is fatal: the session is ended
             // first and Ended is reported last.
             return c.on_audio_event(AudioEvent::Failed{"no mic", kGeneration}, {}, t0);
         },
         then(kEndSession, {"Emit:Ended"})},
        {"audio failure of an old session is dropped",
         started,
         [](VoiceCore& c) {
             // A late failure from generation 6 must not end session 7.
             return c.on_audio_event(AudioEvent::Failed{"no mic", kGeneration - 1}, {}, t0);
         },
         {}},
        {"the link failed", started, [](VoiceCore& c) { return c.on_link_failed("reset by peer"); },
         then(kEndSession, {"Emit:Ended"})},
        {"the audio thread is gone", started, [](VoiceCore& c) { return c.on_audio_gone(); },
         then(kEndSession, {"Emit:Ended"})},
        {"the audio thread is gone, no session", idle,
         [](VoiceCore& c) { return c.on_audio_gone(); }, kEndSession},
        {"an audio command refused in a session", started,
         [](VoiceCore& c) { return c.on_audio_refused(std::nullopt); },
         then(then({"MarkAudioFailed"}, kEndSession), {"Emit:Ended"})},
        {"an audio command with its own notice refused", idle,
         [](VoiceCore& c) { return c.on_audio_refused(std::string(kAudioDevicesUnavailable)); },
         then(then({"MarkAudioFailed"}, kEndSession), {"Emit:Notice"})},
        {"an event refused",
         started,
         [](VoiceCore& c) { return c.on_event_refused(); },
         {"EndTalk", "CloseLink", "MarkAudioFailed"}},
    };
    for (const Case& c : cases) {
        // Built at t0 for each row, so neither state nor timing leaks from one case to the next.
        VoiceCore core(config::ServerEndpoint{"voice.example", std::nullopt, 7000}, t0);
        c.from(core);
        // Whole lists are compared, so a missing, extra or reordered action fails the row.
        EXPECT_EQ(names(c.input(core)), c.actions) << c.name;
    }
}

// The server comes from SetServer, but the port comes from the join: host voice.example with port
// 7001, not 7100.
TEST(VoiceCore, JoinConnectsToTheServerOfTheLastSetServer) {
    VoiceCore core(config::ServerEndpoint{"old.example", std::nullopt, 7000}, t0);
    (void)core.on_command(VoiceCommand::SetServer{{"voice.example", "ca.pem", 7100}});
    const VoiceActions actions = core.on_command(join_command());
    ASSERT_FALSE(actions.empty());
    // Connect has to be the last action, after those that end the previous session and send the
    // roster.
    const auto* connect = actions.back().get_if<VoiceAction::Connect>();
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->inputs.endpoint.host, "voice.example");
    EXPECT_EQ(connect->inputs.endpoint.ca_cert, std::optional<std::filesystem::path>("ca.pem"));
    EXPECT_EQ(connect->inputs.port, 7001);
    EXPECT_EQ(connect->inputs.voice_session, kOwnSession);
    EXPECT_EQ(connect->inputs.token, protocol::SecretString("token"));
    // The join stays pending until a connection outcome arrives.
    EXPECT_TRUE(core.join_pending());
}

// The table above checks only the names of the events. Here the whole event is compared, with its
// text and generation, since that is what the user gets to see.
TEST(VoiceCore, TextsOfTheEndings) {
    struct Case {
        const char* name;
        std::function<VoiceActions(VoiceCore&)> input;
        VoiceEvent event;
    };
    const Case cases[] = {
        {"connection failed",
         [](VoiceCore& c) {
             joining(c);
             // The reason given by the connection is appended to a fixed opening, so the result
             // reads "Could not join voice: refused".
             return c.on_connection_outcome("refused", t0);
         },
         VoiceEvent::Ended{"Could not join voice: refused", kGeneration}},
        {"link failed",
         [](VoiceCore& c) {
             started(c);
             // A link lost after joining has an opening of its own, which tells it apart from a
             // join that never succeeded.
             return c.on_link_failed("idle timeout");
         },
         VoiceEvent::Ended{"Voice disconnected: idle timeout", kGeneration}},
        {"start limit",
         [](VoiceCore& c) {
             connected(c);
             // The connection came at t0 and no Started report followed, so the limit is reached
             // at this instant. The default talk state plays no part in it.
             return c.on_tick(t0 + kAudioStartLimit, {});
         },
         VoiceEvent::Ended{std::string(kAudioInitTimedOut), kGeneration}},
        {"audio thread gone while joining",
         [](VoiceCore& c) {
             joining(c);
             // The session ends even though only the join is under way. The text differs from the
             // one for a refused audio command below.
             return c.on_audio_gone();
         },
         VoiceEvent::Ended{std::string(kAudioWorkerStopped), kGeneration}},
        {"audio command refused",
         [](VoiceCore& c) {
             started(c);
             return c.on_audio_refused(std::nullopt);
         },
         VoiceEvent::Ended{std::string(kAudioWorkerGone), kGeneration}},
        {"mic test while in a session",
         [](VoiceCore& c) {
             started(c);
             // The microphone test is refused during a session. The answer is a notice, so the
             // session itself goes on.
             return c.on_command(VoiceCommand::MicTest{});
         },
         VoiceEvent::Notice{std::string(kLeaveBeforeMicTest), true}},
        {"transmitting",
         [](VoiceCore& c) {
             started(c);
             return c.on_tick(t0, {true, 0});
         },
         VoiceEvent::Transmitting{kGeneration, true}},
    };
    for (const Case& c : cases) {
        VoiceCore core(config::ServerEndpoint{"voice.example", std::nullopt, 7000}, t0);
        // first_event passes over the actions that end the session and picks the event reported
        // after them. If no event is reported, the empty result fails the comparison.
        EXPECT_EQ(first_event(c.input(core)), std::optional<VoiceEvent>(c.event)) << c.name;
    }
}

// A command can carry the text to show if the audio side refuses it. That text is what
// on_audio_refused accepts: with one, the table above expects a Notice; without one, a session
// ends with Ended.
TEST(VoiceCore, RefusedNoticesAreCarriedByTheirCommands) {
    VoiceCore core(config::ServerEndpoint{}, t0);
    const VoiceActions devices = core.on_command(VoiceCommand::ListDevices{});
    // Checked with ASSERT, because the next line reads the first action and must not run on an
    // empty list.
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ(devices[0].get_if<VoiceAction::SendAudio>()->refused_notice,
              std::optional<std::string>(kAudioDevicesUnavailable));
    const VoiceActions mic = core.on_command(VoiceCommand::MicTest{"usb"});
    ASSERT_EQ(mic.size(), 1U);
    EXPECT_EQ(mic[0].get_if<VoiceAction::SendAudio>()->refused_notice,
              std::optional<std::string>(kMicTestUnavailable));
    const VoiceActions mute = core.on_command(VoiceCommand::SetMuted{false});
    ASSERT_EQ(mute.size(), 1U);
    // Muting has no notice of its own, so a refusal during a session is reported as the end of
    // that session.
    EXPECT_EQ(mute[0].get_if<VoiceAction::SendAudio>()->refused_notice, std::nullopt);
}

// Levels are held to one per 100 ms and talking reports to one per 200 ms for each user. What
// comes too early is dropped, not kept for later.
TEST(VoiceCore, LevelsAndTalkingAreReportedAtMostSoOften) {
    VoiceCore core(config::ServerEndpoint{}, t0);
    started(core);
    auto level = [&](std::uint64_t generation, runtime::Instant at) {
        return names(core.on_audio_event(AudioEvent::Level{generation, 40}, {}, at));
    };
    EXPECT_EQ(level(kGeneration, t0 + 99ms), std::vector<std::string>{}) << "too soon after start";
    // The session started at t0, so 100 ms is the first moment at which a level may be reported.
    EXPECT_EQ(level(kGeneration, t0 + 100ms), std::vector<std::string>{"Offer:InputLevel"});
    // Generation 0 marks a level from the microphone test. It shares its spacing with the
    // session's level: 150 ms is only 50 ms after the last report, while 200 ms is far enough.
    EXPECT_EQ(level(0, t0 + 150ms), std::vector<std::string>{});
    EXPECT_EQ(level(0, t0 + 200ms), std::vector<std::string>{"Offer:MicTestLevel"});
    // By time this level would be due, 100 ms after the last one, so only its generation can be
    // the reason for dropping it.
    EXPECT_EQ(level(kGeneration + 1, t0 + 300ms), std::vector<std::string>{})
        << "another session's level is dropped";

    auto talk = [&](const char* user, runtime::Instant at) {
        return names(core.on_audio_event(AudioEvent::Talking{user, kGeneration}, {}, at));
    };
    // Going back to t0 works because talking reports are timed apart from the levels above.
    EXPECT_EQ(talk("bob", t0), std::vector<std::string>{"Offer:Talking"});
    EXPECT_EQ(talk("bob", t0 + 199ms), std::vector<std::string>{});
    // Another user has a separate limit, so bob's recent report does not hold amy back.
    EXPECT_EQ(talk("amy", t0 + 199ms), std::vector<std::string>{"Offer:Talking"});
    // The limit counts from the last report that went out. The dropped one at 199 ms did not
    // restart it, so 200 ms after the first report is enough.
    EXPECT_EQ(talk("bob", t0 + 200ms), std::vector<std::string>{"Offer:Talking"});
}

// The table shows only that a datagram is sent; this decodes it. The session number comes from the
// join, while the sequence, timestamp, kind and payload come from the captured frame.
TEST(VoiceCore, OwnFrameBecomesAPacketOfTheOwnSession) {
    VoiceCore core(config::ServerEndpoint{}, t0);
    started(core);
    // The frame's counter equals the one in the talk state, which the core requires before it
    // sends anything.
    const VoiceActions actions = core.on_audio_event(own_frame(kGeneration, 3), {true, 3}, t0);
    ASSERT_EQ(actions.size(), 1U);
    const auto packet =
        protocol::decode_voice_packet(actions[0].get_if<VoiceAction::SendDatagram>()->bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->session, kOwnSession);
    EXPECT_EQ(packet->seq, 5U);
    EXPECT_EQ(packet->timestamp, 960U);
    EXPECT_EQ(packet->kind, protocol::VoicePacketKind::Audio);
    EXPECT_EQ(packet->payload, (std::vector<std::uint8_t>{1, 2, 3}));
}

// State left over from an ended session would let its peers' packets or late reports into the next
// one, so leaving must clear the session, the pending join and the roster.
TEST(VoiceCore, EndingASessionForgetsItAndTheRoster) {
    VoiceCore core(config::ServerEndpoint{}, t0);
    started(core);
    ASSERT_TRUE(core.session_active());
    // The two entries are the user and the peer from join_command. Checking them first shows that
    // the later empty roster is the work of the leave.
    EXPECT_EQ(core.roster().size(), 2U);
    (void)core.on_command(VoiceCommand::Leave{});
    EXPECT_FALSE(core.session_active());
    EXPECT_FALSE(core.join_pending());
    EXPECT_TRUE(core.roster().empty());
    // A refused event ends the session too, but nothing else of it.
    started(core);
    (void)core.on_event_refused();
    // The same core could join again after the leave, and this time the refused event alone ended
    // the session.
    EXPECT_FALSE(core.session_active());
}

}  // namespace
}  // namespace lorvane::voice
