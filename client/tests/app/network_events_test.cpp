// Network events: progress and session endings, numbered and failed requests, and the
// intents that the unsent-request hooks hold for the failure that follows.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/requests.hpp"

namespace lorvane::apptest {
namespace {

using namespace std::chrono_literals;
using app::ConnectionPhase;
using app::Effect;
using app::Effects;
using app::Overlay;
using protocol::ClientRequest;
using protocol::ConversationKey;

// Feeds network events into a signed-in app and checks the state and the effects that come back.
// in_lobby builds the starting state, request_effect makes one unsent request, and FakeNetwork
// refuses it or numbers it, so a test can follow a feature's intent from its push to the event
// that takes it. Session numbers decide what an event may touch. The tick tests move the harness
// clock by exact steps to meet a deadline.
const ConversationKey kLobby = ConversationKey::Room{7};
// The reason carried by a refused request; the expected status texts below spell it out in
// parentheses after "not sent".
const std::string kQueueFull(main::kNetworkQueueFull);

// Room 7 is the one room here and the current conversation, so rooms[0] in the tests is the lobby.
AppHarness in_lobby(std::uint64_t session = 1) {
    AppHarness h;
    h.sign_in("alice", session);
    h.add_room(7, "lobby");
    h.app().conversations.current = kLobby;
    return h;
}

// Goes through queue_request so that the effect carries the app's current session. The effect is
// returned by value, so the local list may go away. get_if is dereferenced unchecked:
// queue_request must have put a request effect first.
Effect::Request request_effect(const AppHarness& h, ClientRequest request,
                               std::optional<ConversationKey> conversation) {
    Effects effects;
    app::queue_request(h.app().connection.session, std::move(conversation), std::move(request),
                       effects);
    return *effects[0].get_if<Effect::Request>();
}

// An event of the same session moves the phase and leaves the rest alone. A higher session number
// first closes what belonged to the old one: here that gives three effects, a failed draft and one
// delivery notice.
TEST(Progress, SameSessionMovesThePhaseANewerOneEndsTheOldSessionFirst) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    app.attachments.drafts[kLobby] = app::AttachmentDraft{};
    // Request 3 of session 1 stays pending through the first progress event and later becomes the
    // "join #dev" notice.
    h.net(net::NetEvent::Sent{ClientRequest::JoinRoom{"dev"}, std::nullopt, 1, 3});
    EXPECT_TRUE(h.net(progress(1, net::ConnectStep::Securing)).empty());
    EXPECT_EQ(app.connection.phase, ConnectionPhase(ConnectionPhase::Securing{}));
    EXPECT_EQ(app.conversations.rooms.size(), 1u);
    EXPECT_EQ(app.requests.pending.size(), 1u);
    EXPECT_EQ(app.attachments.drafts.at(kLobby).state, app::DraftState::Preparing);

