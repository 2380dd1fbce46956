// Pushed events: incoming messages and their counters, membership, presence, typing marks,
// reactions, voice participants and radio state.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/mentions.hpp"
#include "pushes.hpp"

namespace lorvane::apptest {
namespace {

using namespace std::chrono_literals;
using app::Effect;
using app::Effects;
using protocol::ConversationKey;
using protocol::ConversationTarget;

// The keys must match the ids the fixture passes to add_room. Room 7 is the one on screen, so a
// push for it takes the path of the current conversation, while a push for room 8 takes the unread
// path.
const ConversationKey kLobby = ConversationKey::Room{7};
const ConversationKey kDev = ConversationKey::Room{8};

struct Pushes {
    AppHarness h;

    // The lobby is added before dev, and the tests rely on that order when they reach the lobby as
    // rooms[0] and dev as rooms[1].
    Pushes() {
        h.sign_in("alice", 1);
        h.add_room(7, "lobby");
        h.add_room(8, "dev");
        h.app().conversations.current = kLobby;
    }
    app::App& app() { return h.app(); }
    // The session is read from the connection at the time of the call, so a pushed event counts as
    // coming from the connection the app holds now.
    Effects push(protocol::ServerMessage message) {
        return h.net(net_message(std::move(message), app().connection.session));
    }
    // The key must name a conversation that exists, because the lookup result is dereferenced
    // unchecked. The reference leads into the live app state, so the effect of a later push can be
    // read through it.
    app::ConversationView& view(const ConversationKey& key) {
        return *app::conversation_state(app(), key);
    }
};

// The cases fix how text is split and compared. A comma or an exclamation mark ends a word, while
// letters, digits, underscores and at signs stay in it. One leading at sign is then dropped:
// "@ALICE" becomes "ALICE" and matches, but "@@alice" becomes "@alice" and does not. An empty name
// matches nothing.
TEST(MentionsUser, WholeWordsWithOneAtSignInAnyAsciiCase) {
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"hi alice", "alice", true},  {"hi @ALICE!", "alice", true},
        {"alice,bob", "alice", true}, {"@@alice", "alice", false},  // only one at sign is dropped
        {"alicea", "alice", false},   {"alice_2", "alice", false},
        {"x@alice", "alice", false},  // the at sign belongs to the word
        {"éalice", "alice", true},    // a non-ASCII character ends a word
        {"Alice", "", false},         {"", "alice", false},
    };
    for (const auto& [text, name, expected] : cases)
        EXPECT_EQ(app::mentions_user(text, name), expected) << text << " / " << name;
}

TEST(IncomingMessages, CountUnreadAndMentionsOutsideTheCurrentConversation) {
    Pushes p;
    p.push(room_message(8, record(20, "bob", "morning")));
    p.push(room_message(8, record(21, "carol", "hey @alice")));
    p.push(room_message(8, record(15, "dave", "late")));    // older: in id order, still unread
    p.push(room_message(8, record(21, "carol", "again")));  // duplicate: dropped
    const app::ConversationView& dev = p.view(kDev);
    EXPECT_EQ(message_ids(dev), (std::vector<std::uint64_t>{15, 20, 21}));
    EXPECT_EQ(dev.unread, 3u);
    // The mark stays on the message that was the first to arrive unread, not on the lowest id: 15
    // came after 20, so 20 is kept although 15 now stands above it.
    EXPECT_EQ(dev.first_unread, 20u);
    EXPECT_TRUE(dev.mentioned);

    // The user's own message naming the user never marks a mention.
    Pushes own;
    own.push(room_message(8, record(1, "alice", "note to alice")));
    // Counting and mentioning are separate decisions: the user's own message in a room that is not
    // shown still raises unread to 1.
    EXPECT_FALSE(own.view(kDev).mentioned);
    EXPECT_EQ(own.view(kDev).unread, 1u);

    // Messages for rooms the user is not in are ignored.
    Pushes unknown;
    unknown.push(room_message(99, record(1, "bob", "x")));
    // The count stays at the fixture's two rooms, so a push for room 99 does not create an entry.
    EXPECT_EQ(unknown.app().conversations.rooms.size(), 2u);
}

