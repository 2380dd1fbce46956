// What the dispatcher relies on when it switches conversations, and the draft links.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/drafts.hpp"

namespace lorvane::apptest {
namespace {

using app::Effects;
using protocol::ClientRequest;
using protocol::ConversationKey;
using protocol::PendingRequest;

// The test goes from room 7 to room 8 and back. Leaving a room puts the text and reply target
// under its key in composer.saved and opening a room takes them out again, so a half-written
// message cannot end up in another room.
TEST(OpenConversation, SavesAndRestoresTheComposerAndAsksForWhatIsMissing) {
    AppHarness h;
    h.sign_in();
    app::App& app = h.app();
    app::RoomEntry& lobby = h.add_room(7, "lobby");
    lobby.view.history_loaded = true;
    lobby.members_loaded = true;
    app::RoomEntry& dev = h.add_room(8, "dev");
    dev.view.unread = 2;
    dev.view.first_unread = 40;
    dev.view.mentioned = true;
    app.conversations.current = ConversationKey::Room{7};
    // Room 8 stands behind room 9 on purpose: if opening did not move it to the front, the member
    // request expected below would not prove any priority.
    app.members.queue = {9, 8};
    h.type("half a thought");
    app.composer.reply_target = app::ReplyTarget{"bob", "hi", 1};

    Effects effects;
    app::open_conversation(app, ConversationKey::Room{8}, effects);
    EXPECT_TRUE(app.composer.field.empty());
    EXPECT_FALSE(app.composer.reply_target.has_value());
    // The position of the unread divider has to be taken from first_unread (40) as the room opens,
    // because the same call sets the unread count to zero and drops the mention.
    EXPECT_EQ(app.conversations.rooms[1].view.unread_marker, 40u);
    EXPECT_EQ(app.conversations.rooms[1].view.unread, 0u);
    EXPECT_FALSE(app.conversations.rooms[1].view.mentioned);
    // The history request names no message id, since room 8 holds no lines yet. Compare the scroll
    // test below, where the oldest id held is passed.
    EXPECT_EQ(requests_in(effects),
              (std::vector<ClientRequest>{ClientRequest::GetRoomHistory{8, std::nullopt, 100},
                                          ClientRequest::GetRoomMembers{8}}))
        << describe(effects);
    // Room 8 went to the front and was sent; room 9 is not listed and is dropped.
    EXPECT_TRUE(app.members.queue.empty());
    // The room counts as in flight as soon as its request is among the effects; nothing has been
    // delivered to a network here. A second pass over the queue therefore sees the slot as taken.
    EXPECT_EQ(app.members.in_flight, (std::set<std::uint64_t>{8}));

    effects.clear();
    app::open_conversation(app, ConversationKey::Room{7}, effects);
    EXPECT_EQ(app.composer.field.text(), "half a thought");
    EXPECT_EQ(app.composer.reply_target, (app::ReplyTarget{"bob", "hi", 1}));
    // Restoring uses up the saved entry of room 7. Room 8 gets an entry on being left although
    // nothing was typed there.
    EXPECT_FALSE(app.composer.saved.contains(ConversationKey::Room{7}));
    EXPECT_TRUE(app.composer.saved.contains(ConversationKey::Room{8}));
    // History and members of the lobby are loaded already.
    EXPECT_TRUE(requests_in(effects).empty()) << describe(effects);
}

// Opening the conversation that is already current must not run the save and restore steps on the
// text being typed, yet it still drops the message selection and the unread state.
TEST(OpenConversation, TheCurrentOneKeepsItsComposerAndClearsTheCounters) {
    AppHarness h;
    h.sign_in();
    app::App& app = h.app();
    app::RoomEntry& lobby = h.add_room(7, "lobby");
    lobby.view.history_loaded = true;
    lobby.members_loaded = true;
    lobby.view.unread = 0;
    lobby.view.first_unread = 12;  // no unread divider without unread messages
    app.conversations.current = ConversationKey::Room{7};
    // With this capability, typing sets typing.conversation. The test can then tell that reopening
    // the same room leaves the typing state in place, and the empty effects show that no stop is
    // announced.
    app.connection.capabilities = {"typing"};
    h.type("still typing");
    app.conversations.selected_message_id = 3;
    Effects effects;
    app::open_conversation(app, ConversationKey::Room{7}, effects);
    EXPECT_EQ(app.composer.field.text(), "still typing");
    EXPECT_TRUE(app.typing.conversation.has_value());
    EXPECT_FALSE(app.conversations.selected_message_id.has_value());
    EXPECT_FALSE(app.conversations.rooms[0].view.unread_marker.has_value());
    EXPECT_FALSE(app.conversations.rooms[0].view.first_unread.has_value());
    EXPECT_TRUE(effects.empty()) << describe(effects);
}

// At most four member requests are out at a time. Of the queue 1 to 5, rooms 1 to 4 are asked for
// and room 5 waits; opening room 6 must put it ahead of room 5 without going over the limit.
TEST(OpenConversation, WithFourMemberRequestsOutTheRoomWaitsAtTheFront) {
    AppHarness h;
    FakeNetwork network;
    h.sign_in();
    app::App& app = h.app();
    for (std::uint64_t id = 1; id <= 6; ++id)
        h.add_room(id, "r" + std::to_string(id));
    app.members.queue = {1, 2, 3, 4, 5};
    Effects effects;
    app::request_next_history(app, effects);
    // Delivery gives the requests their numbers. Without it there would be no numbered request for
    // the reply further down to answer.
    network.deliver(h, std::move(effects));
    ASSERT_EQ(app.members.in_flight.size(), 4u);
    effects.clear();
    app::open_conversation(app, ConversationKey::Room{6}, effects);
    // History does not wait for a member slot: it is requested at once, while the member list of
    // room 6 stays in the queue.
    EXPECT_EQ(requests_in(effects),
              (std::vector<ClientRequest>{ClientRequest::GetRoomHistory{6, std::nullopt, 100}}));
    EXPECT_EQ(app.members.queue.front(), 6u);
    // The reply to the first request, for room 1, frees one slot. Handling it is what sends the
    // next queued request, and that is room 6, not room 5.
    const Effects after =
        network.deliver(h, network.reply(h, network.numbered()[0], room_members(1, {})));
    EXPECT_EQ(requests_in(after), (std::vector<ClientRequest>{ClientRequest::GetRoomMembers{6}}))
        << describe(after);
}

// Common start for the tests below: room 7 is current and loaded, with older history still to be
// had. Because 10 lines fit in 20 rows, the largest offset is 0, so a scroll up at once runs past
// the oldest line.
struct Scrolled {
    AppHarness h;
    FakeNetwork network;
    Scrolled() {
        h.sign_in();
        app::RoomEntry& room = h.add_room(7, "lobby");
        room.view.history_loaded = true;
        room.members_loaded = true;
        room.view.more_history = true;
        h.app().conversations.current = ConversationKey::Room{7};
        h.app().frame.message_rows = 20;
        h.app().frame.message_lines = 10;  // everything fits the pane
    }
};

// The older record, 40, arrives after 50, and the request names 40 as the point to continue from.
// The offset stays 0 because there is nothing to scroll yet.
TEST(ScrollConversation, PastTheOldestLineAsksForOlderHistoryOnce) {
    Scrolled s;
    app::App& app = s.h.app();
    s.h.net(net_message(room_message(7, record(50, "bob", "x")), 1));
    s.h.net(net_message(room_message(7, record(40, "bob", "y")), 1));
    Effects effects;
    app::scroll_conversation(app, true, 20, effects);
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 0u);
    EXPECT_EQ(requests_in(effects),
              (std::vector<ClientRequest>{ClientRequest::GetRoomHistory{7, 40, 100}}));
    effects.clear();
    // No reply has come in between, so the same scroll must stay silent; otherwise holding the key
    // or turning the wheel would ask for the same page again and again.
    app::scroll_conversation(app, true, 20, effects);
    EXPECT_TRUE(effects.empty()) << describe(effects);

