// The test chat server: its request decoder against the client's encoder, its state's answers
// as pure values, and the whole server driven by the real network task (two clients on one
// runtime on the test clock, the server on its own threads).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lorvane/attachments/records.hpp"
#include "lorvane/attachments/service.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/net/event_queue.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/net/net_task.hpp"
#include "lorvane/protocol/conversation.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"
#include "support/chat_server.hpp"
#include "support/chat_server_requests.hpp"
#include "support/chat_server_state.hpp"
#include "support/side_server.hpp"
#include "support/test_pki.hpp"

namespace lorvane::test {
namespace {

using namespace std::chrono_literals;
using protocol::ClientRequest;
using protocol::ConversationTarget;
using protocol::ServerMessage;
using R = ClientRequest;
using M = ServerMessage;

// ---- the request decoder ----

TEST(ChatServerRequests, EveryRequestKindDecodesToWhatWasEncoded) {
    // Requests that name a conversation take either a room or a peer, so one target of each sort
    // is spread over the list below.
    const ConversationTarget room = ConversationTarget::Room{7};
    const ConversationTarget peer = ConversationTarget::Peer{"bob"};
    // GetRoomHistory and ReserveAttachment appear twice each, to carry their optional field both
    // absent and present: `before` as nothing and 55, the replied-to message as nothing and 44.
    const std::vector<ClientRequest> requests = {
        R::GifSearch{"cats"},
        R::Hello{},
        R::Ping{},
        R::GetCapabilities{},
        R::VoiceJoin{3},
        R::VoiceLeave{},
        R::GetVoiceParticipants{4},
        R::SetVoiceState{true, false},
        R::VoiceAuthorize{"token"},
        R::Register{"dave", "pw", "invite"},
        R::Login{"alice", "secret"},
        R::ListRooms{},
        R::CreateRoom{"new"},
        R::JoinRoom{"lobby"},
        R::LeaveRoom{9},
        R::SetTopic{9, ""},
        R::KickMember{9, "bob"},
        R::BanMember{9, "bob"},
        R::UnbanMember{9, "bob"},
        R::GetRoomMembers{9},
        R::SendRoomMessage{9, "hi there"},
        R::GetRoomHistory{9, std::nullopt, 100},
        R::GetRoomHistory{9, 55, 3},
        R::SendDirectMessage{"bob", "psst"},
        R::GetDirectHistory{"bob", 12, 100},
        R::SetTyping{room, true},
        R::SendReply{peer, "yes", 5},
        R::SetReaction{room, 5, "+1", false},
        R::GetRadioQueue{1},
        R::SetRadioListening{1, true},
        R::StartRadioUpload{1, "a.mp3", 1000},
        R::OpenRadioStream{1},
        R::VoteSkipTrack{1, 2},
        R::RemoveTrack{1, 3},
        R::MediaAuthorize{"ticket"},
        R::AddRadioLink{1, "https://example.com/a.mp3"},
        R::ReserveAttachment{peer, "a.png", 10, "caption", std::nullopt},
        R::ReserveAttachment{room, "a.png", 10, "", 44},
        R::DownloadAttachment{"0123456789abcdef0123456789abcdef"},
        R::AuthorizeAttachmentTransfer{"ticket"},
    };
    // One flag for each alternative of the request variant, found by its index. A kind that is
    // counted in CLIENT_REQUEST_KINDS but has no entry above leaves its flag false, and the check
    // after the loop fails.
    std::vector<bool> seen(protocol::CLIENT_REQUEST_KINDS);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.kind_name());
        seen[request.value.index()] = true;
        const auto frame = protocol::encode_request(request, 42);
        // The assertion ends the test on an encoder failure, so the frame is not dereferenced when
        // there is none.
        ASSERT_TRUE(frame.ok());
        const auto decoded = decode_client_request(*frame);
        ASSERT_TRUE(decoded.ok()) << decoded.error().debug();
        EXPECT_EQ(*decoded, request);
    }
    EXPECT_TRUE(std::ranges::all_of(seen, [](bool b) { return b; })) << "a kind is not covered";
}

TEST(ChatServerRequests, RefusesWhatNoClientSends) {
    // Each case starts from a properly encoded request and spoils one thing, so the error it gets
    // can only come from that change. Here the payload stays valid and the opcode alone is
    // replaced.
    auto frame = *protocol::encode_request(R::SendRoomMessage{9, "hi"}, 1);
    // A server opcode.
    frame.opcode = 0x0310;
    EXPECT_TRUE(decode_client_request(frame).error().is<protocol::ProtocolError::UnknownOpcode>());
    // A required field missing.
    auto missing = *protocol::encode_request(R::SendRoomMessage{9, "hi"}, 1);
    // SendRoomMessage carries a room and a text. Cutting the payload after the first field must be
    // reported as a missing field, not taken as an empty text.
    missing.payload.resize(12);  // field 1 alone
    EXPECT_TRUE(decode_client_request(missing).error().is<protocol::ProtocolError::MissingField>());
    // A Hello with other magic.
    auto hello = *protocol::encode_request(R::Hello{}, 1);
    // One byte is overwritten in place, so the payload keeps its length and the decoder has to
    // object to the value itself.
    hello.payload[4] = 'X';
    EXPECT_TRUE(decode_client_request(hello).error().is<protocol::ProtocolError::InvalidValue>());
}

// ---- the state, without sockets ----

// A state with the demo world and signed-in sessions.
class StateTest : public ::testing::Test {
protected:
    // options() is static because it runs while state_ is still being built. Seeding follows at
    // once, since the tests count on the demo accounts, rooms, invite and welcome message being
    // there.
    StateTest() : state_(options()) { demo::seed(state_); }

    // The fixed clock gives each message the time 1000, so it can be compared exactly. The limit
    // of 20 bytes lets short texts reach the boundary: 20 pass and 21 are refused.
    static ChatOptions options() {
        ChatOptions o;
        o.now_ms = [] { return std::uint64_t{1000}; };
        o.max_message_bytes = 20;
        return o;
    }

    // Each call opens a new session, so calling it twice for one user gives that user two. The
    // deliveries of the sign-in are dropped; a test that wants to see the presence pushes has to
    // log in by hand.
    SessionId signed_in(const std::string& user) {
        const auto id = state_.open_session();
        state_.handle(id, 1, R::Hello{});
        auto out = state_.handle(id, 2, R::Login{user, std::string(demo::kPassword)});
        EXPECT_TRUE(out.deliveries.at(0).message.is<M::Authenticated>());
        return id;
    }

    // The messages of `out` for `session`.
    static std::vector<Delivery> to(const std::vector<Delivery>& out, SessionId session) {
        // The order of the deliveries is kept. For the asking session the reply therefore comes
        // first and a push to that same session after it, which is why tests use at(0) for replies
        // and back() for pushes.
        std::vector<Delivery> mine;
        for (const auto& d : out)
            if (d.session == session) mine.push_back(d);
        return mine;
    }

    // Looks at the first delivery only and gives null when there is none or it is no error. The
    // pointer leads into `o`: with a temporary outcome it may be used within the same expression,
    // but not stored.
    static const M::Error* error_of(const ChatState::Outcome& o) {
        return o.deliveries.empty() ? nullptr : o.deliveries[0].message.get_if<M::Error>();
    }

    // The identifiers are looked up by name at each call because the state hands them out itself.
    // The room must exist, as the optional is dereferenced unchecked; seeding sees to that.
    std::uint64_t lobby() const { return *state_.room_id(std::string(demo::kLobby)); }
    std::uint64_t random() const { return *state_.room_id(std::string(demo::kRandom)); }

    // Tests that need other options assign a new ChatState here. That drops the seeded world and
    // the open sessions, so they have to seed and sign in again.
    ChatState state_;
};

