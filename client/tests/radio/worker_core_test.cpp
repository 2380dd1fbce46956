// The radio worker's decisions, without threads, sockets or a runtime: each case feeds commands,
// results and beats to RadioCore and checks the actions it asks for.
#include "worker_core.hpp"

#include <gtest/gtest.h>

namespace lorvane::radio {
namespace {

using namespace std::chrono_literals;
using Kind = protocol::ClientRequest;

// Calls RadioCore directly and inspects the list of actions each call returns. Time is an
// argument, so a thirty-second wait is just a later instant. Playback goes from a now-playing
// command to a stream request, then a ticket, then a started stream. An upload goes from reader to
// request to ticket to transfer. The core carries state from call to call, so the order of calls
// within a test matters, and most inputs must match its current session, room, generation or
// upload number. The builders below fill in matching values by default, and a test overrides one
// to make an input stale.
constexpr std::uint64_t kSession = 3;
constexpr std::uint64_t kRoom = 42;

const runtime::Instant t0{};

// Keeps the events in their order and drops other actions. Comparing the result with a full list
// thus rules out extra events but says nothing about player or stream actions. Tests that expect
// no reaction at all check that the actions themselves are empty.
std::vector<RadioEvent> events_of(const RadioActions& actions) {
    std::vector<RadioEvent> out;
    for (const auto& a : actions) {
        if (const auto* e = a.get_if<RadioAction::Emit>()) out.push_back(e->event);
    }
    return out;
}

std::vector<PlayerCommand> player_of(const RadioActions& actions) {
    std::vector<PlayerCommand> out;
    for (const auto& a : actions) {
        if (const auto* p = a.get_if<RadioAction::Player>()) out.push_back(p->command);
    }
    return out;
}

template <class A>
std::size_t count(const RadioActions& actions) {
    std::size_t n = 0;
    for (const auto& a : actions)
        n += a.is<A>() ? 1 : 0;
    return n;
}

RadioEvent notice(std::string_view text, bool error, std::uint64_t session = kSession) {
    return RadioEvent::Notice{std::string(text), session, error};
}

RadioEvent stream_request(std::uint64_t generation, std::uint64_t room = kRoom) {
    return RadioEvent::SendRequest{generation, Kind::OpenRadioStream{room}, kSession};
}

// The first field stays empty, as these tests distinguish tune-ins by room, session and
// generation.
RadioCommand now_playing(std::uint64_t generation, std::uint64_t room = kRoom,
                         std::uint64_t session = kSession) {
    return RadioCommand::NowPlaying{{}, room, session, generation};
}

// A ticket with a generation belongs to a stream, and its size must be 0: a size of 10 is refused
// in a test below.
RadioCommand stream_ticket(std::uint64_t generation, std::uint64_t size = 0,
                           std::uint64_t room = kRoom, std::uint64_t session = kSession) {
    return RadioCommand::MediaTicket{generation, protocol::SecretString("t"), session, room, size};
}

// Without a generation the ticket belongs to an upload, and its size must equal that of the file
// that was read.
RadioCommand upload_ticket(std::uint64_t size, std::uint64_t room = kRoom) {
    return RadioCommand::MediaTicket{std::nullopt, protocol::SecretString("u"), kSession, room,
                                     size};
}

// Makes `bytes` bytes of value 1. The title is fixed, so it is independent of the path given to
// StartUpload.
ReaderResult read_ok(std::uint64_t id, std::size_t bytes, std::uint64_t room = kRoom) {
    return {id, room,
            TrackFile{"song.mp3", std::make_shared<const std::vector<std::uint8_t>>(bytes, 1)}};
}

class RadioCoreTest : public testing::Test {
protected:
    RadioCore core{config::ServerEndpoint{"chat.example", std::nullopt, 7000}};

    // Gives the core the session that the builders use by default; commands from another session
    // are ignored.
    void SetUp() override { core.on_command(RadioCommand::Reset{kSession}, t0); }

