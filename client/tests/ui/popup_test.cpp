/*
 * Checks the command popup by drawing it into an off-screen buffer and comparing exact text rows,
 * cell styles and click targets. The fixture signs in an app, and its draw helper sets the
 * composer text, paints the popup and leaves the results in the shared buffer and click sink.
 * Tests change completion or connection state first, call draw, then query those two members, so
 * style and click checks describe the latest draw only. The last test skips the fixture and calls
 * the line wrapping function directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "frame_rows.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/popup.hpp"

namespace lorvane::ui {
namespace {

using term::Rect;
using testing::hit;
using testing::repeat;
using testing::rows;

class CommandPopup : public ::testing::Test {
protected:
    CommandPopup() { h.sign_in(); }

    // Returns the painted rows as UTF-8 text, top row first. The height parameter is not called
    // rows because that name would hide the rows() function called below.
    std::vector<std::string> draw(std::string_view text, std::uint16_t w, std::uint16_t rows_high) {
        h.app().composer.field.set_text(text);
        buffer = term::Buffer({0, 0, w, rows_high});
        buffer.fill(buffer.area(), palette::kBase);
        // A fresh sink drops the regions of the previous draw; without it, hit() and count() could
        // match a popup that is no longer on screen.
        sink = ClickSink{};
        draw_command_popup(h.app(), buffer, buffer.area(), sink);
        auto r = rows(buffer);
        return r;
    }

    // Counts regions by target wherever they lie, so it can prove that a target is absent or
    // registered once, which probing a single cell with hit() cannot.
    std::size_t count(const app::ClickTarget& t) const {
        return static_cast<std::size_t>(
            std::count_if(sink.click_regions.begin(), sink.click_regions.end(),
                          [&](const app::ClickRegion& r) { return r.target == t; }));
    }

    apptest::AppHarness h;
    term::Buffer buffer;
    ClickSink sink;
};

TEST_F(CommandPopup, ListOfEveryCommandWithTheHighlightedUsage) {
    const auto r = draw("/", 60, 30);
    // The popup sits on the bottom edge: six suggestions, one usage line and two borders take 9 of
    // the 30 rows, leaving rows 0 to 20 blank.
    for (std::size_t y = 0; y < 21; ++y)
        EXPECT_EQ(r[y], std::string(60, ' ')) << y;
    const std::vector<std::string> popup(r.begin() + 21, r.end());
    EXPECT_EQ(popup, (std::vector<std::string>{
                         "╭ commands ─────────────────────────────────────── 1/21  x ╮",
                         "│▸ /join     Join or switch to a room                      │",
                         "│  /create   Create a room and join it                     │",
                         "│  /msg      Open a DM, optionally sending a message       │",
                         "│  /topic    Set or clear the room topic; owner only       │",
                         "│  /members  Show room members and presence                │",
                         "│  /list     Browse available rooms                        │",
                         "│ /join <room>                                             │",
                         "╰──────────────────────────────────────────────────────────╯",
                     }));
    // Highlighted row, help column, usage and border colours.
    EXPECT_EQ(buffer.at(3, 22).style, term::fg_bg(palette::kAccent, palette::kHighlight));
    EXPECT_EQ(buffer.at(13, 22).style, term::fg_bg(palette::kSecondary, palette::kHighlight));
    // The help text ends at column 36, so column 40 shows that the highlight background also
    // covers the blank tail of the row.
    EXPECT_EQ(buffer.at(40, 22).style.bg, palette::kHighlight);
    EXPECT_EQ(buffer.at(3, 23).style, term::fg_bg(palette::kText, palette::kBackground));
    EXPECT_EQ(buffer.at(2, 28).style.fg, palette::kAccent);
    EXPECT_EQ(buffer.at(0, 21).style.fg, palette::kAccent);
    // Regions: the box, the close mark, one per suggestion row.
    EXPECT_EQ(hit(sink, 57, 21), app::ClickTarget{app::ClickTarget::DismissCommandPopup{}});
    // The mark itself is at column 57, but the blank to its left also dismisses; column 55 already
    // belongs to the box.
    EXPECT_EQ(hit(sink, 56, 21), app::ClickTarget{app::ClickTarget::DismissCommandPopup{}});
    EXPECT_EQ(hit(sink, 55, 21), app::ClickTarget{app::ClickTarget::CommandPopup{}});
    // Suggestions start at row 22, so row 24 is index 2. The row's own target must win over the
    // box region that surrounds it.
    EXPECT_EQ(hit(sink, 30, 24), app::ClickTarget{app::ClickTarget::CommandSuggestion{2}});
    EXPECT_EQ(hit(sink, 30, 28), app::ClickTarget{app::ClickTarget::CommandPopup{}});
    EXPECT_EQ(hit(sink, 30, 20), std::nullopt);
}

TEST_F(CommandPopup, HighlightStaysVisibleAndLast) {
    h.app().completion.selection = 10;
    const auto r = draw("/", 60, 30);
    // The limit is in bytes: the corner glyph takes three in UTF-8.
    EXPECT_EQ(r[21].substr(0, 3), "╭");
    EXPECT_NE(r[21].find(" 11/21 "), std::string::npos);
    EXPECT_EQ(r[22], "│  /list     Browse available rooms                        │");
    // The six-row window scrolls just far enough to keep the selection in view: index 10 lands on
    // the bottom row and 10 - 5 = 5 on the top one. Click targets carry these list indexes, not
    // screen positions.
    EXPECT_EQ(r[27], "│▸ /typing   Control sharing of your typing activity       │");
    EXPECT_EQ(r[28], "│ /typing <on|off>                                         │");
    EXPECT_EQ(hit(sink, 30, 22), app::ClickTarget{app::ClickTarget::CommandSuggestion{5}});
    EXPECT_EQ(hit(sink, 30, 27), app::ClickTarget{app::ClickTarget::CommandSuggestion{10}});
    // A selection past the end highlights the last row.
    h.app().completion.selection = 99;
    const auto last = draw("/", 60, 30);
    EXPECT_EQ(last[27], "│▸ /quit     Exit Lorvane                                  │");
}

TEST_F(CommandPopup, NarrowAnchors) {
    // 40 wide: no help column, names over T - 2 columns, usage and help below.
    const auto r = draw("/", 40, 20);
    // Help now needs its own line under the usage, so the box is ten rows high and starts at row
    // 10 of 20.
    EXPECT_EQ(r[10], "╭ commands ─────────────────── 1/21  x ╮");
    EXPECT_EQ(r[11], "│▸ /join                               │");
    EXPECT_EQ(r[17], "│ /join <room>                         │");
    EXPECT_EQ(r[18], "│ Join or switch to a room             │");
    EXPECT_EQ(r[19], "╰──────────────────────────────────────╯");
    // 20 wide: no counter.
    const auto n = draw("/", 20, 20);
    EXPECT_EQ(n[9], "╭ commands ───── x ╮");
    EXPECT_EQ(n[16], "│ /join <room>     │");
    // The inner width is 18 columns, one of them a leading blank, so "Join or switch to" fills the
    // line exactly and the rest wraps. The extra line moves the top border up to row 9.
    EXPECT_EQ(n[17], "│ Join or switch to│");
    EXPECT_EQ(n[18], "│ a room           │");
    // 4 wide: the close mark shrinks to "x".
    const auto tiny = draw("/qu", 4, 5);
    // Four bytes cover "x" and the three-byte corner glyph.
    EXPECT_EQ(tiny[2].substr(tiny[2].size() - 4), "x╮");
    EXPECT_EQ(hit(sink, 2, 2), app::ClickTarget{app::ClickTarget::DismissCommandPopup{}});
    EXPECT_EQ(hit(sink, 1, 2), app::ClickTarget{app::ClickTarget::CommandPopup{}});
}

TEST_F(CommandPopup, DetailModeNoMatchAndLowAnchors) {
    h.app().completion.selection = 0;
    // The space after the command name switches from the suggestion list to the details of that
    // one command, with the title in the singular and no clickable suggestions.
    const auto d = draw("/join ", 60, 10);
    EXPECT_EQ(d[6], "╭ command " + repeat("─", 46) + " x ╮");
    EXPECT_EQ(d[7], "│ /join <room>                                             │");
    EXPECT_EQ(d[8], "│ Join or switch to a room                                 │");
    EXPECT_EQ(count(app::ClickTarget{app::ClickTarget::CommandSuggestion{0}}), 0u);

    const auto none = draw("/zzz", 60, 10);
    EXPECT_EQ(none[8], "│ No matching command                                      │");
    EXPECT_EQ(none[7], "╭ commands " + repeat("─", 45) + " x ╮");
    EXPECT_EQ(buffer.at(2, 8).style.fg, palette::kSecondary);

    // V = 3: a list without detail lines.
    const auto low = draw("/", 60, 5);
    // Five rows minus two borders leave three, and all of them go to suggestions; the usage line
    // is dropped.
    EXPECT_EQ(low[1], "│▸ /join     Join or switch to a room                      │");
    EXPECT_EQ(low[3], "│  /msg      Open a DM, optionally sending a message       │");
    EXPECT_EQ(count(app::ClickTarget{app::ClickTarget::CommandSuggestion{2}}), 1u);
}

// Each condition is undone before the next is set, so a blank result can be put down to one cause.
// Plain text without a slash comes first, then areas too small for any content inside the borders.
TEST_F(CommandPopup, HiddenWhenItMustNotShow) {
    const auto blank = std::vector<std::string>(10, std::string(60, ' '));
    EXPECT_EQ(draw("hello", 60, 10), blank);
    EXPECT_EQ(draw("/", 60, 2), std::vector<std::string>(2, std::string(60, ' ')));
    EXPECT_EQ(draw("/", 2, 10), std::vector<std::string>(10, "  "));
    h.app().completion.dismissed = true;
    EXPECT_EQ(draw("/", 60, 10), blank);
    h.app().completion.dismissed = false;
    h.app().conversations.selected_message_id = 4;
    EXPECT_EQ(draw("/", 60, 10), blank);
    h.app().conversations.selected_message_id.reset();
    h.app().connection.phase = app::ConnectionPhase::Disconnected{};
    EXPECT_EQ(draw("/", 60, 10), blank);
    // Covers only the last draw, the disconnected one, because draw replaces the sink each time.
    EXPECT_TRUE(sink.click_regions.empty());
}

TEST(PopupDetailLines, UsageThenHelpWithinTheLimit) {
    const commands::CommandEntry row{"/attach", "/attach <path|clipboard|preview|clear|retry>",
                                     "Stage an image or GIF attachment"};
    // Compares the first span of each line; at() throws if a line has no spans, so an empty line
    // fails the test.
    const auto text = [](const std::vector<term::Line>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines)
            out.push_back(l.spans.at(0).text);
        return out;
    };
    // Width 20 includes the leading blank, leaving 19 columns of text. The long argument is cut
    // after "pre", and its remainder is not carried to a third line, even though the limit is
    // four: help gets the other two.
    EXPECT_EQ(text(popup_detail_lines(row, 20, 4, true)),
              (std::vector<std::string>{" /attach", " <path|clipboard|pre", " Stage an image or",
                                        " GIF attachment"}));
    // With one line fewer, usage keeps its two and help is shortened, with an ellipsis marking the
    // lost words.
    EXPECT_EQ(
        text(popup_detail_lines(row, 20, 3, true)),
        (std::vector<std::string>{" /attach", " <path|clipboard|pre", " Stage an image or…"}));
    // At two lines, usage gives up its second so that help still gets one.
    EXPECT_EQ(text(popup_detail_lines(row, 20, 2, true)),
              (std::vector<std::string>{" /attach", " Stage an image or…"}));
    EXPECT_EQ(text(popup_detail_lines(row, 20, 1, false)), (std::vector<std::string>{" /attach"}));
    // Colour tells the two parts apart: usage uses the accent, help the secondary colour.
    const auto lines = popup_detail_lines(row, 20, 2, true);
    EXPECT_EQ(lines[0].spans[0].style.fg, palette::kAccent);
    EXPECT_EQ(lines[1].spans[0].style.fg, palette::kSecondary);
}

}  // namespace
}  // namespace lorvane::ui