// A login before the hello closes its session. A wrong password after the hello does not end the
// conversation: the same session `s` goes on to be refused a room list and then signs in at its
// fourth request.
TEST_F(StateTest, SignInNeedsHelloAndTheRightPassword) {
    const auto id = state_.open_session();
    auto early = state_.handle(id, 1, R::Login{"alice", std::string(demo::kPassword)});
    ASSERT_NE(error_of(early), nullptr);
    EXPECT_EQ(error_of(early)->message, "say hello first");
    EXPECT_TRUE(early.close);

    const auto s = state_.open_session();
    auto welcome = state_.handle(s, 1, R::Hello{});
    ASSERT_EQ(welcome.deliveries.size(), 1u);
    // The server name is the default from ChatOptions and 20 is the message limit set in
    // options(), so the client learns the limit the state enforces.
    EXPECT_EQ(welcome.deliveries[0].message,
              ServerMessage(M::Welcome{1, "test server", 20, protocol::MAX_FRAME_LENGTH}));
    EXPECT_EQ(welcome.deliveries[0].request_id, 1u);

    auto wrong = state_.handle(s, 2, R::Login{"alice", "nope"});
    ASSERT_NE(error_of(wrong), nullptr);
    EXPECT_EQ(error_of(wrong)->message, "invalid username or password");
    EXPECT_EQ(error_of(wrong)->code, static_cast<std::uint16_t>(ChatError::SignIn));
    // The refused login must leave no user on the session. It has said hello by now, so the answer
    // is about signing in and not about the hello.
    EXPECT_EQ(error_of(state_.handle(s, 3, R::ListRooms{}))->message, "not signed in");

    auto ok = state_.handle(s, 4, R::Login{"alice", std::string(demo::kPassword)});
    const auto* auth = ok.deliveries.at(0).message.get_if<M::Authenticated>();
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->username, "alice");
    ASSERT_EQ(auth->rooms.size(), 1u);  // lobby; random is bob's alone
    // The last value is the number of members, not of those online: alice, bob and carol are in
    // the lobby while only alice is signed in.
    EXPECT_EQ(auth->rooms[0],
              (protocol::RoomInfo{lobby(), "lobby", std::string(demo::kLobbyTopic), "alice", 3}));
    EXPECT_EQ(state_.user_of(s), "alice");
}

// The cases share one state and build on their order. The refused attempts with the right code
// must leave the invite open, or the sixth case could not register dave; the seventh then shows
// that this success used it up.
TEST_F(StateTest, AnInviteRegistersOneAccount) {
    struct Case {
        std::string user;
        std::string invite;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {"dave", "wrong", "invalid invite code"},
        {"bad name", std::string(demo::kInvite), "invalid username"},
        {"Dave", std::string(demo::kInvite), "invalid username"},
        {"d", std::string(demo::kInvite), "invalid username"},
        {"bob", std::string(demo::kInvite), "username is already taken"},
        {"dave", std::string(demo::kInvite), {}},
        {"erin", std::string(demo::kInvite), "invalid invite code"},  // used up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " " + c.invite);
        // A fresh session for each case keeps them apart: an accepted registration also signs its
        // session in, and that one could not register again.
        const auto s = state_.open_session();
        state_.handle(s, 1, R::Hello{});
        auto out = state_.handle(s, 2, R::Register{c.user, "pw", c.invite});
        if (c.error.empty()) {
            const auto* auth = out.deliveries.at(0).message.get_if<M::Authenticated>();
            ASSERT_NE(auth, nullptr);
            EXPECT_EQ(auth->username, c.user);
            // Registering puts the new user in no room, not even the lobby.
            EXPECT_TRUE(auth->rooms.empty());
        } else {
            ASSERT_NE(error_of(out), nullptr);
            EXPECT_EQ(error_of(out)->message, c.error);
        }
    }
    // The new account signs in with its password.
    const auto s = state_.open_session();
    state_.handle(s, 1, R::Hello{});
    EXPECT_TRUE(state_.handle(s, 2, R::Login{"dave", "pw"})
                    .deliveries.at(0)
                    .message.is<M::Authenticated>());
}

// Signs alice in twice, so that delivery is tested for each session and not just once for each
// user.
TEST_F(StateTest, RoomMessagesReachEverySessionOfEveryMember) {
    const auto alice = signed_in("alice");
    const auto alice2 = signed_in("alice");
    const auto bob = signed_in("bob");
    auto out = state_.handle(bob, 5, R::SendRoomMessage{lobby(), "hi all"});
    // The sender gets two deliveries: the acceptance that answers request 5, then the message
    // itself as a push, just as the other members see it.
    ASSERT_EQ(to(out.deliveries, bob).size(), 2u);
    EXPECT_TRUE(to(out.deliveries, bob)[0].message.is<M::MessageAccepted>());
    EXPECT_EQ(to(out.deliveries, bob)[0].request_id, 5u);
    for (SessionId s : {alice, alice2, bob}) {
        const auto mine = to(out.deliveries, s);
        ASSERT_FALSE(mine.empty());
        // The push is the last delivery for all three sessions. For bob the acceptance stands
        // before it, while alice's two sessions get nothing else.
        const auto* pushed = mine.back().message.get_if<M::RoomMessage>();
        ASSERT_NE(pushed, nullptr);
        EXPECT_EQ(mine.back().request_id, 0u);
        EXPECT_EQ(pushed->room_id, lobby());
        EXPECT_EQ(pushed->message.author, "bob");
        EXPECT_EQ(pushed->message.text, "hi all");
        EXPECT_EQ(pushed->message.sent_at_ms, 1000u);
    }
    EXPECT_EQ(state_.room_history(lobby()).back().text, "hi all");

    // Not a member, no such room, empty and over-long texts.
    struct Case {
        std::uint64_t room;
        std::string text;
        ChatError code;
        std::string_view message;
    };
    // alice is not in the second room, 999 is no room at all, and 21 bytes is one over the limit
    // of 20. The first two have error codes of their own because the client forgets the room on
    // either.
    const Case cases[] = {
        {random(), "x", ChatError::NotMember, "you are not a member of this room"},
        {999, "x", ChatError::NoSuchRoom, "no such room"},
        {lobby(), "", ChatError::Invalid, "message is empty"},
        {lobby(), std::string(21, 'x'), ChatError::Invalid, "message is too long"},
    };
    for (const auto& c : cases) {
        auto refused = state_.handle(alice, 6, R::SendRoomMessage{c.room, c.text});
        // Exactly one delivery means that a refused message is answered to the asking session and
        // reaches neither bob nor alice's other session.
        ASSERT_EQ(refused.deliveries.size(), 1u) << c.message;
        EXPECT_EQ(
            refused.deliveries[0].message,
            ServerMessage(M::Error{static_cast<std::uint16_t>(c.code), std::string(c.message)}));
    }
    // A text of exactly the limit is accepted.
    EXPECT_TRUE(state_.handle(alice, 7, R::SendRoomMessage{lobby(), std::string(20, 'x')})
                    .deliveries.at(0)
                    .message.is<M::MessageAccepted>());
}

// The same message goes out with a different `peer` to each side: each user finds the other one's
// name there, so a client can file the message without comparing the author with itself.
TEST_F(StateTest, DirectMessagesShowEachSideTheOther) {
    const auto alice = signed_in("alice");
    const auto bob = signed_in("bob");
    auto out = state_.handle(alice, 3, R::SendDirectMessage{"bob", "psst"});
    const auto to_bob = to(out.deliveries, bob);
    ASSERT_EQ(to_bob.size(), 1u);
    EXPECT_EQ(to_bob[0].message.get_if<M::DirectMessage>()->peer, "alice");
    const auto to_alice = to(out.deliveries, alice);
    // The sender's first delivery is the reply to the request, so the pushed copy is at index 1.
    // bob asked nothing and has the push alone.
    ASSERT_EQ(to_alice.size(), 2u);
    EXPECT_EQ(to_alice[1].message.get_if<M::DirectMessage>()->peer, "bob");
    EXPECT_EQ(to_alice[1].message.get_if<M::DirectMessage>()->message.text, "psst");

    EXPECT_EQ(error_of(state_.handle(alice, 4, R::SendDirectMessage{"nobody", "x"}))->message,
              "no such user");
    // Writing to oneself is refused with the same text as writing to an unknown user, so a direct
    // conversation has two different names.
    EXPECT_EQ(error_of(state_.handle(alice, 4, R::SendDirectMessage{"alice", "x"}))->message,
              "no such user");

    // The conversation is listed at the next sign-in of both.
    const auto again = state_.open_session();
    state_.handle(again, 1, R::Hello{});
    auto auth = state_.handle(again, 2, R::Login{"bob", std::string(demo::kPassword)});
    // bob has only received in this conversation and written nothing, yet alice is listed among
    // his peers.
    EXPECT_EQ(auth.deliveries.at(0).message.get_if<M::Authenticated>()->peers,
              (std::vector<protocol::DirectPeer>{{"alice", 1}}));
}

