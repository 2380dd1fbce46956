// The voice worker with a fake audio thread and a fake voice connection, on the test clock.
#include "lorvane/voice/worker/voice_worker.hpp"

#include <gtest/gtest.h>

#include "voice_worker_harness.hpp"
#include "worker/voice_rules.hpp"

namespace lorvane::voice {
namespace {

using namespace std::chrono_literals;
using protocol::VoiceParticipant;

// Keeps the commands of one kind in their order, so a test need not list the others the worker
// sends along with them.
template <class T>
std::vector<T> only(const std::vector<AudioCommand>& commands) {
    std::vector<T> out;
    for (const auto& c : commands)
        if (const T* t = std::get_if<T>(&c.value)) out.push_back(*t);
    return out;
}

// The sequence 5 and timestamp 960 are fixed so that a test can find them again in the encoded
// packet. An empty frame has no payload.
AudioEvent::Frame frame(std::uint64_t generation, std::uint64_t counter, runtime::Instant captured,
                        std::uint8_t kind = FRAME_KIND_AUDIO) {
    AudioEvent::Frame f;
    f.payload =
        kind == FRAME_KIND_AUDIO ? std::vector<std::uint8_t>{1, 2, 3} : std::vector<std::uint8_t>{};
    f.captured_at = captured;
    f.generation = generation;
    f.talk_counter = counter;
    f.sequence = 5;
    f.timestamp = 960;
    f.kind = kind;
    return f;
}

TEST(VoiceRules, FrameGate) {
    const runtime::Instant t0{std::chrono::seconds(100)};
    // Lets audio through for generation 7 and talk counter 3 at time t0. The cases below each
    // depart from this state or from a matching frame.
    const FrameGate open{7, true, 3, true, false, false, t0};
    struct Case {
        const char* name;
        FrameGate gate;
        AudioEvent::Frame frame;
        bool sent;
    };
    auto with = [&](auto change) {
        FrameGate g = open;
        change(g);
        return g;
    };
    // The age limit includes its end: 100 ms passes, 101 ms does not. An empty frame is exempt
    // from the mute and talking checks, yet still needs the current talk counter, as the fifth
    // case shows.
    const Case cases[] = {
        {"fresh audio", open, frame(7, 3, t0), true},
        {"100 ms old", open, frame(7, 3, t0 - 100ms), true},
        {"101 ms old", open, frame(7, 3, t0 - 101ms), false},
        {"stale talk counter", open, frame(7, 2, t0), false},
        {"stale counter, empty", open, frame(7, 2, t0, FRAME_KIND_EMPTY), false},
        {"other generation", open, frame(8, 3, t0), false},
        {"no session", with([](FrameGate& g) { g.active_generation.reset(); }), frame(7, 3, t0),
         false},
        {"audio not started", with([](FrameGate& g) { g.audio_started = false; }), frame(7, 3, t0),
         false},
        {"muted audio", with([](FrameGate& g) { g.muted = true; }), frame(7, 3, t0), false},
        {"deafened audio", with([](FrameGate& g) { g.deafened = true; }), frame(7, 3, t0), false},
        {"not talking audio", with([](FrameGate& g) { g.talking = false; }), frame(7, 3, t0),
         false},
        {"muted empty", with([](FrameGate& g) {
             g.muted = true;
             g.talking = false;
         }),
         frame(7, 3, t0, FRAME_KIND_EMPTY), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame_may_be_sent(c.gate, c.frame), c.sent) << c.name;
}

TEST(VoiceRules, RosterTakesTheFirstEightUnflagged) {
    std::vector<VoiceParticipant> list;
    // Entry 2 carries the first flag and entry 3 the second; either one keeps a participant out.
    for (std::uint64_t i = 1; i <= 10; ++i)
        list.push_back({i, "u" + std::to_string(i), i == 2, i == 3});
    list[4].session_id = 1;  // a later duplicate id replaces the name
    Roster roster;
    insert_unflagged_entries(list, roster);
    // The limit counts list entries, not accepted ones: of the first eight, 2 and 3 are flagged
    // and the fifth overwrites id 1 with "u5", which leaves five names. Entries 9 and 10 are not
    // looked at, although the roster has room.
    const Roster expected{{1, "u5"}, {4, "u4"}, {6, "u6"}, {7, "u7"}, {8, "u8"}};
    EXPECT_EQ(roster, expected);
}

TEST(VoiceRules, VolumesAreValidatedClampedAndCapped) {
    std::map<std::string, std::uint8_t> volumes;
    // Values over 200 are lowered to 200 rather than refused.
    EXPECT_EQ(accepted_volume(volumes, "bob", 250), 200);
    EXPECT_EQ(accepted_volume(volumes, "bob", 40), 40);
    // The names fail for being too short, having a capital, having a punctuation mark, being
    // empty, and being 35 characters long.
    for (const char* bad : {"b", "Bob", "bob!", "", "a_very_long_user_name_over_32_chars"})
        EXPECT_FALSE(accepted_volume(volumes, bad, 50)) << bad;
    for (int i = 0; i < 256; ++i)
        volumes["user" + std::to_string(i)] = 100;
    // With 256 users stored a new name is refused, but a known one can still be changed.
    EXPECT_FALSE(accepted_volume(volumes, "newcomer", 50));
    EXPECT_EQ(accepted_volume(volumes, "user7", 50), 50);
}

TEST(VoiceWorker, JoinStartsAudioThenStoredVolumesThenReportsConnected) {
    WorkerHarness h;
    h.start();
    // A volume set outside a session goes to the audio thread at once, clamped from 250 to 200,
    // and is kept for the next join. The invalid name yields no command.
    h.send(VoiceCommand::SetUserVolume{"dave", 250});
    h.send(VoiceCommand::SetUserVolume{"Not Valid", 50});
    auto before = h.audio_commands();
    ASSERT_EQ(only<AudioCommand::SetUserVolume>(before).size(), 1u);
    EXPECT_EQ(only<AudioCommand::SetUserVolume>(before)[0].percent, 200);

    h.send(WorkerHarness::join(3));
    ASSERT_EQ(h.attempts.size(), 1u);
    // The host comes from the options given at start, since no SetServer was sent; port, token and
    // session come from the join.
    EXPECT_EQ(h.attempts[0].endpoint.host, "voice.example");
    EXPECT_EQ(h.attempts[0].port, 4433);
    EXPECT_EQ(h.attempts[0].token, "tok");
    EXPECT_EQ(h.attempts[0].voice_session, 10u);
    auto log = std::make_shared<FakeQuicLog>();
    h.connect_ok(log);
    const auto commands = h.audio_commands();
    // Stop (the join ends any session), the roster, then Start and the stored volume.
    ASSERT_GE(commands.size(), 2u);
    // Start has to come before the stored volume. The last two places are read because the number
    // of commands ahead of them is left open.
    const auto& start = std::get<AudioCommand::Start>(commands[commands.size() - 2].value);
    EXPECT_EQ(start.generation, 3u);
    EXPECT_EQ(start.ptt_key, "F9");
    const auto& volume = std::get<AudioCommand::SetUserVolume>(commands.back().value);
    EXPECT_EQ(volume.user, "dave");
    EXPECT_EQ(volume.percent, 200);
    // A connection alone is not reported: Connected waits until the audio thread confirms this
    // generation.
    EXPECT_TRUE(h.events().empty());

    h.audio(AudioEvent::Started{2});  // another generation: ignored
    EXPECT_TRUE(h.events().empty());
    h.audio(AudioEvent::Started{3});
    EXPECT_EQ(h.events(), std::vector<VoiceEvent>{VoiceEvent::Connected{3}});
}

TEST(VoiceWorker, FramesBecomeDatagramsOnlyWhenFreshAndInTurn) {
    WorkerHarness h;
    h.start();
    auto log = h.run_session(4);
    // The test plays the audio thread here: it marks the key as held and puts the counter at 6, so
    // frames of the current spurt carry 6.
    h.talking->store(true);
    h.talk_counter->store(6);
    const auto now = h.rt.now();
    // Only this frame is sent. The next is 1 ms too old, the third has the previous counter 5 and
    // the fourth belongs to generation 3.
    h.audio(frame(4, 6, now - 100ms));
    h.audio(frame(4, 6, now - 101ms));
    h.audio(frame(4, 5, now));
    h.audio(frame(3, 6, now));
    ASSERT_EQ(log->sent.size(), 1u);
    auto packet = protocol::decode_voice_packet(log->sent[0]);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->session, 10u);
    EXPECT_EQ(packet->seq, 5u);
    EXPECT_EQ(packet->timestamp, 960u);
    EXPECT_EQ(packet->payload, (protocol::Bytes{1, 2, 3}));

    // Muting closes the gate at once: the counter moves, so frames of the spurt are stale.
    h.send(VoiceCommand::SetMuted{true});
    EXPECT_FALSE(h.talking->load());
    EXPECT_EQ(h.talk_counter->load(), 7u);
    h.audio(frame(4, 6, h.rt.now()));
    // The current counter 7 does not help an audio frame while muted. The empty frame with the
    // same counter goes out, which brings the total to two.
    h.audio(frame(4, 7, h.rt.now()));
    EXPECT_EQ(log->sent.size(), 1u);
    h.audio(frame(4, 7, h.rt.now(), FRAME_KIND_EMPTY));
    EXPECT_EQ(log->sent.size(), 2u);
}

TEST(VoiceWorker, TransmittingFollowsTheKeyOnTicks) {
    WorkerHarness h;
    h.start();
    h.run_session(4);
    // Setting the flag wakes nobody; the worker notices the change at its next 50 ms tick.
    h.talking->store(true);
    h.rt.advance(50ms);
    EXPECT_EQ(h.events(), std::vector<VoiceEvent>{(VoiceEvent::Transmitting{4, true})});
    // A further tick with the key still held reports nothing, as only changes are sent.
    h.rt.advance(50ms);
    EXPECT_TRUE(h.events().empty());
    h.talking->store(false);
    // The event makes the worker report the release without waiting for a tick: the clock does not
    // move here.
    h.audio(AudioEvent::TalkStateChanged{4, false});
    EXPECT_EQ(h.events(), std::vector<VoiceEvent>{(VoiceEvent::Transmitting{4, false})});
}

TEST(VoiceWorker, FailedJoinGivesOneEndedWithItsGeneration) {
    WorkerHarness h;
    h.start();
    h.send(WorkerHarness::join(9));
    h.connect_fail("Voice connection timed out");
    EXPECT_EQ(h.events(), std::vector<VoiceEvent>{(VoiceEvent::Ended{
                              "Could not join voice: Voice connection timed out", 9})});
    // Goes past the 5 s limit for the audio start, so a timer left over from the failed join would
    // show as a second Ended.
    h.rt.advance(6s);
    EXPECT_TRUE(h.events().empty());
}

TEST(VoiceWorker, LeaveDuringJoinAbortsTheAttemptSilently) {
    WorkerHarness h;
    h.start();
    h.send(WorkerHarness::join(9));
    // The microphone test is refused, but the join carries on: the attempt is still there for the
    // Leave to abort.
    h.send(VoiceCommand::MicTest{});
    EXPECT_EQ(h.events(), std::vector<VoiceEvent>{(VoiceEvent::Notice{
                              "Leave voice before testing the microphone", true})});
    h.send(VoiceCommand::Leave{});
    // Counted by the harness guard when the waiting attempt is destroyed.
    EXPECT_EQ(h.aborted_attempts, 1);
    h.rt.advance(6s);
    EXPECT_TRUE(h.events().empty());
    EXPECT_FALSE(only<AudioCommand::Stop>(h.audio_commands()).empty());
}

TEST(VoiceWorker, JoinReplacesARunningSessionSilently) {
    WorkerHarness h;
    h.start();
    auto old_log = h.run_session(4);
    h.send(WorkerHarness::join(5));
    // The old connection closes as soon as the new join arrives, before its replacement is up.
    EXPECT_TRUE(old_log->closed);
    EXPECT_EQ(old_log->code, 0u);
    EXPECT_EQ(old_log->reason, "voice ended");
    auto log = std::make_shared<FakeQuicLog>();
    h.connect_ok(log);
    // Late audio events of generation 4 have to be dropped. Otherwise the Failed would end the new
    // session, or the Started would confirm it too early.
    h.audio(AudioEvent::Started{4});
    h.audio(AudioEvent::Failed{"old", 4});
    h.audio(AudioEvent::Started{5});
    EXPECT_EQ(h.events(), std::vector<VoiceEvent>{VoiceEvent::Connected{5}});
}

TEST(VoiceWorker, AudioThatNeverStartsEndsTheSessionAfterFiveSeconds) {
    WorkerHarness h;
    h.start();
    auto log = std::make_shared<FakeQuicLog>();
    h.send(WorkerHarness::join(2));
    h.connect_ok(log);
    // No test time passes during join and connect, so the limit falls at 4950 + 50 = 5000 ms.
    h.rt.advance(4950ms);
    EXPECT_TRUE(h.events().empty());
    EXPECT_FALSE(log->closed);
    h.rt.advance(50ms);
    EXPECT_EQ(h.events(), std::vector<VoiceEvent>{
                              (VoiceEvent::Ended{"Audio device initialization timed out", 2})});
    EXPECT_TRUE(log->closed);
    EXPECT_EQ(log->reason, "voice ended");
}

TEST(VoiceWorker, DatagramsReachTheAudioThreadOnlyFromTheRoster) {
    WorkerHarness h;
    h.start();
    auto log = h.run_session(4);
    auto datagram = [](std::uint64_t sender) {
        protocol::VoicePacket p{{9}, sender, 1, 960, protocol::VoicePacketKind::Audio};
        return *protocol::encode_voice_packet(p);
    };
    // 11 is Bob, 10 is the worker's own session and 99 is not in the roster, so just the first is
    // handed on.
    for (std::uint64_t sender : {11u, 10u, 99u})
        log->incoming.push_back(datagram(sender));
    // A malformed datagram is skipped without ending the session, which the steps below rely on.
    log->incoming.push_back(std::vector<std::uint8_t>{1, 2, 3});  // malformed
    log->changed.notify_all();
    h.rt.run_until_idle();
    auto packets = only<AudioCommand::Packet>(h.audio_commands());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].user, "bob");