    // Session 2: drafts, voice and radio of session 1 end, in that order, before the phase.
    app.attachments.work_started = true;
    // Voice and radio each get a room, so that the end of session 1 has something to stop in both.
    app.voice.room = 7;
    app.radio.room = 7;
    app.radio.generation = 4;
    app.radio.session.states[7] = app::RadioStateEntry{};
    const Effects effects = h.net(progress(2, net::ConnectStep::Connecting));
    // The list is compared whole, so an extra effect or a swapped pair fails the test too.
    EXPECT_EQ(effects, (Effects{Effect::Attachment{attachments::AttachmentRequest::Reset{}},
                                Effect::Voice{voice::VoiceCommand::Leave{}},
                                Effect::Radio{radio::RadioCommand::Stop{}}}))
        << describe(effects);
    EXPECT_EQ(app.connection.session, 2u);
    EXPECT_EQ(app.connection.phase, ConnectionPhase(ConnectionPhase::Connecting{}));
    EXPECT_EQ(app.radio.generation, 5u);
    EXPECT_TRUE(app.radio.session.states.empty());
    // The draft is kept and marked as failed with a fixed text; it is not removed.
    EXPECT_EQ(app.attachments.drafts.at(kLobby).state, app::DraftState::Failed);
    EXPECT_EQ(app.attachments.drafts.at(kLobby).message,
              std::string(app::kDisconnectedBeforeTransfer));
    // The pending join is turned into a notice. Nothing tells whether the server acted on it,
    // hence the unknown outcome.
    EXPECT_TRUE(app.requests.pending.empty());
    ASSERT_EQ(app.notices.delivery.size(), 1u);
    EXPECT_EQ(app.notices.delivery[0].text, "join #dev");
    EXPECT_EQ(app.notices.delivery[0].outcome, "outcome unknown");
    // Conversations survive a new session.
    EXPECT_EQ(app.conversations.rooms.size(), 1u);
}

TEST(SentAndFailed, OnlyTheCurrentSessionFilesAndReports) {
    AppHarness h = in_lobby(2);
    app::App& app = h.app();
    // Sent names the session before the request id, so this is request 3 of session 1. Session 2
    // is current, and nothing is filed.
    h.net(net::NetEvent::Sent{ClientRequest::SendRoomMessage{7, "old"}, kLobby, 1, 3});
    EXPECT_TRUE(app.requests.pending.empty());

    // A failure with an id removes the entry of its own session, then stops for an old one.
    app.requests.pending.insert_or_assign(
        app::RequestKey{1, 5}, app::PendingRequest{ClientRequest::SendRoomMessage{7, "x"}, kLobby});
    // Failed has the two numbers the other way round, id 5 and then session 1, which together make
    // RequestKey{1, 5}.
    h.net(net::NetEvent::Failed{ClientRequest::SendRoomMessage{7, "x"}, kLobby, "e", 5, 1});
    EXPECT_TRUE(app.requests.pending.empty());
    EXPECT_FALSE(app.notices.status.has_value());
}

TEST(SentAndFailed, AFailedRequestIsReportedWithItsLabel) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    // A fixed wall time lets the local line below be compared whole, with its stamp of 77.
    h.set_wall_ms(77);
    // There is no request id, as the network never numbered this request. The report goes to the
    // status and, as a local line, to the lobby that is on screen, although the request was meant
    // for a direct conversation.
    h.net(net::NetEvent::Failed{ClientRequest::SendDirectMessage{"tester_2", "yo"},
                                ConversationKey::Direct{"tester_2"}, kQueueFull, std::nullopt, 1});
    const std::string text =
        "could not send PM to tester_2: not sent (Network queue is full; request was not sent.)";
    ASSERT_TRUE(app.notices.status.has_value());
    EXPECT_EQ(app.notices.status->text, text);
    EXPECT_TRUE(app.notices.status->error);
    ASSERT_EQ(app.conversations.rooms[0].view.lines.size(), 1u);
    EXPECT_EQ(app.conversations.rooms[0].view.lines[0],
              app::ConversationLine(app::ConversationLine::Local{text, h.now(), 77, 1}));

    app.notices.status.reset();
    // Typing and capability requests fail without a word: no status is set, and the lobby keeps
    // the one line it has.
    for (const ClientRequest& silent :
         {ClientRequest(ClientRequest::SetTyping{protocol::ConversationTarget::Room{7}, true}),
          ClientRequest(ClientRequest::GetCapabilities{})}) {
        h.net(net::NetEvent::Failed{silent, kLobby, kQueueFull, std::nullopt, 1});
        EXPECT_FALSE(app.notices.status.has_value()) << describe(silent);
    }
    EXPECT_EQ(app.conversations.rooms[0].view.lines.size(), 1u);
}

// Session 3 is taken over while the app is still at 1. The event of session 2 then comes too late
// and changes neither the error nor the session.
TEST(Closed, TheFormShowsTheTextAndANewerSessionIsAdopted) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    app.overlay.current = Overlay::Emoji{"", 0, false};
    h.net(net::NetEvent::Closed{"Authentication failed", 3, false});
    EXPECT_EQ(app.connection.session, 3u);
    EXPECT_EQ(app.connection.phase, ConnectionPhase(ConnectionPhase::Disconnected{}));
    EXPECT_FALSE(app.connection.own_name.has_value());
    EXPECT_FALSE(app.overlay.current.is_open());
    EXPECT_EQ(app.login.error, "Authentication failed");

    h.net(net::NetEvent::Closed{"late", 2, false});
    EXPECT_EQ(app.login.error, "Authentication failed");
    EXPECT_EQ(app.connection.session, 3u);
}

