// Routing of keys, mouse events, pastes and frame reports.
#include <gtest/gtest.h>

#include <functional>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/dispatch.hpp"

namespace lorvane::apptest {
namespace {

using app::Effect;
using app::Effects;
using app::Overlay;
using protocol::ClientRequest;
using protocol::ConversationKey;
using term::KeyCode;
using T = app::ClickTarget;

const ConversationKey kLobby = ConversationKey::Room{7};

// Signed in, in room 7 ("lobby") with messages 1 to 3.
AppHarness in_lobby() {
    AppHarness h;
    h.sign_in();
    app::RoomEntry& room = h.add_room(7, "lobby");
    // The lines are put straight into the view without going through network events, so the room
    // starts with no side effects such as unread counts.
    for (std::uint64_t id = 1; id <= 3; ++id) {
        room.view.lines.push_back(app::ConversationLine::Message{record(id, "bob", "hello")});
    }
    // Both flags keep opening or returning to the lobby from requesting history and members, so
    // tests that compare whole effect lists do not see those requests.
    room.view.history_loaded = true;
    room.members_loaded = true;
    h.app().conversations.current = kLobby;
    return h;
}

// Some terminals report a key both when it goes down and when it comes up. Acting on the release
// as well would type each letter twice.
TEST(Keys, AReleaseDoesNothing) {
    for (bool signed_in : {false, true}) {
        AppHarness h = signed_in ? in_lobby() : AppHarness();
        // Ctrl+C is the strictest case, since its press quits on both screens; the plain letter
        // then covers text input.
        term::KeyEvent release = term::char_key(U'c', term::kControl);
        release.kind = term::KeyKind::Release;
        EXPECT_TRUE(h.key(release).empty());
        term::KeyEvent typed = term::char_key(U'x');
        typed.kind = term::KeyKind::Release;
        EXPECT_TRUE(h.key(typed).empty());
        EXPECT_TRUE(h.app().composer.field.empty());
        // On the login screen the letter would have gone to the user name, so that field is
        // checked as well as the composer. After signing in it still holds the name used for that.
        EXPECT_EQ(h.app().login.username.text(), signed_in ? "alice" : "");
    }
}

// Ctrl+Shift+C must stay free, as many terminals use it for copying. The last part shows that
// Ctrl+C is looked at before an open overlay gets the key.
TEST(Keys, ControlCQuitsEverywhereControlShiftCDoesNot) {
    for (bool signed_in : {false, true}) {
        AppHarness h = signed_in ? in_lobby() : AppHarness();
        EXPECT_TRUE(h.key(term::char_key(U'C', term::kControl | term::kShift)).empty());
        EXPECT_EQ(h.key(term::char_key(U'c', term::kControl)), Effects{Effect::Quit{}});
    }
    AppHarness h = in_lobby();
    h.app().overlay.current = Overlay::Help{};
    EXPECT_EQ(h.key(term::char_key(U'c', term::kControl)), Effects{Effect::Quit{}});
}

TEST(Keys, F2TogglesMouseCaptureAlsoOnTheLoginScreen) {
    AppHarness h;
    h.regions({{T::Quit{}, term::Rect{0, 0, 5, 1}}});
    EXPECT_EQ(h.key(term::f_key(2)), Effects{Effect::SetMouseCapture{false}});
    EXPECT_FALSE(h.app().options.mouse_capture);
    EXPECT_TRUE(h.app().frame.click_regions.empty());
    EXPECT_EQ(h.app().notices.status->text,
              "Mouse off; terminal selection enabled (F2 restores mouse)");
    // Holding Shift makes no difference to F2, so this second press turns capture back on.
    EXPECT_EQ(h.key(term::f_key(2, term::kShift)), Effects{Effect::SetMouseCapture{true}});
    EXPECT_EQ(h.app().notices.status->text, "Mouse enabled");
}

// While an overlay is open, letters must not leak into the composer hidden behind it. The same
// letters are typed again after Esc to show that the composer takes keys again.
TEST(Keys, AnOpenOverlayTakesEveryKeyAndEscClosesIt) {
    AppHarness h = in_lobby();
    h.app().overlay.current = Overlay::Members{};
    EXPECT_TRUE(h.type("abc").empty());
    EXPECT_TRUE(h.app().composer.field.empty());
    h.key(KeyCode::Esc);
    EXPECT_FALSE(h.app().overlay.current.is_open());
    h.type("abc");
    EXPECT_EQ(h.app().composer.field.text(), "abc");
}

TEST(Keys, ComposerKeys) {
    AppHarness h = in_lobby();
    h.add_room(8, "dev");
    h.add_direct("carol");
    app::App& app = h.app();

    // The key itself puts nothing into the field. It asks for the clipboard to be read, and the
    // effect names the conversation the paste was meant for, since the user may have moved on by
    // the time the result arrives.
    EXPECT_EQ(h.key(term::char_key(U'v', term::kControl)),
              Effects{(Effect::PasteClipboard{kLobby, 1, true})});

    // Ctrl+N and Ctrl+P walk rooms, then direct conversations, wrapping.
    h.key(term::char_key(U'n', term::kControl));
    EXPECT_EQ(app.conversations.current, ConversationKey(ConversationKey::Room{8}));
    h.key(term::char_key(U'n', term::kControl));
    EXPECT_EQ(app.conversations.current, ConversationKey(ConversationKey::Direct{"carol"}));
    h.key(term::char_key(U'n', term::kControl));
    EXPECT_EQ(app.conversations.current, kLobby);
    h.key(term::char_key(U'p', term::kControl));
    EXPECT_EQ(app.conversations.current, ConversationKey(ConversationKey::Direct{"carol"}));
    h.key(term::char_key(U'n', term::kControl));
    ASSERT_EQ(app.conversations.current, kLobby);

    // Page keys scroll by the visible rows, up to the last page.
    app.frame.message_rows = 5;
    // With 12 lines and 5 rows the largest offset is 7. The first page up gives 5, the second
    // would give 10 and stops at 7, and a page down leaves 2, which the Esc steps below start
    // from.
    app.frame.message_lines = 12;
    h.key(KeyCode::PageUp);
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 5u);
    h.key(KeyCode::PageUp);
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 7u);
    h.key(KeyCode::PageDown);
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 2u);

    // Esc drops the reply target first, then returns to the latest line.
    app.composer.reply_target = app::ReplyTarget{"bob", "hello", 2};
    h.key(KeyCode::Esc);
    EXPECT_FALSE(app.composer.reply_target.has_value());
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 2u);
    h.key(KeyCode::Esc);
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 0u);

    h.type("hi there");
    EXPECT_EQ(app.composer.field.text(), "hi there");
    h.key(KeyCode::Backspace);
    EXPECT_EQ(app.composer.field.text(), "hi ther");
}