    // A new roster from the server replaces the old one; another generation's is dropped.
    h.send(VoiceCommand::Participants{4, {VoiceParticipant{99, "erin", false, false}}});
    h.send(VoiceCommand::Participants{3, {VoiceParticipant{11, "bob", false, false}}});
    log->incoming.push_back(datagram(11));
    log->incoming.push_back(datagram(99));
    log->changed.notify_all();
    h.rt.run_until_idle();
    packets = only<AudioCommand::Packet>(h.audio_commands());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].user, "erin");

    // While deafened, a packet from a listed sender is dropped before it reaches the audio queue.
    h.send(VoiceCommand::SetDeafened{true});
    log->incoming.push_back(datagram(99));
    log->changed.notify_all();
    h.rt.run_until_idle();
    EXPECT_TRUE(only<AudioCommand::Packet>(h.audio_commands()).empty());
}

TEST(VoiceWorker, LostConnectionEndsTheSession) {
    WorkerHarness h;
    h.start();
    auto log = h.run_session(4);
    // A queued error stands for the connection's end, and its text is carried into the Ended
    // event.
    log->incoming.push_back(err(std::string("connection timed out")));
    log->changed.notify_all();
    h.rt.run_until_idle();
    EXPECT_EQ(h.events(), std::vector<VoiceEvent>{
                              (VoiceEvent::Ended{"Voice disconnected: connection timed out", 4})});
}