// A refused message leaves one status and one local line in the lobby, with no further effects.
TEST(UnsentRequests, AMessageGivesExactlyOneStatus) {
    AppHarness h = in_lobby();
    FakeNetwork network;
    const Effects effects =
        network.refuse(h, request_effect(h, ClientRequest::SendRoomMessage{7, "hi"}, kLobby));
    EXPECT_TRUE(effects.empty()) << describe(effects);
    EXPECT_EQ(h.app().notices.status->text,
              "could not send message: not sent (Network queue is full; request was not sent.)");
    EXPECT_EQ(h.app().conversations.rooms[0].view.lines.size(), 1u);
}

// Each block puts an intent in its feature's store, has the request refused and expects
// outstanding() back at 0. The blocks share one app and build on each other: the tune-in block
// leaves the radio at generation 4, which the stream block then uses.
TEST(UnsentRequests, TheFeatureIntentIsHeldAndConsumedByTheFailure) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    FakeNetwork network;

    // Voice join: the join in progress stops.
    app.voice.room = 7;
    // Pushed with the current generation, because the failure of an older join is silent and would
    // not stop voice.
    app.voice.join_intents.push({app.voice.generation, 7});
    Effects effects = network.refuse(h, request_effect(h, ClientRequest::VoiceJoin{7}, kLobby));
    EXPECT_EQ(effects, Effects{Effect::Voice{voice::VoiceCommand::Leave{}}}) << describe(effects);
    EXPECT_EQ(app.voice.join_intents.outstanding(), 0u);
    EXPECT_EQ(app.notices.status->text,
              "could not join voice: not sent (Network queue is full; request was not sent.)");

    // Radio tune-in of the current generation: the radio stops.
    app.radio.room = 7;
    app.radio.generation = 3;
    // The intent and the radio are both at generation 3, so the failure belongs to the tuning in
    // progress. Stopping moves the generation to 4.
    app.radio.session.tune_intents.push(3);
    effects =
        network.refuse(h, request_effect(h, ClientRequest::SetRadioListening{7, true}, kLobby));
    EXPECT_EQ(effects, Effects{Effect::Radio{radio::RadioCommand::Stop{}}}) << describe(effects);
    EXPECT_EQ(app.radio.session.tune_intents.outstanding(), 0u);
    EXPECT_FALSE(app.radio.room.has_value());
    EXPECT_EQ(app.radio.generation, 4u);

    // Radio stream of the current generation: the worker hears of the failure.
    app.radio.session.stream_intents.push(4);
    effects = network.refuse(h, request_effect(h, ClientRequest::OpenRadioStream{7}, kLobby));
    EXPECT_EQ(effects, Effects{Effect::Radio{radio::RadioCommand::StreamFailed{4}}})
        << describe(effects);
    EXPECT_EQ(app.radio.session.stream_intents.outstanding(), 0u);

    // Attachment reservation: its draft fails with the text.
    const ClientRequest reserve = ClientRequest::ReserveAttachment{
        protocol::ConversationTarget::Room{7}, "a.png", 10, "", std::nullopt};
    app::AttachmentDraft draft;
    // The intent below carries the same conversation and the same id, 9, which ties the failure to
    // this draft.
    draft.draft_id = 9;
    draft.state = app::DraftState::Reserving;
    app.attachments.drafts[kLobby] = draft;
    app.attachments.intents.push(app::AttachmentIntent::Reserve{reserve, kLobby, 9});
    network.refuse(h, request_effect(h, reserve, kLobby));
    EXPECT_EQ(app.attachments.intents.outstanding(), 0u);
    EXPECT_EQ(app.attachments.drafts.at(kLobby).state, app::DraftState::Failed);
    EXPECT_EQ(app.attachments.drafts.at(kLobby).message, kQueueFull);

    // GIF search: reported in the picker, not as a failed request.
    app.attachments.drafts.clear();
    // The picker's session, the open overlay and the intent agree in their numbers, so the failure
    // belongs to the search on screen.
    app.gif.session = gif_session(kLobby, 1, 1);
    app.overlay.current = Overlay::Gif{1};
    app.gif.intents.push({"cats", kLobby, 1, 1});
    app.notices.status.reset();
    network.refuse(h, request_effect(h, ClientRequest::GifSearch{"cats"}, kLobby));
    EXPECT_EQ(app.gif.intents.outstanding(), 0u);
    EXPECT_EQ(app.gif.session->status, kQueueFull);
    EXPECT_FALSE(app.gif.session->loading);
    // The bare reason, without the "could not ..." wording and with the error flag off.
    EXPECT_EQ(app.notices.status->text, kQueueFull);
    EXPECT_FALSE(app.notices.status->error);
}