    // Tuned to kRoom with generation `g`, streaming.
    void stream(std::uint64_t g) {
        // Needs a generation the core is not already tuned to, since a repeated one asks for
        // nothing. A failed ASSERT leaves this helper only, and the calling test goes on.
        ASSERT_EQ(events_of(core.on_command(now_playing(g), t0)),
                  std::vector<RadioEvent>{stream_request(g)});
        const auto started = core.on_command(stream_ticket(g), t0);
        ASSERT_EQ(count<RadioAction::StartStream>(started), 1u);
    }
};

TEST_F(RadioCoreTest, VolumeMuteAndDuckingCombineIntoOneFactor) {
    // Each step builds on the state left by those before it. Ducking multiplies by a quarter: 0.8
    // becomes 0.2, and unmuting returns to 0.2 and not to 0.8. Volume 150 counts as 100, so it
    // gives 0.25 while ducked and 1.0 afterwards.
    const struct {
        RadioCommand command;
        float factor;
    } steps[] = {
        {RadioCommand::SetVolume{80}, 0.8F},   {RadioCommand::SetDucked{true}, 0.2F},
        {RadioCommand::SetMuted{true}, 0.0F},  {RadioCommand::SetMuted{false}, 0.2F},
        {RadioCommand::SetVolume{150}, 0.25F}, {RadioCommand::SetDucked{false}, 1.0F},
        {RadioCommand::SetVolume{0}, 0.0F},
    };
    for (const auto& s : steps) {
        const auto sent = player_of(core.on_command(s.command, t0));
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(sent[0].is<PlayerCommand::SetVolume>());
        EXPECT_FLOAT_EQ(sent[0].get_if<PlayerCommand::SetVolume>()->factor, s.factor);
    }
    // The stored volume is limited too, not just the factor sent to the player.
    core.on_command(RadioCommand::SetVolume{150}, t0);
    EXPECT_EQ(core.volume(), 100);
}

TEST_F(RadioCoreTest, RepeatedNowPlayingAsksForOneStream) {
    EXPECT_EQ(events_of(core.on_command(now_playing(1), t0)),
              std::vector<RadioEvent>{stream_request(1)});
    // The first request is still unanswered here; the same command is sent again below once the
    // stream runs. Neither repeat may cause a second request.
    EXPECT_TRUE(core.on_command(now_playing(1), t0 + 1s).empty());

    const auto started = core.on_command(stream_ticket(1), t0 + 2s);
    // The current volume reaches the player before the stream starts.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(started[0].is<RadioAction::Player>());
    const auto* start = started[1].get_if<RadioAction::StartStream>();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->room_id, kRoom);
    // The playback generation is the core's own number, separate from the tune-in's generation.
    // Stream results and player errors carry it back.
    EXPECT_EQ(start->playback_generation, core.playback_generation());
    EXPECT_EQ(start->endpoint.host, "chat.example");
    EXPECT_TRUE(core.on_command(now_playing(1), t0 + 3s).empty());
}

TEST_F(RadioCoreTest, ANewGenerationAbortsTheStreamAndAsksAgain) {
    stream(1);
    const auto before = core.playback_generation();
    const auto actions = core.on_command(now_playing(2), t0);
    EXPECT_EQ(count<RadioAction::AbortStream>(actions), 1u);
    EXPECT_EQ(player_of(actions), std::vector<PlayerCommand>{PlayerCommand::Stop{}});
    EXPECT_EQ(events_of(actions), std::vector<RadioEvent>{stream_request(2)});
    // The number moves on when a stream is abandoned, so a late result from the old one can be
    // told apart.
    EXPECT_EQ(core.playback_generation(), before + 1);
    // So does another room with the same generation.
    const auto moved = core.on_command(now_playing(2, kRoom + 1), t0);
    EXPECT_EQ(events_of(moved), std::vector<RadioEvent>{stream_request(2, kRoom + 1)});
}

TEST_F(RadioCoreTest, TicketsThatNoLongerFitAreIgnored) {
    core.on_command(now_playing(5), t0);
    EXPECT_TRUE(core.on_command(stream_ticket(4), t0).empty()) << "an older generation";
    EXPECT_TRUE(core.on_command(stream_ticket(5, 0, kRoom + 1), t0).empty()) << "another room";
    EXPECT_TRUE(core.on_command(stream_ticket(5, 0, kRoom, kSession + 1), t0).empty())
        << "another session";
    // Stop forgets the tune-in. A ticket that would have matched is now ignored, yet generation 5
    // may ask again, unlike after a failure.
    core.on_command(RadioCommand::Stop{}, t0);
    EXPECT_TRUE(core.on_command(stream_ticket(5), t0).empty()) << "after Stop";
    EXPECT_FALSE(core.stream_running());

    // After Stop the same tune-in asks again.
    EXPECT_EQ(events_of(core.on_command(now_playing(5), t0)),
              std::vector<RadioEvent>{stream_request(5)});
    // This ticket matches the request but carries a size, so it ends the tune-in with an error
    // instead of being ignored.
    const auto wrong_size = core.on_command(stream_ticket(5, 10), t0);
    EXPECT_EQ(events_of(wrong_size), (std::vector<RadioEvent>{notice(kInvalidStreamResponse, true),
                                                              RadioEvent::Stopped{kSession, 5}}));
}

TEST_F(RadioCoreTest, AnUnansweredRequestStopsTheRadioAfterThirtySeconds) {
    core.on_command(now_playing(7), t0);
    // The limit is passed only when the wait exceeds 30 s, so one millisecond more is enough to
    // trigger it.
    EXPECT_TRUE(core.on_check(t0 + 30s).empty()) << "30 s exactly is not yet too long";
    const auto late = core.on_check(t0 + 30s + 1ms);
    EXPECT_EQ(events_of(late), (std::vector<RadioEvent>{notice(kAuthorizationTimedOut, true),
                                                        RadioEvent::Stopped{kSession, 7}}));
    // The request was cleared with the notice, so later checks do not report it again.
    EXPECT_TRUE(core.on_check(t0 + 60s).empty());
    // The stopped tune-in is not started again; a new one is.
    EXPECT_TRUE(core.on_command(now_playing(7), t0 + 61s).empty());
    EXPECT_EQ(events_of(core.on_command(now_playing(8), t0 + 61s)),
              std::vector<RadioEvent>{stream_request(8)});
}

TEST_F(RadioCoreTest, FailuresOfTheCurrentPlaybackStopTheRadioAndStaleOnesAreDropped) {
    stream(1);
    const auto old_playback = core.playback_generation();
    EXPECT_EQ(events_of(core.on_stream_result({old_playback, "early eof"})),
              (std::vector<RadioEvent>{notice("Radio stream stopped: early eof", true),
                                       RadioEvent::Stopped{kSession, 1}}));
    // The first failure already ended this playback. When stream and player fail together, the
    // second report finds an outdated number and the user sees one notice.
    EXPECT_TRUE(core.on_player_error({old_playback, "device gone"}).empty());
    EXPECT_TRUE(core.on_stream_result({old_playback, "late"}).empty());

    stream(2);
    // The number from the first playback must not stop the second one.
    EXPECT_TRUE(core.on_player_error({old_playback, "device gone"}).empty());
    EXPECT_EQ(events_of(core.on_player_error({core.playback_generation(), "device gone"})),
              (std::vector<RadioEvent>{notice("Radio stopped: device gone", true),
                                       RadioEvent::Stopped{kSession, 2}}));

    // No ticket has arrived yet, so the failure concerns the request. StreamFailed is matched by
    // the tune-in's generation and not by the playback generation: 2 is stale, 3 is current.
    core.on_command(now_playing(3), t0);
    EXPECT_TRUE(core.on_command(RadioCommand::StreamFailed{2}, t0).empty());
    EXPECT_EQ(events_of(core.on_command(RadioCommand::StreamFailed{3}, t0)),
              (std::vector<RadioEvent>{notice(kStreamRequestFailed, true),
                                       RadioEvent::Stopped{kSession, 3}}));
}

TEST_F(RadioCoreTest, ThePlayerThreadEndingStopsTheRadioAndTheWorker) {
    stream(1);
    const auto actions = core.on_player_gone();
    EXPECT_EQ(events_of(actions), (std::vector<RadioEvent>{notice(kPlayerGone, true),
                                                           RadioEvent::Stopped{kSession, 1}}));
    // Calling back() on an empty list would be undefined, hence the check. Shutdown has to come
    // last so that the notice and Stopped are handled before the worker ends.
    ASSERT_FALSE(actions.empty());
    EXPECT_TRUE(actions.back().is<RadioAction::Shutdown>());
}

TEST_F(RadioCoreTest, AnUploadGoesFromReaderToRequestToUploadToNotice) {
    const auto started =
        core.on_command(RadioCommand::StartUpload{"a/song.mp3", kSession, kRoom}, t0);
    ASSERT_EQ(started.size(), 2u);
    const auto* reader = started[0].get_if<RadioAction::StartReader>();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->path, "a/song.mp3");
    // Upload numbers start at 1. The refused second upload uses none, so the next accepted one
    // further down is number 2.
    EXPECT_EQ(reader->upload_id, 1u);
    EXPECT_EQ(events_of(started), std::vector<RadioEvent>{notice(kPreparingUpload, false)});
    EXPECT_EQ(events_of(core.on_command(RadioCommand::StartUpload{"b", kSession, kRoom}, t0)),
              std::vector<RadioEvent>{notice(kUploadInProgress, true)});