// Without a current conversation, or with one the list does not hold, both keys open the
// first entry.
TEST(Keys, CtrlNAndCtrlPStartAtTheFirstEntry) {
    const struct {
        char32_t key;
        std::optional<ConversationKey> current;
    } cases[] = {
        {U'n', std::nullopt},
        {U'p', std::nullopt},
        {U'n', ConversationKey::Direct{"nobody"}},
        {U'p', ConversationKey::Direct{"nobody"}},
        {U'n', ConversationKey::Room{99}},
        {U'p', ConversationKey::Room{99}},
    };
    // Each case needs a fresh harness because the key press changes the current conversation. For
    // Ctrl+P the expected lobby also shows that an unknown start does not wrap round to carol, the
    // last entry.
    for (const auto& c : cases) {
        AppHarness h = in_lobby();
        h.add_room(8, "dev");
        h.add_direct("carol");
        h.app().conversations.current = c.current;
        h.key(term::char_key(c.key, term::kControl));
        EXPECT_EQ(h.app().conversations.current, kLobby)
            << "Ctrl+" << static_cast<char>(c.key) << " from "
            << (c.current ? ::testing::PrintToString(*c.current) : "no conversation");
    }
}

TEST(ComposerFrame, ATextChangeResetsThePopupAndAnnouncesTyping) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    app.connection.capabilities = {"typing"};
    // Both values differ from their defaults so that the reset can be seen: after a text change
    // the list of completions may be a different one, and the old selection or dismissal no longer
    // fits it.
    app.completion.selection = 2;
    app.completion.dismissed = true;
    h.regions({{T::MessagePane{}, term::Rect{0, 0, 80, 20}}});

    // One typed letter gives exactly one request, and it says that typing has started in room 7.
    // It depends on the "typing" capability set above.
    const Effects effects = h.type("h");
    ASSERT_EQ(requests_in(effects), (std::vector<ClientRequest>{ClientRequest::SetTyping{
                                        protocol::ConversationTarget::Room{7}, true}}))
        << describe(effects);
    EXPECT_EQ(app.completion.selection, 0u);
    EXPECT_FALSE(app.completion.dismissed);
    EXPECT_TRUE(app.frame.click_regions.empty());

    // A cursor move alone resets the popup state and the regions but announces nothing.
    app.completion.selection = 1;
    app.completion.dismissed = true;
    h.regions({{T::MessagePane{}, term::Rect{0, 0, 80, 20}}});
    // The cursor goes from 1 to 0. Only the selection returns to the first entry here; a dismissed
    // popup stays dismissed, because the text is the same, whereas the typed letter above brought
    // it back.
    EXPECT_TRUE(h.key(KeyCode::Left).empty());
    EXPECT_EQ(app.completion.selection, 0u);
    EXPECT_TRUE(app.completion.dismissed);
    EXPECT_TRUE(app.frame.click_regions.empty());

    // A key that changes nothing leaves everything as it was.
    app.completion.selection = 1;
    h.regions({{T::MessagePane{}, term::Rect{0, 0, 80, 20}}});
    // The cursor is already at 0, so neither Left nor Home changes text or cursor. The regions
    // must survive such a key, since no new layout is needed and clicks should go on working.
    h.key(KeyCode::Left);
    h.key(KeyCode::Home);
    EXPECT_EQ(app.completion.selection, 1u);
    EXPECT_FALSE(app.frame.click_regions.empty());
}

