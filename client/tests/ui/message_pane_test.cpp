#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "conversation_fixture.hpp"
#include "frame_rows.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/ui/message_pane.hpp"
#include "lorvane/ui/palette.hpp"

namespace lorvane::ui {
namespace {

using protocol::ConversationKey;
using term::Rect;
using testing::hit;
using testing::kMinute;
using testing::kToday;
using testing::message;
using testing::record_of;
using testing::rows;

const std::string kImage = "https://img.example.com/a.png";

// A 40x12 pane that is not roomy: the header row, then 11 rows of text from column 1, 39
// columns wide (no times, author column 5, gap 1: the body starts at column 6 of the text).
class MessagePaneTest : public ::testing::Test {
protected:
    MessagePaneTest() {
        h.sign_in("alice");
        h.add_room(7, "lobby").view.history_loaded = true;
        h.set_wall_ms(kToday + kMinute * 600);
        h.app().conversations.current = ConversationKey{ConversationKey::Room{7}};
    }

    app::RoomEntry& room() { return h.app().conversations.rooms.front(); }
    // m1 to mN, one row each, below the beginning rule and the day rule: message k is line k + 1.
    void add_messages(std::size_t n) {
        for (std::size_t i = 1; i <= n; ++i)
            room().view.lines.push_back(message(i, "bob", "m" + std::to_string(i), kToday));
    }

    MessagePaneOutput draw(Rect rect = {0, 0, 40, 12}, bool roomy = false) {
        buffer = term::Buffer({0, 0, 40, 12});
        buffer.fill(buffer.area(), palette::kBase);
        out = draw_message_pane(h.app(), buffer, rect, roomy, cache);
        sink = ClickSink{out.selection_scroll, out.click_regions};
        return out;
    }
    // The text rows of the pane, without the header and the blank first column.
    std::vector<std::string> text_rows() {
        std::vector<std::string> r;
        for (std::uint16_t y = 1; y < 12; ++y) {
            std::string row = testing::cells_text(buffer, 1, y, 39);
            while (!row.empty() && row.back() == ' ')
                row.pop_back();
            r.push_back(row);
        }
        return r;
    }