TEST_F(StateTest, HistoryComesInPagesOlderThanTheGivenMessage) {
    const auto alice = signed_in("alice");
    const auto room = ConversationTarget::Room{lobby()};
    // ids[0] is the seeded welcome message. The loop adds six more, which makes seven identifiers
    // from oldest to newest, ids[0] to ids[6].
    std::vector<std::uint64_t> ids = {state_.room_history(lobby()).at(0).message_id};
    for (int i = 1; i <= 6; ++i)
        ids.push_back(state_.post(room, "bob", "m" + std::to_string(i)).message_id);

    // Asks for one page and returns its identifiers together with the `more` flag, so that each
    // case below compares both at once.
    auto page = [&](std::optional<std::uint64_t> before, std::uint16_t limit) {
        auto out = state_.handle(alice, 9, R::GetRoomHistory{lobby(), before, limit});
        const auto* h = out.deliveries.at(0).message.get_if<M::History>();
        EXPECT_NE(h, nullptr);
        std::vector<std::uint64_t> got;
        for (const auto& m : h->messages)
            got.push_back(m.message_id);
        return std::pair{got, h->more};
    };
    using Page = std::pair<std::vector<std::uint64_t>, bool>;
    // Without a `before` the page holds the newest messages, still listed from old to new. Three
    // of seven are ids[4] to ids[6], and the four older ones left over set `more`.
    EXPECT_EQ(page(std::nullopt, 3), (Page{{ids[4], ids[5], ids[6]}, true}));
    // The given message is not part of the page. Asking before ids[4] yields ids[1] to ids[3], so
    // a client can pass the oldest identifier it has and gets no duplicate; ids[0] still remains,
    // so `more` is true.
    EXPECT_EQ(page(ids[4], 3), (Page{{ids[1], ids[2], ids[3]}, true}));
    // Only one message is older than ids[1]. The page is shorter than asked for, and `more` is
    // false because nothing lies behind it.
    EXPECT_EQ(page(ids[1], 3), (Page{{ids[0]}, false}));
    // Asking before the oldest message is no error: the answer is an empty page with `more` false.
    EXPECT_EQ(page(ids[0], 3), (Page{{}, false}));
    // A limit above the number of messages returns them all. 100 is also the default cap on a
    // page, and the seven messages fit under it.
    EXPECT_EQ(page(std::nullopt, 100), (Page{ids, false}));
    EXPECT_EQ(error_of(state_.handle(alice, 9, R::GetRoomHistory{random(), std::nullopt, 5}))->code,
              static_cast<std::uint16_t>(ChatError::NotMember));
}

TEST_F(StateTest, JoinLeaveTopicAndOwnerActionsTellTheMembers) {
    const auto alice = signed_in("alice");
    const auto bob = signed_in("bob");
    const auto carol = signed_in("carol");

    // carol joins bob's room: bob hears of it, carol gets the room with its members.
    auto join = state_.handle(carol, 3, R::JoinRoom{"random"});
    const auto* joined = join.deliveries.at(0).message.get_if<M::RoomJoined>();
    ASSERT_NE(joined, nullptr);
    // The list follows the order of joining and already includes the newcomer: bob, who owns the
    // room, then carol. The flag beside each name tells whether that user is online.
    EXPECT_EQ(joined->members, (std::vector<protocol::RoomMember>{{"bob", true}, {"carol", true}}));
    EXPECT_EQ(to(join.deliveries, bob).at(0).message,
              ServerMessage(M::MemberJoined{random(), "carol"}));
    // alice is signed in but not a member of this room, so its news must not reach her.
    EXPECT_TRUE(to(join.deliveries, alice).empty());

    // Only the owner sets the topic, kicks and bans.
    const std::string before = state_.room_info(random())->topic;
    // carol is a member by now. The refusal is therefore Forbidden and not NotMember, which
    // matters because the client would forget the room on the latter.
    auto refused = state_.handle(carol, 4, R::SetTopic{random(), "music"});
    ASSERT_EQ(refused.deliveries.size(), 1u) << "nobody else hears of a refused topic";
    EXPECT_EQ(error_of(refused)->code, static_cast<std::uint16_t>(ChatError::Forbidden));
    EXPECT_EQ(error_of(refused)->message, "only the room owner can do that");
    EXPECT_EQ(state_.room_info(random())->topic, before);
    // The owner gets an Ack as the reply, while the members get the change with the name of who
    // made it.
    auto topic = state_.handle(bob, 4, R::SetTopic{random(), "music"});
    EXPECT_TRUE(topic.deliveries.at(0).message.is<M::Ack>());
    EXPECT_EQ(to(topic.deliveries, carol).at(0).message,
              ServerMessage(M::TopicChanged{random(), "music", "bob"}));
    EXPECT_EQ(state_.room_info(random())->topic, "music");

    EXPECT_EQ(error_of(state_.handle(carol, 5, R::KickMember{random(), "bob"}))->message,
              "only the room owner can do that");
    // The banned user is told who did it, and the final true marks a ban. A ban takes her out of
    // the room and also keeps her out, as the refused join below shows.
    auto ban = state_.handle(bob, 6, R::BanMember{random(), "carol"});
    EXPECT_TRUE(ban.deliveries.at(0).message.is<M::Ack>());
    EXPECT_EQ(to(ban.deliveries, carol).at(0).message,
              ServerMessage(M::RemovedFromRoom{random(), "bob", true}));
    EXPECT_EQ(error_of(state_.handle(carol, 7, R::JoinRoom{"random"}))->message,
              "you are banned from this room");
    // Lifting the ban does not put carol back into the room; she has to join again herself.
    state_.handle(bob, 8, R::UnbanMember{random(), "carol"});
    EXPECT_TRUE(state_.handle(carol, 9, R::JoinRoom{"random"})
                    .deliveries.at(0)
                    .message.is<M::RoomJoined>());

    // Leaving: the others hear it, and so do the leaver's other sessions.
    const auto carol2 = signed_in("carol");
    // carol2 is a second session of the user who leaves. Membership belongs to the user, so that
    // session has to hear of it too or it would go on showing the room.
    auto leave = state_.handle(carol, 10, R::LeaveRoom{random()});
    const ServerMessage left = M::MemberLeft{random(), "carol", 0};
    EXPECT_EQ(to(leave.deliveries, bob).at(0).message, left);
    EXPECT_EQ(to(leave.deliveries, carol2).at(0).message, left);
    EXPECT_EQ(state_.members(random()), std::vector<std::string>{"bob"});
    // Leaving twice is refused, because the first request already removed the user and not merely
    // the session.
    EXPECT_EQ(error_of(state_.handle(carol, 11, R::LeaveRoom{random()}))->code,
              static_cast<std::uint16_t>(ChatError::NotMember));

    // Creating: a name in use is refused.
    EXPECT_EQ(error_of(state_.handle(alice, 12, R::CreateRoom{"lobby"}))->message,
              "a room with that name already exists");
    // Creating a room answers with RoomJoined, the same message as joining one, and makes the
    // creator its owner.
    auto created = state_.handle(alice, 13, R::CreateRoom{"books"});
    EXPECT_EQ(created.deliveries.at(0).message.get_if<M::RoomJoined>()->room.owner, "alice");
}

TEST_F(StateTest, TypingReactionsAndRepliesReachTheOthers) {
    const auto alice = signed_in("alice");
    const auto bob = signed_in("bob");
    const ConversationTarget lobby_target = ConversationTarget::Room{lobby()};
    // The reactions and the reply below all refer to the seeded welcome message, which alice
    // wrote.
    const auto welcome_id = state_.room_history(lobby()).at(0).message_id;

    auto typing = state_.handle(bob, 3, R::SetTyping{lobby_target, true});
    EXPECT_TRUE(to(typing.deliveries, bob).at(0).message.is<M::Ack>());
    // The typist gets the Ack and nothing more: TypingChanged goes to the other members, not back
    // to the one typing.
    EXPECT_EQ(to(typing.deliveries, bob).size(), 1u);
    EXPECT_EQ(to(typing.deliveries, alice).at(0).message,
              ServerMessage(M::TypingChanged{lobby_target, "bob", true}));
    EXPECT_TRUE(state_.typing(lobby_target, "bob"));
    // The same state again tells nobody.
    EXPECT_EQ(state_.handle(bob, 4, R::SetTyping{lobby_target, true}).deliveries.size(), 1u);
    // In a direct conversation the peer sees the typist's name as the target.
    auto direct = state_.handle(bob, 5, R::SetTyping{ConversationTarget::Peer{"alice"}, true});
    EXPECT_EQ(to(direct.deliveries, alice).at(0).message,
              ServerMessage(M::TypingChanged{ConversationTarget::Peer{"bob"}, "bob", true}));

    // Sets or clears one reaction on the welcome message. Adding and removing are the same request
    // and differ only in the flag.
    auto react = [&](SessionId s, const std::string& key, bool on) {
        return state_.handle(s, 6, R::SetReaction{lobby_target, welcome_id, key, on});
    };
    react(bob, "+1", true);
    auto second = react(alice, "+1", true);
    const auto second_to_bob = to(second.deliveries, bob);
    const auto* changed = second_to_bob.at(0).message.get_if<M::ReactionsChanged>();
    ASSERT_NE(changed, nullptr);
    // Two users with the same key share one summary. The names stand in the order in which they
    // reacted, bob before alice, and not in alphabetical order.
    EXPECT_EQ(changed->reactions,
              (std::vector<protocol::ReactionSummary>{{"+1", {"bob", "alice"}}}));
    // When the last user takes a reaction back, its key goes from the list as well; no entry with
    // an empty list of names stays behind.
    react(bob, "+1", false);
    auto last = react(alice, "+1", false);
    EXPECT_TRUE(
        to(last.deliveries, bob).at(0).message.get_if<M::ReactionsChanged>()->reactions.empty());
    EXPECT_EQ(
        error_of(state_.handle(bob, 7, R::SetReaction{lobby_target, 999, "+1", true}))->message,
        "no such message");

    auto reply = state_.handle(bob, 8, R::SendReply{lobby_target, "thanks", welcome_id});
    const auto reply_to_alice = to(reply.deliveries, alice);
    const auto* pushed = reply_to_alice.at(0).message.get_if<M::RoomMessage>();
    ASSERT_NE(pushed, nullptr);
    // The push carries the author and the text of the message replied to, so a client can show the
    // quote even if it has not loaded that message.
    EXPECT_EQ(pushed->message.reply,
              (protocol::ReplyPreview{welcome_id, "alice", std::string(demo::kWelcomeText)}));
}