// Regions are listed in drawing order, so a later one lies on top of an earlier one. hit_test
// returns a pointer into the vector it is given, which must therefore outlive the result.
TEST(HitTest, TheLastContainingRegionWinsAndEdgesSaturate) {
    const std::vector<app::ClickRegion> regions = {
        {T::MessagePane{}, term::Rect{0, 0, 80, 20}},
        {T::CommandPopup{}, term::Rect{10, 10, 20, 5}},
        {T::CancelReply{}, term::Rect{65530, 65530, 10, 10}},
        {T::ClearDraft{}, term::Rect{40, 0, 0, 5}},
    };
    struct Case {
        std::uint16_t column, row;
        std::optional<T> target;
    };
    // The right and bottom edges are exclusive: the popup starts at column 10 with width 20 and
    // ends at column 29, so 30 falls through to the pane. For the reply region 65530 + 10 would
    // pass the 16-bit range; its edge is held at 65535, so 65534 still hits and 65535 does not.
    // The region of width 0 contains no cell, and (40, 2) finds the pane.
    const Case cases[] = {
        {0, 0, T::MessagePane{}},         {10, 10, T::CommandPopup{}},
        {29, 14, T::CommandPopup{}},      {30, 14, T::MessagePane{}},
        {29, 15, T::MessagePane{}},       {79, 19, T::MessagePane{}},
        {80, 19, std::nullopt},           {40, 2, T::MessagePane{}},
        {65534, 65534, T::CancelReply{}}, {65535, 65534, std::nullopt},
        {65534, 65535, std::nullopt},
    };
    for (const Case& c : cases) {
        const T* hit = app::hit_test(regions, c.column, c.row);
        EXPECT_EQ(hit != nullptr, c.target.has_value()) << c.column << "," << c.row;
        // The target is compared only when both sides have one; a mismatch in presence was already
        // reported by the check before.
        if (hit != nullptr && c.target) EXPECT_EQ(*hit, *c.target) << c.column << "," << c.row;
    }
    EXPECT_EQ(app::hit_test({}, 0, 0), nullptr);
}