// A history request the network task never took leaves the conversation free to ask again.
TEST(UnsentRequests, AHistoryRequestMayBeAskedAgain) {
    AppHarness h = in_lobby();
    FakeNetwork network;
    app::RoomEntry& room = h.add_room(8, "dev");
    room.view.history_loaded = false;
    const ConversationKey dev = ConversationKey::Room{8};
    Effects effects;
    app::request_history(h.app(), dev, std::nullopt, effects);
    ASSERT_EQ(effects.size(), 1u);
    // Asking sets the flag at once, before the network has taken the request, so the refusal has
    // to clear it again.
    ASSERT_TRUE(h.app().conversations.rooms.back().view.history_loading);
    network.refuse(h, *effects[0].get_if<Effect::Request>());
    EXPECT_FALSE(h.app().conversations.rooms.back().view.history_loading);
    EXPECT_EQ(h.app().notices.status->text,
              "could not load history: not sent (Network queue is full; request was not sent.)");
    Effects again;
    app::request_history(h.app(), dev, std::nullopt, again);
    EXPECT_EQ(requests_in(again),
              (std::vector<ClientRequest>{ClientRequest::GetRoomHistory{8, std::nullopt, 100}}));
}

// deliver numbers the four requests in order from 3: the join gets 3, the search 4, the stream 5
// and the member request 6. The intents move from the waiting queue to the entry under that id.
TEST(Intents, SentFilesThemUnderTheRequestId) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    FakeNetwork network;
    // Made in generation 0, so it is out of date once the test sets the generation to 1 below.
    app.voice.join_intents.push({0, 7});
    app.radio.session.stream_intents.push(2);
    // Two searches wait and the second is sent. The match goes by the query, not by the place in
    // the queue: "cats" moves to id 4 while "dogs" stays in fifo.
    app.gif.intents.push({"dogs", kLobby, 1, 1});
    app.gif.intents.push({"cats", kLobby, 2, 1});
    Effects effects;
    app::queue_request(1, kLobby, ClientRequest::VoiceJoin{7}, effects);
    app::queue_request(1, kLobby, ClientRequest::GifSearch{"cats"}, effects);
    app::queue_request(1, kLobby, ClientRequest::OpenRadioStream{7}, effects);
    app::queue_request(1, kLobby, ClientRequest::GetRoomMembers{7}, effects);
    network.deliver(h, effects);
    EXPECT_EQ(app.voice.join_intents.by_id,
              (std::map<std::uint32_t, app::VoiceJoinIntent>{{3, {0, 7}}}));
    ASSERT_EQ(app.gif.intents.by_id.size(), 1u);
    EXPECT_EQ(app.gif.intents.by_id.at(4).query, "cats");
    EXPECT_EQ(app.gif.intents.fifo.size(), 1u);
    EXPECT_EQ(app.radio.session.stream_intents.by_id,
              (std::map<std::uint32_t, std::uint64_t>{{5, 2}}));
    // A member request is tracked by its room id instead of by an intent.
    EXPECT_EQ(app.members.in_flight, (std::set<std::uint64_t>{7}));
    EXPECT_EQ(app.requests.pending.size(), 4u);

    // A join of an older generation fails silently once voice moved on.
    app.voice.generation = 1;
    app.voice.room = 7;
    app.notices.status.reset();
    // numbered()[0] is the join with id 3. Its failure still uses up the filed intent, although no
    // effect or status follows.
    EXPECT_TRUE(network.fail(h, network.numbered()[0], "refused").empty());
    EXPECT_FALSE(app.notices.status.has_value());
    EXPECT_EQ(app.voice.room, 7u);
    EXPECT_TRUE(app.voice.join_intents.by_id.empty());

    // A request made for an older session fails as the network task fails it.
    Effects old;
    // The app is at session 1, so this request gets no number and numbered() stays at 4. Three
    // requests remain pending, since the failed join has already gone.
    app::queue_request(0, kLobby, ClientRequest::ListRooms{}, old);
    network.deliver(h, old);
    EXPECT_EQ(app.requests.pending.size(), 3u);
    EXPECT_EQ(network.numbered().size(), 4u);
}