    // The title comes from the reader's result and the size from the data it read. Having no
    // generation marks this as a request for an upload.
    const std::vector<RadioEvent> asked{RadioEvent::SendRequest{
        std::nullopt, Kind::StartRadioUpload{kRoom, "song.mp3", 1000}, kSession}};
    EXPECT_EQ(events_of(core.on_reader_result(read_ok(1, 1000))), asked);
    const auto uploading = core.on_command(upload_ticket(1000), t0);
    const auto* upload = uploading[0].get_if<RadioAction::StartUpload>();
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->args.upload_id, 1u);
    ASSERT_NE(upload->args.data, nullptr);
    EXPECT_EQ(upload->args.data->size(), 1000u);
    EXPECT_EQ(events_of(uploading), std::vector<RadioEvent>{notice(kUploadingTrack, false)});
    EXPECT_TRUE(core.on_command(upload_ticket(1000), t0).empty()) << "already uploading";

    // A result with another number must leave the running upload pending, or the real result that
    // follows would be lost.
    EXPECT_TRUE(core.on_upload_result({2, std::nullopt}).empty()) << "another upload";
    EXPECT_EQ(events_of(core.on_upload_result({1, std::nullopt})),
              std::vector<RadioEvent>{notice(kTrackAdded, false)});
    EXPECT_FALSE(core.pending_upload());

    core.on_command(RadioCommand::StartUpload{"c", kSession, kRoom}, t0);
    core.on_reader_result(read_ok(2, 5));
    core.on_command(upload_ticket(5), t0);
    // Once the transfer has started, a failure does not show whether the server got the track. The
    // text therefore asks for a look at the queue, while a failed read further down simply says
    // the upload failed.
    EXPECT_EQ(events_of(core.on_upload_result({2, "Upload timed out"})),
              std::vector<RadioEvent>{notice(
                  "Upload did not receive confirmation: Upload timed out. Check the queue before "
                  "retrying.",
                  true)});
}