TEST(FrameReports, ViewportResizeAndOverlayLimit) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    // A pane height of 0 is stored as 1, so that paging by the visible rows still moves.
    h.event(app::AppEvent::MessageViewport{0, 30});
    EXPECT_EQ(app.frame.message_rows, 1u);
    EXPECT_EQ(app.frame.message_lines, 30u);

    // Lines that arrived while scrolled up keep the view on the same lines.
    app.conversations.rooms[0].view.scroll = 4;
    app.frame.message_anchored = true;
    // The view grew from 30 to 33 lines, so the offset goes up by the same 3, from 4 to 7. The
    // offset counts from the latest line, and without this step the text would slide under the
    // reader. The anchor mark is used up by the one report.
    h.event(app::AppEvent::MessageViewport{10, 33});
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 7u);
    EXPECT_FALSE(app.frame.message_anchored);
    // The offset never passes the last page.
    app.conversations.rooms[0].view.scroll = 50;
    // The last page begins at 33 - 10 = 23, which is where the offset of 50 is cut.
    h.event(app::AppEvent::MessageViewport{10, 33});
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 23u);
    // All 33 lines fit in 40 rows. The largest offset is then 0, and not the wrapped result of 33
    // - 40 in unsigned arithmetic.
    h.event(app::AppEvent::MessageViewport{40, 33});
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 0u);

    app.overlay.scroll = 9;
    // The limit is known once the overlay has been laid out. It is kept as scroll_max and also
    // pulls back an offset that is already too large, here from 9 to 4.
    h.event(app::AppEvent::OverlayScrollLimit{4});
    EXPECT_EQ(app.overlay.scroll, 4u);
    EXPECT_EQ(app.overlay.scroll_max, 4u);

    h.regions({{T::MessagePane{}, term::Rect{0, 0, 80, 20}}}, 12);
    EXPECT_EQ(app.frame.drawn_scroll, 12u);
    app.frame.message_anchored = true;
    // Regions, drawn offset and anchor all describe the frame at the old size. They are dropped
    // together, so that a click before the next frame cannot hit something that has moved.
    h.event(app::AppEvent::Resize{120, 40});
    EXPECT_EQ(app.frame.terminal_size, (term::Size{120, 40}));
    EXPECT_TRUE(app.frame.click_regions.empty());
    EXPECT_FALSE(app.frame.drawn_scroll.has_value());
    EXPECT_FALSE(app.frame.message_anchored);
}

TEST(Mouse, OnlyPressesAndVerticalWheelActWhileCaptured) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    app.composer.reply_target = app::ReplyTarget{"bob", "hello", 2};
    const std::vector<app::ClickRegion> frame = {{T::CancelReply{}, term::Rect{0, 0, 10, 1}}};
    for (auto [kind, button] : {std::pair{term::MouseKind::Up, term::MouseButton::Left},
                                {term::MouseKind::Drag, term::MouseButton::Left},
                                {term::MouseKind::Moved, term::MouseButton::None},
                                {term::MouseKind::Down, term::MouseButton::Middle},
                                {term::MouseKind::ScrollLeft, term::MouseButton::None}}) {
        // The regions are set again in every round so that each event has a live target under it;
        // otherwise an event could pass just because there was nothing to hit.
        h.regions(frame);
        h.mouse(kind, button, 1, 0);
        EXPECT_TRUE(app.composer.reply_target.has_value());
    }
    app.options.mouse_capture = false;
    h.regions(frame);
    h.mouse(term::MouseKind::Down, term::MouseButton::Left, 1, 0);
    EXPECT_TRUE(app.composer.reply_target.has_value());
    app.options.mouse_capture = true;
    // The same press on the same regions now acts. They are still there because an event ignored
    // with capture off does not clear them, whereas the handled one does.
    h.mouse(term::MouseKind::Down, term::MouseButton::Left, 1, 0);
    EXPECT_FALSE(app.composer.reply_target.has_value());
    EXPECT_TRUE(app.frame.click_regions.empty());
}