TEST_F(StateTest, PresenceFollowsTheFirstAndLastSession) {
    const auto alice = signed_in("alice");
    // bob signs in step by step here, because signed_in() would throw away the deliveries that
    // hold the push to alice.
    const auto bob = state_.open_session();
    state_.handle(bob, 1, R::Hello{});
    auto in = state_.handle(bob, 2, R::Login{"bob", std::string(demo::kPassword)});
    EXPECT_EQ(to(in.deliveries, alice).at(0).message,
              ServerMessage(M::PresenceChanged{"bob", true}));
    const auto bob2 = signed_in("bob");
    EXPECT_TRUE(state_.close_session(bob).empty());  // bob is still online elsewhere
    auto out = state_.close_session(bob2);
    // A single delivery: alice is the only one left to tell, and the user who went offline has no
    // session to hear it. The change is announced at the last closing and not at the first.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].session, alice);
    EXPECT_EQ(out[0].message, ServerMessage(M::PresenceChanged{"bob", false}));
}

// Setting the capabilities changes what the server announces and not what it can do. "voice" is
// listed here, yet joining is refused because options() leaves the voice port at 0.
TEST_F(StateTest, CapabilitiesAndUnsupportedRequests) {
    const auto alice = signed_in("alice");
    state_.set_capabilities({"typing", "voice"});
    EXPECT_EQ(state_.handle(alice, 3, R::GetCapabilities{}).deliveries.at(0).message,
              ServerMessage(M::Capabilities{{"typing", "voice"}}));
    EXPECT_EQ(error_of(state_.handle(alice, 4, R::VoiceJoin{lobby()}))->message,
              "not supported by this server");
    // Even a frame that decoded to no request is answered under its own request id, so the client
    // can match the error before the session ends.
    auto bad = state_.refuse_frame(alice, 5, "unknown opcode");
    EXPECT_TRUE(bad.close);
    EXPECT_EQ(bad.deliveries.at(0).request_id, 5u);
}

TEST_F(StateTest, AnUploadTicketBecomesAMessageWithTheLinkAndADownloadTicketItsBytes) {
    const auto alice = signed_in("alice");
    const auto bob = signed_in("bob");
    const ConversationTarget room = ConversationTarget::Room{lobby()};
    const auto welcome_id = state_.room_history(lobby()).at(0).message_id;

    struct Refused {
        R::ReserveAttachment request;
        std::string_view error;
    };
    // Sizes are checked at both ends of the range: 0 is too small, and 8 MiB and one byte,
    // 8388609, is too large. The caption obeys the message limit, so 21 bytes are refused against
    // 20.
    const Refused refused[] = {
        {{room, "a/b.png", 3, "", std::nullopt}, "invalid attachment file name"},
        {{room, "a.png", 0, "", std::nullopt}, "attachment must hold 1 byte to 8 MiB"},
        {{room, "a.png", 8 * 1024 * 1024 + 1, "", std::nullopt},
         "attachment must hold 1 byte to 8 MiB"},
        {{room, "a.png", 3, std::string(21, 'x'), std::nullopt}, "message is too long"},
        {{ConversationTarget::Room{random()}, "a.png", 3, "", std::nullopt},
         "you are not a member of this room"},
    };
    // All of these are turned down when reserving, before any bytes are sent. They use up no
    // attachment identifier either: the upload below still gets number 1.
    for (const auto& r : refused) {
        auto out = state_.handle(alice, 3, r.request);
        ASSERT_NE(error_of(out), nullptr) << r.error;
        EXPECT_EQ(error_of(out)->message, r.error);
    }

    // Reserving posts nothing yet. The caption and the message replied to wait in the transfer
    // behind the ticket and turn into a message only when the bytes have arrived.
    auto reserved =
        state_.handle(alice, 4, R::ReserveAttachment{room, "cat pic.png", 3, "look", welcome_id});
    const auto* ticket = reserved.deliveries.at(0).message.get_if<M::AttachmentTicket>();
    ASSERT_NE(ticket, nullptr);
    EXPECT_EQ(ticket->size, 3u);
    auto upload = state_.open_transfer(ticket->ticket.view());
    ASSERT_TRUE(upload.has_value());
    EXPECT_EQ(upload->kind, Transfer::Kind::Upload);
    // Opening the transfer spends the ticket, so the same text must find nothing a second time,
    // just like one that was never issued.
    EXPECT_FALSE(state_.open_transfer(ticket->ticket.view()).has_value()) << "used twice";
    EXPECT_FALSE(state_.open_transfer("made-up").has_value());

    auto posted = state_.finish_upload(*upload, {1, 2, 3});
    const auto at_bob = to(posted.deliveries, bob);
    ASSERT_EQ(at_bob.size(), 1u);
    const auto& message = at_bob[0].message.get_if<M::RoomMessage>()->message;
    EXPECT_EQ(message.author, "alice");
    // The text is the caption, a space and the link. The identifier is 1 written with 32 digits,
    // and the file name is percent-encoded: the space becomes %20 and the dot %2E.
    EXPECT_EQ(message.text,
              "look lorvane://attachment/00000000000000000000000000000001/cat%20pic%2Epng");
    ASSERT_TRUE(message.reply.has_value());
    EXPECT_EQ(message.reply->message_id, welcome_id);
    EXPECT_EQ(state_.attachment("00000000000000000000000000000001"), (protocol::Bytes{1, 2, 3}));

    // Any request for a download names the identifier alone. bob did not upload the file, and his
    // ticket states the stored size, three bytes.
    auto download =
        state_.handle(bob, 5, R::DownloadAttachment{"00000000000000000000000000000001"});
    const auto* download_ticket = download.deliveries.at(0).message.get_if<M::AttachmentTicket>();
    ASSERT_NE(download_ticket, nullptr);
    EXPECT_EQ(download_ticket->size, 3u);
    auto transfer = state_.open_transfer(download_ticket->ticket.view());
    ASSERT_TRUE(transfer.has_value());
    EXPECT_EQ(transfer->kind, Transfer::Kind::Download);
    // A download transfer already holds the bytes to send, so whoever serves it need not go back
    // to the state.
    EXPECT_EQ(transfer->bytes, (protocol::Bytes{1, 2, 3}));
    // This identifier has the right form but nothing is stored under it, so the refusal comes from
    // the lookup.
    EXPECT_EQ(
        error_of(state_.handle(bob, 6, R::DownloadAttachment{"00000000000000000000000000000009"}))
            ->message,
        "no such attachment");
}