TEST_F(RadioCoreTest, AnUploadTicketMustRepeatTheFileSize) {
    core.on_command(RadioCommand::StartUpload{"x", kSession, kRoom}, t0);
    core.on_reader_result(read_ok(1, 1000));
    // A difference of one byte, 999 against 1000, is enough to refuse the ticket. The pending
    // upload is dropped as well, so a new one can start right away.
    EXPECT_EQ(events_of(core.on_command(upload_ticket(999), t0)),
              std::vector<RadioEvent>{notice(kInvalidUploadSize, true)});
    EXPECT_FALSE(core.pending_upload());
    const auto next = core.on_command(RadioCommand::StartUpload{"y", kSession, kRoom}, t0);
    EXPECT_EQ(count<RadioAction::StartReader>(next), 1u);

    EXPECT_EQ(events_of(core.on_reader_result({2, kRoom, err(std::string("No such file"))})),
              std::vector<RadioEvent>{notice("Upload failed: No such file", true)});
    EXPECT_FALSE(core.pending_upload());
}

TEST_F(RadioCoreTest, CancelUploadDropsTheReadersLaterResult) {
    core.on_command(RadioCommand::StartUpload{"x", kSession, kRoom}, t0);
    // Cancelling returns no action, so nothing tells the reader to stop. Its result may still
    // arrive and has to be dropped.
    EXPECT_TRUE(core.on_command(RadioCommand::CancelUpload{}, t0).empty());
    EXPECT_TRUE(core.on_reader_result(read_ok(1, 10)).empty());
    EXPECT_FALSE(core.pending_upload());
}