TEST(VoiceWorker, LevelsAndTalkingReportsAreRateLimited) {
    WorkerHarness h;
    h.start();
    h.run_session(4);
    h.rt.advance(100ms);  // the level window starts with the worker
    int levels = 0;
    int talking = 0;
    for (int i = 0; i < 50; ++i) {  // one second, an event every 20 ms
        h.audio(AudioEvent::Level{4, 30});
        h.audio(AudioEvent::Talking{"bob", 4});
        for (const auto& e : h.events()) {
            levels += std::holds_alternative<VoiceEvent::InputLevel>(e.value);
            talking += std::holds_alternative<VoiceEvent::Talking>(e.value);
        }
        h.rt.advance(20ms);
    }
    // One level per 100 ms gives 10 in the second (at 0, 100, up to 900 ms). One talking report
    // per 200 ms for a user gives 5 (at 0, 200, up to 800 ms).
    EXPECT_EQ(levels, 10);
    EXPECT_EQ(talking, 5);
    h.rt.advance(100ms);
    // Generation 0 marks a level from the microphone test, which is reported as MicTestLevel even
    // while a session runs.
    h.audio(AudioEvent::Level{0, 12});
    EXPECT_EQ(h.events(), std::vector<VoiceEvent>{VoiceEvent::MicTestLevel{12}});
}