TEST_F(StateTest, VoiceRoomsHandOutTokensAndTellTheMembersWhoIsIn) {
    // Without a voice endpoint there are no voice rooms.
    EXPECT_EQ(error_of(state_.handle(signed_in("alice"), 3, R::VoiceJoin{lobby()}))->message,
              "not supported by this server");

    ChatOptions o = options();
    o.voice_port = 4433;
    std::vector<std::pair<std::string, std::uint64_t>> opened;
    // The callback keeps a reference to the local `opened`, while state_ lives on until the
    // fixture is destroyed. It may therefore be called only while this test body runs.
    o.voice_session_opened = [&](const std::string& token, std::uint64_t session) {
        opened.emplace_back(token, session);
    };
    // The new state knows none of the earlier sessions, including the one that was just refused,
    // and starts without accounts or rooms; hence the seeding and the new sign-ins.
    state_ = ChatState(o);
    demo::seed(state_);
    const auto a = signed_in("alice");
    const auto b = signed_in("bob");

    auto joined = state_.handle(a, 3, R::VoiceJoin{lobby()});
    const auto* reply = joined.deliveries.at(0).message.get_if<M::VoiceJoined>();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->port, 4433u);
    // The reply already lists the one who joined, with both voice flags off.
    EXPECT_EQ(
        reply->participants,
        (std::vector<protocol::VoiceParticipant>{{reply->session_id, "alice", false, false}}));
    // The voice endpoint must hear of exactly the token and session that the client is given, or
    // it could not recognise the client when it connects.
    EXPECT_EQ(opened, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {std::string(reply->token.view()), reply->session_id}}));
    EXPECT_TRUE(to(joined.deliveries, b).at(0).message.is<M::VoiceParticipants>());

    auto second = state_.handle(b, 4, R::VoiceJoin{lobby()});
    const auto bob_session = second.deliveries.at(0).message.get_if<M::VoiceJoined>()->session_id;
    // Each join gets a voice session of its own, so two users in the same room can be told apart.
    EXPECT_NE(bob_session, reply->session_id);
    auto muted = state_.handle(a, 5, R::SetVoiceState{true, false});
    // The two flags of the request come back in alice's entry as true and false. The push holds
    // the full list in the order of joining, and bob's entry is unchanged.
    EXPECT_EQ(to(muted.deliveries, b).at(0).message,
              ServerMessage(M::VoiceParticipants{lobby(),
                                                 {{reply->session_id, "alice", true, false},
                                                  {bob_session, "bob", false, false}}}));

    // Leaving the room, or the last session going, leaves its voice.
    state_.handle(b, 6, R::LeaveRoom{lobby()});
    // Only alice is left: bob gave up his membership of the room, and that ended his voice in it
    // without a VoiceLeave.
    EXPECT_EQ(state_.voice_participants(lobby()).size(), 1u);
    state_.close_session(a);
    EXPECT_TRUE(state_.voice_participants(lobby()).empty());
    // bob is still signed in but in no voice room any more, so there is no state to set.
    EXPECT_EQ(error_of(state_.handle(b, 7, R::SetVoiceState{false, false}))->message,
              "you are not in a voice room");
}

TEST_F(StateTest, TheRadioQueuesTracksCountsListenersAndSkipsByVote) {
    // The clock reads this variable, so the test moves the radio's time by adding to it. As with
    // any reference captured here, the state must not ask for the time after the test body ends.
    std::uint64_t now = 1000;
    ChatOptions o = options();
    o.now_ms = [&now] { return now; };
    state_ = ChatState(o);
    demo::seed(state_);
    const auto alice = signed_in("alice");
    const auto bob = signed_in("bob");
    const auto carol = signed_in("carol");
    // Takes the last delivery for the session, since the one who asked has an Ack before it. With
    // no delivery at all it records a failure and returns an empty state instead of reading past
    // the end.
    auto state_of = [&](const std::vector<Delivery>& out, SessionId s) {
        const auto mine = to(out, s);
        EXPECT_FALSE(mine.empty());
        return mine.empty() ? protocol::RadioQueueState{}
                            : mine.back().message.get_if<M::RadioQueue>()->state;
    };

    // Listeners tune in; everyone in the room hears of it.
    for (SessionId s : {alice, bob, carol})
        state_.handle(s, 2, R::SetRadioListening{lobby(), true});
    // Nothing is playing, so the track starts at once and does not enter the queue. A link has no
    // file name, and its address serves as the title.
    auto added = state_.handle(alice, 3, R::AddRadioLink{lobby(), "https://example.com/a.mp3"});
    EXPECT_TRUE(added.deliveries.at(0).message.is<M::Ack>());
    auto seen = state_of(added.deliveries, bob);
    ASSERT_TRUE(seen.playing.has_value());
    EXPECT_EQ(seen.playing->title, "https://example.com/a.mp3");
    EXPECT_EQ(seen.playing->added_by, "alice");
    EXPECT_EQ(seen.listeners, 3u);
    // With three listeners two votes are needed to skip a track.
    EXPECT_EQ(seen.skip_needed, 2u);
    const auto first = seen.playing->track_id;

    // A radio upload: a media ticket of the asked size; the track queues behind.
    auto ticket = state_.handle(bob, 4, R::StartRadioUpload{lobby(), "song.ogg", 1234});
    const auto* media = ticket.deliveries.at(0).message.get_if<M::MediaTicket>();
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->size, 1234u);
    auto upload = state_.open_transfer(media->ticket.view());
    ASSERT_TRUE(upload.has_value());
    EXPECT_EQ(upload->kind, Transfer::Kind::RadioUpload);
    // The ticket alone changes nothing in the radio; the track is queued when the upload is
    // finished. The first one is still playing, so the queue holds just this one, titled with its
    // file name.
    seen = state_of(state_.finish_radio_upload(*upload), carol);
    ASSERT_EQ(seen.queue.size(), 1u);
    EXPECT_EQ(seen.queue[0].title, "song.ogg");
    const auto second = seen.queue[0].track_id;
    // 24 MiB and one byte, 25165825, is one over the limit. As with attachments the size is
    // refused before any ticket is handed out.
    EXPECT_EQ(error_of(state_.handle(bob, 5,
                                     R::StartRadioUpload{lobby(), "big.ogg", 24 * 1024 * 1024 + 1}))
                  ->message,
              "track must hold 1 byte to 24 MiB");

    // The stream ticket asks for no size.
    auto stream = state_.handle(carol, 6, R::OpenRadioStream{lobby()});
    EXPECT_EQ(stream.deliveries.at(0).message.get_if<M::MediaTicket>()->size, 0u);

    // Two of three votes skip; a second vote of the same user is refused.
    now += 5000;
    // The first track began at 1000 and the clock now reads 6000, so the position is 5000.
    EXPECT_EQ(state_.radio_now(lobby()), (std::pair<std::uint64_t, std::uint64_t>{first, 5000}));
    // One vote of the two needed: the track plays on. The repeat that follows is refused and not
    // counted, or alice could skip a track on her own.
    state_.handle(alice, 7, R::VoteSkipTrack{lobby(), first});
    EXPECT_EQ(error_of(state_.handle(alice, 8, R::VoteSkipTrack{lobby(), first}))->message,
              "you already voted to skip this track");
    // bob's vote is the second and ends the first track. The queued one takes its place at 6000,
    // and the votes return to 0 so that the old ones do not count against it.
    seen = state_of(state_.handle(bob, 9, R::VoteSkipTrack{lobby(), first}).deliveries, carol);
    ASSERT_TRUE(seen.playing.has_value());
    EXPECT_EQ(seen.playing->track_id, second);
    EXPECT_EQ(seen.skip_votes, 0u);

    // A track plays 30 s, then the next (none here).
    now += 30000;
    // The second track started at 6000 and the clock reads 36000, exactly the 30000 that a track
    // lasts. Reaching the end counts as finished, and with an empty queue the answer is no track
    // at position 0.
    EXPECT_EQ(state_.radio_now(lobby()), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

    // Removing: only who added a track, or the owner.
    state_.handle(bob, 10, R::AddRadioLink{lobby(), "https://example.com/b.mp3"});
    state_.handle(bob, 11, R::AddRadioLink{lobby(), "https://example.com/c.mp3"});
    // The radio had fallen silent, so the first of the two links plays at once and only the second
    // waits. at(0) is therefore the second link.
    const auto queued = state_.radio_state(lobby(), "carol").queue.at(0).track_id;
    // carol neither added this track nor owns the room. alice did not add it either, but she is
    // the owner, so her request is accepted next.
    EXPECT_EQ(error_of(state_.handle(carol, 12, R::RemoveTrack{lobby(), queued}))->message,
              "only who added a track or the room owner can remove it");
    EXPECT_TRUE(state_.handle(alice, 13, R::RemoveTrack{lobby(), queued})
                    .deliveries.at(0)
                    .message.is<M::Ack>());
    EXPECT_TRUE(state_.radio_state(lobby(), "carol").queue.empty());
}

// ---- the server, driven by the real network task ----

// One client: a network task on the shared runtime, with every event it reports kept in order.
class Client {
public:
    // Two queues connect the client with its task: commands go in and events come out. This object
    // keeps the sending end of the first and the receiving end of the second, and the task takes
    // the opposite ends.
    Client(runtime::Runtime& rt, std::string user) : user_(std::move(user)) {
        auto commands = runtime::make_queue<net::NetCommand>(rt, net::kCommandQueueCapacity);
        auto events = net::make_event_queue(rt);
        commands_ = std::move(commands.sender);
        events_ = std::move(events.receiver);
        task_ = runtime::spawn(
            rt, net::net_task(rt, std::move(commands.receiver), std::move(events.sender)));
    }
    // A task that has not ended by itself is aborted. The fixture runs the runtime once more after
    // destroying its clients, which gives the aborted tasks their chance to finish.
    ~Client() {
        if (!task_.is_finished()) task_.abort();
    }