// With the view at scroll 0 a new message counts nowhere. At scroll 4 the next one raises
// new_below to 1 and sets message_anchored, while unread stays 0 because the conversation is the
// one shown.
TEST(IncomingMessages, TheCurrentConversationCountsOnlyBelowAScrolledView) {
    Pushes p;
    p.push(room_message(7, record(1, "bob", "a")));
    EXPECT_EQ(p.view(kLobby).new_below, 0u);
    EXPECT_FALSE(p.app().frame.message_anchored);
    p.view(kLobby).scroll = 4;
    p.push(room_message(7, record(2, "bob", "b")));
    EXPECT_EQ(p.view(kLobby).new_below, 1u);
    EXPECT_EQ(p.view(kLobby).unread, 0u);
    EXPECT_TRUE(p.app().frame.message_anchored);
}

// After the first three steps the lines are 10, local, 30. The late message 20 goes directly
// before 30, giving 10, local, 20, 30, so a local line keeps its place after the message it
// followed.
TEST(IncomingMessages, APushedMessageLandsAfterTheLocalLinesBeforeIt) {
    Pushes p;
    p.push(room_message(7, record(10, "bob", "a")));
    app::push_local_line(p.app(), "local");
    p.push(room_message(7, record(30, "bob", "c")));
    p.push(room_message(7, record(20, "bob", "b")));
    const auto& lines = p.view(kLobby).lines;
    ASSERT_EQ(lines.size(), 4u);
    // This index tells the two possible places apart: putting 20 right after 10 would move the
    // local line to index 2, and the id list alone would not show it.
    EXPECT_TRUE(lines[1].is<app::ConversationLine::Local>());
    EXPECT_EQ(message_ids(p.view(kLobby)), (std::vector<std::uint64_t>{10, 20, 30}));
}

// The carol row moves up from its old place, and the unknown peer dave gets a new row at the
// front, so the order becomes dave, carol, bob.
TEST(IncomingMessages, DirectMessagesMoveTheirConversationToTheTop) {
    Pushes p;
    p.h.add_direct("bob");
    p.h.add_direct("carol");
    p.push(direct_message("carol", record(5, "carol", "hi")));
    p.push(direct_message("dave", record(6, "dave", "new here")));
    ASSERT_EQ(p.app().conversations.directs.size(), 3u);
    EXPECT_EQ(p.app().conversations.directs[0].peer, "dave");
    EXPECT_EQ(p.app().conversations.directs[1].peer, "carol");
    EXPECT_EQ(p.app().conversations.directs[0].view.unread, 1u);
    // A duplicate still moves the conversation up and changes nothing else.
    p.push(direct_message("carol", record(5, "carol", "hi")));
    EXPECT_EQ(p.app().conversations.directs[0].peer, "carol");
    // Message 5 was counted on its first arrival, so the repeat leaves unread at 1.
    EXPECT_EQ(p.app().conversations.directs[0].view.unread, 1u);
}

TEST(IncomingMessages, AMessageEndsItsAuthorsTypingMark) {
    Pushes p;
    // Bob has to be listed first, since a typing push from someone who is not a member of the room
    // sets no mark.
    p.app().conversations.rooms[0].members = {{"bob", true}};
    p.push(typing_changed(ConversationTarget::Room{7}, "bob"));
    ASSERT_EQ(p.app().typing.others.size(), 1u);
    p.push(room_message(7, record(1, "bob", "done")));
    EXPECT_TRUE(p.app().typing.others.empty());
}