TEST(VoiceWorker, StalledEventQueueEndsTheSessionAndStopsAudio) {
    WorkerHarness h;
    h.start();
    auto log = std::make_shared<FakeQuicLog>();
    h.send(WorkerHarness::join(4));
    h.connect_ok(log);
    // Nobody takes the events: the 65th waits for room.
    for (std::size_t i = 0; i <= kEventQueueCapacity; ++i)
        h.audio(AudioEvent::Devices{});
    // The worker gives a blocked event 500 ms: at 499 ms the session still stands, and one more
    // millisecond ends it.
    h.rt.advance(499ms);
    EXPECT_FALSE(log->closed);
    h.rt.advance(1ms);
    h.audio(AudioEvent::Started{4});  // too late: the session is gone
    EXPECT_TRUE(log->closed);
    EXPECT_EQ(log->reason, "voice ended");
    EXPECT_TRUE(h.audio_stop->load());
}

TEST(VoiceWorker, ShutdownWithAStuckAudioThreadReturnsAfterTwoSeconds) {
    WorkerHarness h;
    h.stuck_thread = true;
    h.start();
    // Closing the command queue is what tells the worker to shut down.
    h.cmd.sender.reset();
    h.rt.run_until_idle();
    h.rt.advance(200ms);  // the Stop hand-over: the queue has room, so at once
    EXPECT_TRUE(h.audio_stop->load());
    EXPECT_FALSE(h.worker.is_finished());
    // The total is now 200 + 1780 = 1980 ms, just under the two seconds; the next 40 ms take it
    // past them.
    h.rt.advance(1780ms);
    EXPECT_FALSE(h.worker.is_finished());
    h.rt.advance(40ms);
    // The worker returns although the thread is still waiting; the harness destructor lets the
    // thread go.
    EXPECT_TRUE(h.worker.is_finished());
}

