// Whole frames drawn from App states, the root drawing's order and feedback, and the geometry
// the App is given.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "conversation_fixture.hpp"
#include "frame_rows.hpp"
#include "golden.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/ui/login.hpp"
#include "lorvane/ui/message_pane.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/screen.hpp"
#include "lorvane/ui/sidebar.hpp"

namespace lorvane::ui {
namespace {

using protocol::ConversationKey;
using term::Rect;
using testing::kHour;
using testing::kMinute;
using testing::kToday;
using testing::message;
using testing::record_of;
using testing::rows;

const std::string kShot = "https://img.example.com/shot.png";
const ConversationKey kLobby = ConversationKey::Room{7};

std::string hostile_text() {
    std::string text = "\x1b[2Jevil\xc2\x85\u202E\u2066x\x1b]8;;http://x\x07";
    for (int i = 0; i < 500; ++i)
        text += "\u0301";
    return text;
}

class Screen : public ::testing::Test {
protected:
    // A signed-in user in a room with history: a day change, a mention, a reply with
    // reactions, a notice, an image link with its preview, the "new" rule and a pending send.
    Screen() {
        h.sign_in("alice");
        h.set_wall_ms(kToday + 9 * kHour + 30 * kMinute);
        auto& lobby = h.add_room(7, "lobby");
        lobby.info.topic = "general chat";
        lobby.info.member_count = 3;
        lobby.members = {{"alice", true}, {"bob", true}, {"carol", false}};
        lobby.members_loaded = true;
        lobby.view.history_loaded = true;
        auto& lines = lobby.view.lines;
        lines.push_back(message(10, "carol", "anyone around?", kToday - 2 * kHour - 20 * kMinute));
        lines.push_back(message(11, "bob", "morning! @alice did you see the release notes?",
                                kToday + 9 * kHour + 12 * kMinute));
        lines.push_back(
            message(12, "alice", "yes, reading them now", kToday + 9 * kHour + 13 * kMinute));
        record_of(lines.back()).reply =
            protocol::ReplyPreview{11, "bob", "morning! @alice did you"};
        record_of(lines.back()).reactions = {{"👍", {"bob", "carol"}}, {"👀", {"alice"}}};
        lines.push_back(testing::notice("carol left", kToday + 9 * kHour + 15 * kMinute));
        lines.push_back(
            message(13, "bob", "screenshot: " + kShot, kToday + 9 * kHour + 20 * kMinute));
        lobby.view.unread_marker = 13;
        h.add_room(8, "radio-fans").view.unread = 3;
        h.add_direct("bob").view.unread = 1;
        h.app().directs.back().view.mentioned = true;
        app::recount_unread(h.app());
        h.app().presence["bob"] = true;
        h.app().conversation = kLobby;
        testing::preview_still(h.app(), kShot, 1280, 720);
        const app::RequestKey key{h.app().session, 40};
        h.app().pending.insert_or_assign(
            key,
            protocol::PendingRequest{protocol::ClientRequest::SendRoomMessage{7, "brb"}, kLobby});
        h.app().sent_at.insert_or_assign(key, kToday + 9 * kHour + 29 * kMinute);
    }

    DrawOutput draw(std::uint16_t w, std::uint16_t rows_count) {
        h.app().terminal_size = term::Size{w, rows_count};
        buffer = term::Buffer({0, 0, w, rows_count});
        term::Frame frame(buffer);
        out = ui::draw(frame, h.app());
        cursor = frame.has_cursor() ? std::optional(frame.cursor()) : std::nullopt;
        return out;
    }

