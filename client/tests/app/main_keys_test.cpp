// The keys of the main screen: the command popup, Tab name completion, the selection keys and
// the composer's submission.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/commands.hpp"
#include "lorvane/app/main_keys.hpp"
#include "lorvane/commands/parser.hpp"

namespace lorvane::apptest {
namespace {

using app::Effects;
using protocol::ClientRequest;
using protocol::ConversationKey;
using term::KeyCode;

// Signed in, in room 7 "lobby" (members alice and alan) with rooms "lounge" and "dev" and a
// direct conversation with alice; everything already loaded.
struct MainScreen {
    AppHarness h;
    MainScreen() {
        h.sign_in("zed");
        // The reference is used before the next add_room, which may move the entries. The members
        // are given with alice first, while the completion tests expect alan first.
        app::RoomEntry& lobby = h.add_room(7, "lobby");
        lobby.members = {{"alice", true}, {"alan", false}};
        h.add_room(8, "lounge");
        h.add_room(9, "dev");
        for (app::RoomEntry& room : h.app().conversations.rooms) {
            room.view.history_loaded = true;
            room.members_loaded = true;
        }
        h.add_direct("alice").view.history_loaded = true;
        h.app().conversations.current = ConversationKey::Room{7};
    }
    app::App& app() { return h.app(); }
    std::string_view text() { return h.app().composer.field.text(); }
    std::size_t cursor() { return h.app().composer.field.cursor(); }
    std::string status() { return h.app().notices.status ? h.app().notices.status->text : ""; }
    // Returns the effects of the last key press; those of earlier presses are overwritten, and
    // zero presses give an empty list.
    Effects left(int n) {
        Effects all;
        for (int i = 0; i < n; ++i)
            all = h.key(KeyCode::Left);
        return all;
    }
    // Composer text with the cursor at `cursor`, set directly.
    void compose(std::string_view text, std::size_t cursor) {
        // The text goes in before the cursor, since the position refers to the new text. No key is
        // handled here, so a dismissed popup stays dismissed and a very long line needs no typing.
        h.app().composer.field.set_text(text);
        h.app().composer.field.set_cursor(cursor);
    }
};

// Enter has two roles. On "/jo" it completes the name just as Tab does, because the typed word is
// not yet the whole command; on "/join " it submits.
TEST(CommandPopup, TabAndEnterCompleteThenEnterSubmits) {
    MainScreen s;
    s.h.type("/jo");
    EXPECT_TRUE(app::command_popup_active(s.app()));
    s.h.tab();
    EXPECT_EQ(s.text(), "/join ");
    EXPECT_EQ(s.cursor(), 6u);

    s.app().composer.field.clear();
    s.h.type("/jo");
    s.h.enter();
    EXPECT_EQ(s.text(), "/join ");
    EXPECT_EQ(s.cursor(), 6u);
    // No usage message yet: this shows that the first Enter completed without submitting.
    EXPECT_FALSE(s.app().notices.status.has_value());
    const Effects effects = s.h.enter();
    EXPECT_TRUE(requests_in(effects).empty()) << describe(effects);
    EXPECT_EQ(s.status(), commands::kJoinUsage);
    // A command refused for a missing argument stays in the composer, so the user can finish it.
    EXPECT_EQ(s.text(), "/join ");
}

TEST(CommandPopup, SubCommandCompletionKeepsTheRestOfTheLine) {
    MainScreen s;
    s.h.type("/radio vo 50");
    // The line has 12 characters, so three steps left put the cursor at 9, directly behind "vo".
    // Completion replaces that word, ending at 13, and then steps over the existing space to 14.
    s.left(3);
    ASSERT_EQ(s.cursor(), 9u);
    s.h.tab();
    EXPECT_EQ(s.text(), "/radio volume 50");
    EXPECT_EQ(s.cursor(), 14u);  // before "50", no second space
}

// The typed text equals the highlighted command, so there is nothing to complete and one Enter is
// enough. The accepted line is cleared and enters the history.
TEST(CommandPopup, EnterOnAFullyTypedCommandSubmitsIt) {
    MainScreen s;
    s.h.type("/help");
    ASSERT_TRUE(app::command_popup_active(s.app()));
    s.h.enter();
    EXPECT_TRUE(s.app().overlay.current.is<app::Overlay::Help>());
    EXPECT_TRUE(s.app().composer.field.empty());
    ASSERT_EQ(s.app().composer.field.history_size(), 1u);
    EXPECT_EQ(s.app().composer.field.history_entry(0), "/help");
}

TEST(CommandPopup, ArrowsMoveTheHighlightAndBackTabCompletesIt) {
    MainScreen s;
    s.h.type("/m");  // "/msg", "/members", "/mouse"
    // The highlight goes from row 0 to 1, back to 0, and then wraps to 2. Moving it leaves the
    // typed text alone until a key completes the row.
    s.h.key(KeyCode::Down);
    EXPECT_EQ(s.app().completion.selection, 1u);
    s.h.key(KeyCode::Up);
    s.h.key(KeyCode::Up);
    EXPECT_EQ(s.app().completion.selection, 2u);  // wrapped to the last row
    EXPECT_EQ(s.text(), "/m");
    s.h.enter();  // "/m" is not "/mouse": completes it
    EXPECT_EQ(s.text(), "/mouse ");

    s.app().composer.field.clear();
    s.h.type("/m");
    s.h.key(KeyCode::BackTab);  // up from the first row: the last
    EXPECT_EQ(s.text(), "/mouse ");
    // Completing changed the text, and the highlight starts again at the first row.
    EXPECT_EQ(s.app().completion.selection, 0u);
}

TEST(CommandPopup, EscHidesItUntilTheTextChanges) {
    MainScreen s;
    s.h.type("/jo");
    s.h.key(KeyCode::Esc);
    EXPECT_FALSE(app::command_popup_active(s.app()));
    s.h.key(KeyCode::Left);
    EXPECT_FALSE(app::command_popup_active(s.app()));
    // The cursor stands before the "o", so the text becomes "/jio". The edit brings the popup
    // back, whereas the cursor movement above did not.
    s.h.type("i");
    EXPECT_TRUE(app::command_popup_active(s.app()));
}

// For "/image" the Tab is swallowed without starting a cycle, as its argument is not a name. For
// "/join" the same key passes on to name completion, and a second Tab moves from lobby to lounge.
TEST(CommandPopup, HintsSwallowTabOnlyWhereNamesMakeNoSense) {
    MainScreen s;
    s.h.type("/image x");
    s.h.tab();
    EXPECT_EQ(s.text(), "/image x");
    EXPECT_FALSE(s.app().completion.cycle.has_value());

    s.app().composer.field.clear();
    s.h.type("/join lo");
    s.h.tab();
    EXPECT_EQ(s.text(), "/join lobby ");
    s.h.tab();
    EXPECT_EQ(s.text(), "/join lounge ");
}

TEST(CommandPopup, CompletionNeverCutsTheText) {
    MainScreen s;
    // "/jo" + " " + filler is 16,383 bytes; "/join" would make it 16,385.
    const std::string line = "/jo " + std::string(input::kFieldByteLimit - 5, 'x');
    s.compose(line, 3);
    s.h.tab();
    // A refused completion leaves both text and cursor as they were and explains itself in the
    // status line.
    EXPECT_EQ(s.text(), line);
    EXPECT_EQ(s.cursor(), 3u);
    EXPECT_EQ(s.status(), app::kCompletionTooLong);

    // One byte less fits exactly.
    const std::string shorter = "/jo " + std::string(input::kFieldByteLimit - 6, 'x');
    // Now the line has 16,382 bytes, and the two letters added by "/join" bring it to the limit of
    // 16,384.
    s.compose(shorter, 3);
    s.h.tab();
    EXPECT_EQ(s.text().size(), input::kFieldByteLimit);
    EXPECT_TRUE(s.text().starts_with("/join x"));
}

TEST(NameCompletion, MentionsCycleBothWays) {
    MainScreen s;
    s.h.type("hi @al");
    s.h.tab();
    EXPECT_EQ(s.text(), "hi @alan ");
    // Three characters for "hi ", five for "@alan" and one for the added space. The next Tab
    // replaces the name and reuses that space instead of completing a new word.
    EXPECT_EQ(s.cursor(), 9u);
    ASSERT_TRUE(s.app().completion.cycle.has_value());
    // Candidates carry their mark and are in alphabetical order. With two of them, the third Tab
    // is back at the first, and BackTab walks the same ring backwards.
    EXPECT_EQ(s.app().completion.cycle->candidates, (std::vector<std::string>{"@alan", "@alice"}));
    s.h.tab();
    EXPECT_EQ(s.text(), "hi @alice ");
    s.h.tab();
    EXPECT_EQ(s.text(), "hi @alan ");
    s.h.key(KeyCode::BackTab);
    EXPECT_EQ(s.text(), "hi @alice ");
    s.h.key(KeyCode::BackTab);
    EXPECT_EQ(s.text(), "hi @alan ");

    // Any other key ends the cycle; BackTab on a fresh word starts from the last candidate.
    s.h.type("x");
    EXPECT_FALSE(s.app().completion.cycle.has_value());
    s.app().composer.field.clear();
    s.h.type("hi @al");
    s.h.key(KeyCode::BackTab);
    EXPECT_EQ(s.text(), "hi @alice ");
}

// The mark decides first: "#" offers rooms and "@" offers users, also inside a command such as
// "/create". Without a mark the command decides, so "/msg" and "/kick" offer users and "/join"
// offers rooms; plain text and "/topic" offer nothing.
TEST(NameCompletion, CandidatesByPlaceAndMark) {
    const struct {
        const char* text;
        std::size_t cursor;
        const char* completed;  // after one Tab
    } cases[] = {
        {"#", 1, "#dev "},
        {"#lo", 3, "#lobby "},
        {"/msg ", 5, "/msg alan "},
        {"/kick al", 8, "/kick alan "},
        {"/join d", 7, "/join dev "},
        {"/create #lou", 12, "/create #lounge "},
        {"say @ali", 8, "say @alice "},
        {"say to al", 9, "say to al"},  // no mark, not a name command
        {"/topic al", 9, "/topic al"},  // one word before, no mark
        {"/topic a @al", 12, "/topic a @alan "},
        {"@ali now", 4, "@alice now"},  // white space follows: no separator added
        {"hello", 5, "hello"},
    };
    for (const auto& c : cases) {
        MainScreen s;
        // With the popup active, Tab on a command line could go to it instead. The flag survives
        // because compose sets the text directly; typing the same text would bring the popup back.
        s.app().completion.dismissed = true;  // the name completion only
        s.compose(c.text, c.cursor);
        s.h.tab();
        EXPECT_EQ(s.text(), c.completed) << c.text;
    }
}

TEST(NameCompletion, RadioSubCommandsWithThePopupDismissed) {
    MainScreen s;
    s.h.type("/radio sp");
    // Esc comes after the typing, since a later change of the text would undo it. Tab then has to
    // find the sub-command through name completion.
    s.h.key(KeyCode::Esc);
    ASSERT_FALSE(app::command_popup_active(s.app()));
    s.h.tab();
    EXPECT_EQ(s.text(), "/radio spectrum ");
    // After the sub-command no more names are offered.
    s.h.type("o");
    s.h.tab();
    EXPECT_EQ(s.text(), "/radio spectrum o");
}

TEST(NameCompletion, TabWithoutCandidatesIsStillConsumed) {
    MainScreen s;
    s.h.type("hello");
    Effects effects;
    // The handler is called directly for its return value: true means the key was used up,
    // although neither the text nor the effects changed.
    EXPECT_TRUE(app::handle_main_key(s.app(), term::key(KeyCode::Tab), effects));
    EXPECT_EQ(s.text(), "hello");
    EXPECT_FALSE(s.app().completion.cycle.has_value());
    EXPECT_TRUE(effects.empty());
}

// The fault this guards against: completing a long line must not cut what the user typed.
TEST(NameCompletion, NeverPassesTheInputLimit) {
    MainScreen s;
    const std::string line = "@al " + std::string(input::kFieldByteLimit - 5, 'x');  // 16,383
    s.compose(line, 3);
    s.h.tab();  // "@alan" would make it 16,385
    EXPECT_EQ(s.text(), line);
    EXPECT_EQ(s.cursor(), 3u);
    EXPECT_EQ(s.status(), app::kCompletionTooLong);
    // A first candidate that does not fit starts no cycle at all, so a later Tab begins anew.
    EXPECT_FALSE(s.app().completion.cycle.has_value());

    // In a running cycle, a candidate that does not fit leaves the shown one in place.
    const std::string fits = "@al " + std::string(input::kFieldByteLimit - 6, 'x');  // 16,382
    // Cleared so that the message checked at the end can come only from the second Tab.
    s.app().notices.status.reset();
    s.compose(fits, 3);
    s.h.tab();
    EXPECT_TRUE(s.text().starts_with("@alan x"));
    EXPECT_FALSE(s.app().notices.status.has_value());
    s.h.tab();  // "@alice" is one byte too many
    EXPECT_TRUE(s.text().starts_with("@alan x"));
    EXPECT_EQ(s.status(), app::kCompletionTooLong);
    ASSERT_TRUE(s.app().completion.cycle.has_value());
    // The index stays with "@alan", the name still shown, so cycle and text do not drift apart.
    EXPECT_EQ(s.app().completion.cycle->index, 0u);
}

TEST(ComposerKeys, HistoryOnlyFromAnEmptyComposer) {
    MainScreen s;
    s.h.type("first");
    s.h.enter();
    s.h.type("draft");
    // Up must not replace unsent text with an older line. Once the composer is empty it recalls
    // "first", and Down past the newest entry returns to the empty text.
    s.h.key(KeyCode::Up);
    EXPECT_EQ(s.text(), "draft");
    s.app().composer.field.clear();
    s.h.key(KeyCode::Up);
    EXPECT_EQ(s.text(), "first");
    s.h.key(KeyCode::Down);
    EXPECT_EQ(s.text(), "");
}

TEST(SelectionKeys, ReplyMoveAndEnd) {
    MainScreen s;
    app::ConversationView& view = s.app().conversations.rooms[0].view;
    // The local note between the two messages has no message id, so moving the selection from 41
    // must step over it to 40.
    view.lines.push_back(app::ConversationLine::Message{record(40, "bob", "older")});
    view.lines.push_back(app::ConversationLine::Local{"note", s.h.now(), 0});
    view.lines.push_back(app::ConversationLine::Message{record(41, "carol", "newer")});

    // Ctrl+Up starts at the newest message. After that "k" and Up go to older ones and "J" and
    // Down to newer ones, stopping at either end without wrapping.
    s.h.key(KeyCode::Up, term::Modifiers{term::Modifiers::kControl});
    EXPECT_EQ(s.app().conversations.selected_message_id, 41u);
    s.h.type("k");
    EXPECT_EQ(s.app().conversations.selected_message_id, 40u);
    s.h.key(KeyCode::Up);
    EXPECT_EQ(s.app().conversations.selected_message_id, 40u);  // the oldest stays
    s.h.type("J");
    EXPECT_EQ(s.app().conversations.selected_message_id, 41u);
    s.h.key(KeyCode::Down);
    EXPECT_EQ(s.app().conversations.selected_message_id, 41u);

    s.h.type("xyz");  // letters do nothing while a message is selected
    EXPECT_TRUE(s.app().composer.field.empty());

    s.h.enter();  // no "replies" capability
    EXPECT_EQ(s.status(), app::kRepliesUnsupported);
    // A refused reply keeps the selection, so the user can choose another action for the same
    // message.
    EXPECT_EQ(s.app().conversations.selected_message_id, 41u);
    s.h.type("e");
    EXPECT_EQ(s.status(), app::kReactionsUnsupported);

    s.app().connection.capabilities = {"replies", "reactions"};
    s.h.type("e");
    EXPECT_TRUE(s.app().overlay.current.is<app::Overlay::Reactions>());
    // Closed by hand so that the next letter reaches the selection again and not the overlay.
    s.app().overlay.current = app::Overlay::None{};
    s.h.type("r");
    // Replying copies the author, text and id into the target and ends the selection, which frees
    // the letter keys for typing.
    EXPECT_EQ(s.app().composer.reply_target, (app::ReplyTarget{"carol", "newer", 41}));
    EXPECT_FALSE(s.app().conversations.selected_message_id.has_value());

    s.h.key(KeyCode::Down, term::Modifiers{term::Modifiers::kControl});
    EXPECT_EQ(s.app().conversations.selected_message_id, 41u);
    // Esc undoes one layer at a time: first the selection, with the reply target left in place,
    // and on the next press the target.
    s.h.key(KeyCode::Esc);
    EXPECT_FALSE(s.app().conversations.selected_message_id.has_value());
    // Esc without a selection drops the reply target.
    s.h.key(KeyCode::Esc);
    EXPECT_FALSE(s.app().composer.reply_target.has_value());
}

TEST(Submit, MsgFromARoomRecordsTheLineWithThatRoom) {
    MainScreen s;
    s.h.type("/msg bob hi");
    const Effects effects = s.h.enter();
    EXPECT_EQ(s.app().conversations.current, ConversationKey{ConversationKey::Direct{"bob"}});
    // The conversation with bob did not exist before; it is created ahead of the one with alice.
    EXPECT_EQ(s.app().conversations.directs.front().peer, "bob");
    const std::vector<ClientRequest> requests = requests_in(effects);
    ASSERT_FALSE(requests.empty());
    // The message is the last request, and others may come before it.
    EXPECT_EQ(requests.back(), (ClientRequest{ClientRequest::SendDirectMessage{"bob", "hi"}}));
    // The new conversation's composer is fresh; room 7's saved one holds the line in history.
    EXPECT_TRUE(s.app().composer.field.empty());
    EXPECT_EQ(s.app().composer.field.history_size(), 0u);
    // Submitting switches the conversation before the line is recorded for good, so the history
    // entry must follow the room it was typed in. `at` throws if nothing was saved for room 7.
    const app::SavedComposer& saved = s.app().composer.saved.at(ConversationKey::Room{7});
    EXPECT_TRUE(saved.composer.empty());
    ASSERT_EQ(saved.composer.history_size(), 1u);
    EXPECT_EQ(saved.composer.history_entry(0), "/msg bob hi");
}

TEST(MainKeys, CtrlKOpensTheConversationFinder) {
    MainScreen s;
    s.h.key(term::char_key(U'k', term::Modifiers{term::Modifiers::kControl}));
    // Compares the overlay's contents as well as its kind, so it must open in its initial state.
    EXPECT_EQ(s.app().overlay.current, (app::Overlay{app::Overlay::Conversations{"", 0}}));
}

}  // namespace
}  // namespace lorvane::apptest