TEST(Membership, JoinedSortsAndCountsLeftCountsUnlessTheLoadedListLacksTheUser) {
    Pushes p;
    // This reference is used across several pushes but not after alice's own leave, which removes
    // the entry it refers to.
    app::RoomEntry& lobby = p.app().conversations.rooms[0];
    lobby.members = {{"zed", true}, {"amy", false}};
    lobby.info.member_count = 2;
    p.push(member_joined(7, "kim"));
    EXPECT_EQ(lobby.members,
              (std::vector<protocol::RoomMember>{{"amy", false}, {"kim", true}, {"zed", true}}));
    EXPECT_EQ(lobby.info.member_count, 3u);
    // Kim is already listed, so the repeated join leaves the count at 3.
    p.push(member_joined(7, "kim"));
    EXPECT_EQ(lobby.info.member_count, 3u);

    p.push(member_left(7, "ghost"));  // not loaded: the count still drops
    EXPECT_EQ(lobby.info.member_count, 2u);
    // From here the list counts as complete. A leave by someone it lacks then tells nothing new,
    // so the second leave by ghost keeps the count at 2.
    lobby.members_loaded = true;
    p.push(member_left(7, "ghost"));
    EXPECT_EQ(lobby.info.member_count, 2u);
    p.push(member_left(7, "amy"));
    EXPECT_EQ(lobby.info.member_count, 1u);
    // The list and the count differ by design of the steps: the first leave by ghost lowered the
    // count without a row to remove. The list went from three rows to two, the count from 3 to 1.
    EXPECT_EQ(lobby.members.size(), 2u);

    // The own user leaving forgets the room and opens the next one.
    p.push(member_left(7, "alice"));
    EXPECT_EQ(app::find_room(p.app(), 7), nullptr);
    EXPECT_EQ(p.app().conversations.current, kDev);
}

// The banned flag changes just the verb in the status, which is not marked as an error. With the
// lobby gone, the dev view is checked to show that the text was not also written there as a line.
TEST(Membership, RemovalForgetsTheRoomAndSaysWhoDidIt) {
    for (const auto& [banned, text] :
         {std::pair{false, "kicked by mod"}, std::pair{true, "banned by mod"}}) {
        Pushes p;
        p.push(removed_from_room(7, "mod", banned));
        EXPECT_EQ(app::find_room(p.app(), 7), nullptr);
        ASSERT_TRUE(p.app().notices.status.has_value());
        EXPECT_EQ(p.app().notices.status->text, text);
        EXPECT_FALSE(p.app().notices.status->error);
        // Not added to any conversation.
        EXPECT_TRUE(p.view(kDev).lines.empty());
    }
}

TEST(Membership, TopicAndPresence) {
    Pushes p;
    p.app().conversations.rooms[0].members = {{"bob", true}};
    p.app().conversations.rooms[1].members = {{"bob", true}};
    p.push(topic_changed(7, "new topic"));
    EXPECT_EQ(p.app().conversations.rooms[0].info.topic, "new topic");
    p.push(typing_changed(ConversationTarget::Room{7}, "bob"));
    // One offline push has three results: bob's typing mark ends, the presence map records him as
    // offline, and his row is updated in both rooms that list him.
    p.push(presence_changed("bob", false));
    EXPECT_TRUE(p.app().typing.others.empty());
    EXPECT_EQ(p.app().members.presence.at("bob"), false);
    EXPECT_FALSE(p.app().conversations.rooms[0].members[0].online);
    EXPECT_FALSE(p.app().conversations.rooms[1].members[0].online);
}

TEST(TypingMarks, SetOnlyForMembersAndMatchingPeers) {
    Pushes p;
    app::App& app = p.app();
    app.conversations.rooms[0].members = {{"bob", true}};
    p.push(typing_changed(ConversationTarget::Room{7}, "bob"));
    const app::TypingKey bob_in_lobby{kLobby, "bob"};
    ASSERT_TRUE(app.typing.others.contains(bob_in_lobby));
    // A mark carries its own expiry, six seconds after the app's current time.
    EXPECT_EQ(app.typing.others.at(bob_in_lobby), app.now + 6s);

    p.push(typing_changed(ConversationTarget::Room{7}, "carol"));      // not a member
    p.push(typing_changed(ConversationTarget::Room{7}, "alice"));      // the user itself
    p.push(typing_changed(ConversationTarget::Peer{"dave"}, "dave"));  // no row needed
    p.push(typing_changed(ConversationTarget::Peer{"dave"}, "erin"));  // another name
    // The two marks are bob in the lobby and dave in the direct conversation. In a direct
    // conversation the typing name must equal the peer, so erin typing to dave's key adds none.
    EXPECT_EQ(app.typing.others.size(), 2u);
    EXPECT_TRUE(
        app.typing.others.contains(app::TypingKey{ConversationKey::Direct{"dave"}, "dave"}));

    // The false flag removes the mark at once, without waiting for the six seconds to pass.
    p.push(typing_changed(ConversationTarget::Room{7}, "bob", false));
    EXPECT_FALSE(app.typing.others.contains(bob_in_lobby));
}