// The audio thread takes no commands: its queue is full and nobody reads it.
void stall_audio(WorkerHarness& h) {
    // Works as long as audio_commands() is not called afterwards, since that would make room
    // again.
    while (h.audio_cmd.sender.try_send(AudioCommand::ListDevices{})) {
    }
}

// A command the audio thread does not take within 200 ms gives the audio side up: the session
// ends, a device list or a microphone test is answered with its notice.
TEST(VoiceWorker, ACommandTheAudioThreadDoesNotTakeIn200MsGivesItUp) {
    struct Case {
        const char* name;
        bool in_session;
        VoiceCommand command;
        VoiceEvent answer;
    };
    const Case cases[] = {
        {"mute in a session", true, VoiceCommand::SetMuted{true},
         VoiceEvent::Ended{"Voice audio worker is unavailable; restart the client to retry", 5}},
        {"device list", false, VoiceCommand::ListDevices{},
         VoiceEvent::Notice{"Audio devices unavailable; restart the client to retry", true}},
        {"microphone test", false, VoiceCommand::MicTest{std::nullopt},
         VoiceEvent::Notice{"Microphone test unavailable; restart the client to retry", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh harness, because a worker that has given the audio side up does
        // not get it back.
        WorkerHarness h;
        h.start();
        std::shared_ptr<FakeQuicLog> log;
        if (c.in_session) log = h.run_session(5);
        stall_audio(h);
        // The worker is left waiting for room in the audio queue, with no event sent yet.
        h.send(c.command);
        h.rt.advance(199ms);
        EXPECT_TRUE(h.events().empty());
        EXPECT_FALSE(h.audio_stop->load());
        h.rt.advance(1ms);
        EXPECT_TRUE(h.audio_stop->load()) << "the audio thread is told to stop";
        // The session's own Stop waits its 200 ms as well before the answer goes out.
        h.rt.advance(200ms);
        // The command's 200 ms and the Stop's 200 ms add up to 400 ms for the case in a session.
        // Its Ended carries generation 5 from run_session(5).
        EXPECT_EQ(h.events(), std::vector<VoiceEvent>{c.answer});
        if (log) EXPECT_TRUE(log->closed);
    }
}

TEST(VoiceWorker, TheAudioEventQueueClosingEndsTheSessionAndTheWorker) {
    WorkerHarness h;
    h.start();
    auto log = h.run_session(6);
    h.audio_ev.reset();  // the audio thread's end of its event queue is gone
    h.rt.run_until_idle();
    // The session's Ended is delivered before the worker itself finishes, so the reason is not
    // lost.
    EXPECT_EQ(h.events(),
              (std::vector<VoiceEvent>{VoiceEvent::Ended{"Voice audio worker stopped", 6}}));
    EXPECT_TRUE(log->closed);
    // The worker ends too: within the two seconds it gives the audio thread to finish.
    EXPECT_TRUE(h.audio_stop->load());
    // No Leave and no closed command queue is needed: losing the audio events is enough to end the
    // worker.
    h.rt.advance(2s);
    EXPECT_TRUE(h.worker.is_finished());
}

TEST(VoiceWorker, AudioThreadThatCannotStartGivesANotice) {
    // The harness is not used here because its start_audio succeeds, while this test needs one
    // that fails.
    runtime::Runtime rt{runtime::test_clock};
    auto cmd = runtime::make_queue<VoiceCommand>(rt, kCommandQueueCapacity);
    auto ev = runtime::make_queue<VoiceEvent>(rt, kEventQueueCapacity);
    VoiceWorkerOptions options;
    options.start_audio = [](runtime::Runtime&,
                             runtime::Sender<AudioEvent>) -> Result<AudioThreadHandle> {
        return err(std::string("no threads left"));
    };
    // Returns because the worker gives up by itself: the command sender is still open, so nobody
    // has asked for a shutdown.
    runtime::block_on(
        rt, voice_worker(rt, std::move(cmd.receiver), std::move(ev.sender), std::move(options)));
    // The notice stays in the queue after the worker and its sender are gone, and can still be
    // read.
    auto e = ev.receiver.try_receive();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (VoiceEvent::Notice{"Voice audio worker unavailable: no threads left", true}));
}

}  // namespace
}  // namespace lorvane::voice