    void connect(std::uint16_t port, const std::filesystem::path& ca,
                 std::string password = std::string(demo::kPassword),
                 std::optional<std::string> invite = std::nullopt) {
        // Without an invite the task signs in to an existing account; with one it registers a new
        // account. The certificate authority file lets it accept the test server's certificate.
        net::ConnectParams p;
        p.host = "localhost";
        p.username = user_;
        p.password = std::move(password);
        if (invite) p.invite = protocol::SecretString(*invite);
        p.ca_cert = ca;
        p.port = port;
        ASSERT_TRUE(commands_.try_send(net::NetCommand::Connect{std::move(p)}).ok());
    }

    void send(ClientRequest request) {
        // The request is stamped with the session number of the latest message that was collected.
        // Before any message has been collected that number is still 0, so tests wait for a
        // sign-in before they send.
        net::OutgoingRequest out{{request, std::nullopt}, request, session_};
        ASSERT_TRUE(commands_.try_send(net::NetCommand::Request{std::move(out)}).ok());
    }

    void shutdown() { ASSERT_TRUE(commands_.try_send(net::NetCommand::Shutdown{}).ok()); }

    // Moves every waiting event into the log.
    void collect() {
        // try_receive does not wait: this takes what has already arrived and returns, so the
        // runtime has to run in between for more to come.
        while (auto e = events_.try_receive()) {
            if (const auto* m = e->get_if<net::NetEvent::Message>()) session_ = m->session;
            log_.push_back(std::move(*e));
        }
    }

    // The first event after the cursor that `match` accepts; the cursor moves past it.
    template <class Match>
    std::optional<net::NetEvent> take(Match&& match) {
        // Events that are passed over are gone for later calls, as the cursor moves beyond the
        // match. Tests must therefore ask for events in the order of their arrival. When nothing
        // matches the cursor stays put, and the same events are looked at again next time.
        for (std::size_t i = cursor_; i < log_.size(); ++i) {
            if (match(log_[i])) {
                cursor_ = i + 1;
                return log_[i];
            }
        }
        return std::nullopt;
    }

    const std::string& user() const { return user_; }

private:
    std::string user_;
    runtime::Sender<net::NetCommand> commands_;
    runtime::Receiver<net::NetEvent> events_;
    runtime::Task<void> task_;
    std::vector<net::NetEvent> log_;
    std::size_t cursor_ = 0;
    std::uint64_t session_ = 0;
};

class ServerTest : public ::testing::Test {
protected:
    ServerTest() {
        // The server's state is reached through update(), which sends out the deliveries that the
        // function returns. Nobody is connected yet, so there are none to return.
        server_.update([](ChatState& s) {
            demo::seed(s);
            return std::vector<Delivery>{};
        });
        // The clients take the certificate authority as a path, so it is written to a file in the
        // temporary directory, which lasts as long as the fixture.
        ca_ = dir_.write("ca.pem", test_pki().ca_pem);
    }
    // The clients go first, which aborts their tasks; the runtime then runs until those have wound
    // up. Both steps need the runtime and the server, which are still alive at this point.
    ~ServerTest() override {
        clients_.clear();
        rt_.run_until_idle();
    }

    Client& client(const std::string& user) {
        // The clients are held by pointer so that a reference handed out earlier stays valid when
        // the vector grows: tests keep `alice` while they create `bob`.
        clients_.push_back(std::make_unique<Client>(rt_, user));
        return *clients_.back();
    }

    // Runs the clients (real time: the server answers from its own threads) until `match`
    // accepts an event of `c`; the event, or nothing after 20 s.
    template <class Match>
    std::optional<net::NetEvent> next(Client& c, Match&& match) {
        std::optional<net::NetEvent> found;
        // The search is repeated on every pass, and the found event is stored from inside the
        // condition. On a time-out `found` stays empty, and the caller has to check it.
        pump_until([&] { return (found = c.take(match)).has_value(); });
        return found;
    }

    // Runs the runtime, collecting every client's events, until `done` holds or 20 s passed.
    bool pump_until(const std::function<bool()>& done) {
        // The namespace is spelled out because the plain name would find this member function
        // again.
        return test::pump_until(
            rt_,
            [&] {
                // The events of all clients are collected, not only those of the client being
                // waited for, so the others have theirs in the log when a test asks for them
                // later.
                for (auto& each : clients_)
                    each->collect();
                rt_.run_until_idle();
                return done();
            },
            20s);
    }

    // The next message of kind T that `c` received (pushed or a reply) and `match` accepts.
    template <class T, class Match>
    std::optional<T> next_message(Client& c, Match&& match) {
        auto e = next(c, [&](const net::NetEvent& e) {
            const auto* m = e.get_if<net::NetEvent::Message>();
            // Events that are no message, and messages of another kind, are skipped. The cursor
            // passes them too, so waiting for one kind gives up the earlier messages of the
            // others.
            const T* t = m ? std::get_if<T>(&m->message.value) : nullptr;
            return t && match(*t);
        });
        if (!e) return std::nullopt;
        // The condition above accepted only an event that holds a T, so neither std::get can fail
        // here.
        return std::get<T>(std::get<net::NetEvent::Message>(e->value).message.value);
    }
    template <class T>
    std::optional<T> next_message(Client& c) {
        return next_message<T>(c, [](const T&) { return true; });
    }

    // Signs in with the demo password. It returns true only if the server answered with this
    // client's own name; a refusal shows up as false after the wait runs out.
    bool sign_in(Client& c) {
        c.connect(server_.port(), ca_);
        auto auth = next_message<M::Authenticated>(c);
        return auth && auth->username == c.user();
    }

    std::uint64_t lobby() {
        return server_.read([](const ChatState& s) { return *s.room_id("lobby"); });
    }

    // The members are destroyed in reverse order: the clients first, then the directory and the
    // runtime, and the server last. Clients must not outlive the runtime on which their tasks run.
    ChatServer server_;
    runtime::Runtime rt_{runtime::test_clock};
    TempDir dir_;
    std::filesystem::path ca_;
    std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(ServerTest, TwoClientsTalkInARoomAndDirectly) {
    Client& alice = client("alice");
    Client& bob = client("bob");
    ASSERT_TRUE(sign_in(alice));
    ASSERT_TRUE(sign_in(bob));
    // alice signed in first, so she is the one who sees the other arrive. Waiting here also proves
    // that both are online before the first message is sent.
    EXPECT_TRUE(next_message<M::PresenceChanged>(
        alice, [](const M::PresenceChanged& p) { return p.user == "bob" && p.online; }));

    alice.send(R::SendRoomMessage{lobby(), "hello bob"});
    auto at_bob = next_message<M::RoomMessage>(bob);
    ASSERT_TRUE(at_bob);
    EXPECT_EQ(at_bob->room_id, lobby());
    EXPECT_EQ(at_bob->message.author, "alice");
    EXPECT_EQ(at_bob->message.text, "hello bob");
    // The sender sees it arrive as a push too, after the acceptance.
    EXPECT_TRUE(next_message<M::MessageAccepted>(alice));
    // The cursor already stands behind the acceptance, so finding the push now also proves that it
    // came second.
    auto at_alice = next_message<M::RoomMessage>(alice);
    ASSERT_TRUE(at_alice);
    // Both sides must hold the same record, including its identifier and its time.
    EXPECT_EQ(at_alice->message, at_bob->message);

    bob.send(R::SendDirectMessage{"alice", "just you"});
    auto direct = next_message<M::DirectMessage>(alice);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->peer, "bob");
    EXPECT_EQ(direct->message.text, "just you");

    bob.send(R::GetRoomHistory{lobby(), std::nullopt, 100});
    auto history = next_message<M::History>(bob);
    ASSERT_TRUE(history);
    // Two messages: the seeded welcome and alice's. The direct message between them must not turn
    // up in the room's history.
    ASSERT_EQ(history->messages.size(), 2u);
    EXPECT_EQ(history->messages[0].text, demo::kWelcomeText);
    EXPECT_EQ(history->messages[1].text, "hello bob");
    EXPECT_FALSE(history->more);
}

