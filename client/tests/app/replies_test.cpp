// Replies to requests: matching, the arms of each kind, and the common tail.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/replies.hpp"
#include "pushes.hpp"

namespace lorvane::apptest {
namespace {

using app::Effect;
using app::Effects;
using app::Overlay;
using protocol::ClientRequest;
using protocol::ConversationKey;

// The same id 7 is written as a plain number in the requests and radio or voice states below, so
// changing it here alone breaks those tests.
const ConversationKey kLobby = ConversationKey::Room{7};

// An app signed in as alice with the lobby open, joined to a fake network. A test sends a request,
// answers it through reply(), or uses push() for a message that answers nothing, then inspects the
// app's state and the returned effects.
struct Connected {
    AppHarness h;
    FakeNetwork network;

    Connected() {
        h.sign_in("alice", 1);
        h.add_room(7, "lobby");
        // Assigned directly instead of through a command, so opening the lobby yields no effects
        // that a test would have to account for.
        h.app().conversations.current = kLobby;
    }
    app::App& app() { return h.app(); }

    // Puts a request on its way as the app would and returns the network's numbered record of it,
    // which reply() needs in order to answer that request. Pass std::nullopt for a request tied to
    // no conversation.
    const FakeNetwork::Numbered& send(ClientRequest request,
                                      std::optional<ConversationKey> conversation = kLobby) {
        Effects effects;
        // Queuing merely adds to the effects. The request gets its number when they are delivered,
        // so delivery has to come before last() is read.
        app::queue_request(app().connection.session, std::move(conversation), std::move(request),
                           effects);
        network.deliver(h, std::move(effects));
        return network.last();
    }
    // Hands the message to the app as the answer to this request, then delivers what the app does
    // in response. Follow-up requests are thereby numbered too and can be answered in turn, while
    // the caller still gets the effects to check.
    Effects reply(const FakeNetwork::Numbered& request, protocol::ServerMessage message) {
        return network.deliver(h, network.reply(h, request, std::move(message)));
    }
    // Brings in a message under the app's current session but with no request behind it, which is
    // how the tests reach the unmatched paths.
    Effects push(protocol::ServerMessage message) {
        return network.deliver(h, h.net(net_message(std::move(message), app().connection.session)));
    }
};

TEST(Replies, APendingEntryIsTakenByTheFirstReplyOnly) {
    Connected c;
    const auto& asked = c.send(ClientRequest::GetCapabilities{}, std::nullopt);
    c.reply(asked, capabilities({"voice"}));
    // The entry is gone as soon as the first reply is handled, which is what leaves the second one
    // without a match.
    EXPECT_TRUE(c.app().requests.pending.empty());
    EXPECT_EQ(c.app().connection.capabilities, (std::set<std::string>{"voice"}));
    // The second reply with the same id is unmatched: capabilities are not replaced.
    c.reply(asked, capabilities({"radio"}));
    EXPECT_EQ(c.app().connection.capabilities, (std::set<std::string>{"voice"}));
}

TEST(Replies, CapabilitiesKeepTheNineKnownNamesOnlyForACapabilitiesRequest) {
    Connected c;
    const auto& asked = c.send(ClientRequest::GetCapabilities{}, std::nullopt);
    const Effects effects =
        c.reply(asked, capabilities({"voice", "radio", "teleport", "RADIO", "typing"}));
    // Of the five names sent, "teleport" is unknown and "RADIO" differs in case from the known
    // name, so three are kept.
    EXPECT_EQ(c.app().connection.capabilities, (std::set<std::string>{"voice", "radio", "typing"}));
    // With "radio" known, the open room's radio state is asked for.
    EXPECT_EQ(requests_in(effects), (std::vector<ClientRequest>{ClientRequest::GetRadioQueue{7}}))
        << describe(effects);

    // The same kind of message now answers a room list request. It is matched, but the kind of the
    // request does not fit, so "giphy" is not taken over.
    const auto& other = c.send(ClientRequest::ListRooms{}, std::nullopt);
    c.reply(other, capabilities({"giphy"}));
    EXPECT_EQ(c.app().connection.capabilities, (std::set<std::string>{"voice", "radio", "typing"}));
}

// The limit kept is the smaller of the server's figure and 4000: 65536 becomes 4000, 1200 stays
// 1200, and 4000 itself passes unchanged.
TEST(Replies, WelcomeCapsTheMessageLimit) {
    for (const auto& [limit, expected] :
         {std::pair<std::uint32_t, std::size_t>{65536, 4000}, {1200, 1200}, {4000, 4000}}) {
        Connected c;
        c.push(welcome("chat.example", limit));
        EXPECT_EQ(c.app().connection.max_message_bytes, expected) << limit;
        EXPECT_EQ(c.app().connection.server_name, "chat.example");
    }
}

// The status is a label chosen by the request, then the server's text. Forgetting the room takes
// both a code of 8 or 9 and a room request: code 7 keeps the lobby, and so does code 9 for a
// direct message.
TEST(Replies, ErrorsShowTheLabelAndForgetTheRoomForCodes8And9) {
    struct Case {
        std::uint16_t code;
        ClientRequest request;
        ConversationKey conversation;
        bool room_forgotten;
        std::string status;
    };
    const Case cases[] = {
        {9, ClientRequest::SendRoomMessage{7, "hi"}, kLobby, true, "could not send message: gone"},
        {8, ClientRequest::SetTopic{7, "t"}, kLobby, true, "could not set topic: gone"},
        {7, ClientRequest::SendRoomMessage{7, "hi"}, kLobby, false, "could not send message: gone"},
        {9, ClientRequest::SendDirectMessage{"bob", "hi"}, ConversationKey::Direct{"bob"}, false,
         "could not send PM to bob: gone"},
    };
    // A fresh app for each case, because a case that forgets the lobby would spoil the next one.
    for (const Case& test : cases) {
        Connected c;
        c.h.add_direct("bob");
        c.reply(c.send(test.request, test.conversation), error(test.code, "gone"));
        // Comparing the two booleans checks both directions: the room must be gone where the case
        // says so and still be there where it does not.
        EXPECT_EQ(app::find_room(c.app(), 7) == nullptr, test.room_forgotten) << test.status;
        ASSERT_TRUE(c.app().notices.status.has_value());
        EXPECT_EQ(c.app().notices.status->text, test.status);
        EXPECT_TRUE(c.app().notices.status->error);
    }
}

TEST(Replies, ErrorsToCapabilitiesOrTypingAreSilentAndSkipTheMemberPump) {
    for (const ClientRequest& request :
         {ClientRequest(ClientRequest::GetCapabilities{}),
          ClientRequest(ClientRequest::SetTyping{protocol::ConversationTarget::Room{7}, true})}) {
        Connected c;
        const auto& asked = c.send(request);
        c.h.add_room(8, "dev");
        // Room 8 waits in the queue so that the pump would have something to ask for. Without it,
        // the empty request list below would prove nothing.
        c.app().members.queue = {8};
        const Effects effects = c.reply(asked, error(3, "nope"));
        EXPECT_FALSE(c.app().notices.status.has_value()) << describe(request);
        // The error must not turn up as a line in the lobby either.
        EXPECT_TRUE(c.app().conversations.rooms[0].view.lines.empty());
        EXPECT_TRUE(requests_in(effects).empty()) << describe(effects);
    }
    // An unmatched error shows the server's text as it is, control characters included: they
    // are made safe where the status is drawn.
    Connected c;
    // With no request behind it there is no label to put in front, so the text stands alone.
    c.push(error(1, "server \x1b[2J going down"));
    ASSERT_TRUE(c.app().notices.status.has_value());
    EXPECT_EQ(c.app().notices.status->text, "server \x1b[2J going down");
}

// The note is written between messages 10 and 20 and has no id of its own. The merge must
// therefore place older messages around it without separating it from the message it precedes.
TEST(Replies, HistoryMergesInIdOrderBeforeTheLocalLinesOfTheNextMessage) {
    Connected c;
    app::App& app = c.app();
    c.push(room_message(7, record(10, "bob", "ten")));
    app::push_local_line(app, "note");
    c.push(room_message(7, record(20, "bob", "twenty")));
    Effects asked;
    app::request_history(app, kLobby, std::nullopt, asked);
    c.network.deliver(c.h, std::move(asked));
    // The records come out of order, and 20 is already held with other text. Four records thus add
    // three messages, 5, 15 and 25.
    c.reply(c.network.last(), history({record(15, "bob", "a"), record(20, "bob", "dup"),
                                       record(5, "bob", "b"), record(25, "bob", "c")},
                                      true));
    const app::ConversationView& view = app.conversations.rooms[0].view;
    EXPECT_EQ(message_ids(view), (std::vector<std::uint64_t>{5, 10, 15, 20, 25}));
    // 15 went before "note", which stays right before 20; the duplicate kept its text.
    ASSERT_EQ(view.lines.size(), 6u);
    // The view now reads 5, 10, 15, note, 20, 25, which puts the note at index 3 and the original
    // message 20 at index 4.
    EXPECT_TRUE(view.lines[3].is<app::ConversationLine::Local>());
    EXPECT_EQ(std::get<app::ConversationLine::Message>(view.lines[4].value).record.text, "twenty");
    EXPECT_TRUE(view.more_history);
    // Merged history does not count as unread in the open lobby.
    EXPECT_EQ(view.unread, 0u);

    // A history reply to another kind of request is ignored.
    const auto& other = c.send(ClientRequest::ListRooms{});
    c.reply(other, history({record(1, "bob", "x")}));
    // Had the record with id 1 been merged, it would now stand in front of 5.
    EXPECT_EQ(message_ids(app.conversations.rooms[0].view).front(), 5u);
}

// The room is added on both paths. What differs is the current conversation: a pushed join leaves
// the lobby open, while the answer to the user's own request switches to the new room.
TEST(Replies, RoomJoinedAddsTheRoomAndOpensItOnlyForARequest) {
    Connected c;
    app::App& app = c.app();
    c.push(room_joined(room_info(8, "dev"), {{"bob", true}}));
    ASSERT_NE(app::find_room(app, 8), nullptr);
    EXPECT_TRUE(app::find_room(app, 8)->members_loaded);
    EXPECT_EQ(app.members.presence.at("bob"), true);
    EXPECT_EQ(app.conversations.current, kLobby);

    // The request names the room by text, so the id 9 to open comes from the reply.
    const auto& join = c.send(ClientRequest::JoinRoom{"ops"}, std::nullopt);
    c.reply(join, room_joined(room_info(9, "ops")));
    EXPECT_EQ(app.conversations.current, (ConversationKey::Room{9}));
}

TEST(Replies, RoomListOpensOnlyForAListRequest) {
    Connected c;
    // A room list that answers some other request must not put an overlay in front of the user.
    c.reply(c.send(ClientRequest::GetCapabilities{}), room_list({room_info(3, "x")}));
    EXPECT_EQ(c.app().overlay.current, Overlay(Overlay::None{}));
    c.reply(c.send(ClientRequest::ListRooms{}), room_list({room_info(3, "x"), room_info(4, "y")}));
    const auto* rooms = c.app().overlay.current.get_if<Overlay::Rooms>();
    ASSERT_NE(rooms, nullptr);
    EXPECT_EQ(rooms->rows.size(), 2u);
    EXPECT_EQ(rooms->selection, 0u);
}

// At most four member requests run at once. With five rooms queued, 10 to 13 are asked for and 14
// waits until a reply makes space.
TEST(Replies, RoomMembersReplaceTheListAndFreeASlot) {
    Connected c;
    app::App& app = c.app();
    for (std::uint64_t id = 10; id < 15; ++id)
        c.h.add_room(id, "r" + std::to_string(id));
    app.members.queue = {10, 11, 12, 13, 14};
    Effects effects;
    app::request_next_history(app, effects);
    c.network.deliver(c.h, std::move(effects));
    EXPECT_EQ(app.members.in_flight.size(), 4u);
    // Taken as a copy, since handling the reply sends another request and so adds to the network's
    // list.
    const auto first = c.network.numbered()[0];
    const Effects after = c.reply(first, room_members(10, {{"zed", true}, {"amy", false}}));
    const app::RoomEntry* room = app::find_room(app, 10);
    EXPECT_TRUE(room->members_loaded);
    EXPECT_FALSE(room->members_loading);
    // The count follows from the length of the list received, here two.
    EXPECT_EQ(room->info.member_count, 2u);
    EXPECT_EQ(room->members[0].user, "zed");  // the server's order
    EXPECT_EQ(requests_in(after), (std::vector<ClientRequest>{ClientRequest::GetRoomMembers{14}}))
        << describe(after);
}

// An ack says nothing about what it confirms, so its meaning comes from the request it answers.
TEST(Replies, AckLeavesTheRoomOrConfirmsTheRadioLink) {
    Connected c;
    c.reply(c.send(ClientRequest::AddRadioLink{7, "https://example.com/a.mp3"}), ack());
    ASSERT_TRUE(c.app().notices.status.has_value());
    EXPECT_EQ(c.app().notices.status->text, "Radio track queued");
    c.reply(c.send(ClientRequest::LeaveRoom{7}), ack());
    EXPECT_EQ(app::find_room(c.app(), 7), nullptr);
    // The room that was left was also the open one, so no conversation stays current.
    EXPECT_FALSE(c.app().conversations.current.has_value());
}

// The state while a join is under way: room 7 wanted under generation 3, with a matching intent
// waiting. The intent is pushed by hand because send() bypasses the voice command that would
// record it.
struct VoiceJoin : Connected {
    VoiceJoin() {
        app().connection.capabilities = {"voice"};
        app().voice.room = 7;
        app().voice.generation = 3;
        app().voice.user_volumes = {{"bob", 150}};
        app().voice.join_intents.push(app::VoiceJoinIntent{3, 7});
    }
};

// The app looks for its own session, 42, under the name alice among the participants before it
// starts the worker. The effects have a fixed order: server address, voice state request, join,
// then stored volumes.
TEST(Replies, VoiceJoinedStartsTheWorkerForTheCurrentJoin) {
    VoiceJoin c;
    const auto& join = c.send(ClientRequest::VoiceJoin{7}, std::nullopt);
    const Effects effects =
        c.reply(join, voice_joined(7, 42, "token", 9000, {participant(42, "alice")}));
    EXPECT_EQ(c.app().voice.session_id, 42u);
    ASSERT_EQ(effects.size(), 4u) << describe(effects);
    EXPECT_TRUE(effects[0].get_if<Effect::Voice>()->command.is<voice::VoiceCommand::SetServer>());
    EXPECT_EQ(requests_in(effects),
              (std::vector<ClientRequest>{ClientRequest::SetVoiceState{false, false}}));
    const auto* started = effects[2].get_if<Effect::Voice>();
    ASSERT_NE(started, nullptr) << describe(effects);
    const auto* command = started->command.get_if<voice::VoiceCommand::Join>();
    ASSERT_NE(command, nullptr);
    // The reply carries no generation. The 3 comes from the app's side, so that later worker
    // events can be told apart from those of another join.
    EXPECT_EQ(command->generation, 3u);
    EXPECT_EQ(command->voice_session, 42u);
    EXPECT_EQ(command->port, 9000);
    // The stored volume is sent although bob is not among the participants listed.
    EXPECT_EQ(effects[3], Effect(Effect::Voice{voice::VoiceCommand::SetUserVolume{"bob", 150}}));
}

TEST(Replies, VoiceJoinedWithoutTheOwnSessionLeaves) {
    VoiceJoin c;
    const auto& join = c.send(ClientRequest::VoiceJoin{7}, std::nullopt);
    // Session 42 is there but belongs to another user name, so the app gives up the join and tells
    // the server that it leaves.
    const Effects effects =
        c.reply(join, voice_joined(7, 42, "token", 9000, {participant(42, "mallory")}));
    EXPECT_EQ(requests_in(effects), (std::vector<ClientRequest>{ClientRequest::VoiceLeave{}}));
    EXPECT_FALSE(c.app().voice.room.has_value());
    EXPECT_EQ(c.app().notices.status->text,
              "Voice join did not include an authorized local session");
}

TEST(Replies, VoiceJoinedOfAnOlderJoinIsIgnored) {
    VoiceJoin c;
    const auto& join = c.send(ClientRequest::VoiceJoin{7}, std::nullopt);
    // The waiting intent still holds 3, so the reply no longer fits the current generation 4.
    c.app().voice.generation = 4;  // stopped and started again since
    const Effects effects =
        c.reply(join, voice_joined(7, 42, "token", 9000, {participant(42, "alice")}));
    EXPECT_FALSE(c.app().voice.session_id.has_value());
    // Nothing may reach the voice worker, not even a server address or a leave, as that could
    // disturb the newer join.
    for (const Effect& effect : effects)
        EXPECT_FALSE(effect.is<Effect::Voice>()) << describe(effects);
}

TEST(Replies, MediaTicketsGoToTheRadioWorkerForKnownRooms) {
    Connected c;
    app::App& app = c.app();
    // An upload ticket for a known room, then for a room that is gone.
    Effects effects =
        c.reply(c.send(ClientRequest::StartRadioUpload{7, "a.mp3", 100}), media_ticket("t1", 100));
    ASSERT_EQ(effects.size(), 1u) << describe(effects);
    const auto* ticket =
        effects[0].get_if<Effect::Radio>()->command.get_if<radio::RadioCommand::MediaTicket>();
    ASSERT_NE(ticket, nullptr);
    // An upload ticket carries no generation, unlike the stream ticket further down, which carries
    // 5.
    EXPECT_FALSE(ticket->generation.has_value());
    EXPECT_EQ(ticket->room_id, 7u);
    EXPECT_EQ(ticket->size, 100u);
    effects =
        c.reply(c.send(ClientRequest::StartRadioUpload{99, "a.mp3", 100}), media_ticket("t2", 100));
    // Room 99 is not known to the app, so the worker is told to cancel the upload instead of
    // getting the ticket.
    EXPECT_EQ(effects, (Effects{Effect::Radio{radio::RadioCommand::CancelUpload{}}}))
        << describe(effects);

    // A stream ticket counts only for the tuned room's current generation.
    app.radio.room = 7;
    app.radio.generation = 5;
    // The intent records the generation under which the stream was asked for. It must be in place
    // before the reply, which is checked against it.
    app.radio.session.stream_intents.push(5);
    effects = c.reply(c.send(ClientRequest::OpenRadioStream{7}), media_ticket("s", 1));
    ASSERT_EQ(effects.size(), 1u) << describe(effects);
    EXPECT_EQ(effects[0]
                  .get_if<Effect::Radio>()
                  ->command.get_if<radio::RadioCommand::MediaTicket>()
                  ->generation,
              5u);
    // The first reply used up intent 5, so this one meets 4. As the radio is at generation 5, the
    // ticket is dropped without an effect.
    app.radio.session.stream_intents.push(4);
    effects = c.reply(c.send(ClientRequest::OpenRadioStream{7}), media_ticket("s", 1));
    EXPECT_TRUE(effects.empty()) << describe(effects);
    // A pushed ticket matches nothing.
    EXPECT_TRUE(c.push(media_ticket("s", 1)).empty());
}

TEST(Replies, AnAttachmentTicketOfTheWrongSizeFailsTheDraft) {
    Connected c;
    app::App& app = c.app();
    auto prepared = std::make_shared<attachments::PreparedAttachment>();
    prepared->file_name = "a.png";
    // Ten bytes, each of value 1. The count is what matters, as the ticket's size is compared with
    // it.
    prepared->bytes = std::make_shared<const std::vector<std::uint8_t>>(10, 1);
    app::AttachmentDraft draft;
    draft.draft_id = 4;
    draft.state = app::DraftState::Reserving;
    draft.prepared = prepared;
    // The map holds its own copy under the conversation's key, so the checks below read the map
    // and not the local draft.
    app.attachments.drafts[kLobby] = draft;
    const ClientRequest reserve = ClientRequest::ReserveAttachment{
        protocol::ConversationTarget::Room{7}, "a.png", 10, "", std::nullopt};
    // The intent ties the reply to draft 4 of the lobby, as the ticket itself names neither.
    app.attachments.intents.push(app::AttachmentIntent::Reserve{reserve, kLobby, 4});
    // The ticket is for 11 bytes but the file has 10. The draft stays in place as failed, with the
    // reason in its message, and no upload is started.
    const Effects effects = c.reply(c.send(reserve), attachment_ticket("ticket", 11));
    EXPECT_EQ(app.attachments.drafts.at(kLobby).state, app::DraftState::Failed);
    EXPECT_EQ(app.attachments.drafts.at(kLobby).message, "Invalid attachment ticket");
    EXPECT_TRUE(effects.empty()) << describe(effects);
}

}  // namespace
}  // namespace lorvane::apptest