    // Within the lines: the offset moves, clamped; down to 0 clears the count below.
    app.frame.message_lines = 50;
    app.conversations.rooms[0].view.new_below = 2;
    // With 50 lines and 20 rows the last page starts at offset 50 - 20 = 30, so a scroll by 45
    // stops there.
    app::scroll_conversation(app, true, 45, effects);
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 30u);
    EXPECT_EQ(app::conversation_scroll(app), 30u);
    // Going down 100 from 30 has to stop at 0. The offset is unsigned, so a plain subtraction
    // would wrap to a huge value.
    app::scroll_conversation(app, false, 100, effects);
    EXPECT_EQ(app.conversations.rooms[0].view.scroll, 0u);
    EXPECT_EQ(app.conversations.rooms[0].view.new_below, 0u);
}

// more_history is set here too, but a local line carries no message id that a request for older
// history could start from.
TEST(ScrollConversation, OnlyLocalLinesNeverAskForHistory) {
    Scrolled s;
    app::push_local_line(s.h.app(), "hello");
    Effects effects;
    app::scroll_conversation(s.h.app(), true, 20, effects);
    EXPECT_TRUE(effects.empty()) << describe(effects);
}

TEST(ConversationSummary, ViewsTheRowsLinesWithoutCopying) {
    Scrolled s;
    app::App& app = s.h.app();
    s.h.net(net_message(room_message(7, record(1, "bob", "x")), 1));
    // An offset of 4 is more than this frame allows, where 10 lines fit in 20 rows. The summary
    // reports the stored value and leaves clamping to others.
    app.conversations.rooms[0].view.scroll = 4;
    const auto summary = app::conversation_summary(app, ConversationKey::Room{7});
    ASSERT_TRUE(summary.has_value());
    // Equal addresses show that the summary refers to the room's own lines. It must not be kept
    // across a change to that vector.
    EXPECT_EQ(&summary->lines[0], &app.conversations.rooms[0].view.lines[0]);
    EXPECT_EQ(summary->lines.size(), 1u);
    EXPECT_EQ(summary->scroll, 4u);
    EXPECT_TRUE(summary->more_history);
    EXPECT_FALSE(app::conversation_summary(app, ConversationKey::Room{9}).has_value());
}

