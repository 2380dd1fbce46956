// Own typing announcements, who else types, conversation labels, the finder and the message
// selection.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/finder.hpp"
#include "lorvane/app/selection.hpp"
#include "lorvane/app/typing.hpp"

namespace lorvane::apptest {
namespace {

using namespace std::chrono_literals;
using app::Effects;
using protocol::ClientRequest;
using protocol::ConversationKey;
using protocol::ConversationTarget;

const ConversationKey kLobby = ConversationKey::Room{7};
const ConversationKey kDev = ConversationKey::Room{8};

// Both rooms count as loaded, so the exact request lists below hold typing announcements and no
// history or member requests. Each back() means the room added just before it, so the flag must be
// set before the next add_room.
AppHarness typing_app(std::set<std::string> capabilities = {"typing"}) {
    AppHarness h;
    h.sign_in("alice", 1);
    h.add_room(7, "lobby").view.history_loaded = true;
    h.app().conversations.rooms.back().members_loaded = true;
    h.add_room(8, "dev").view.history_loaded = true;
    h.app().conversations.rooms.back().members_loaded = true;
    h.app().conversations.current = kLobby;
    h.app().connection.capabilities = std::move(capabilities);
    return h;
}

ClientRequest set_typing(std::uint64_t room, bool active) {
    return ClientRequest::SetTyping{ConversationTarget::Room{room}, active};
}

TEST(OwnTyping, OneAnnouncementPerThreeSecondsOfTyping) {
    AppHarness h = typing_app();
    EXPECT_EQ(requests_in(h.type("h")), (std::vector<ClientRequest>{set_typing(7, true)}));
    h.tick(1s);
    // The announcement is only 1 s old, so this key sends nothing, but it does restart the quiet
    // period.
    EXPECT_TRUE(requests_in(h.type("i")).empty());
    h.tick(2s);  // 3 s after the first announcement, 2 s after the last key
    // Two clocks run here: the announcement is 3 s old and may be repeated, while the key at 1 s
    // keeps the quiet period from having run out.
    EXPECT_EQ(requests_in(h.type("!")), (std::vector<ClientRequest>{set_typing(7, true)}));
}

TEST(OwnTyping, ThreeQuietSecondsWithdrawTheAnnouncement) {
    AppHarness h = typing_app();
    h.type("h");
    EXPECT_TRUE(requests_in(h.tick(2900ms)).empty());
    // 2900 ms plus 100 ms is exactly 3 s, so the limit itself already withdraws the announcement.
    EXPECT_EQ(requests_in(h.tick(100ms)), (std::vector<ClientRequest>{set_typing(7, false)}));
    EXPECT_FALSE(h.app().typing.conversation.has_value());
}

TEST(OwnTyping, SwitchingConversationWithdrawsTheOldOneOnly) {
    AppHarness h = typing_app();
    h.type("draft");
    Effects effects;
    // Opening the other room puts the withdrawal into these effects at once, without waiting for
    // the quiet period.
    app::open_conversation(h.app(), kDev, effects);
    EXPECT_EQ(requests_in(effects), (std::vector<ClientRequest>{set_typing(7, false)}))
        << describe(effects);
    // The old announcement is already withdrawn and room 8 has none yet, so even 5 quiet seconds
    // give nothing to send.
    EXPECT_TRUE(requests_in(h.tick(5s)).empty());
    EXPECT_EQ(requests_in(h.type("x")), (std::vector<ClientRequest>{set_typing(8, true)}));
}

TEST(OwnTyping, CommandsAndBlankTextNeverAnnounce) {
    AppHarness h = typing_app();
    EXPECT_TRUE(requests_in(h.type("/join dev")).empty());
    // Typing appends to the field, so it is emptied first; otherwise the blanks would follow the
    // command and not be tested alone.
    h.app().composer.field.clear();
    EXPECT_TRUE(requests_in(h.type("   ")).empty());
    // Blank text withdraws an earlier announcement.
    h.app().composer.field.clear();
    h.type("a");
    // Deleting the only character leaves an empty field, which withdraws at once although no time
    // has passed.
    EXPECT_EQ(requests_in(h.key(term::KeyCode::Backspace)),
              (std::vector<ClientRequest>{set_typing(7, false)}));
}

TEST(OwnTyping, WithoutTheCapabilityNothingIsSentButTheStateClears) {
    AppHarness h = typing_app({});
    EXPECT_TRUE(requests_in(h.type("hello")).empty());
    // Set by hand, because typing without the capability leaves no announcement that stop_typing
    // could clear.
    h.app().typing.conversation.emplace(kLobby, h.now());
    Effects effects;
    app::stop_typing(h.app(), effects);
    EXPECT_TRUE(effects.empty());
    EXPECT_FALSE(h.app().typing.conversation.has_value());
    EXPECT_FALSE(h.app().typing.since.has_value());
}

TEST(TypingText, NamesOthersTypingHereInByteOrder) {
    AppHarness h = typing_app();
    app::App& app = h.app();
    EXPECT_FALSE(app::typing_text(app).has_value());
    // Stores the time at which the entry runs out. With 0 s left that time equals now, which
    // already counts as expired.
    const auto mark = [&](ConversationKey key, std::string user, app::Duration left = 5s) {
        app.typing.others[app::TypingKey{std::move(key), std::move(user)}] = app.now + left;
    };
    mark(kLobby, "bobby");
    EXPECT_EQ(app::typing_text(app), "bobby is typing...");
    mark(kLobby, "bob");
    mark(kDev, "zed");            // another conversation
    mark(kLobby, "alice");        // the user itself
    mark(kLobby, "expired", 0s);  // not yet removed by a tick
    // "bob" was added after "bobby" but sorts before it, being its prefix. Of the five entries
    // only these two are in this room, unexpired and not the user.
    EXPECT_EQ(app::typing_text(app), "bob and bobby are typing...");
    mark(kLobby, "carol");
    // From three names on only the number is shown: bob, bobby and carol.
    EXPECT_EQ(app::typing_text(app), "3 people are typing...");
}

TEST(ConversationLabels, TitlesAndFinderRanks) {
    AppHarness h = typing_app();
    app::App& app = h.app();
    // Room 7 was added first, so it is entry 0; its title must follow the new name.
    app.conversations.rooms[0].info.name = "general";
    h.add_direct("agent");
    h.add_direct("zoe");
    EXPECT_EQ(app::conversation_title(app, kLobby), "#general");
    // An id without a room entry still gets a title, made from the number.
    EXPECT_EQ(app::conversation_title(app, ConversationKey::Room{99}), "room 99");
    EXPECT_EQ(app::conversation_title(app, ConversationKey::Direct{"zoe"}), "@zoe");

    // "gen": a prefix of general's bare label, scattered in "@agent"; "dev" is not matched.
    EXPECT_EQ(app::conversation_finder_rows(app, "  GEN "),
              (std::vector<ConversationKey>{kLobby, ConversationKey::Direct{"agent"}}));
    // "ev" occurs in order in "#dev" only.
    EXPECT_EQ(app::conversation_finder_rows(app, "ev"), (std::vector<ConversationKey>{kDev}));
    // "e" is inside all four labels and starts none of them, so they rank alike and the rooms come
    // before the direct conversations.
    EXPECT_EQ(app::conversation_finder_rows(app, "e"),
              (std::vector<ConversationKey>{kLobby, kDev, ConversationKey::Direct{"agent"},
                                            ConversationKey::Direct{"zoe"}}));
    EXPECT_EQ(app::conversation_finder_rows(app, "zoe").front(), ConversationKey::Direct{"zoe"});
    h.add_direct("ezoe");
    // The whole label "@zoe" matches from its start, while in "@ezoe" the characters are only
    // scattered, so the exact one leads.
    EXPECT_EQ(app::conversation_finder_rows(app, "@zoe"),
              (std::vector<ConversationKey>{ConversationKey::Direct{"zoe"},
                                            ConversationKey::Direct{"ezoe"}}));
    // An empty query filters nothing out: two rooms and three direct conversations.
    EXPECT_EQ(app::conversation_finder_rows(app, "").size(), 5u);
}

TEST(MessageSelection, MovesBetweenMessagesSkippingLocalLines) {
    AppHarness h = typing_app();
    app::App& app = h.app();
    EXPECT_FALSE(app::selected_message(app));
    // Without messages a move has nothing to land on and must leave the selection unset.
    app::move_message_selection(app, true);
    EXPECT_FALSE(app.conversations.selected_message_id.has_value());

    h.net(net_message(room_message(7, record(1, "bob", "one")), 1));
    // Placed between the two messages, so a move from one to the other has to step over it.
    app::push_local_line(app, "local");
    h.net(net_message(room_message(7, record(2, "bob", "two")), 1));
    app::move_message_selection(app, false);  // nothing selected: the newest
    EXPECT_EQ(app.conversations.selected_message_id, 2u);
    // Already at the newest message, so moving towards newer ones stays there and does not wrap.
    app::move_message_selection(app, false);
    EXPECT_EQ(app.conversations.selected_message_id, 2u);
    // True moves to older messages: from 2 past the local line to 1. The same move from 1 stays,
    // as nothing is older.
    app::move_message_selection(app, true);
    EXPECT_EQ(app.conversations.selected_message_id, 1u);
    app::move_message_selection(app, true);
    EXPECT_EQ(app.conversations.selected_message_id, 1u);
    ASSERT_NE(app::selected_message(app), nullptr);
    EXPECT_EQ(app::selected_message(app)->text, "one");

    app.conversations.selected_message_id = 40;  // gone
    EXPECT_EQ(app::selected_message(app), nullptr);
    // A selected id that no message has counts as no selection, so the move starts again at the
    // newest message, even in the older direction.
    app::move_message_selection(app, true);
    EXPECT_EQ(app.conversations.selected_message_id, 2u);
}

}  // namespace
}  // namespace lorvane::apptest
