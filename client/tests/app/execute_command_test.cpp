// Commands typed into the composer and submitted with Enter: the connection guard, what each
// command queues and for which conversation, and what a refusal leaves behind.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/commands.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/voice.hpp"
#include "lorvane/commands/parser.hpp"

namespace lorvane::apptest {
namespace {

using app::Effects;
using protocol::ClientRequest;
using protocol::ConversationKey;
using protocol::ConversationTarget;

// The conversation each queued request was filed under.
std::vector<std::optional<ConversationKey>> request_conversations(const Effects& effects) {
    // Requests without a conversation stay in the list as an empty entry, so "filed under none"
    // differs from "no request at all". Effects of other kinds are skipped.
    std::vector<std::optional<ConversationKey>> out;
    for (const app::Effect& e : effects) {
        if (const auto* r = e.get_if<app::Effect::Request>()) {
            out.push_back(r->request.pending.conversation);
        }
    }
    return out;
}

// A signed-in App in room 7 "lobby" (history and members already loaded).
struct InRoom {
    AppHarness h;
    InRoom() {
        h.sign_in();
        app::RoomEntry& lobby = h.add_room(7, "lobby");
        // Marking the history and the members as loaded keeps requests for them from mixing with
        // those of the command under test. MembersAsksOnceAndOpensTheListEachTime switches the
        // second flag off to see that request.
        lobby.view.history_loaded = true;
        lobby.members_loaded = true;
        h.app().conversations.current = ConversationKey::Room{7};
    }
    Effects submit(std::string_view line) {
        // Replaces what the composer holds, so a line that was refused and left there does not run
        // into the next one.
        h.app().composer.field.set_text(line);
        return h.enter();
    }
    std::string status() const {
        // An absent status reads as an empty text. The status outlives the command that set it, so
        // a test that expects the same text twice has to reset it in between.
        return h.app().notices.status ? h.app().notices.status->text : "";
    }
};

// "hello" stands for a plain message, the rest for commands. Each line gets its own InRoom,
// because a refusal leaves text in the composer and a line in the room's view, and the counts
// below expect exactly one.
TEST(ExecuteCommand, ServerCommandsNeedTheConnection) {
    const char* const guarded[] = {"hello",       "/join x",  "/create x", "/leave",
                                   "/msg bob hi", "/topic t", "/kick bob", "/ban bob",
                                   "/unban bob",  "/list"};
    for (const char* line : guarded) {
        InRoom r;
        // Only the phase changes after the sign-in. The current room stays, so the missing
        // connection is the reason for each refusal.
        r.h.app().connection.phase = app::ConnectionPhase::Connecting{};
        const Effects effects = r.submit(line);
        EXPECT_TRUE(requests_in(effects).empty()) << line << ": " << describe(effects);
        EXPECT_EQ(r.status(), app::kNotConnected) << line;
        EXPECT_TRUE(r.h.app().notices.status->error);
        // The refused line stays for correcting; the error also became a local line.
        EXPECT_EQ(r.h.app().composer.field.text(), line);
        EXPECT_EQ(r.h.app().conversations.rooms[0].view.lines.size(), 1u) << line;
        // Matters for "/msg bob hi": a message that cannot be sent must not leave a newly opened
        // conversation with bob behind.
        EXPECT_EQ(r.h.app().conversations.directs.size(), 0u) << line;
    }
}

TEST(ExecuteCommand, LocalCommandsWorkWhileConnecting) {
    InRoom r;
    r.h.app().connection.phase = app::ConnectionPhase::Connecting{};
    // Without a text there is nothing to send, so this only opens the conversation and needs no
    // server, unlike "/msg bob hi" in the test above.
    Effects effects = r.submit("/msg bob");
    EXPECT_EQ(r.h.app().conversations.current, ConversationKey{ConversationKey::Direct{"bob"}});
    EXPECT_TRUE(requests_in(effects).empty()) << describe(effects);

    effects = r.submit("/help");
    EXPECT_TRUE(r.h.app().overlay.current.is<app::Overlay::Help>());
    // Closed by hand because submit() goes through the Enter key, which has to reach the composer
    // and not an open overlay.
    r.h.app().overlay.current = app::Overlay::None{};

    effects = r.submit("/voice test");
    EXPECT_EQ(r.status(), app::kMicTestStarted);
    EXPECT_FALSE(r.h.app().notices.status->error);
    effects = r.submit("/quit");
    EXPECT_EQ(effects, (Effects{app::Effect::Quit{}}));
}

TEST(ExecuteCommand, MessagesRespectTheServerLimitAndTheConversation) {
    InRoom r;
    r.h.app().connection.max_message_bytes = 500;
    // The characters are ASCII, so 501 of them are 501 bytes, one over the limit set above. The
    // 500 sent next are exactly at the limit and pass.
    Effects effects = r.submit(std::string(501, 'm'));
    EXPECT_TRUE(requests_in(effects).empty());
    EXPECT_EQ(r.status(), "Message exceeds 500 bytes");

    effects = r.submit(std::string(500, 'm'));
    EXPECT_EQ(
        requests_in(effects),
        (std::vector<ClientRequest>{ClientRequest::SendRoomMessage{7, std::string(500, 'm')}}));
    EXPECT_EQ(request_conversations(effects),
              (std::vector<std::optional<ConversationKey>>{ConversationKey::Room{7}}));
    EXPECT_TRUE(r.h.app().composer.field.empty());
    // Two lines were submitted but only one is in the history: the refused one was not recorded.
    ASSERT_EQ(r.h.app().composer.field.history_size(), 1u);

    r.h.app().conversations.current = ConversationKey::Direct{"bob"};
    r.h.add_direct("bob");
    // The spaces around the text are part of the message and are sent as typed.
    effects = r.submit("  hi  ");
    EXPECT_EQ(requests_in(effects),
              (std::vector<ClientRequest>{ClientRequest::SendDirectMessage{"bob", "  hi  "}}));

    r.h.app().conversations.current.reset();
    r.h.app().notices.status.reset();
    effects = r.submit("hello");
    EXPECT_TRUE(requests_in(effects).empty());
    EXPECT_EQ(r.status(), app::kNoConversationSelected);
    // With nowhere to send it, the text must stay in the composer so that the user does not lose
    // it.
    EXPECT_EQ(r.h.app().composer.field.text(), "hello");
}

TEST(ExecuteCommand, RepliesNeedTheCapabilityAndClearTheTarget) {
    InRoom r;
    const app::ReplyTarget target{"bob", "question?", 41};
    r.h.app().composer.reply_target = target;
    Effects effects = r.submit("answer");
    EXPECT_TRUE(requests_in(effects).empty());
    EXPECT_EQ(r.status(), app::kRepliesUnsupported);
    // A refusal keeps the target along with the text. Had the target been dropped, submitting the
    // same line again would send an ordinary message instead of a reply.
    EXPECT_EQ(r.h.app().composer.reply_target, target);

    // With the capability present the same line goes out as a reply to message 41, and only then
    // is the target cleared.
    r.h.app().connection.capabilities.insert("replies");
    effects = r.submit("answer");
    EXPECT_EQ(requests_in(effects), (std::vector<ClientRequest>{ClientRequest::SendReply{
                                        ConversationTarget::Room{7}, "answer", 41}}));
    EXPECT_FALSE(r.h.app().composer.reply_target.has_value());
}

TEST(ExecuteCommand, RoomCommandsNeedARoomAndFileTheirRequests) {
    InRoom r;
    // Commands about the room carry its id 7 and are filed under it, while join, create and list
    // belong to no conversation. The rows also fix the parsing: a leading '@' or '#' is dropped
    // from a name, and after "/topic" one space separates and any further one is kept, so two
    // spaces give " new topic".
    const struct {
        const char* line;
        ClientRequest request;
        std::optional<ConversationKey> conversation;
    } cases[] = {
        {"/topic", ClientRequest::SetTopic{7, ""}, ConversationKey::Room{7}},
        {"/topic  new topic", ClientRequest::SetTopic{7, " new topic"}, ConversationKey::Room{7}},
        {"/kick @bob", ClientRequest::KickMember{7, "bob"}, ConversationKey::Room{7}},
        {"/ban bob", ClientRequest::BanMember{7, "bob"}, ConversationKey::Room{7}},
        {"/unban bob", ClientRequest::UnbanMember{7, "bob"}, ConversationKey::Room{7}},
        {"/leave", ClientRequest::LeaveRoom{7}, ConversationKey::Room{7}},
        {"/join #dev", ClientRequest::JoinRoom{"dev"}, std::nullopt},
        {"/create dev", ClientRequest::CreateRoom{"dev"}, std::nullopt},
        {"/list", ClientRequest::ListRooms{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const Effects effects = r.submit(c.line);
        EXPECT_EQ(requests_in(effects), (std::vector<ClientRequest>{c.request})) << c.line;
        EXPECT_EQ(request_conversations(effects),
                  (std::vector<std::optional<ConversationKey>>{c.conversation}))
            << c.line;
    }

    r.h.add_direct("bob");
    r.h.app().conversations.current = ConversationKey::Direct{"bob"};
    for (const char* line :
         {"/topic", "/kick bob", "/ban bob", "/unban bob", "/leave", "/members"}) {
        // All six lines expect the same text, so without the reset a line that set no status would
        // pass on the one left by the line before.
        r.h.app().notices.status.reset();
        const Effects effects = r.submit(line);
        EXPECT_TRUE(requests_in(effects).empty()) << line;
        EXPECT_EQ(r.status(), app::kNoRoomSelected) << line;
        // "/members" is in the list for this check: without a room it must not open an empty
        // member list.
        EXPECT_FALSE(r.h.app().overlay.current.is_open()) << line;
    }
}

TEST(ExecuteCommand, MsgOpensTheDirectConversationFirstInTheList) {
    InRoom r;
    r.h.add_direct("carol");
    Effects effects = r.submit("/msg alice hi");
    EXPECT_EQ(r.status(), app::kCannotMessageYourself);
    // The one conversation is carol's. Neither refusal, writing to oneself or a text that is too
    // long, may add another.
    EXPECT_EQ(r.h.app().conversations.directs.size(), 1u);

    // "four" has 4 bytes against a limit of 3. The length is checked before bob's conversation is
    // opened, as the count after it shows.
    r.h.app().connection.max_message_bytes = 3;
    effects = r.submit("/msg bob four");
    EXPECT_EQ(r.status(), "Message exceeds 3 bytes");
    EXPECT_EQ(r.h.app().conversations.directs.size(), 1u);
    r.h.app().connection.max_message_bytes = 4000;

    r.h.app().connection.phase = app::ConnectionPhase::Connecting{};
    effects = r.submit("/msg @bob");
    ASSERT_EQ(r.h.app().conversations.directs.size(), 2u);
    // The new conversation goes in front of carol's, which was there first, and the '@' is not
    // part of the peer's name.
    EXPECT_EQ(r.h.app().conversations.directs[0].peer, "bob");
    EXPECT_EQ(r.h.app().conversations.current, ConversationKey{ConversationKey::Direct{"bob"}});
    EXPECT_TRUE(requests_in(effects).empty()) << describe(effects);

    // An existing conversation is reused, not added again.
    r.h.app().connection.phase = app::ConnectionPhase::Connected{};
    effects = r.submit("/msg carol hello there");
    EXPECT_EQ(r.h.app().conversations.directs.size(), 2u);
    EXPECT_EQ(r.h.app().conversations.current, ConversationKey{ConversationKey::Direct{"carol"}});
    const std::vector<ClientRequest> requests = requests_in(effects);
    ASSERT_FALSE(requests.empty());
    // Only the last request is compared, because opening the conversation while connected may
    // queue others ahead of the message.
    EXPECT_EQ(requests.back(),
              (ClientRequest{ClientRequest::SendDirectMessage{"carol", "hello there"}}));
    EXPECT_EQ(request_conversations(effects).back(),
              ConversationKey{ConversationKey::Direct{"carol"}});
}

TEST(ExecuteCommand, MembersAsksOnceAndOpensTheListEachTime) {
    InRoom r;
    // InRoom starts with the members loaded, so the flag is cleared to make the first "/members"
    // ask. The second asks nothing although no reply has arrived: having asked is enough to
    // suppress another request.
    r.h.app().conversations.rooms[0].members_loaded = false;
    Effects effects = r.submit("/members");
    EXPECT_TRUE(r.h.app().overlay.current.is<app::Overlay::Members>());
    EXPECT_EQ(requests_in(effects), (std::vector<ClientRequest>{ClientRequest::GetRoomMembers{7}}));
    r.h.app().overlay.current = app::Overlay::None{};
    effects = r.submit("/members");
    EXPECT_TRUE(r.h.app().overlay.current.is<app::Overlay::Members>());
    EXPECT_TRUE(requests_in(effects).empty()) << describe(effects);
}

TEST(ExecuteCommand, LocalSettingsAndOverlays) {
    InRoom r;
    r.submit("/typing off");
    EXPECT_FALSE(r.h.app().options.share_typing);
    EXPECT_EQ(r.status(), app::kTypingDisabled);
    EXPECT_FALSE(r.h.app().notices.status->error);
    r.submit("/typing on");
    EXPECT_TRUE(r.h.app().options.share_typing);
    EXPECT_EQ(r.status(), app::kTypingEnabled);

    Effects effects = r.submit("/mouse off");
    // The change needs both halves: the effect that reaches the terminal and the option, checked
    // next, that the App keeps.
    EXPECT_EQ(effects, (Effects{app::Effect::SetMouseCapture{false}}));
    EXPECT_FALSE(r.h.app().options.mouse_capture);

    r.submit("/notices");
    EXPECT_EQ(r.h.app().overlay.current, app::Overlay{app::Overlay::Notices{0}});
    r.h.app().overlay.current = app::Overlay::None{};

    // "/emoji" empties the composer before the history would record it.
    const std::size_t history = r.h.app().composer.field.history_size();
    r.submit("/emoji smile");
    EXPECT_TRUE(r.h.app().composer.field.empty());
    EXPECT_EQ(r.h.app().composer.field.history_size(), history);
}

TEST(ExecuteCommand, ParseErrorsKeepTheLine) {
    InRoom r;
    // The '#' alone is accepted, as "/join #dev" shows above, so it is the capital letter that
    // breaks the name rule.
    const Effects effects = r.submit("/join #Lobby");
    EXPECT_TRUE(effects.empty()) << describe(effects);
    EXPECT_EQ(r.status(), commands::kRoomNameRule);
    EXPECT_TRUE(r.h.app().notices.status->error);
    EXPECT_EQ(r.h.app().composer.field.text(), "/join #Lobby");
    // A line that does not parse stays in the composer for correcting and is not recorded in the
    // history.
    EXPECT_EQ(r.h.app().composer.field.history_size(), 0u);
}

}  // namespace
}  // namespace lorvane::apptest