TEST(PendingNotices, SendsOfThisSessionForThisConversationByRequestId) {
    Scrolled s;
    app::App& app = s.h.app();
    const ConversationKey lobby = ConversationKey::Room{7};
    EXPECT_TRUE(app::pending_notices(app, lobby).empty());
    // The clock is set before the delivery, because the send time shown in a notice is taken when
    // the request is reported as sent.
    s.h.set_wall_ms(5000);
    Effects effects;
    app::queue_request(1, lobby, ClientRequest::SendRoomMessage{7, "first"}, effects);
    app::queue_request(1, lobby, ClientRequest::GetRoomMembers{7}, effects);
    app::queue_request(1, ConversationKey::Room{8}, ClientRequest::SendRoomMessage{8, "x"},
                       effects);
    app::queue_request(1, lobby, ClientRequest::SendRoomMessage{7, "second"}, effects);
    s.network.deliver(s.h, std::move(effects));
    // A send numbered in an older session is not listed.
    app.requests.pending.insert_or_assign(
        app::RequestKey{0, 3}, PendingRequest{ClientRequest::SendRoomMessage{7, "old"}, lobby});
    // The four requests got the numbers 3 to 6 in queue order. Number 4 is no send and 5 belongs
    // to room 8, which leaves 3 and 6. The old send also has number 3, so the session in the key
    // is what keeps it apart from "first".
    EXPECT_EQ(app::pending_notices(app, lobby),
              (std::vector<app::PendingSend>{{"first", 5000, 3}, {"second", 5000, 6}}));
}

TEST(MouseCapture, TurningItOffSaysHowToGetItBack) {
    AppHarness h;
    app::App& app = h.app();
    // A region is put in place first so that its removal can be seen. With capture off, no stale
    // region may be left to act on.
    app.frame.click_regions =
        std::vector<app::ClickRegion>{{app::ClickTarget::Quit{}, term::Rect{0, 0, 1, 1}}};
    Effects effects;
    app::set_mouse_capture_state(app, false, effects);
    EXPECT_EQ(effects, (Effects{app::Effect::SetMouseCapture{false}}));
    EXPECT_FALSE(app.options.mouse_capture);
    EXPECT_TRUE(app.frame.click_regions.empty());
    EXPECT_EQ(app.notices.status->text,
              "Mouse off; terminal selection enabled (F2 restores mouse)");
    app::set_mouse_capture_state(app, true, effects);
    EXPECT_EQ(app.notices.status->text, "Mouse enabled");
}

TEST(DraftLinks, WhichTextsNameADraft) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"lorvane-draft:7", 7},
        {"lorvane-draft:+7", 7},
        {"lorvane-draft:18446744073709551615", 18446744073709551615ull},
        {"lorvane-draft:", std::nullopt},
        {"lorvane-draft:+", std::nullopt},
        {"lorvane-draft:-7", std::nullopt},
        {"lorvane-draft:7a", std::nullopt},
        {"lorvane-draft:18446744073709551616", std::nullopt},
        {"https://lorvane-draft:7", std::nullopt},
    };
    // The whole text has to match, from the prefix to the last digit. A plus sign is accepted and
    // a minus is not; 18446744073709551615 is the largest 64-bit value, and one more is refused
    // instead of wrapping to 0.
    for (const auto& [text, id] : cases)
        EXPECT_EQ(app::parse_draft_link(text), id) << text;
    EXPECT_EQ(app::draft_link(12), "lorvane-draft:12");
}

}  // namespace
}  // namespace lorvane::apptest
