// The end of a session (delivery notices), the loss of a room, and the two lookups.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/notices.hpp"

namespace lorvane::apptest {
namespace {

using app::Effect;
using app::Effects;
using app::Overlay;
using protocol::ClientRequest;
using protocol::ConversationKey;

// Ends sessions and forgets rooms in an app filled by hand, and checks what is left.
// on_disconnected turns the pending requests of one session into delivery notices and clears state
// that belonged to the connection. forget_room strips a room from radio, voice, drafts, overlays
// and typing marks, and adds the stop commands to a list passed in by the caller. The two lookups
// need no app; they run on a plain list and a plain map.
const ConversationKey kLobby = ConversationKey::Room{7};

AppHarness signed_in() {
    AppHarness h;
    h.sign_in("alice", 1);
    return h;
}

// The ids come in as 9, 3, 4 and 5, and the notices come out for 3, 5 and 9. Request 4, for
// history, leaves no notice; its room just stops loading.
TEST(OnDisconnected, PendingRequestsBecomeNoticesInRequestIdOrder) {
    AppHarness h = signed_in();
    app::App& app = h.app();
    // Notices take their ids from this counter in order: 1, 2 and 3 are given out, and 4 is left
    // for the next.
    app.notices.next_id = 1;
    app::RoomEntry& lobby = h.add_room(7, "lobby");
    lobby.view.history_loading = true;
    // Filed out of order; a history request and a request of another session too.
    h.net(net::NetEvent::Sent{ClientRequest::JoinRoom{"dev"}, std::nullopt, 1, 9});
    h.net(net::NetEvent::Sent{ClientRequest::SendRoomMessage{7, "first"}, kLobby, 1, 3});
    h.net(net::NetEvent::Sent{ClientRequest::GetRoomHistory{7, std::nullopt, 100}, kLobby, 1, 4});
    h.net(net::NetEvent::Sent{ClientRequest::SendDirectMessage{"bob", "second"},
                              ConversationKey::Direct{"bob"}, 1, 5});
    // Put in by hand, because a Sent event of session 0 would not be filed while session 1 is
    // current.
    app.requests.pending.insert_or_assign(
        app::RequestKey{0, 2}, app::PendingRequest{ClientRequest::SetTopic{7, "t"}, kLobby});
    app.connection.capabilities = {"typing"};
    app.typing.conversation.emplace(kLobby, h.now());
    app.members.queue = {7};
    app.members.in_flight = {8};

    app::on_disconnected(app, 1);

    // An assertion that ends the test, since the loop below reads three entries.
    ASSERT_EQ(app.notices.delivery.size(), 3u);
    // A notice records the host, account and port the request was made on. A message keeps its own
    // text and gets "delivery unknown"; the join gets a short label and "outcome unknown".
    const app::DeliveryNotice expected[] = {
        {ClientRequest::SendRoomMessage{7, "first"}, kLobby, "::1", "alice", 6667, "first",
         "delivery unknown", 1},
        {ClientRequest::SendDirectMessage{"bob", "second"}, ConversationKey::Direct{"bob"}, "::1",
         "alice", 6667, "second", "delivery unknown", 2},
        {ClientRequest::JoinRoom{"dev"}, std::nullopt, "::1", "alice", 6667, "join #dev",
         "outcome unknown", 3},
    };
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(app.notices.delivery[i], expected[i]) << i;
    EXPECT_EQ(app.notices.next_id, 4u);
    EXPECT_FALSE(app.conversations.rooms[0].view.history_loading);
    EXPECT_EQ(app.requests.pending.size(), 1u);  // the other session's entry stays
    EXPECT_TRUE(app.connection.capabilities.empty());
    EXPECT_FALSE(app.typing.conversation.has_value());
    EXPECT_TRUE(app.members.queue.empty());
    EXPECT_TRUE(app.members.in_flight.empty());
}

TEST(OnDisconnected, NoticeKindsAndTexts) {
    struct Case {
        ClientRequest request;
        std::optional<std::string> text;  // none: no notice
        // Used by the rows that name no outcome. SendReply, the one message in the table, sets its
        // own.
        std::string outcome = "outcome unknown";
    };
    const protocol::ConversationTarget room = protocol::ConversationTarget::Room{7};
    // The rows with a text ask the server to change something lasting. Queries, typing, voice,
    // searches and reservations end without a notice. SetTopic and SendReply show the user's own
    // words, the others a label.
    const Case cases[] = {
        {ClientRequest::CreateRoom{"new"}, "create #new"},
        {ClientRequest::LeaveRoom{7}, "leave room"},
        {ClientRequest::SetTopic{7, "the topic"}, "the topic"},
        {ClientRequest::KickMember{7, "bob"}, "kick bob"},
        {ClientRequest::BanMember{7, "bob"}, "ban bob"},
        {ClientRequest::UnbanMember{7, "bob"}, "unban bob"},
        {ClientRequest::SendReply{room, "re", 4}, "re", "delivery unknown"},
        {ClientRequest::SetReaction{room, 4, "like", true}, "set reaction"},
        {ClientRequest::AddRadioLink{7, "https://x/y.mp3"}, "add radio link"},
        {ClientRequest::GetRoomMembers{7}, std::nullopt},
        {ClientRequest::SetTyping{room, true}, std::nullopt},
        {ClientRequest::VoiceJoin{7}, std::nullopt},
        {ClientRequest::GifSearch{"cats"}, std::nullopt},
        {ClientRequest::ReserveAttachment{room, "a.png", 1, "", std::nullopt}, std::nullopt},
        {ClientRequest::GetRadioQueue{7}, std::nullopt},
    };
    const app::Identity identity{"host", "alice", 1};
    for (const Case& c : cases) {
        // The id is the caller's to choose; the 5 passed in must come back in the notice.
        const auto notice = app::delivery_notice_for(c.request, kLobby, identity, 5);
        ASSERT_EQ(notice.has_value(), c.text.has_value()) << describe(c.request);
        // The assertion above has made both sides agree, so below this line c.text is set as well
        // and may be dereferenced.
        if (!notice) continue;
        EXPECT_EQ(notice->text, *c.text);
        EXPECT_EQ(notice->outcome, c.outcome);
        EXPECT_EQ(notice->id, 5u);
    }
}

TEST(OnDisconnected, WithoutAnIdentityNoNotices) {
    AppHarness h;
    // No sign-in, so there is no identity to put in a notice. The pending entry goes all the same,
    // and the id counter stays at 1.
    h.app().connection.session = 1;
    h.app().requests.pending.insert_or_assign(
        app::RequestKey{1, 3}, app::PendingRequest{ClientRequest::SendRoomMessage{7, "x"}, kLobby});
    app::on_disconnected(h.app(), 1);
    EXPECT_TRUE(h.app().requests.pending.empty());
    EXPECT_TRUE(h.app().notices.delivery.empty());
    EXPECT_EQ(h.app().notices.next_id, 1u);
}

// Nearly every store holds something of room 7, and several hold an entry of room 8 beside it that
// must survive.
TEST(ForgetRoom, TheTunedRadioStopsOnceAndItsGenerationAdvances) {
    AppHarness h = signed_in();
    app::App& app = h.app();
    h.add_room(7, "lobby");
    h.add_room(8, "dev");
    app.radio.room = 7;
    app.radio.generation = 2;
    app.radio.spectrum = std::vector<float>(128, 0.5f);
    app.radio.session.states[7] = app::RadioStateEntry{};
    app.radio.session.queue_loading = {7, 8};
    app.overlay.current = Overlay::RadioQueue{7};
    app.attachments.drafts[kLobby] = app::AttachmentDraft{};
    // Room 7 stands between two entries of room 8. It alone is taken out; the duplicate stays.
    app.members.queue = {8, 7, 8};
    app.typing.others[{kLobby, "bob"}] = h.now();
    app.typing.others[{ConversationKey::Room{8}, "bob"}] = h.now();
    app.voice.participants[7] = {participant(1, "bob")};

    Effects effects;
    app::forget_room(app, 7, effects);
    // One Stop and nothing more: voice lists a participant in room 7, but voice.room was not set,
    // so no Leave is added.
    EXPECT_EQ(effects, Effects{Effect::Radio{radio::RadioCommand::Stop{}}}) << describe(effects);
    EXPECT_EQ(app.radio.generation, 3u);
    EXPECT_FALSE(app.radio.room.has_value());
    EXPECT_FALSE(app.radio.spectrum.has_value());
    EXPECT_FALSE(app.overlay.current.is_open());
    ASSERT_EQ(app.conversations.rooms.size(), 1u);
    EXPECT_EQ(app.conversations.rooms[0].info.room_id, 8u);
    EXPECT_TRUE(app.attachments.drafts.empty());
    EXPECT_EQ(app.members.queue, (std::deque<std::uint64_t>{8, 8}));
    EXPECT_EQ(app.radio.session.queue_loading, (std::set<std::uint64_t>{8}));
    EXPECT_TRUE(app.radio.session.states.empty());
    EXPECT_EQ(app.typing.others.size(), 1u);
    EXPECT_TRUE(app.voice.participants.empty());
}

// Room 7 was not added here, so the room list has no entry for it. The cleanup must not depend on
// finding one.
TEST(ForgetRoom, ARoomNoLongerListedStillLosesItsState) {
    AppHarness h = signed_in();
    app::App& app = h.app();
    app.voice.room = 7;
    app.overlay.current = Overlay::VoiceMembers{7};
    app.attachments.drafts[kLobby] = app::AttachmentDraft{};
    app.composer.saved[kLobby] = app::SavedComposer{};
    Effects effects;
    app::forget_room(app, 7, effects);
    EXPECT_EQ(effects, Effects{Effect::Voice{voice::VoiceCommand::Leave{}}}) << describe(effects);
    EXPECT_FALSE(app.voice.room.has_value());
    EXPECT_FALSE(app.overlay.current.is_open());
    EXPECT_TRUE(app.attachments.drafts.empty());
    EXPECT_TRUE(app.composer.saved.empty());
}

TEST(Lookups, PositionOfConversationAndSavedComposer) {
    // Names match exactly: "bob" and "Bob" are two conversations, and a direct conversation with
    // "7" is not room 7.
    const std::vector<ConversationKey> keys = {
        ConversationKey::Room{7}, ConversationKey::Direct{"bob"}, ConversationKey::Direct{"Bob"}};
    EXPECT_EQ(app::position_of_conversation(keys, ConversationKey::Direct{"Bob"}), 2u);
    EXPECT_EQ(app::position_of_conversation(keys, ConversationKey::Room{7}), 0u);
    EXPECT_FALSE(app::position_of_conversation(keys, ConversationKey::Room{8}).has_value());
    EXPECT_FALSE(app::position_of_conversation(keys, ConversationKey::Direct{"7"}).has_value());

    std::map<ConversationKey, app::SavedComposer> saved;
    saved[ConversationKey::Direct{"bob"}].composer.set_text("later");
    app::SavedComposer* found = app::saved_composer_for(saved, ConversationKey::Direct{"bob"});
    ASSERT_NE(found, nullptr);
    // Cleared through the pointer and then seen empty in the map: the lookup returns the stored
    // entry, not a copy.
    found->composer.clear();
    EXPECT_TRUE(saved.begin()->second.composer.empty());
    EXPECT_EQ(app::saved_composer_for(saved, ConversationKey::Direct{"Bob"}), nullptr);
}

}  // namespace
}  // namespace lorvane::apptest
