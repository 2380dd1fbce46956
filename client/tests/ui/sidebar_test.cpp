/*
 * Draws the sidebar into an in-memory buffer and checks the text rows, the cell styles, the click
 * regions and the scroll offset that come out. The fixture fills an app harness with rooms and
 * direct conversations, and the tests then either draw or ask for the scroll offset alone. A draw
 * leaves its cells in `buffer` and its click regions in `sink`, so style and click checks refer to
 * the latest draw. The app state carries over between draws within a test, which the scrolling
 * test relies on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "frame_rows.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/sidebar.hpp"

namespace lorvane::ui {
namespace {

using protocol::ConversationKey;
using term::Rect;
using testing::hit;
using testing::rows;

class Sidebar : public ::testing::Test {
protected:
    void add_room(std::uint64_t id, std::string name, std::uint32_t unread = 0,
                  bool mention = false) {
        // The counts are written straight into the view after the room exists, so the app's unread
        // totals have to be recounted afterwards.
        auto& room = h.add_room(id, std::move(name));
        room.view.unread = unread;
        room.view.mentioned = mention;
        app::recount_unread(h.app());
    }
    void add_direct(std::string peer, std::uint32_t unread = 0) {
        app::DirectEntry d;
        d.peer = std::move(peer);
        d.view.unread = unread;
        h.app().conversations.directs.push_back(std::move(d));
        app::recount_unread(h.app());
    }
    void open_room(std::uint64_t id) {
        h.app().conversations.current = ConversationKey{ConversationKey::Room{id}};
    }

    // The buffer starts at the origin and takes only the size of `area`, so `area` should start at
    // 0, 0 for the cells to land in it. The sink is replaced on each call; otherwise `hit` could
    // find regions of an earlier draw.
    std::vector<std::string> draw(Rect area, bool roomy) {
        buffer = term::Buffer({0, 0, area.width, area.height});
        buffer.fill(buffer.area(), palette::kBase);
        sink = ClickSink{};
        draw_sidebar(h.app(), buffer, area, roomy, sink);
        return rows(buffer);
    }

    apptest::AppHarness h;
    term::Buffer buffer;
    ClickSink sink;
};

TEST_F(Sidebar, RowsBadgesAndPresenceWhenNotRoomy) {
    add_room(1, "general", 3);
    add_room(2, "random", 150, true);
    add_room(3, "dev");
    add_direct("bob", 1);
    add_direct("carol");
    // The name holds a right-to-left override, which is drawn as one question mark. This peer also
    // has no presence entry, so its row shows no dot at all, unlike the hollow one for carol.
    add_direct("da\u202Eve");
    h.app().members.presence = {{"bob", true}, {"carol", false}};
    open_room(3);
    // Two headers, three rooms and three direct conversations fill the 8 rows exactly, so nothing
    // scrolls.
    const auto r = draw({0, 0, 18, 8}, false);
    EXPECT_EQ(r, (std::vector<std::string>{
                     "  rooms          │",
                     "   #general    3 │",
                     "   #random   99+ │",
                     " ▸ #dev          │",
                     "  dms            │",
                     "   ● bob       1 │",
                     "   ○ carol       │",
                     "     da?ve       │",
                 }));
    // Unread rows are bold, read ones not; the open one is highlighted.
    EXPECT_TRUE(buffer.at(3, 1).style.bold);
    EXPECT_FALSE(buffer.at(3, 6).style.bold);
    EXPECT_EQ(buffer.at(3, 3).style, term::fg_bg(palette::kText, palette::kHighlight).with_bold());
    // Badges: accent, or red for a mention.
    EXPECT_EQ(buffer.at(15, 1).style,
              term::fg_bg(palette::kBackground, palette::kAccent).with_bold());
    // The badge is right-aligned to column 15: "99+" starts at column 13, a single digit at 15.
    EXPECT_EQ(buffer.at(13, 2).style, term::fg_bg(palette::kBackground, palette::kRed).with_bold());
    EXPECT_EQ(buffer.at(3, 5).style.fg, palette::kGreen);
    EXPECT_EQ(buffer.at(3, 6).style.fg, palette::kDim);
    EXPECT_EQ(buffer.at(17, 0).style.fg, palette::kBorder);
    // Rows open their conversation; the rest of the column scrolls.
    EXPECT_EQ(hit(sink, 5, 2), app::ClickTarget{app::ClickTarget::Conversation{
                                   ConversationKey{ConversationKey::Room{2}}}});
    // The region reaches the blank column before the border, and its target keeps the raw name,
    // not the one with the question mark.
    EXPECT_EQ(hit(sink, 16, 7), app::ClickTarget{app::ClickTarget::Conversation{
                                    ConversationKey{ConversationKey::Direct{"da\u202Eve"}}}});
    EXPECT_EQ(hit(sink, 0, 2), app::ClickTarget{app::ClickTarget::Sidebar{}});
    EXPECT_EQ(hit(sink, 5, 0), app::ClickTarget{app::ClickTarget::Sidebar{}});
}

TEST_F(Sidebar, FollowsTheOpenConversationAndMarksHiddenRows) {
    for (std::uint64_t id = 1; id <= 30; ++id)
        add_room(id, "room" + std::to_string(id));
    // Thirty rooms and the "dms" header make 31 rows, so the largest offset with 10 visible is 21.
    // Room 12 is row 11 counted from 0, and offset 2 puts it on the last visible line.
    open_room(12);
    // Roomy: 12 rows high, 10 visible; rooms, "dms" header.
    EXPECT_EQ(sidebar_scroll_offset(h.app(), {0, 0, 18, 12}, true), (app::SidebarScroll{2, 21}));
    // Not roomy: the "rooms" header comes first and all 12 rows are visible.
    EXPECT_EQ(sidebar_scroll_offset(h.app(), {0, 0, 18, 12}, false), (app::SidebarScroll{1, 20}));
    const auto r = draw({0, 0, 18, 12}, true);
    EXPECT_EQ(r[0], "╭ rooms ─────────╮");
    // The marker takes the place of room3, the first visible row, because rows are hidden above
    // it.
    EXPECT_EQ(r[1], "│        ⋯       │");
    EXPECT_EQ(r[2], "│   #room4       │");
    // More rows are hidden below, yet the open room keeps its line instead of giving way to a
    // marker.
    EXPECT_EQ(r[10], "│ ▸ #room12      │");
    EXPECT_EQ(r[11], "╰────────────────╯");
    EXPECT_EQ(buffer.at(9, 1).style.fg, palette::kDim);
    EXPECT_EQ(hit(sink, 5, 1), app::ClickTarget{app::ClickTarget::Sidebar{}});

    // A wheel offset wins, clamped to the largest one; the last line then marks rows below.
    h.app().frame.sidebar_scroll = 100;
    EXPECT_EQ(sidebar_scroll_offset(h.app(), {0, 0, 18, 12}, true).first_row, 21u);
    // Rows 5 to 14 are visible, so room6 and room15 give way to the markers and room7 is the first
    // name shown.
    h.app().frame.sidebar_scroll = 5;
    const auto s = draw({0, 0, 18, 12}, true);
    EXPECT_EQ(s[1], "│        ⋯       │");
    EXPECT_EQ(s[2], "│   #room7       │");
    EXPECT_EQ(s[10], "│        ⋯       │");
}

TEST_F(Sidebar, RoomyDmsHeaderJoinsTheBorders) {
    add_room(1, "general");
    add_direct("bob");
    const auto r = draw({0, 0, 18, 6}, true);
    EXPECT_EQ(r, (std::vector<std::string>{
                     "╭ rooms ─────────╮",
                     "│   #general     │",
                     "├ dms ───────────┤",
                     "│     bob        │",
                     "│                │",
                     "╰────────────────╯",
                 }));
    EXPECT_EQ(buffer.at(2, 2).style.fg, palette::kSecondary);
    EXPECT_EQ(buffer.at(0, 2).style.fg, palette::kBorder);
}

TEST_F(Sidebar, EdgeAreas) {
    add_room(1, "general");
    EXPECT_TRUE(draw({0, 0, 0, 5}, false).front().find_first_not_of(' ') == std::string::npos);
    // A column of no width leaves no region behind, not even the one for scrolling.
    EXPECT_TRUE(sink.click_regions.empty());
    // A row at the last coordinate gets no click region.
    term::Buffer b({0, 0, 18, 1});
    ClickSink edge;
    draw_sidebar(h.app(), b, {0, 65535, 18, 1}, false, edge);
    ASSERT_EQ(edge.click_regions.size(), 1u);
    EXPECT_EQ(edge.click_regions[0].target, app::ClickTarget{app::ClickTarget::Sidebar{}});
    // Nothing visible: no offset, whatever is open.
    open_room(1);
    // The two headers and the room make 3 rows; with none visible the largest offset is 3 - 0 = 3,
    // while the first row stays 0.
    EXPECT_EQ(sidebar_scroll_offset(h.app(), {0, 0, 18, 0}, false), (app::SidebarScroll{0, 3}));
}

}  // namespace
}  // namespace lorvane::ui