TEST(Tick, TypingStopsThreeSecondsAfterTheLastChange) {
    AppHarness h = in_lobby();
    // Without this capability, typing a letter would send no request.
    h.app().connection.capabilities = {"typing"};
    const Effects typed = h.type("a");
    ASSERT_EQ(requests_in(typed).size(), 1u) << describe(typed);
    // 2990 ms and then 10 ms make exactly 3000 ms since the key, so the stop goes out at the limit
    // itself and not before.
    EXPECT_TRUE(h.tick(2990ms).empty());
    const Effects stopped = h.tick(10ms);
    EXPECT_EQ(requests_in(stopped), (std::vector<ClientRequest>{ClientRequest::SetTyping{
                                        protocol::ConversationTarget::Room{7}, false}}))
        << describe(stopped);
    EXPECT_FALSE(h.app().typing.since.has_value());
}

TEST(Tick, AddingRadioLinkStaysWhileItsRequestIsPending) {
    AppHarness h = in_lobby();
    app::set_status(h.app(), "Adding radio link");
    h.net(net::NetEvent::Sent{ClientRequest::AddRadioLink{7, "https://x/a.mp3"}, kLobby, 1, 3});
    // An ordinary status is gone after 5 s, as the second half shows; at 6 s this one is still
    // held by its pending request.
    h.tick(6s);
    EXPECT_TRUE(h.app().notices.status.has_value());
    h.app().requests.pending.clear();
    // With the request gone the status is overdue, so even a tick of 1 ms removes it.
    h.tick(1ms);
    EXPECT_FALSE(h.app().notices.status.has_value());

    // Another text is not held, even with the same kind of request pending: the status text counts
    // as well as the request.
    app::set_status(h.app(), "Something else");
    h.net(net::NetEvent::Sent{ClientRequest::AddRadioLink{7, "https://x/a.mp3"}, kLobby, 1, 4});
    h.tick(5s);
    EXPECT_FALSE(h.app().notices.status.has_value());
}

TEST(Tick, MicrophoneTestEndsAndTalkingMarksExpireBeforeTheDuckingUpdate) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    app.voice.mic_test_until = h.now() + 6s;
    app.voice.mic_test_level = 40;
    // Nothing happens at 5999 ms; the next millisecond reaches the end set above, stops voice and
    // puts the level back to 0.
    EXPECT_TRUE(h.tick(5999ms).empty());
    EXPECT_EQ(h.tick(1ms), Effects{Effect::Voice{voice::VoiceCommand::Leave{}}});
    EXPECT_EQ(app.voice.mic_test_level, 0);

    // In voice: a talking participant ducks the radio until the mark ends.
    app.voice.room = 7;
    app.voice.connected = true;
    app.voice.participants[7] = {participant(5, "bob")};
    Effects effects =
        h.event(app::AppEvent::Voice{voice::VoiceEvent::Talking{"bob", app.voice.generation}});
    EXPECT_EQ(effects, Effects{Effect::Radio{radio::RadioCommand::SetDucked{true}}});
    // The mark lasts 900 ms. One and the same tick drops it and lifts the ducking, so marks must
    // expire before the ducking is worked out; in the other order the radio would stay ducked
    // until a later tick.
    EXPECT_TRUE(h.tick(899ms).empty());
    EXPECT_EQ(h.tick(1ms), Effects{Effect::Radio{radio::RadioCommand::SetDucked{false}}});
    EXPECT_TRUE(app.voice.talking_until.empty());
}

}  // namespace
}  // namespace lorvane::apptest