TEST(Mouse, ALeftPressOutsideTheOverlayClosesItTheGifPickerCancels) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    app.overlay.current = Overlay::Members{};
    const std::vector<app::ClickRegion> frame = {
        {T::MessagePane{}, term::Rect{0, 0, 80, 20}},
        {T::OverlayPanel{}, term::Rect{10, 5, 30, 10}},
    };
    h.regions(frame);
    // Cell (1, 1) is outside the panel, but a right press does not close the overlay; it takes a
    // left one.
    h.mouse(term::MouseKind::Down, term::MouseButton::Right, 1, 1);
    EXPECT_TRUE(app.overlay.current.is<Overlay::Members>());
    // Cell (15, 7) lies inside the panel, which spans columns 10 to 39 and rows 5 to 14, so the
    // overlay stays open.
    h.mouse(term::MouseKind::Down, term::MouseButton::Left, 15, 7);
    EXPECT_TRUE(app.overlay.current.is<Overlay::Members>());
    EXPECT_TRUE(app.frame.click_regions.empty());  // a handled press waits for the next frame
    // The press before has cleared the regions. They must be set again, as the next drawn frame
    // would do, or the press outside would find nothing to judge by.
    h.regions(frame);
    h.mouse(term::MouseKind::Down, term::MouseButton::Left, 1, 1);
    EXPECT_FALSE(app.overlay.current.is_open());
    EXPECT_TRUE(app.frame.click_regions.empty());

    // The picker keeps a session of its own besides the overlay. A press outside has to end both,
    // so the same click is tried once more with that session in place.
    app.gif.last_id = 4;
    app.gif.session = gif_session(kLobby, 4, 1);
    app.overlay.current = Overlay::Gif{4};
    h.regions(frame);
    h.mouse(term::MouseKind::Down, term::MouseButton::Left, 1, 1);
    EXPECT_FALSE(app.gif.session.has_value());
    EXPECT_FALSE(app.overlay.current.is_open());
}

TEST(Mouse, MainScreenTargets) {
    AppHarness h = in_lobby();
    h.add_room(8, "dev");
    app::App& app = h.app();

    // Wheel over the messages: out of the selection (back to the drawn offset), then 3 lines.
    app.frame.message_rows = 5;
    app.frame.message_lines = 40;
    app.conversations.selected_message_id = 2;
    h.regions({{T::Message{2}, term::Rect{0, 0, 80, 1}}}, 10);
    // The stored offset is 0 while the frame was drawn at 10, since a selection can move the view
    // without touching the offset. Leaving the selection first takes over the 10 and then adds 3,
    // giving 13; starting from 0 would make the text jump. The largest offset here is 40 - 5 = 35,
    // so nothing is clamped.
    h.mouse(term::MouseKind::ScrollUp, term::MouseButton::None, 3, 0);
    EXPECT_FALSE(app.conversations.selected_message_id.has_value());
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 13u);
    // The wheel down takes the same 3 lines off again. There is no selection any more, so the
    // stored offset of 13 is the start.
    h.wheel(T::MessagePane{}, false);
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 10u);

    // Right press on a message selects it and opens its actions where it was clicked.
    h.click(T::Message{3}, term::MouseButton::Right);
    EXPECT_EQ(app.conversations.selected_message_id, 3u);
    EXPECT_EQ(app.overlay.current, Overlay(Overlay::MessageActions{3, 0, 5, 5}));
    // The overlay is closed by hand, because an open one would take the next click before it got
    // to the message.
    app.overlay.current = Overlay::None{};
    // A message that is not there selects nothing.
    h.click(T::Message{99}, term::MouseButton::Right);
    EXPECT_FALSE(app.overlay.current.is_open());

    app.composer.field.set_text("hello");
    // A press in the text both places the cursor and ends the message selection left by the right
    // press on message 3, so that the keys go to the composer again.
    h.click(T::TextCursor{2, std::nullopt});
    EXPECT_EQ(app.composer.field.cursor(), 2u);
    EXPECT_FALSE(app.conversations.selected_message_id.has_value());

    // A region may name a conversation that is no longer listed. Such a click is ignored and does
    // not make an unknown key current.
    h.click(T::Conversation{ConversationKey::Direct{"nobody"}});
    EXPECT_EQ(app.conversations.current, kLobby);
    h.click(T::Conversation{ConversationKey::Room{8}});
    EXPECT_EQ(app.conversations.current, ConversationKey(ConversationKey::Room{8}));
}