TEST_F(ServerTest, TypingReactionsAndPresenceReachTheOtherClient) {
    Client& alice = client("alice");
    Client& bob = client("bob");
    ASSERT_TRUE(sign_in(alice));
    ASSERT_TRUE(sign_in(bob));
    const ConversationTarget room = ConversationTarget::Room{lobby()};

    bob.send(R::GetCapabilities{});
    auto caps = next_message<M::Capabilities>(bob);
    ASSERT_TRUE(caps);
    // The server is built without options, so it announces the defaults, and a fresh ChatOptions
    // gives the list to compare with.
    EXPECT_EQ(caps->names, ChatOptions{}.capabilities);

    bob.send(R::SetTyping{room, true});
    auto typing = next_message<M::TypingChanged>(alice);
    ASSERT_TRUE(typing);
    EXPECT_EQ(*typing, (M::TypingChanged{room, "bob", true}));

    // lobby() calls read() itself. Taking the identifier in the capture finishes that call before
    // the outer one begins, so the two are not nested.
    const auto welcome =
        server_.read([id = lobby()](const ChatState& s) { return s.room_history(id).at(0); });
    bob.send(R::SetReaction{room, welcome.message_id, "+1", true});
    auto reactions = next_message<M::ReactionsChanged>(alice);
    ASSERT_TRUE(reactions);
    EXPECT_EQ(reactions->message_id, welcome.message_id);
    EXPECT_EQ(reactions->reactions, (std::vector<protocol::ReactionSummary>{{"+1", {"bob"}}}));

    // bob's client shuts down: alice sees him go offline.
    bob.shutdown();
    EXPECT_TRUE(next_message<M::PresenceChanged>(
        alice, [](const M::PresenceChanged& p) { return p.user == "bob" && !p.online; }));
}

TEST_F(ServerTest, RegistrationWithTheInviteThenSignInAgain) {
    Client& dave = client("dave");
    dave.connect(server_.port(), ca_, "dave's password", std::string(demo::kInvite));
    auto auth = next_message<M::Authenticated>(dave);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->username, "dave");
    // The reply is already here, so the server has handled the registration and the invite must be
    // gone.
    EXPECT_FALSE(
        server_.read([](const ChatState& s) { return s.invite_open(std::string(demo::kInvite)); }));

    // A second registration with the used invite is refused: the client gives up with the text.
    Client& erin = client("erin");
    erin.connect(server_.port(), ca_, "pw", std::string(demo::kInvite));
    // A refused registration ends in Closed, which carries the server's own text, and not in
    // Disconnected, which announces a retry.
    auto closed = next(erin, [](const net::NetEvent& e) { return e.is<net::NetEvent::Closed>(); });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->get_if<net::NetEvent::Closed>()->error, "invalid invite code");

    // A wrong password the same way.
    Client& mallory = client("alice");
    // The account exists and belongs to the demo world, so the refusal is due to the password
    // alone.
    mallory.connect(server_.port(), ca_, "guess");
    closed = next(mallory, [](const net::NetEvent& e) { return e.is<net::NetEvent::Closed>(); });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->get_if<net::NetEvent::Closed>()->error, "invalid username or password");
}

TEST_F(ServerTest, TheAttachmentServiceUploadsAndDownloadsOverTransferConnections) {
    namespace at = lorvane::attachments;
    Client& alice = client("alice");
    Client& bob = client("bob");
    ASSERT_TRUE(sign_in(alice));
    ASSERT_TRUE(sign_in(bob));

    auto requests = runtime::make_queue<at::AttachmentRequest>(rt_, at::kCommandQueueCapacity);
    auto events = runtime::make_queue<at::AttachmentEvent>(rt_, at::kEventQueueCapacity);
    // The service needs some function for web downloads. This one fails whenever it is called, so
    // a picture that arrives below must have come over a transfer connection.
    at::DownloadImageBytes no_web = [](std::string, std::string,
                                       bool) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        co_return err(std::string("no web downloads here"));
    };
    // The receiving end of the requests moves into the service, while the event sender is only
    // copied, so the test keeps one of its own.
    auto service =
        runtime::spawn(rt_, at::attachment_service(rt_, std::move(requests.receiver), events.sender,
                                                   {at::make_attachment_blocking_permits(rt_),
                                                    images::make_decode_permits(rt_), no_web}));
    // Takes at most one event per pass and stops at the first, so a second event stays in the
    // queue for the next call. An empty result means the wait ran out.
    auto next_event = [&]() -> std::optional<at::AttachmentEvent> {
        std::optional<at::AttachmentEvent> e;
        pump_until([&] {
            if (auto r = events.receiver.try_receive()) e.emplace(std::move(*r));
            return e.has_value();
        });
        return e;
    };
    // Transfers go to the same port as the chat connection; it is the ticket that tells them
    // apart.
    const config::ServerEndpoint endpoint{"localhost", ca_, server_.port()};
    const auto png = demo::one_pixel_png();

    // The size is fixed at the reservation. The upload below announces the same png.size() and
    // sends exactly these bytes.
    alice.send(R::ReserveAttachment{ConversationTarget::Room{lobby()}, "dot.png", png.size(),
                                    "a dot", std::nullopt});
    auto ticket = next_message<M::AttachmentTicket>(alice);
    ASSERT_TRUE(ticket);
    auto prepared = std::make_shared<at::PreparedAttachment>();
    prepared->file_name = "dot.png";
    prepared->bytes = std::make_shared<const std::vector<std::uint8_t>>(png.begin(), png.end());
    ASSERT_TRUE(requests.sender
                    .try_send(at::AttachmentRequest::Upload{endpoint, ticket->ticket, prepared, 1,
                                                            1, png.size()})
                    .ok());
    auto uploaded = next_event();
    ASSERT_TRUE(uploaded && uploaded->is<at::AttachmentEvent::Uploaded>());
    EXPECT_TRUE(uploaded->get_if<at::AttachmentEvent::Uploaded>()->result.ok())
        << uploaded->get_if<at::AttachmentEvent::Uploaded>()->result.error();

    // bob sees the message with the link, and fetches the picture through it.
    auto message = next_message<M::RoomMessage>(bob);
    ASSERT_TRUE(message);
    // The first attachment of a fresh server has the identifier 1, which is why the link can be
    // written out in full. The dot of the file name is encoded as %2E.
    const std::string link = "lorvane://attachment/00000000000000000000000000000001/dot%2Epng";
    EXPECT_EQ(message->message.text, "a dot " + link);
    bob.send(R::DownloadAttachment{"00000000000000000000000000000001"});
    auto download_ticket = next_message<M::AttachmentTicket>(bob);
    ASSERT_TRUE(download_ticket);
    EXPECT_EQ(download_ticket->size, png.size());
    ASSERT_TRUE(requests.sender
                    .try_send(at::AttachmentRequest::Download{
                        link, 9, endpoint, download_ticket->ticket, 1, download_ticket->size})
                    .ok());
    auto downloaded = next_event();
    ASSERT_TRUE(downloaded && downloaded->is<at::AttachmentEvent::Downloaded>());
    const auto& result = downloaded->get_if<at::AttachmentEvent::Downloaded>()->result;
    ASSERT_TRUE(result.ok()) << result.error();
    // The service returns a decoded picture and not raw bytes, so a still image of one pixel by
    // one shows that the file survived both ways intact.
    const auto* still = result->get_if<images::DecodedImage::Still>();
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->image.width, 1u);
    EXPECT_EQ(still->image.height, 1u);
    // The service would go on waiting for requests. It is aborted here, and the fixture's
    // destructor then runs the runtime until the task has ended.
    service.abort();
}