    testing::ScopedUtc utc;
    apptest::AppHarness h;
    MessageLineCache cache;
    term::Buffer buffer;
    MessagePaneOutput out;
    ClickSink sink;
};

TEST_F(MessagePaneTest, AnEmptyRectDrawsAndReportsNothing) {
    add_messages(3);
    for (const Rect r : {Rect{0, 0, 0, 12}, Rect{0, 0, 40, 0}}) {
        draw(r);
        EXPECT_FALSE(out.selection_scroll);
        EXPECT_TRUE(out.click_regions.empty());
        EXPECT_TRUE(out.image_placements.empty());
        EXPECT_EQ(out.viewport, (MessageViewport{0, 0}));
        for (const auto& row : rows(buffer))
            EXPECT_EQ(row, std::string(40, ' '));
    }
}

TEST_F(MessagePaneTest, AShortConversationStartsAtTheTopWhateverTheScroll) {
    add_messages(1);
    room().view.scroll = 5;
    draw();
    const auto text = text_rows();
    EXPECT_EQ(text[0], "───────── beginning of #lobby ─────────");
    EXPECT_EQ(text[2], "  bob m1");
    EXPECT_EQ(text[3], "");
    EXPECT_EQ(out.viewport, (MessageViewport{11, 3}));
    EXPECT_EQ(out.selection_scroll, 0u);
}

TEST_F(MessagePaneTest, ScrollingCountsFromTheBottomAndStopsAtTheTop) {
    add_messages(20);  // 22 lines, 11 visible: the top line is 11 at scroll 0
    struct Case {
        std::uint64_t scroll;
        std::string first_row;
        std::uint64_t reported;
    };
    for (const Case& c :
         {Case{0, "  bob m10", 0}, Case{3, "  bob m7", 3}, Case{11, "", 11}, Case{500, "", 11}}) {
        room().view.scroll = c.scroll;
        draw();
        const auto text = text_rows();
        if (c.scroll >= 11) {
            EXPECT_TRUE(text[0].starts_with("───")) << c.scroll;
        } else {
            EXPECT_EQ(text[0], c.first_row) << c.scroll;
        }
        EXPECT_EQ(out.selection_scroll, c.reported) << c.scroll;
        EXPECT_EQ(out.viewport, (MessageViewport{11, 22}));
    }
}

// The App scrolls as far as the line count reported with the frame allows, so that count must
// be exact however long the history: the very top shows the first message.
TEST_F(MessagePaneTest, ScrollingToTheTopOfAHundredThousandMessagesReachesTheFirst) {
    constexpr std::size_t kMessages = 100'000;
    add_messages(kMessages);
    draw();
    EXPECT_EQ(text_rows()[10], "  bob m100000");
    h.event(app::AppEvent::MessageViewport{out.viewport.visible_rows, out.viewport.total_lines});
    app::Effects effects;
    app::scroll_conversation(h.app(), true, std::numeric_limits<std::uint64_t>::max(), effects);
    draw();
    const auto text = text_rows();
    EXPECT_EQ(text[0], "───────── beginning of #lobby ─────────");
    EXPECT_EQ(text[1], "──────────────── Today ────────────────");
    EXPECT_EQ(text[2], "  bob m1");
    EXPECT_EQ(text[10], "  bob m9");
    EXPECT_EQ(out.viewport, (MessageViewport{11, kMessages + 2}));
    EXPECT_EQ(out.selection_scroll, kMessages + 2 - 11);
}

TEST_F(MessagePaneTest, ASelectedMessageOutsideTheViewIsBroughtIn) {
    add_messages(20);
    // Above the view: its first line becomes the top line.
    h.app().conversations.selected_message_id = 3;
    draw();
    EXPECT_EQ(text_rows()[0], "  bob m3");
    EXPECT_EQ(out.selection_scroll, 11u - 4u);
    EXPECT_EQ(buffer.at(5, 1).style.bg, palette::kHighlight);
    EXPECT_EQ(buffer.at(5, 2).style.bg, palette::kBackground);

    // Below a view scrolled to the top: its last line comes to the bottom.
    room().view.scroll = 11;
    h.app().conversations.selected_message_id = 20;
    draw();
    EXPECT_EQ(text_rows()[10], "  bob m20");
    EXPECT_EQ(out.selection_scroll, 0u);

    // Taller than the view: its first line at the top.
    room().view.lines.push_back(
        message(21, "bob", "tall\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12", kToday));
    h.app().conversations.selected_message_id = 21;
    room().view.scroll = 20;
    draw();
    EXPECT_EQ(text_rows()[0], "  bob tall");
    EXPECT_EQ(text_rows()[10], "      11");
    EXPECT_EQ(out.selection_scroll, 1u);  // 34 lines, 11 visible: top 22 of at most 23
}

TEST_F(MessagePaneTest, RegionsAtChosenCells) {
    add_messages(2);
    room().view.lines.push_back(message(3, "bob", "see " + kImage, kToday));
    record_of(room().view.lines.back()).reactions = {{"👍", {"bob"}}, {"👀", {"bob"}}};
    testing::preview_animated(h.app(), kImage, 1000, 100);
    draw();
    // Lines: rule, day rule, m1, m2, the row, its link, 2 image rows, the reactions.
    const auto text = text_rows();
    EXPECT_EQ(text[4], "  bob see https://img.example.com/a.png");
    EXPECT_EQ(text[5], "      Open GIF: a.png       [||] [hide]");
    EXPECT_EQ(text[8], "      👍 1 · 👀 1");

    // The pane itself, a message row, its link line with the controls pushed after it, the
    // image rows and the chips (text columns are screen columns less one).
    EXPECT_EQ(hit(sink, 0, 0), app::ClickTarget{app::ClickTarget::MessagePane{}});
    EXPECT_EQ(hit(sink, 1, 1), app::ClickTarget{app::ClickTarget::MessagePane{}});
    EXPECT_EQ(hit(sink, 30, 3), app::ClickTarget{app::ClickTarget::Message{1}});
    EXPECT_EQ(hit(sink, 1, 5), app::ClickTarget{app::ClickTarget::Message{3}});
    EXPECT_EQ(hit(sink, 6, 6), app::ClickTarget{app::ClickTarget::Message{3}});
    EXPECT_EQ(hit(sink, 7, 6), (app::ClickTarget{app::ClickTarget::ImagePreview{3, kImage}}));
    EXPECT_EQ(hit(sink, 28, 6), (app::ClickTarget{app::ClickTarget::ImagePreview{3, kImage}}));
    EXPECT_EQ(hit(sink, 29, 6), app::ClickTarget{app::ClickTarget::TogglePause{kImage}});
    EXPECT_EQ(hit(sink, 32, 6), app::ClickTarget{app::ClickTarget::TogglePause{kImage}});
    EXPECT_EQ(hit(sink, 33, 6), (app::ClickTarget{app::ClickTarget::ImagePreview{3, kImage}}));
    EXPECT_EQ(hit(sink, 34, 6), app::ClickTarget{app::ClickTarget::HidePreview{kImage}});
    EXPECT_EQ(hit(sink, 39, 6), app::ClickTarget{app::ClickTarget::HidePreview{kImage}});
    EXPECT_EQ(hit(sink, 7, 7), (app::ClickTarget{app::ClickTarget::ImagePreview{3, kImage}}));
    EXPECT_EQ(hit(sink, 39, 8), (app::ClickTarget{app::ClickTarget::ImagePreview{3, kImage}}));
    EXPECT_EQ(hit(sink, 7, 9), (app::ClickTarget{app::ClickTarget::Reaction{3, "👍"}}));
    EXPECT_EQ(hit(sink, 11, 9), app::ClickTarget{app::ClickTarget::Message{3}});  // " · "
    EXPECT_EQ(hit(sink, 14, 9), (app::ClickTarget{app::ClickTarget::Reaction{3, "👀"}}));
    EXPECT_EQ(hit(sink, 18, 9), app::ClickTarget{app::ClickTarget::Message{3}});
    EXPECT_EQ(hit(sink, 7, 10), app::ClickTarget{app::ClickTarget::MessagePane{}});
    // The whole image is in view: painted over rows 7 and 8, 33 columns from column 7.
    EXPECT_EQ(out.image_placements, (std::vector<ImagePlacement>{{kImage, Rect{7, 7, 33, 2}}}));
}

TEST_F(MessagePaneTest, AnImageCutByAnEdgeIsNotPaintedAndSaysSo) {
    room().view.lines.push_back(message(1, "bob", kImage, kToday));
    room().view.lines.push_back(message(2, "carol", "below", kToday));
    testing::preview_still(h.app(), kImage, 100, 1000);  // 8 rows of 2 columns
    h.app().conversations.selected_message_id = 1;
    // Lines: rule, day rule, row, link, 8 image rows (4 to 11), carol: 13 lines. In 9 visible
    // rows the selected message's first line (2) comes to the top; its image rows pass the
    // bottom.
    draw(Rect{0, 0, 40, 10});
    const auto text = text_rows();
    EXPECT_EQ(text[0], "  bob https://img.example.com/a.png");
    EXPECT_EQ(text[1], "      Open image: a.png          [hide]");
    EXPECT_EQ(text[2], "      Image (partially visible)");
    EXPECT_EQ(text[3], "");
    EXPECT_EQ(buffer.at(38, 3).style.bg, palette::kHighlight);  // the line keeps its background
    EXPECT_TRUE(out.image_placements.empty());
    EXPECT_EQ(hit(sink, 7, 3), (app::ClickTarget{app::ClickTarget::ImagePreview{1, kImage}}));
    EXPECT_EQ(hit(sink, 8, 9), (app::ClickTarget{app::ClickTarget::ImagePreview{1, kImage}}));
    EXPECT_EQ(hit(sink, 9, 3), app::ClickTarget{app::ClickTarget::Message{1}});
    EXPECT_EQ(out.selection_scroll, 2u);

    // Scrolled so that the image is whole: painted, and no such line.
    h.app().conversations.selected_message_id.reset();
    draw(Rect{0, 0, 40, 12});
    EXPECT_EQ(out.image_placements, (std::vector<ImagePlacement>{{kImage, Rect{7, 3, 2, 8}}}));
}

TEST_F(MessagePaneTest, AChipPastTheRightEdgeGetsARegionCutAtTheEdge) {
    room().view.lines.push_back(message(1, "bob", "x", kToday));
    record_of(room().view.lines.back()).reactions = {{"a-very-long-reaction-key-of-33-c", {"bob"}}};
    draw(Rect{0, 0, 20, 12});  // text area 19 wide, body 13: the chip is cut to 13 columns
    ASSERT_EQ(out.click_regions.size(), 3u);
    EXPECT_EQ(out.click_regions[2].rect, (Rect{7, 4, 13, 1}));
}

// A pane at the far corner of the cell space: every region stays within 65535.
TEST_F(MessagePaneTest, RectsSaturateAtTheEdgeOfTheCellSpace) {
    add_messages(30);
    room().view.lines.push_back(message(40, "bob", kImage, kToday));
    record_of(room().view.lines.back()).reactions = {{"👍", {"bob"}}};
    testing::preview_still(h.app(), kImage, 100, 100);
    const Rect rect{65500, 65525, 35, 10};
    buffer = term::Buffer(rect);
    out = draw_message_pane(h.app(), buffer, rect, false, cache);
    EXPECT_EQ(out.viewport.visible_rows, 9u);
    ASSERT_FALSE(out.click_regions.empty());
    for (const auto& r : out.click_regions) {
        EXPECT_FALSE(r.rect.empty());
        EXPECT_GE(r.rect.x, rect.x);
        EXPECT_GE(r.rect.y, rect.y);
        EXPECT_LE(unsigned{r.rect.x} + r.rect.width, 65535u);
        EXPECT_LE(unsigned{r.rect.y} + r.rect.height, 65535u);
    }
    for (const auto& p : out.image_placements)
        EXPECT_LE(unsigned{p.rect.y} + p.rect.height, 65535u);
}

TEST_F(MessagePaneTest, TitlesAndHints) {
    room().info.topic = "talk \x1b[31m";
    room().info.member_count = 9;
    add_messages(1);
    draw();
    EXPECT_EQ(rows(buffer)[0], " #lobby · talk ?[31m " + std::string(8, ' ') + " 9 members ");
    EXPECT_EQ(buffer.at(1, 0).style.fg, palette::kAccent);
    EXPECT_TRUE(buffer.at(1, 0).style.bold);
    EXPECT_EQ(buffer.at(10, 0).style.fg, palette::kSecondary);

    room().members = {{"alice", true}, {"bob", false}, {"carol", true}};
    room().members_loaded = true;
    h.app().conversations.selected_message_id = 1;
    draw();
    // The hint, 42 columns, is fitted first and takes the whole header.
    EXPECT_EQ(rows(buffer)[0], " r reply · e react · i image · Esc canc…");
    draw(Rect{0, 0, 40, 12}, true);
    EXPECT_EQ(rows(buffer)[0], "╭ #lobby · talk ?[31m ───── 2/3 online ╮");
    EXPECT_EQ(rows(buffer)[11], "╰ r reply · e react · i image · Esc ca…╯");

    h.app().conversations.selected_message_id.reset();
    room().view.scroll = 1;
    draw();
    EXPECT_TRUE(rows(buffer)[0].ends_with(" ↓ Esc ")) << rows(buffer)[0];
    room().view.new_below = 4;
    draw();
    EXPECT_TRUE(rows(buffer)[0].ends_with(" ↓ 4 new · Esc ")) << rows(buffer)[0];
    EXPECT_EQ(buffer.at(39, 0).style.fg, palette::kAccent);

    h.add_direct("bob");
    h.app().conversations.current = ConversationKey{ConversationKey::Direct{"bob"}};
    draw();
    EXPECT_EQ(rows(buffer)[0], " @bob" + std::string(35, ' '));
    h.app().members.presence["bob"] = true;
    draw();
    EXPECT_EQ(rows(buffer)[0], " @bob ● " + std::string(32, ' '));
    EXPECT_EQ(buffer.at(6, 0).style.fg, palette::kGreen);

    h.app().conversations.current.reset();
    draw();
    EXPECT_EQ(rows(buffer)[0], " lorvane" + std::string(32, ' '));
}

}  // namespace
}  // namespace lorvane::ui