TEST(Paste, WhereThePastedTextGoes) {
    AppHarness h = in_lobby();
    app::App& app = h.app();
    h.paste("one two");
    EXPECT_EQ(app.composer.field.text(), "one two");

    app.overlay.current = Overlay::Emoji{"smi", 3, false};
    // The search text is a single line, so the line break is left out and the rest is added at the
    // end: "smi" and "le\nface" give "smileface". The 3 goes back to 0 because the new text finds
    // other entries.
    h.paste("le\nface");
    EXPECT_EQ(app.overlay.current, Overlay(Overlay::Emoji{"smileface", 0, false}));
    EXPECT_EQ(app.composer.field.text(), "one two");

    app.overlay.current = Overlay::Help{};
    // Help has no text field, so the paste is dropped. It does not fall through to the composer
    // behind it.
    h.paste("x");
    app.overlay.current = Overlay::None{};
    app.conversations.selected_message_id = 1;
    // With a message selected the composer does not have the input, so this paste is dropped as
    // well, even though no overlay is open.
    h.paste("y");
    EXPECT_EQ(app.composer.field.text(), "one two");
}

TEST(SentAt, OnlySendTimesOfPendingRequestsStay) {
    AppHarness h = in_lobby();
    h.set_wall_ms(5000);
    h.net(net::NetEvent::Sent{ClientRequest::SendRoomMessage{7, "a"}, kLobby, 1, 3});
    // A member request is tracked as pending like the send before it, but its time is not kept;
    // send times are for messages.
    h.net(net::NetEvent::Sent{ClientRequest::GetRoomMembers{7}, kLobby, 1, 4});
    EXPECT_EQ(h.app().requests.sent_at, (std::map<app::RequestKey, std::uint64_t>{{{1, 3}, 5000}}));
    EXPECT_EQ(h.app().requests.pending.size(), 2u);
    // Failed takes the request number before the session, the other way round from Sent. Here 3
    // and 1 mean key {1, 3}, the send from above. Removing it from pending has to remove its time
    // too, or sent_at would grow with entries nobody asks for.
    h.net(net::NetEvent::Failed{ClientRequest::SendRoomMessage{7, "a"}, kLobby, "x", 3, 1});
    EXPECT_TRUE(h.app().requests.sent_at.empty());
    EXPECT_EQ(h.app().requests.pending.size(), 1u);
}