TEST_F(RadioCoreTest, ResetStartsANewSessionAndForgetsEverything) {
    stream(1);
    core.on_command(RadioCommand::StartUpload{"x", kSession, kRoom}, t0);
    // A reset stops the stream, the tasks and the player but emits no event, so no Stopped is sent
    // for the old session.
    const auto reset = core.on_command(RadioCommand::Reset{kSession + 1}, t0);
    EXPECT_EQ(count<RadioAction::AbortStream>(reset), 1u);
    EXPECT_EQ(count<RadioAction::AbortTasks>(reset), 1u);
    EXPECT_EQ(player_of(reset), std::vector<PlayerCommand>{PlayerCommand::Stop{}});
    EXPECT_TRUE(events_of(reset).empty());
    EXPECT_FALSE(core.pending_upload());
    EXPECT_FALSE(core.tuned_room());

    EXPECT_TRUE(core.on_command(now_playing(1), t0).empty()) << "old session";
    // Written out because stream_request() uses the old session. Generation 1 is accepted again,
    // since the reset also forgot the earlier tune-in with that number.
    const std::vector<RadioEvent> asked{
        RadioEvent::SendRequest{1, Kind::OpenRadioStream{kRoom}, kSession + 1}};
    EXPECT_EQ(events_of(core.on_command(now_playing(1, kRoom, kSession + 1), t0)), asked);
    EXPECT_TRUE(core.on_command(stream_ticket(1), t0).empty()) << "ticket of the old session";
    EXPECT_EQ(count<RadioAction::StartStream>(
                  core.on_command(stream_ticket(1, 0, kRoom, kSession + 1), t0)),
              1u);

    // A new server keeps the session but uses the new endpoint.
    core.on_command(RadioCommand::SetServer{{"other.example", std::nullopt, 9}}, t0);
    core.on_command(now_playing(2, kRoom, kSession + 1), t0);
    const auto started = core.on_command(stream_ticket(2, 0, kRoom, kSession + 1), t0);
    // StartStream is the last action, after the volume.
    const auto* start = started.back().get_if<RadioAction::StartStream>();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->endpoint.host, "other.example");
}

TEST_F(RadioCoreTest, TheSpectrumBeatRunsOnlyWhileAStreamPlaysWithTheSpectrumOn) {
    // The setting is remembered before a stream exists, so the beat starts with the stream and
    // needs no second command.
    core.on_command(RadioCommand::SetSpectrum{true}, t0);
    EXPECT_FALSE(core.spectrum_beat_enabled());
    stream(1);
    EXPECT_TRUE(core.spectrum_beat_enabled());
    const auto off = core.on_command(RadioCommand::SetSpectrum{false}, t0);
    EXPECT_EQ(count<RadioAction::ResetSpectrum>(off), 1u);
    EXPECT_FALSE(core.spectrum_beat_enabled());
}

}  // namespace
}  // namespace lorvane::radio
