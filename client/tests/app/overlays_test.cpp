// Overlay keys and rows: the finder, the message-action menu, the scrolled lists, the room
// list, the notices review with its retry, and the quick-reaction picker.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/commands.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/reactions.hpp"
#include "lorvane/emoji/search.hpp"

namespace lorvane::apptest {
namespace {

using app::Effect;
using app::Effects;
using app::Overlay;
using protocol::ClientRequest;
using protocol::ConversationKey;
using term::KeyCode;

// Drives the overlays with keys, text and clicks and checks the overlay value, the status text and
// the requests that follow. Screen gives the tests the same signed-in app; a test opens an
// overlay, acts on it and reads it back with overlay_as. The selected message links several of
// them: the action menu, the quick reactions and the emoji picker in react mode act on it. What
// was true on opening may have changed by the time of the choice, so several tests alter the app
// in between.
const ConversationKey kLobby = ConversationKey::Room{7};

// Signed in as alice in room 7 "lobby" holding messages 41 and 42 by bob; rooms "lounge" and
// "dev"; message 41 selected.
struct Screen {
    AppHarness h;
    Screen() {
        h.sign_in("alice");
        app::RoomEntry& lobby = h.add_room(7, "lobby");
        lobby.view.history_loaded = true;
        lobby.members_loaded = true;
        // A tab, a carriage return with line feed, an escape character and a last character
        // outside ASCII: the material for the copy test.
        lobby.view.lines.push_back(app::ConversationLine::Message{
            record(41, "bob", "one\ttwo\r\nthree \x1b[31mred\xE2\x80\xAE")});
        protocol::MessageRecord second = record(42, "bob", "second");
        // alice is among those who like 42 but not among those who love it, so a toggle can be
        // seen going both ways.
        second.reactions = {{"like", {"carol", "alice"}}, {"love", {"carol"}}};
        lobby.view.lines.push_back(app::ConversationLine::Message{second});
        for (const char* name : {"lounge", "dev"}) {
            // The id comes from the number of rooms before the call: "lounge" gets 1 + 7 = 8 and
            // "dev" gets 2 + 7 = 9.
            h.add_room(h.app().conversations.rooms.size() + 7, name).view.history_loaded = true;
            h.app().conversations.rooms.back().members_loaded = true;
        }
        h.app().conversations.current = kLobby;
        // With a message selected, a letter such as "e" acts on that message, so tests that type
        // into the composer reset this first.
        h.app().conversations.selected_message_id = 41;
        h.app().connection.capabilities = {"reactions", "replies"};
    }
    app::App& app() { return h.app(); }
    std::string status() { return h.app().notices.status ? h.app().notices.status->text : ""; }
    // Joins the effects of the keys in order, so that one caused by an earlier key is not lost.
    Effects keys(std::initializer_list<KeyCode> codes) {
        Effects all;
        for (KeyCode code : codes) {
            Effects e = h.key(code);
            all.insert(all.end(), e.begin(), e.end());
        }
        return all;
    }
    // A delivery notice of the current account.
    app::DeliveryNotice notice(std::uint64_t id, ClientRequest request,
                               std::optional<ConversationKey> conversation = kLobby) {
        // Host, account and port are those of the signed-in identity, so the notice passes
        // same_identity until a test changes one of them.
        return {
            std::move(request), conversation, "::1", "alice", 6667, "text", "delivery unknown", id};
    }
};

// std::get throws when another overlay is open, which fails the test at that point. The reference
// points into the app and is good until the overlay is replaced.
template <class V>
const V& overlay_as(const app::App& app) {
    return std::get<V>(app.overlay.current.value);
}

TEST(OverlayKeys, NoOverlayConsumesNothingAndHelpOnlyScrolls) {
    Screen s;
    s.app().conversations.selected_message_id.reset();
    EXPECT_TRUE(s.h.type("x").empty());
    EXPECT_EQ(s.app().composer.field.text(), "x");  // reached the composer
    s.app().composer.field.clear();
    app::set_overlay(s.app(), Overlay::Help{});
    s.app().overlay.scroll_max = 30;
    s.app().frame.message_rows = 10;
    struct Case {
        KeyCode code;
        std::size_t scroll;
    };
    // Each case starts from the scroll position the one before left. A page is message_rows, 10
    // lines: 1, 11, 21 and then 30, since scroll_max stops it before 31. Enter, Tab and Home
    // change nothing, and PageUp from 9 stops at 0.
    const Case cases[] = {{KeyCode::Down, 1},      {KeyCode::PageDown, 11}, {KeyCode::PageDown, 21},
                          {KeyCode::PageDown, 30}, {KeyCode::Down, 30},     {KeyCode::Enter, 30},
                          {KeyCode::Tab, 30},      {KeyCode::PageUp, 20},   {KeyCode::Up, 19},
                          {KeyCode::Home, 19},     {KeyCode::PageUp, 9},    {KeyCode::PageUp, 0},
                          {KeyCode::Up, 0}};
    for (const Case& c : cases) {
        EXPECT_TRUE(s.h.key(c.code).empty());
        EXPECT_EQ(s.app().overlay.scroll, c.scroll) << static_cast<int>(c.code);
    }
    s.h.type("q");
    EXPECT_TRUE(s.app().composer.field.empty());  // consumed, not typed
    s.h.key(KeyCode::Esc);
    EXPECT_FALSE(s.app().overlay.current.is_open());
}

TEST(OverlayKeys, SetOverlayResetsScrollRegionsAndEmojiContext) {
    Screen s;
    s.app().overlay.scroll = 4;
    s.app().overlay.scroll_max = 9;
    // A region left over from the overlay before could still take a click for a row that is no
    // longer drawn.
    s.app().frame.click_regions =
        std::vector<app::ClickRegion>{{app::ClickTarget::OverlayItem{0}, {}}};
    s.app().overlay.emoji_context = app::EmojiContext::Insert{"", std::nullopt, 0, 0};
    // The emoji context belongs to this overlay: it survives opening it and is dropped when
    // Members follows.
    app::set_overlay(s.app(), Overlay::Emoji{});
    EXPECT_TRUE(s.app().overlay.emoji_context.has_value());
    EXPECT_TRUE(s.app().frame.click_regions.empty());
    EXPECT_EQ(s.app().overlay.scroll, 0u);
    EXPECT_EQ(s.app().overlay.scroll_max, 0u);
    app::set_overlay(s.app(), Overlay::Members{});
    EXPECT_FALSE(s.app().overlay.emoji_context.has_value());
}

TEST(ConversationFinder, QueryLimitBackspaceAndEnter) {
    Screen s;
    app::set_overlay(s.app(), Overlay::Conversations{});
    // 63 bytes leave room for one more, so a character of one byte and one of two bytes fare
    // differently.
    s.h.type(std::string(63, 'z'));
    s.h.type("\xC3\xA9");  // two bytes would pass 64: ignored whole
    EXPECT_EQ(overlay_as<Overlay::Conversations>(s.app()).query, std::string(63, 'z'));
    s.h.type("zz");  // the 64th byte is taken, the 65th is not
    EXPECT_EQ(overlay_as<Overlay::Conversations>(s.app()).query, std::string(64, 'z'));
    s.h.key({KeyCode::Char, U'a', 0, term::kControl});
    EXPECT_EQ(overlay_as<Overlay::Conversations>(s.app()).query.size(), 64u);

    app::set_overlay(s.app(), Overlay::Conversations{"l\xC3\xA9", 0});
    s.h.key(KeyCode::Backspace);  // one character, both bytes
    EXPECT_EQ(overlay_as<Overlay::Conversations>(s.app()).query, "l");
    s.h.key(KeyCode::Down);  // "lobby", "lounge"; Down past the end clamps
    s.h.key(KeyCode::Down);
    s.h.key(KeyCode::Down);
    EXPECT_EQ(overlay_as<Overlay::Conversations>(s.app()).selection, 1u);
    s.h.enter();
    // Row 1 is "lounge", which Screen added as room 8. "dev" has no "l" and is not among the rows.
    EXPECT_EQ(s.app().conversations.current, (ConversationKey{ConversationKey::Room{8}}));
    EXPECT_FALSE(s.app().overlay.current.is_open());

    app::set_overlay(s.app(), Overlay::Conversations{"nothing", 0});
    s.h.enter();  // no rows: stays open
    EXPECT_TRUE(s.app().overlay.current.is<Overlay::Conversations>());
}

TEST(MessageActions, SelectionWrapsAndLettersAct) {
    Screen s;
    app::set_overlay(s.app(), Overlay::MessageActions{41, 0, 3, 4});
    // There are three actions, so Up from 0 gives 2 and Down from 2 gives 0. The tests below show
    // that 1 is react and 2 is copy.
    s.h.key(KeyCode::Up);
    EXPECT_EQ(overlay_as<Overlay::MessageActions>(s.app()).selection, 2u);
    s.h.key(KeyCode::Down);
    EXPECT_EQ(overlay_as<Overlay::MessageActions>(s.app()).selection, 0u);
    // End and Tab do nothing in this menu; the whole value is compared to show it.
    s.h.key(KeyCode::End);
    s.h.key(KeyCode::Tab);
    EXPECT_EQ(overlay_as<Overlay::MessageActions>(s.app()), (Overlay::MessageActions{41, 0, 3, 4}));

    // The capital letter works too. The reply target takes over message 41, and the selection ends
    // together with the menu.
    s.h.type("R");  // reply
    EXPECT_FALSE(s.app().overlay.current.is_open());
    ASSERT_TRUE(s.app().composer.reply_target.has_value());
    EXPECT_EQ(s.app().composer.reply_target->message_id, 41u);
    EXPECT_FALSE(s.app().conversations.selected_message_id.has_value());
}

TEST(MessageActions, CopyKeepsLineFeedsAndNeutralisesControls) {
    Screen s;
    app::set_overlay(s.app(), Overlay::MessageActions{41, 2, 0, 0});
    const Effects effects = s.h.enter();
    // The tab and the carriage return each become a space, and the line feed stays. The escape
    // character and the last character become question marks, while "[31m" remains as plain text.
    EXPECT_EQ(effects, (Effects{Effect::CopyText{"one two \nthree ?[31mred?"}}));
    EXPECT_FALSE(s.app().conversations.selected_message_id.has_value());
    EXPECT_FALSE(s.app().overlay.current.is_open());
}

// The menu keeps the id of the message it was opened for. If another message is selected by then,
// or the message is gone, the choice has no effect but to drop the selection.
TEST(MessageActions, StaleMenuOrVanishedMessageActsOnNothing) {
    Screen s;
    app::set_overlay(s.app(), Overlay::MessageActions{42, 0, 0, 0});  // 41 is selected
    EXPECT_TRUE(s.h.type("c").empty());
    EXPECT_FALSE(s.app().overlay.current.is_open());
    EXPECT_FALSE(s.app().conversations.selected_message_id.has_value());

    s.app().conversations.selected_message_id = 99;  // no longer in the conversation
    app::set_overlay(s.app(), Overlay::MessageActions{99, 0, 0, 0});
    EXPECT_TRUE(s.h.click(app::ClickTarget::MessageAction{2}).empty());
    EXPECT_FALSE(s.app().conversations.selected_message_id.has_value());
    EXPECT_FALSE(s.app().composer.reply_target.has_value());
}

TEST(MessageActions, ReactOpensTheQuickReactions) {
    Screen s;
    app::set_overlay(s.app(), Overlay::MessageActions{41, 0, 0, 0});
    // Unlike reply and copy, this keeps 41 selected, since the reaction still needs its target.
    s.h.click(app::ClickTarget::OverlayItem{1});
    EXPECT_EQ(s.app().overlay.current, (Overlay{Overlay::Reactions{0}}));
    EXPECT_EQ(s.app().conversations.selected_message_id, 41u);
}

TEST(RoomList, EnterJoinsOnlyWhenConnected) {
    Screen s;
    const std::vector<protocol::RoomInfo> rows = {room_info(20, "alpha"), room_info(21, "beta")};
    app::set_overlay(s.app(), Overlay::Rooms{rows, 0});
    // With two rows the second Down stays at 1: this list stops at its end, where the action menu
    // goes round.
    s.keys({KeyCode::Down, KeyCode::Down});
    EXPECT_EQ(overlay_as<Overlay::Rooms>(s.app()).selection, 1u);
    s.app().connection.phase =
        app::ConnectionPhase::Connecting{};  // the main screen stays, not connected
    // The list stays open when Enter is refused, so the same row can be joined once the connection
    // is up.
    EXPECT_TRUE(s.h.enter().empty());
    EXPECT_TRUE(s.app().overlay.current.is<Overlay::Rooms>());
    s.app().connection.phase = app::ConnectionPhase::Connected{};
    EXPECT_EQ(requests_in(s.h.enter()),
              (std::vector<ClientRequest>{ClientRequest::JoinRoom{"beta"}}));
    EXPECT_FALSE(s.app().overlay.current.is_open());

    app::set_overlay(s.app(), Overlay::Rooms{rows, 1});
    EXPECT_TRUE(s.h.click(app::ClickTarget::OverlayItem{2}).empty());  // past the rows
    EXPECT_EQ(requests_in(s.h.click(app::ClickTarget::OverlayItem{0})),
              (std::vector<ClientRequest>{ClientRequest::JoinRoom{"alpha"}}));
}

TEST(NoticesReview, DismissAndRetryRefusals) {
    Screen s;
    s.app().notices.delivery = {s.notice(5, ClientRequest::JoinRoom{"a"}),
                                s.notice(6, ClientRequest::JoinRoom{"b"})};
    app::set_overlay(s.app(), Overlay::Notices{0});
    s.h.key(KeyCode::Down);
    s.h.key(KeyCode::Down);
    EXPECT_EQ(overlay_as<Overlay::Notices>(s.app()).selection, 1u);
    s.h.type("d");  // the last one: the selection follows the shorter list
    EXPECT_EQ(s.app().notices.delivery.size(), 1u);
    EXPECT_EQ(overlay_as<Overlay::Notices>(s.app()).selection, 0u);

    s.app().notices.delivery[0].username = "mallory";  // made on another account
    // The notice belongs to mallory and the app is signed in as alice, so the retry is refused
    // before a confirmation opens.
    s.h.type("r");
    EXPECT_EQ(s.status(), "Reconnect to the original server and account before retrying");
    EXPECT_TRUE(s.app().overlay.current.is<Overlay::Notices>());

    // Delete dismisses just as "d" does. With the list empty the selection rests at 0.
    s.h.key(KeyCode::Delete);
    EXPECT_TRUE(s.app().notices.delivery.empty());
    EXPECT_EQ(overlay_as<Overlay::Notices>(s.app()).selection, 0u);
    // Clears the refusal from above, so that a status set by the next key would show.
    s.app().notices.status.reset();
    EXPECT_TRUE(s.h.type("r").empty());  // nothing to retry
    EXPECT_TRUE(s.app().overlay.current.is<Overlay::Notices>());
    EXPECT_FALSE(s.app().notices.status.has_value());
}

TEST(NoticesReview, RetryConfirmStateMachine) {
    Screen s;
    const ClientRequest send = ClientRequest::SendRoomMessage{7, "lost"};
    s.app().notices.delivery = {s.notice(5, ClientRequest::JoinRoom{"a"}), s.notice(6, send)};
    app::set_overlay(s.app(), Overlay::Notices{1});
    s.h.type("R");
    // The confirmation names the notice by its id, 6, not by its place in the list. It opens with
    // retry off, so Enter alone would send nothing.
    EXPECT_EQ(s.app().overlay.current, (Overlay{Overlay::RetryConfirm{6, false}}));
    s.h.key(KeyCode::Tab);
    EXPECT_TRUE(overlay_as<Overlay::RetryConfirm>(s.app()).retry);
    s.h.key(KeyCode::Left);
    EXPECT_TRUE(s.h.enter().empty());  // "keep" chosen: back to the list, nothing sent
    // The list comes back at row 0, not at row 1 where it was left.
    EXPECT_EQ(s.app().overlay.current, (Overlay{Overlay::Notices{0}}));
    EXPECT_EQ(s.app().notices.delivery.size(), 2u);

    app::set_overlay(s.app(), Overlay::RetryConfirm{6, false});
    s.h.key(KeyCode::Right);
    const Effects effects = s.h.enter();
    // A confirmed retry uses up its notice: the request goes out with its old conversation, notice
    // 6 is gone and 5 remains.
    ASSERT_EQ(effects.size(), 1u);
    const auto& sent = effects[0].get_if<Effect::Request>()->request;
    EXPECT_EQ(sent.request, send);
    EXPECT_EQ(sent.pending.conversation, kLobby);
    EXPECT_EQ(s.app().notices.delivery.size(), 1u);
    EXPECT_EQ(s.app().notices.delivery[0].id, 5u);
    EXPECT_EQ(s.app().overlay.current, (Overlay{Overlay::Notices{0}}));

    // Confirmed after the notice went elsewhere: only the return to the list.
    app::set_overlay(s.app(), Overlay::RetryConfirm{6, true});
    EXPECT_TRUE(s.h.enter().empty());
    EXPECT_EQ(s.app().overlay.current, (Overlay{Overlay::Notices{0}}));
    EXPECT_EQ(s.app().notices.delivery.size(), 1u);

    // Confirmed after the connection changed account: refused with its own text.
    app::set_overlay(s.app(), Overlay::RetryConfirm{5, false});
    // The account changes while the confirmation is open, so the check made before opening it is
    // not enough and is repeated here.
    s.app().connection.identity->username = "bob";
    // Entry 1 is retry. The click chooses it although "keep" is highlighted, and the refused
    // notice stays in the list.
    EXPECT_TRUE(s.h.click(app::ClickTarget::OverlayItem{1}).empty());
    EXPECT_EQ(s.status(), "Retry requires the original server and account");
    EXPECT_EQ(s.app().notices.delivery.size(), 1u);
    EXPECT_EQ(s.app().overlay.current, (Overlay{Overlay::Notices{0}}));
}

TEST(SameIdentity, EveryFieldAndThePhaseCount) {
    Screen s;
    const app::DeliveryNotice base = s.notice(1, ClientRequest::JoinRoom{"a"});
    EXPECT_TRUE(app::same_identity(s.app(), base));
    // Each copy differs from the base in one field, which shows that the field counts on its own.
    app::DeliveryNotice other = base;
    other.host = "::2";
    EXPECT_FALSE(app::same_identity(s.app(), other));
    other = base;
    other.port = 6668;
    EXPECT_FALSE(app::same_identity(s.app(), other));
    other = base;
    other.username = "Alice";  // byte for byte
    EXPECT_FALSE(app::same_identity(s.app(), other));
    // The fields still agree, but a disconnected app has no identity to match.
    s.app().connection.phase = app::ConnectionPhase::Disconnected{};
    EXPECT_FALSE(app::same_identity(s.app(), base));
}

TEST(QuickReactions, WrapAroundDependsOnTheCapability) {
    Screen s;
    app::set_overlay(s.app(), Overlay::Reactions{0});
    s.h.key(KeyCode::Left);
    // Without the emoji capability there are six entries, 0 to 5: Left from 0 wraps to 5, and Tab
    // goes on to 0.
    EXPECT_EQ(overlay_as<Overlay::Reactions>(s.app()).selection, 5u);
    s.h.key(KeyCode::Tab);
    EXPECT_EQ(overlay_as<Overlay::Reactions>(s.app()).selection, 0u);
    EXPECT_TRUE(s.h.click(app::ClickTarget::OverlayItem{6}).empty());  // no seventh entry
    EXPECT_EQ(s.app().overlay.current, (Overlay{Overlay::Reactions{0}}));

    // Adds a seventh entry, index 6, while the overlay is open; BackTab from 0 now wraps to that
    // one.
    s.app().connection.capabilities.insert("emoji-reactions");
    s.h.key(KeyCode::BackTab);
    EXPECT_EQ(overlay_as<Overlay::Reactions>(s.app()).selection, 6u);
    s.h.enter();  // "More emoji...": the picker in react mode
    EXPECT_EQ(s.app().overlay.current, (Overlay{Overlay::Emoji{"", 0, true}}));
    // The context fixes the target on opening: the lobby and message 41, taken from the selection.
    EXPECT_EQ(s.app().overlay.emoji_context,
              (std::optional<app::EmojiContext>{app::EmojiContext::React{kLobby, 41, 1}}));
}

// Enter sends the opposite of the user's own state. alice is listed under "like", so false is
// sent; she is not listed under "love", so true is sent, whatever carol has done.
TEST(QuickReactions, EnterTogglesTheOwnReaction) {
    Screen s;
    s.app().conversations.selected_message_id = 42;
    s.h.type("e");
    ASSERT_EQ(s.app().overlay.current, (Overlay{Overlay::Reactions{0}}));
    Effects effects = s.h.enter();  // alice already likes 42: switched off
    EXPECT_EQ(requests_in(effects),
              (std::vector<ClientRequest>{ClientRequest::SetReaction{
                  protocol::ConversationTarget::Room{7}, 42, "like", false}}));
    EXPECT_FALSE(s.app().overlay.current.is_open());
    EXPECT_FALSE(s.app().conversations.selected_message_id.has_value());

    // The first reaction dropped the selection, so the message is selected anew.
    s.app().conversations.selected_message_id = 42;
    s.h.type("e");
    s.h.key(KeyCode::Right);
    effects = s.h.enter();  // carol's "love" only: on
    EXPECT_EQ(requests_in(effects), (std::vector<ClientRequest>{ClientRequest::SetReaction{
                                        protocol::ConversationTarget::Room{7}, 42, "love", true}}));
}

TEST(SendReaction, Refusals) {
    Screen s;
    Effects effects;
    app::send_reaction(s.app(), 41, "\xF0\x9F\x98\x80", effects);  // not one of the six
    EXPECT_EQ(s.status(), "This server supports the six quick reactions only");
    app::send_reaction(s.app(), 41, ":heart:", effects);  // an alias of "love"
    EXPECT_EQ(requests_in(effects), (std::vector<ClientRequest>{ClientRequest::SetReaction{
                                        protocol::ConversationTarget::Room{7}, 41, "love", true}}));
    effects.clear();
    // An unknown message and an unknown emoji name are both dropped; the two calls share one list,
    // which must stay empty.
    app::send_reaction(s.app(), 77, "like", effects);  // not in the conversation
    app::send_reaction(s.app(), 41, "no such emoji", effects);
    EXPECT_TRUE(effects.empty());
    s.app().connection.capabilities.insert("emoji-reactions");
    // The emoji refused at the start now goes out, as its own characters and not under a name.
    app::send_reaction(s.app(), 41, "\xF0\x9F\x98\x80", effects);
    EXPECT_EQ(requests_in(effects),
              (std::vector<ClientRequest>{ClientRequest::SetReaction{
                  protocol::ConversationTarget::Room{7}, 41, "\xF0\x9F\x98\x80", true}}));
    effects.clear();
    s.app().connection.capabilities.erase("reactions");
    // "like" is one of the six, yet without the "reactions" capability it is refused, and with a
    // different text.
    app::send_reaction(s.app(), 41, "like", effects);
    EXPECT_EQ(s.status(), "Reconnect before reacting");
    EXPECT_TRUE(effects.empty());
}

// Four bytes in UTF-8. The limits in the tests below count bytes, not characters.
const std::string kWave = "\xF0\x9F\x91\x8B";
// The wave with a skin tone: eight bytes that show as one symbol, which must be cut or deleted as
// a whole.
const std::string kToned = "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD";

TEST(EmojiPicker, ShortcodeTabOpensThePickerAndEnterInserts) {
    Screen s;
    s.app().conversations.selected_message_id.reset();
    s.h.type("hi :smi");
    s.h.tab();
    // The letters behind the colon become the query.
    ASSERT_EQ(s.app().overlay.current, (Overlay{Overlay::Emoji{"smi", 0, false}}));
    // Takes the expected emoji from the search itself, so the test does not depend on the order of
    // the emoji data.
    const std::string first = emoji::search_emoji("smi", 128).at(0)->text;
    s.h.enter();
    EXPECT_FALSE(s.app().overlay.current.is_open());
    // The token ":smi" is replaced, not kept in front. The cursor lands behind the emoji, after
    // the 3 bytes of "hi ".
    EXPECT_EQ(s.app().composer.field.text(), "hi " + first);
    EXPECT_EQ(s.app().composer.field.cursor(), 3 + first.size());

    s.app().composer.field.set_text("x :wave: y");
    // Byte 8 is just behind the closing colon: "x " takes 2 bytes and ":wave:" takes 6.
    s.app().composer.field.set_cursor(8);
    s.h.tab();  // a known shortcode is replaced at once
    EXPECT_FALSE(s.app().overlay.current.is_open());
    EXPECT_EQ(s.app().composer.field.text(), "x " + kWave + " y");
    EXPECT_EQ(s.app().composer.field.cursor(), 2 + kWave.size());
}

TEST(EmojiPicker, ComposerLimit) {
    Screen s;
    s.app().conversations.selected_message_id.reset();
    Effects effects;
    // The limit is 16384 bytes. 16381 + 4 = 16385 is one too many, so nothing is inserted, not
    // even a part.
    s.app().composer.field.set_text(std::string(16381, 'a'));
    app::insert_emoji(s.app(), 5, 5, kWave, effects);
    EXPECT_EQ(s.status(), "The composer is full; emoji was not inserted");
    EXPECT_EQ(s.app().composer.field.text().size(), 16381u);  // unchanged

    // 16380 + 4 = 16384 fills the composer exactly and is still accepted.
    s.app().composer.field.set_text(std::string(16380, 'a'));
    app::insert_emoji(s.app(), 16380, 16380, kWave, effects);
    EXPECT_TRUE(s.app().composer.field.text() == std::string(16380, 'a') + kWave);

    // A 5-byte token replaced by a 4-byte emoji in a full composer.
    s.app().composer.field.set_text(std::string(16378, 'a') + " :wave");
    // The composer is full before the Tab, so the check must allow for the token that goes: 16384
    // - 5 + 4 = 16383.
    ASSERT_EQ(s.app().composer.field.text().size(), 16384u);
    s.h.tab();
    EXPECT_TRUE(s.app().composer.field.text() == std::string(16378, 'a') + " " + kWave);

    // Off a character boundary, or a reversed range: nothing.
    s.app().composer.field.set_text("\xC3\xA9");
    s.app().notices.status.reset();
    // Position 1 lies inside the two-byte character, 2 to 1 is reversed, and 3 is past the end.
    // Unlike a full composer, these set no status.
    app::insert_emoji(s.app(), 1, 1, kWave, effects);
    app::insert_emoji(s.app(), 2, 1, kWave, effects);
    app::insert_emoji(s.app(), 0, 3, kWave, effects);
    EXPECT_EQ(s.app().composer.field.text(), "\xC3\xA9");
    EXPECT_FALSE(s.app().notices.status.has_value());
}

TEST(EmojiPicker, ChangedDraftAndOtherSessionPickNothingButClose) {
    Screen s;
    s.app().conversations.selected_message_id.reset();
    s.app().composer.field.set_text("draft");
    s.h.key({KeyCode::Char, U'e', 0, term::kControl});
    ASSERT_TRUE(s.app().overlay.current.is<Overlay::Emoji>());
    // The picker was opened on the text "draft"; with that gone, the remembered place no longer
    // fits, so the pick is refused with a status.
    s.app().composer.field.set_text("");  // an upload finished meanwhile
    s.h.enter();
    EXPECT_EQ(s.status(), "The draft changed; emoji was not inserted");
    EXPECT_FALSE(s.app().overlay.current.is_open());
    EXPECT_TRUE(s.app().composer.field.empty());

    s.app().connection.capabilities.insert("emoji-reactions");
    s.app().conversations.selected_message_id = 41;
    // Entry 6 opens the full picker and exists because of the capability added above.
    app::set_overlay(s.app(), Overlay::Reactions{6});
    s.h.enter();
    ASSERT_TRUE(s.app().overlay.emoji_context.has_value());
    // The context was made in the earlier session, so the pick sends no reaction; it closes the
    // picker and drops the selection.
    s.app().connection.session = 2;  // reconnected
    EXPECT_TRUE(s.h.enter().empty());
    EXPECT_FALSE(s.app().overlay.current.is_open());
    EXPECT_FALSE(s.app().conversations.selected_message_id.has_value());
}

TEST(EmojiPicker, AClickOnARowPicksItsEmoji) {
    Screen s;
    s.app().conversations.selected_message_id.reset();
    s.h.type("hi ");
    // The same search the open picker shows for an empty query, so rows.at(n) is what a click on
    // item n picks.
    const auto rows = emoji::search_emoji("", 128);
    s.h.key({KeyCode::Char, U'e', 0, term::kControl});
    ASSERT_EQ(s.app().overlay.current, (Overlay{Overlay::Emoji{"", 0, false}}));
    s.h.click(app::ClickTarget::OverlayItem{0});
    EXPECT_FALSE(s.app().overlay.current.is_open());
    EXPECT_EQ(s.app().composer.field.text(), "hi " + std::string(rows.at(0)->text));
    // The row clicked counts, not the highlighted one.
    s.h.key({KeyCode::Char, U'e', 0, term::kControl});
    // The picker opens again with row 0 highlighted; the second emoji goes in at the cursor,
    // behind the first.
    s.h.click(app::ClickTarget::OverlayItem{1});
    EXPECT_FALSE(s.app().overlay.current.is_open());
    EXPECT_EQ(s.app().composer.field.text(),
              "hi " + std::string(rows.at(0)->text) + std::string(rows.at(1)->text));

    // In react mode the clicked emoji becomes the reaction.
    s.app().connection.capabilities.insert("emoji-reactions");
    s.app().conversations.selected_message_id = 41;
    Effects effects;
    app::open_emoji_picker(s.app(), true, "", effects);
    // Typing narrows the rows until the wave comes first, so the click on row 0 picks it.
    s.h.type("wave");
    EXPECT_EQ(requests_in(s.h.click(app::ClickTarget::OverlayItem{0})),
              (std::vector<ClientRequest>{ClientRequest::SetReaction{
                  protocol::ConversationTarget::Room{7}, 41, kWave, true}}));
    EXPECT_FALSE(s.app().overlay.current.is_open());
}

TEST(EmojiPicker, ReactModeSendsTheEmoji) {
    Screen s;
    s.app().connection.capabilities.insert("emoji-reactions");
    s.h.type("e");
    // From the first quick reaction BackTab wraps to the seventh entry, and Enter there opens the
    // picker in react mode.
    s.h.key(KeyCode::BackTab);
    s.h.enter();
    s.h.type("wave");
    EXPECT_EQ(requests_in(s.h.enter()),
              (std::vector<ClientRequest>{ClientRequest::SetReaction{
                  protocol::ConversationTarget::Room{7}, 41, kWave, true}}));
    EXPECT_FALSE(s.app().conversations.selected_message_id.has_value());

    s.app().connection.capabilities.erase("emoji-reactions");
    s.app().conversations.selected_message_id = 41;
    Effects effects;
    // In react mode the capability is checked on opening, so the picker does not appear at all.
    app::open_emoji_picker(s.app(), true, "", effects);
    EXPECT_EQ(s.status(), "This server supports the six quick reactions only");
    EXPECT_FALSE(s.app().overlay.current.is_open());
}

TEST(EmojiPicker, QueryKeys) {
    Screen s;
    s.app().conversations.selected_message_id.reset();
    Effects effects;
    // Cut before the cluster that would pass 64 bytes.
    app::open_emoji_picker(s.app(), false, std::string(62, 'w') + kToned, effects);
    // 62 + 8 = 70 bytes would pass the limit. Two bytes would still fit, but a cut at 64 would
    // split the first character, so the emoji is left out whole.
    EXPECT_EQ(overlay_as<Overlay::Emoji>(s.app()).query, std::string(62, 'w'));

    app::set_overlay(s.app(), Overlay::Emoji{"wave" + kToned, 0, false});
    s.h.key(KeyCode::Backspace);  // the toned wave goes at once
    EXPECT_EQ(overlay_as<Overlay::Emoji>(s.app()).query, "wave");
    // The expected rows are worked out from the real number of matches and so follow the emoji
    // data.
    const std::size_t count = emoji::search_emoji("wave", 128).size();
    ASSERT_GT(count, 3u);
    s.h.key(KeyCode::End);
    EXPECT_EQ(overlay_as<Overlay::Emoji>(s.app()).selection, count - 1);
    // The selection stops at the last row instead of wrapping, unlike in the quick reactions.
    s.h.key(KeyCode::Right);
    EXPECT_EQ(overlay_as<Overlay::Emoji>(s.app()).selection, count - 1);
    s.h.key(KeyCode::PageUp);
    // PageUp moves 10 rows, from count - 1 to count - 11, or to 0 when there are not that many.
    EXPECT_EQ(overlay_as<Overlay::Emoji>(s.app()).selection, count > 11 ? count - 11 : 0);
    s.h.key(KeyCode::Home);
    s.h.key(KeyCode::Left);
    EXPECT_EQ(overlay_as<Overlay::Emoji>(s.app()).selection, 0u);
    s.h.key(KeyCode::Down);
    s.h.type("zzzzq");  // no matches: the selection clamps to 0
    EXPECT_EQ(overlay_as<Overlay::Emoji>(s.app()), (Overlay::Emoji{"wavezzzzq", 0, false}));
    // With Control held, "v" is not added to the query; it asks for the clipboard text through an
    // effect.
    EXPECT_EQ(s.h.key({KeyCode::Char, U'v', 0, term::kControl}),
              (Effects{Effect::PasteClipboardText{}}));
    EXPECT_TRUE(s.h.enter().empty());  // no row: stays open
    EXPECT_TRUE(s.app().overlay.current.is<Overlay::Emoji>());

    app::set_overlay(s.app(), Overlay::Emoji{std::string(63, 'a'), 0, false});
    // One byte is left of the 64: the two-byte character is passed over, then "b" takes the byte
    // and "c" finds no room.
    s.h.type("\xC3\xA9");
    s.h.type("bc");
    EXPECT_EQ(overlay_as<Overlay::Emoji>(s.app()).query, std::string(63, 'a') + "b");
}

}  // namespace
}  // namespace lorvane::apptest