// The revision moves with every event that may change what a frame shows, and stays for a
// tick that expires nothing and for frame reports that move no scroll.
TEST(Revision, MovesWithWhatAFrameMayShow) {
    using namespace std::chrono_literals;
    using E = app::AppEvent;
    // The setup runs before the revision is read, so what it changes does not count. Only the
    // event decides whether the case raises the revision.
    struct Case {
        const char* name;
        std::function<void(AppHarness&)> setup;
        std::function<void(AppHarness&)> event;
        bool raises;
    };
    const auto nothing = [](AppHarness&) {};
    // A status set this way lasts 5 seconds, which gives the two cases around its end: after 4
    // seconds it is still shown, after 5 it goes.
    const auto status = [](AppHarness& h) { app::set_status(h.app(), "saved"); };
    const Case cases[] = {
        {"a tick that expires nothing", nothing, [](AppHarness& h) { h.tick(50ms); }, false},
        {"a tick before the status ends", status, [](AppHarness& h) { h.tick(4s); }, false},
        {"a tick ending the status", status, [](AppHarness& h) { h.tick(5s); }, true},
        {"a tick ending a typing mark",
         [](AppHarness& h) {
             // The mark ends one second from now and the tick moves exactly one second, so this
             // case also fixes the edge: a deadline that has just been reached counts as expired.
             // The talking mark and the microphone test below use the same distance.
             h.app().typing.others[app::TypingKey{kLobby, "bob"}] = h.now() + 1s;
         },
         [](AppHarness& h) { h.tick(1s); }, true},
        {"a tick ending a talking mark",
         [](AppHarness& h) { h.app().voice.talking_until["bob"] = h.now() + 1s; },
         [](AppHarness& h) { h.tick(1s); }, true},
        {"a tick ending the microphone test",
         [](AppHarness& h) { h.app().voice.mic_test_until = h.now() + 1s; },
         [](AppHarness& h) { h.tick(1s); }, true},
        {"a key", nothing, [](AppHarness& h) { h.type("a"); }, true},
        {"a network event", nothing,
         [](AppHarness& h) {
             h.net(net::NetEvent::Progress{1, net::ConnectStep::SigningIn});
         },
         true},
        {"click regions", nothing,
         [](AppHarness& h) {
             // Regions report what a frame has already drawn. They change where clicks land, not
             // what is shown.
             h.regions({app::ClickRegion{T::Quit{}, term::Rect{0, 0, 4, 1}}}, 2);
         },
         false},
        {"a viewport that moves no scroll", nothing,
         [](AppHarness& h) {
             // Three lines fit in 10 rows and the offset is already 0, so storing the new sizes
             // moves nothing. The next case has an offset of 5 with 8 lines in 10 rows; it is cut
             // to 0, and that is visible.
             h.event(E::MessageViewport{10, 3});
         },
         false},
        {"a viewport that clamps the scroll",
         [](AppHarness& h) { h.app().conversations.rooms[0].view.scroll = 5; },
         [](AppHarness& h) {
             h.event(E::MessageViewport{10, 8});
         },
         true},
        {"a scroll limit that clamps nothing", nothing,
         [](AppHarness& h) { h.event(E::OverlayScrollLimit{4}); }, false},
        {"a scroll limit that clamps the overlay",
         [](AppHarness& h) { h.app().overlay.scroll = 6; },
         [](AppHarness& h) { h.event(E::OverlayScrollLimit{4}); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h = in_lobby();
        c.setup(h);
        const std::uint64_t before = h.app().revision;
        c.event(h);
        // The check asks whether the revision changed and not by how much, so an event may raise
        // it more than once.
        EXPECT_EQ(h.app().revision != before, c.raises);
    }
}

// The main loop's input of a turn: a connection-level event of the App's session or a newer one
// first ends voice and resets the radio with the event's session; what handling the event asks
// for follows, as handle_app_event decides it for the same App.
TEST(TurnInput, ConnectionLevelEventsOfTheSessionOrANewerOneResetVoiceAndRadioFirst) {
    using N = net::NetEvent;
    using namespace std::chrono_literals;
    const ClientRequest req = ClientRequest::GifSearch{"x"};
    // The reset field holds the session the radio reset is expected to carry, or nothing where no
    // reset may come first.
    struct Case {
        const char* name;
        net::NetEvent event;
        std::optional<std::uint64_t> reset;
    };
    // The App is in session 1.
    const Case cases[] = {
        {"progress of the session", N::Progress{1, net::ConnectStep::Securing}, 1},
        {"progress of a newer session", N::Progress{2, net::ConnectStep::Connecting}, 2},
        {"progress of an older session", N::Progress{0, net::ConnectStep::Connecting},
         std::nullopt},
        {"a lost connection", N::Disconnected{"reset", 2s, 1}, 1},
        {"a closed connection", N::Closed{"refused", 1, false}, 1},
        {"a closed connection of an older session", N::Closed{"refused", 0, false}, std::nullopt},
        {"a sent request", N::Sent{req, std::nullopt, 1, 1}, std::nullopt},
        {"a failed request", N::Failed{req, std::nullopt, "e", std::nullopt, 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two equal harnesses are needed because handling an event changes the App. The twin takes
        // the event through the ordinary path and supplies the effects and connection state that
        // the other one must match.
        AppHarness twin = in_lobby();
        AppHarness h = in_lobby();
        // The cases call sessions 0 and 2 older and newer, which holds only while the harness
        // starts in session 1.
        ASSERT_EQ(h.app().connection.session, 1u);
        const Effects handled = twin.net(c.event);
        const Effects got = app::handle_turn_input(h.app(), app::AppEvent::Network{c.event});
        Effects expected;
        if (c.reset) {
            // The order matters: voice is left and the radio reset before anything the event
            // itself asks for. For the newer session the reset carries 2, the number from the
            // event, although the App was still in session 1 when it came in.
            expected = {Effect::Voice{voice::VoiceCommand::Leave{}},
                        Effect::Radio{radio::RadioCommand::Reset{*c.reset}}};
        }
        // An event of an older session gets no reset in front. The two request events get none
        // either, though they belong to session 1, because they say nothing about the connection.
        expected.insert(expected.end(), handled.begin(), handled.end());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(h.app().connection.session, twin.app().connection.session);
        EXPECT_EQ(h.app().connection.phase, twin.app().connection.phase);
    }
}

// Keys go through the same entry point as network events. They must come out exactly as from the
// ordinary path, with no voice or radio effect added.
TEST(TurnInput, OtherInputIsHandledAlone) {
    AppHarness twin = in_lobby();
    AppHarness h = in_lobby();
    const Effects handled = twin.type("hi");
    Effects got;
    for (char32_t ch : {U'h', U'i'}) {
        // The twin's text is fed here one key at a time, and the effects are joined in order so
        // that the two lists can be compared.
        const Effects more =
            app::handle_turn_input(h.app(), app::AppEvent::Key{term::char_key(ch)});
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, handled);
    EXPECT_EQ(h.app().composer.field.text(), "hi");
}

// What carrying out an effect came to, as the App takes it in.
TEST(EffectOutcomes, AStatusCountsFromTheLatestTickOrFromTheInstantGiven) {
    using namespace std::chrono_literals;
    AppHarness h = in_lobby();
    // The tick moves the App's clock off its starting value, so an end time counted from the start
    // would differ from the expected one.
    h.tick(1s);
    const app::Instant tick = h.app().now;
    const std::size_t lines = h.app().conversations.rooms[0].view.lines.size();

    // No instant is given, so the 5 seconds count from the latest tick.
    h.event(app::AppEvent::EffectStatus{"Message copied", false, std::nullopt, 5s});
    ASSERT_TRUE(h.app().notices.status.has_value());
    EXPECT_EQ(*h.app().notices.status, (app::StatusLine{"Message copied", false, tick + 5s}));

    // This instant is later than the latest tick. The status must end at read + 6s; counting from
    // the tick would end it 300 ms too early.
    const app::Instant read = tick + 300ms;
    h.event(app::AppEvent::EffectStatus{"Clipboard has no image", true, read, 6s});
    ASSERT_TRUE(h.app().notices.status.has_value());
    EXPECT_EQ(*h.app().notices.status,
              (app::StatusLine{"Clipboard has no image", true, read + 6s}));
    // The status line only: no local line in the conversation.
    EXPECT_EQ(h.app().conversations.rooms[0].view.lines.size(), lines);
}

TEST(EffectOutcomes, AFailedMouseSwitchLeavesCaptureOffWhateverWasAsked) {
    using namespace std::chrono_literals;
    // Both starting values are tried because the App cannot tell from a failure what state the
    // terminal is in. It settles on off even if it was off before.
    for (bool before : {true, false}) {
        SCOPED_TRACE(before);
        AppHarness h = in_lobby();
        h.tick(2s);
        h.app().options.mouse_capture = before;
        const Effects effects =
            h.event(app::AppEvent::MouseCaptureFailed{"Could not change mouse capture: no tty"});
        // The failure is not answered with another switch, which could fail in the same way and go
        // round in a loop.
        EXPECT_TRUE(effects.empty());
        EXPECT_FALSE(h.app().options.mouse_capture);
        ASSERT_TRUE(h.app().notices.status.has_value());
        EXPECT_EQ(
            *h.app().notices.status,
            (app::StatusLine{"Could not change mouse capture: no tty", true, h.app().now + 5s}));
    }
}

}  // namespace
}  // namespace lorvane::apptest