TEST(Reactions, ReplaceTheSummariesOfAKnownMessage) {
    Pushes p;
    p.push(room_message(7, record(3, "bob", "x")));
    app::push_local_line(p.app(), "local");
    const std::vector<protocol::ReactionSummary> summaries = {{"+1", {"bob", "carol"}}};
    p.push(reactions_changed(ConversationTarget::Room{7}, 3, summaries));
    // No message 4 is loaded, so this push must be ignored and leave message 3 as it is.
    p.push(reactions_changed(ConversationTarget::Room{7}, 4, {{"x", {"y"}}}));
    // Message 3 was pushed before the local line, so it is at index 0.
    const auto& record3 =
        std::get<app::ConversationLine::Message>(p.view(kLobby).lines[0].value).record;
    EXPECT_EQ(record3.reactions, summaries);
}

TEST(VoiceParticipants, AListWithoutTheOwnSessionEndsVoice) {
    Pushes p;
    app::App& app = p.app();
    app.connection.capabilities = {"voice"};
    app.voice.room = 7;
    app.voice.session_id = 42;
    app.voice.connected = true;
    app.voice.generation = 2;
    // The room is marked as having a participant request out. The pushed list for that room clears
    // the mark, as the first check below shows.
    app.voice.participant_requests = {7};
    // Both speakers get the same expiry, so the loss of carol's mark comes from her muted entry in
    // the list and not from time passing.
    app.voice.talking_until = {{"bob", app.now + 1s}, {"carol", app.now + 1s}};

    protocol::VoiceParticipant muted_carol = participant(44, "carol");
    muted_carol.muted = true;
    Effects effects = p.push(
        voice_participants(7, {participant(42, "alice"), participant(43, "bob"), muted_carol}));
    EXPECT_TRUE(app.voice.participant_requests.empty());
    EXPECT_EQ(app.voice.talking_until.size(), 1u);
    EXPECT_TRUE(app.voice.talking_until.contains("bob"));
    ASSERT_FALSE(effects.empty());
    EXPECT_TRUE(effects[0].get_if<Effect::Voice>()->command.is<voice::VoiceCommand::Participants>())
        << describe(effects);

    // Session 42 is missing from this list, so the app leaves voice and reports it. The list
    // itself is still stored for room 7, with bob as its one entry.
    effects = p.push(voice_participants(7, {participant(43, "bob")}));
    EXPECT_FALSE(app.voice.room.has_value());
    ASSERT_TRUE(app.notices.status.has_value());
    EXPECT_EQ(app.notices.status->text, "Voice session ended; microphone stopped");
    EXPECT_EQ(app.voice.participants.at(7).size(), 1u);

    // Without the capability the push is dropped.
    Pushes off;
    off.push(voice_participants(7, {participant(1, "bob")}));
    EXPECT_TRUE(off.app().voice.participants.empty());
}

TEST(RadioQueue, StoredOnlyWithTheCapabilityAndForwardedWhileTuned) {
    Pushes p;
    app::App& app = p.app();
    protocol::RadioQueueState state;
    state.room_id = 7;
    state.listeners = 3;
    // Without the capability the push yields no effects and stores no state. The same state is
    // pushed again below, once the capability is set.
    EXPECT_TRUE(p.push(radio_queue(state)).empty());
    EXPECT_TRUE(app.radio.session.states.empty());

    app.connection.capabilities = {"radio"};
    app.radio.room = 7;
    app.radio.generation = 9;
    const Effects effects = p.push(radio_queue(state));
    // The command carries the room and the generation set above, 7 and 9, so the worker can match
    // it to the current tune-in.
    EXPECT_EQ(effects, (Effects{Effect::Radio{radio::RadioCommand::NowPlaying{state, 7, 1, 9}}}))
        << describe(effects);
    ASSERT_TRUE(app.radio.session.states.contains(7));
    // The arrival time is stored with the state because the playback position is later worked out
    // from the time passed since then.
    EXPECT_EQ(app.radio.session.states.at(7).arrived, app.now);
}

}  // namespace
}  // namespace lorvane::apptest