// A bare side connection: TLS to the server (the test CA trusted), frames written and read
// with blocking calls bounded by a 10 s socket time-out.
class SideConnection {
public:
    // Connects and completes the TLS handshake at once. Failures are not thrown but kept in
    // connected_, so a test has to check connected() before it sends. The time-outs are set before
    // connecting so that the handshake is bounded by them as well.
    SideConnection(std::uint16_t port, const std::filesystem::path& ca) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
        // With peer verification on, the handshake fails unless the certificate leads back to the
        // given authority, so connected() also vouches for the server's certificate.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        SSL_set_fd(ssl_, fd_);
        // The handshake is tried only if the TCP connection stands, because && stops at the first
        // failure.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     SSL_connect(ssl_) == 1;
    }
    // SSL_set_fd leaves the socket in the caller's hands, so freeing the SSL object does not close
    // it and it is closed separately, last.
    ~SideConnection() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    // The raw handles have one owner; a copy would free them a second time.
    SideConnection(const SideConnection&) = delete;
    SideConnection& operator=(const SideConnection&) = delete;

    bool connected() const { return connected_; }

    bool send(const ClientRequest& request) {
        // Each request goes out under the id 1. A frame that answers it carries 1 too, while one
        // that the server sends unasked carries 0.
        const auto frame = protocol::encode_request(request, 1);
        const auto wire = protocol::encode_frame(*frame);
        return SSL_write(ssl_, wire->data(), static_cast<int>(wire->size())) ==
               static_cast<int>(wire->size());
    }

    // The next frame as a server message with its request id.
    std::optional<std::pair<ServerMessage, std::uint32_t>> read() {
        // One TLS read may bring several frames or only part of one. The decoder keeps an
        // incomplete frame for the next read, and whole frames beyond the first wait in frames_
        // for later calls.
        while (frames_.empty()) {
            std::uint8_t buf[16384];
            const int n = SSL_read(ssl_, buf, sizeof buf);
            // A closed connection, an error and the 10 s time-out all end up here and give no
            // message.
            if (n <= 0) return std::nullopt;
            auto frames = decoder_.push(protocol::ByteSpan(buf, static_cast<std::size_t>(n)));
            if (!frames) return std::nullopt;
            for (auto& f : *frames)
                frames_.push_back(std::move(f));
        }
        auto frame = std::move(frames_.front());
        frames_.erase(frames_.begin());
        auto message = protocol::decode_server_message(frame);
        if (!message) return std::nullopt;
        return std::pair{std::move(*message), frame.request_id};
    }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
    protocol::FrameDecoder decoder_;
    std::vector<protocol::Frame> frames_;
};

TEST_F(ServerTest, ARadioStreamTicketOpensATwentyMillisecondToneOfThePlayingTrack) {
    Client& alice = client("alice");
    ASSERT_TRUE(sign_in(alice));
    alice.send(R::AddRadioLink{lobby(), "https://example.com/a.mp3"});
    auto queue = next_message<M::RadioQueue>(alice);
    // The stream plays whatever the room's radio plays, so the test first makes sure that a track
    // is on; its identifier is compared with the chunks below.
    ASSERT_TRUE(queue && queue->state.playing);
    alice.send(R::OpenRadioStream{lobby()});
    auto ticket = next_message<M::MediaTicket>(alice);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->size, 0u);

    // A wrong ticket is refused.
    SideConnection wrong(server_.port(), ca_);
    ASSERT_TRUE(wrong.connected());
    ASSERT_TRUE(wrong.send(R::MediaAuthorize{"no-such-ticket"}));
    auto refused = wrong.read();
    ASSERT_TRUE(refused);
    // 7 is ChatError::NotFound: an unknown ticket gets an error as its answer before anything else
    // happens on the connection.
    EXPECT_EQ(refused->first, ServerMessage(M::Error{7, "invalid transfer ticket"}));

    SideConnection media(server_.port(), ca_);
    ASSERT_TRUE(media.connected());
    // A side connection says no hello and does not sign in. The ticket from alice's chat
    // connection is its first request and stands for all of that.
    ASSERT_TRUE(media.send(R::MediaAuthorize{ticket->ticket}));
    auto ready = media.read();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->first, ServerMessage(M::MediaReady{0}));
    EXPECT_EQ(ready->second, 1u);
    std::uint64_t last_position = 0;
    std::uint64_t first_position = 0;
    // Half a second of chunks: each starts where the one before ended, or the tone breaks.
    for (std::uint64_t i = 0; i < 25; ++i) {
        // 25 chunks of 20 ms make the half second.
        auto chunk = media.read();
        ASSERT_TRUE(chunk);
        const auto* audio = chunk->first.get_if<M::RadioAudio>();
        ASSERT_NE(audio, nullptr);
        // The chunks answer no request, unlike the MediaReady before them, so their request id is
        // 0.
        EXPECT_EQ(chunk->second, 0u);
        EXPECT_EQ(audio->stream_key, lobby());
        EXPECT_EQ(audio->track_id, queue->state.playing->track_id);
        // 48000 frames a second give 960 in 20 ms. Two channels at two bytes a sample make 4 bytes
        // a frame, so a chunk holds 3840 bytes.
        EXPECT_EQ(audio->sample_rate, 48000u);
        EXPECT_EQ(audio->channels, 2u);
        // 960 stereo frames: within the client's 4,096 bytes and rate / 50 + 1 frames.
        EXPECT_EQ(audio->pcm.size(), 960u * 4);
        EXPECT_GE(audio->position_ms, last_position);
        last_position = audio->position_ms;
        // The track was already playing when the stream was opened, so the first position is not
        // known in advance. The later ones are measured from it: the third chunk must stand at the
        // first position plus 40 ms.
        if (i == 0) first_position = audio->position_ms;
        EXPECT_EQ(audio->position_ms, first_position + 20 * i);
    }
}

TEST_F(ServerTest, ADroppedConnectionIsRetriedAndSignsInAgain) {
    Client& alice = client("alice");
    ASSERT_TRUE(sign_in(alice));
    server_.drop("alice");
    auto lost =
        next(alice, [](const net::NetEvent& e) { return e.is<net::NetEvent::Disconnected>(); });
    ASSERT_TRUE(lost);
    // The first retry is announced with a delay of one second, which is what the test clock is
    // moved by further down.
    EXPECT_EQ(lost->get_if<net::NetEvent::Disconnected>()->retry_delay, 1s);
    // The client's timers follow the test clock, and nobody has moved it yet, so there must be no
    // second connection however much real time has passed.
    EXPECT_EQ(server_.accepted(), 1u);

    rt_.advance(1s);
    auto again = next_message<M::Authenticated>(alice);
    ASSERT_TRUE(again);
    EXPECT_EQ(server_.accepted(), 2u);
    // Exactly one session shows that the dropped one was cleared away and does not linger beside
    // the new one. The check waits because the server works on its own threads.
    EXPECT_TRUE(
        server_.wait_until([](const ChatState& s) { return s.sessions_of("alice").size() == 1; }));
}

TEST_F(ServerTest, AStalledServerMissesThePongAndTheClientGoes) {
    Client& alice = client("alice");
    ASSERT_TRUE(sign_in(alice));
    // A stalled server keeps the connection open but answers nothing, so the client can notice the
    // loss only by its own time-out.
    server_.set_stalled(true);
    // The client pings after 30 s of quiet and waits 15 s for the answer.
    rt_.advance(30s);
    // Moving the clock makes the ping timer due; running the runtime lets the task write the ping.
    rt_.run_until_idle();
    // The ping reaches the server, which does not read it.
    for (int i = 0; i < 4000 && !server_.wait_unread_input(5ms); ++i) {
        // An io_context that has run out of work must be restarted before it can run again. A pass
        // waits at most about 5 ms here and 5 ms in the loop condition, so 4000 passes bound the
        // loop to roughly 40 s.
        rt_.io_context().restart();
        rt_.io_context().run_one_for(5ms);
        rt_.run_until_idle();
    }
    // The loop may also have ended by its count, so the arrival is checked once more without
    // waiting. Only then is the clock moved on, so that the time-out belongs to a ping that was
    // really sent.
    ASSERT_TRUE(server_.wait_unread_input(0ms));
    rt_.advance(15s);
    auto lost =
        next(alice, [](const net::NetEvent& e) { return e.is<net::NetEvent::Disconnected>(); });
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->get_if<net::NetEvent::Disconnected>()->error, "Pong timed out");

    // Once the server answers again the retry signs in.
    server_.set_stalled(false);
    // The loss is followed by a retry after one second, as with a dropped connection, and the
    // clock has to be moved for it to start.
    rt_.advance(1s);
    EXPECT_TRUE(next_message<M::Authenticated>(alice));
}

TEST_F(ServerTest, ARefusingServerResetsNewConnections) {
    server_.set_refusing(true);
    Client& alice = client("alice");
    alice.connect(server_.port(), ca_);
    // A failure of the very first attempt ends in Closed, whereas a connection lost after signing
    // in was reported as Disconnected with a retry.
    auto closed = next(alice, [](const net::NetEvent& e) { return e.is<net::NetEvent::Closed>(); });
    ASSERT_TRUE(closed);
    // The reset can reach the client while its connect is still completing, or in the handshake.
    const std::string& error = closed->get_if<net::NetEvent::Closed>()->error;
    EXPECT_TRUE(error.starts_with("TLS handshake failed: ") ||
                error.starts_with("Connection failed: "))
        << error;
    // The reset came before any request could be handled, so no user may be left signed in.
    EXPECT_EQ(server_.read([](const ChatState& s) { return s.signed_in_sessions(); }), 0u);

    server_.set_refusing(false);
    // Closed ends the attempt and not the task: the same client takes a second Connect command and
    // signs in.
    EXPECT_TRUE(sign_in(alice));
}

}  // namespace
}  // namespace lorvane::test