    testing::ScopedUtc utc;
    apptest::AppHarness h;
    term::Buffer buffer;
    DrawOutput out;
    std::optional<term::Position> cursor;
};

TEST_F(Screen, RoomyAt80x24) {
    draw(80, 24);
    testing::expect_golden(buffer, "main_80x24");
    EXPECT_EQ(out.message_viewport.visible_rows, 18u);
    EXPECT_EQ(out.sink.selection_scroll, 0u);
    // The image is whole in view: one placement, inside the message pane's text area.
    ASSERT_EQ(out.image_placements.size(), 1u);
    EXPECT_EQ(out.image_placements[0].url, kShot);
    EXPECT_EQ(testing::hit(out.sink, 5, 1), (ClickTarget{ClickTarget::Conversation{kLobby}}));
    // The composer's text cursor is placed on the frame, after the prompt.
    EXPECT_EQ(cursor, (term::Position{4, 22}));
}

TEST_F(Screen, RoomyAt120x40) {
    draw(120, 40);
    testing::expect_golden(buffer, "main_120x40");
    EXPECT_EQ(out.message_viewport.visible_rows, 34u);
}

TEST_F(Screen, CompactAt60x20WithTheCommandPopup) {
    h.type("/jo");
    draw(60, 20);
    testing::expect_golden(buffer, "main_60x20_popup");
    EXPECT_EQ(cursor, (term::Position{12, 19}));
    // The popup covers the pane's images: none are painted under it.
    EXPECT_TRUE(out.image_placements.empty());
    const auto popup =
        std::find_if(out.sink.click_regions.begin(), out.sink.click_regions.end(),
                     [](const ClickRegion& r) { return r.target.is<ClickTarget::CommandPopup>(); });
    ASSERT_NE(popup, out.sink.click_regions.end());
    EXPECT_EQ(
        testing::hit(out.sink, popup->rect.x + 1, popup->rect.y + 1)->is<ClickTarget::Message>(),
        false);
}

TEST_F(Screen, HostileRoomNameAndMessageAreDrawnInert) {
    h.app().rooms.front().info.name = hostile_text();
    h.app().rooms.front().info.topic = hostile_text();
    h.app().rooms.front().view.lines.push_back(
        message(14, hostile_text(), hostile_text(), kToday + 9 * kHour + 25 * kMinute));
    draw(80, 24);
    testing::expect_golden(buffer, "main_hostile_80x24");
    testing::expect_inert(buffer);
    // The border stays whole on every row of the message pane.
    for (std::uint16_t y = 0; y < 19; ++y)
        EXPECT_TRUE(buffer.at(79, y).symbol == "│" || buffer.at(79, y).symbol == "╮" ||
                    buffer.at(79, y).symbol == "╯")
            << y;
}

TEST_F(Screen, ZeroAreaAndLoginScreen) {
    draw(0, 24);
    EXPECT_TRUE(out.sink.click_regions.empty());
    EXPECT_FALSE(out.sink.selection_scroll);

    // Signed out: the login screen over the whole area and nothing else.
    h.app().own_name.reset();
    draw(80, 24);
    term::Buffer expected({0, 0, 80, 24});
    expected.fill(expected.area(), palette::kBase);
    term::Frame frame(expected);
    ClickSink login;
    draw_login_screen(h.app(), frame, expected.area(), login);
    EXPECT_EQ(rows(buffer), rows(expected));
    EXPECT_EQ(out.sink.click_regions, login.click_regions);
    EXPECT_TRUE(out.image_placements.empty());
    EXPECT_EQ(out.message_viewport, (MessageViewport{0, 0}));
    EXPECT_EQ(buffer.at(0, 0).style, palette::kBase);
}

TEST_F(Screen, RegionsArePushedPaneByPane) {
    draw(80, 24);
    // Sidebar, then the message pane, then the composer.
    const auto kind = [](const ClickRegion& r) { return r.target.value.index(); };
    std::vector<std::size_t> order;
    for (const auto& r : out.sink.click_regions) {
        const std::size_t k = kind(r);
        if (order.empty() || order.back() != k) order.push_back(k);
    }
    const auto first_of = [&](const ClickTarget& t) {
        return std::find_if(out.sink.click_regions.begin(), out.sink.click_regions.end(),
                            [&](const ClickRegion& r) {
                                return r.target.value.index() == t.value.index();
                            }) -
               out.sink.click_regions.begin();
    };
    EXPECT_LT(first_of(ClickTarget::Sidebar{}), first_of(ClickTarget::MessagePane{}));
    EXPECT_LT(first_of(ClickTarget::MessagePane{}), first_of(ClickTarget::EmojiButton{}));
    EXPECT_LT(first_of(ClickTarget::Message{0}), first_of(ClickTarget::TextCursor{}));
}

TEST_F(Screen, AnOpenOverlayDropsTheMessagePaneImages) {
    draw(80, 24);
    ASSERT_EQ(out.image_placements.size(), 1u);
    h.app().overlay = app::Overlay::Help{};
    draw(80, 24);
    EXPECT_TRUE(out.image_placements.empty());
}

TEST_F(Screen, LayoutFlagsFromTheApp) {
    EXPECT_EQ(layout_flags(h.app()), LayoutFlags{});
    h.app().reply_target = app::ReplyTarget{"bob", "hi", 11};
    h.app().capabilities = {"radio"};
    EXPECT_EQ(layout_flags(h.app()), (LayoutFlags{true, true, false, false, false}));
    h.app().spectrum_enabled = true;
    EXPECT_FALSE(layout_flags(h.app()).spectrum);  // not tuned in
    h.app().radio_room = 8;
    h.app().conversation.reset();
    EXPECT_EQ(layout_flags(h.app()), (LayoutFlags{true, true, true, false, false}));
    h.app().capabilities = {"voice"};
    h.app().conversation = kLobby;
    h.app().radio_room.reset();
    EXPECT_EQ(layout_flags(h.app()), (LayoutFlags{true, false, false, true, false}));
    h.app().conversation = ConversationKey{ConversationKey::Direct{"bob"}};
    EXPECT_FALSE(layout_flags(h.app()).voice_strip);
    h.app().voice.mic_test_until = h.now();
    EXPECT_TRUE(layout_flags(h.app()).voice_strip);
}

// The App's geometry is the drawing's: the same layout, sidebar scrolling and image slots.
TEST_F(Screen, TheAppsGeometryMatchesTheFrame) {
    std::shared_ptr<const app::ScreenGeometry> geometry = make_screen_geometry();
    h.app().geometry = geometry;
    std::size_t placed = 0;
    for (const term::Size size :
         {term::Size{80, 24}, term::Size{120, 40}, term::Size{60, 20}, term::Size{2, 3}}) {
        draw(size.columns, size.rows);
        const Rect area{0, 0, size.columns, size.rows};
        const ScreenLayout layout = geometry->compute_layout(area, layout_flags(h.app()));
        EXPECT_EQ(layout, compute_layout(area, layout_flags(h.app())));
        if (layout.sidebar) {
            EXPECT_EQ(geometry->sidebar_scroll_offset(h.app(), *layout.sidebar, layout.roomy),
                      sidebar_scroll_offset(h.app(), *layout.sidebar, layout.roomy));
        }
        const auto slots = geometry->message_view_geometry(h.app(), kShot);
        ASSERT_EQ(slots.size(), 1u) << size.columns;
        if (out.image_placements.empty()) continue;
        // The painted image sits on the slot's reserved rows, counted from the first line shown.
        const Rect image = out.image_placements[0].rect;
        const Rect text = message_text_area(layout.messages, layout.roomy);
        const std::uint64_t top =
            sat_sub(sat_sub(out.message_viewport.total_lines, out.message_viewport.visible_rows),
                    *out.sink.selection_scroll);
        EXPECT_EQ(slots[0].first_line + 1, top + (image.y - text.y)) << size.columns;
        EXPECT_EQ(slots[0].height, image.height) << size.columns;
        ++placed;
    }
    EXPECT_GE(placed, 2u);
}

}  // namespace
}  // namespace lorvane::ui
