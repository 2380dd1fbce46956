/*
 * Checks how the screen is divided into panes, and the small drawing helpers that work within a
 * pane. The layout is compared with worked rectangles for sizes on both sides of its limits, then
 * swept over many heights to show that the rows add up without gaps. The remaining tests cover
 * click regions, where a later one lies on top, the cutting of styled text to a number of columns,
 * and the panel border, which leaves areas alone that are too small for it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frame_rows.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/draw.hpp"
#include "lorvane/ui/palette.hpp"

namespace lorvane::ui {
namespace {

using term::Rect;
using term::Span;
using testing::hit;
using testing::rows;

using R = std::optional<Rect>;

// Both flags and expected are filled by position. The expected optional panes are sidebar, status,
// spectrum, radio and voice, followed by messages, composer and the roomy flag, so swapping two
// members would compile and compare the wrong panes.
struct LayoutCase {
    const char* name;
    Rect area;
    app::LayoutFlags flags;
    app::ScreenLayout expected;
};

// The limits are tested from both sides: 70x12 is roomy, while 69x12 and 70x11 are not. A screen
// that is not roomy may get a status row and has a composer of one or two rows, while the plain
// roomy one has four composer rows and no status row. On a single row the composer gets it, unless
// the voice strip is on, which leaves the composer at height 0.
TEST(ComputeLayout, EverySizeClass) {
    const app::LayoutFlags none{};
    const app::LayoutFlags radio_spectrum_draft{false, true, true, false, true};
    const app::LayoutFlags all{true, true, true, true, true};
    // The rows of a case should add up to its height. In the 80x24 radio case that is 12 for the
    // messages, 6 for the spectrum, 1 for the radio and 5 for the composer, and across the top 18
    // + 62 = 80 columns.
    const std::vector<LayoutCase> cases = {
        {"1x1", {0, 0, 1, 1}, none, {R{}, R{}, R{}, R{}, R{}, {0, 0, 1, 0}, {0, 0, 1, 1}, false}},
        {"1x1 voice",
         {0, 0, 1, 1},
         all,
         {R{}, R{}, R{}, R{}, Rect{0, 0, 1, 1}, {0, 0, 1, 0}, {0, 1, 1, 0}, false}},
        {"80x24 roomy",
         {0, 0, 80, 24},
         none,
         {Rect{0, 0, 18, 20}, R{}, R{}, R{}, R{}, {18, 0, 62, 20}, {0, 20, 80, 4}, true}},
        {"80x24 radio spectrum draft",
         {0, 0, 80, 24},
         radio_spectrum_draft,
         {Rect{0, 0, 18, 12},
          R{},
          Rect{0, 12, 80, 6},
          Rect{0, 18, 80, 1},
          R{},
          {18, 0, 62, 12},
          {0, 19, 80, 5},
          true}},
        {"69x12 not roomy",
         {0, 0, 69, 12},
         none,
         {Rect{0, 0, 14, 9},
          Rect{0, 9, 69, 1},
          R{},
          R{},
          R{},
          {14, 0, 55, 9},
          {0, 10, 69, 2},
          false}},
        {"70x11 not roomy",
         {0, 0, 70, 11},
         none,
         {Rect{0, 0, 14, 9},
          Rect{0, 9, 70, 1},
          R{},
          R{},
          R{},
          {14, 0, 56, 9},
          {0, 10, 70, 1},
          false}},
        {"70x12 roomy",
         {0, 0, 70, 12},
         none,
         {Rect{0, 0, 14, 8}, R{}, R{}, R{}, R{}, {14, 0, 56, 8}, {0, 8, 70, 4}, true}},
        {"39 wide has no sidebar",
         {0, 0, 39, 20},
         none,
         {R{}, Rect{0, 17, 39, 1}, R{}, R{}, R{}, {0, 0, 39, 17}, {0, 18, 39, 2}, false}},
        {"all flags 120x40 at an offset",
         {5, 3, 120, 40},
         all,
         {Rect{5, 3, 18, 24},
          R{},
          Rect{5, 27, 120, 8},
          Rect{5, 35, 120, 1},
          Rect{5, 36, 120, 1},
          {23, 3, 102, 24},
          {5, 37, 120, 6},
          true}},
        {"65535 wide",
         {0, 0, 65535, 24},
         none,
         {Rect{0, 0, 18, 20}, R{}, R{}, R{}, R{}, {18, 0, 65517, 20}, {0, 20, 65535, 4}, true}},
        {"corner near the edge saturates",
         {65530, 65530, 5, 5},
         none,
         {R{}, R{}, R{}, R{}, R{}, {65530, 65530, 5, 4}, {65530, 65534, 5, 1}, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compute_layout(c.area, c.flags), c.expected) << c.name;
    }
}

TEST(ComputeLayout, SpectrumRowsFollowTheHeightAndNeedTheRadioStrip) {
    const app::LayoutFlags radio_spectrum{false, true, true, false, false};
    const auto spectrum_rows = [&](std::uint16_t h, app::LayoutFlags f) -> int {
        auto l = compute_layout({0, 0, 100, h}, f);
        return l.spectrum ? l.spectrum->height : 0;
    };
    // The expected heights fit a fifth of the screen held between 6 and 10 rows: 50 gives 10, 35
    // gives 7, 24 is raised to 6 and 200 is held at 10. At 23 rows the chart is left out
    // altogether.
    EXPECT_EQ(spectrum_rows(50, radio_spectrum), 10);
    EXPECT_EQ(spectrum_rows(35, radio_spectrum), 7);
    EXPECT_EQ(spectrum_rows(24, radio_spectrum), 6);
    EXPECT_EQ(spectrum_rows(23, radio_spectrum), 0);
    EXPECT_EQ(spectrum_rows(200, radio_spectrum), 10);
    EXPECT_EQ(spectrum_rows(50, app::LayoutFlags{false, false, true, false, false}), 0);
}

TEST(ComputeLayout, RowsAddUpToTheAreaAtEveryHeight) {
    const app::LayoutFlags all{true, true, true, true, true};
    for (std::uint16_t h = 0; h <= 60; ++h) {
        for (std::uint16_t w : {1, 39, 40, 69, 70, 80, 200}) {
            const auto l = compute_layout({0, 0, w, h}, all);
            // Adding the heights alone would miss a gap that is made up for by an overlap, so the
            // composer's bottom edge is checked as well. Absent panes count as 0, and height 0
            // must work too.
            unsigned sum = l.messages.height + l.composer.height;
            for (const auto& r : {l.spectrum, l.radio, l.voice, l.status})
                sum += r ? r->height : 0;
            EXPECT_EQ(sum, h) << w << "x" << h;
            EXPECT_EQ(l.composer.bottom(), h) << w << "x" << h;
        }
    }
}

TEST(ClickSink, EmptyRectsAreDroppedAndTheLaterRegionWins) {
    ClickSink sink;
    sink.push_click_region({0, 0, 0, 3}, app::ClickTarget::Quit{});
    sink.push_click_region({0, 0, 3, 0}, app::ClickTarget::Quit{});
    EXPECT_TRUE(sink.click_regions.empty());
    sink.push_click_region({0, 0, 10, 2}, app::ClickTarget::MessagePane{});
    // This region covers columns 2 and 3 of row 1, since right and bottom edges are exclusive.
    // Column 4 falls through to the pane below it, and column 10 is already outside.
    sink.push_click_region({2, 1, 2, 1}, app::ClickTarget::Message{7});
    EXPECT_EQ(hit(sink, 3, 1), app::ClickTarget{app::ClickTarget::Message{7}});
    EXPECT_EQ(hit(sink, 4, 1), app::ClickTarget{app::ClickTarget::MessagePane{}});
    EXPECT_EQ(hit(sink, 10, 0), std::nullopt);
}

std::vector<Span> spans(std::initializer_list<const char*> texts) {
    std::vector<Span> out;
    for (const char* t : texts)
        out.emplace_back(t);
    return out;
}

// The bar after each piece shows where one span ends, so "ab|c…|" differs from a single span
// holding the same text, and a group without spans gives an empty string.
std::string joined(const std::vector<Span>& s) {
    std::string out;
    for (const auto& p : s)
        out += p.text + "|";
    return out;
}

TEST(FitSpans, KeepsWholePiecesThenCutsOneAndDropsTheRest) {
    struct Case {
        std::vector<Span> in;
        std::size_t width;
        std::string expected;
    };
    // Widths are columns and the ellipsis takes one. "日本語" in 4 columns keeps one character, 2 + 1
    // = 3, because a second would need 5, and in 2 columns only the ellipsis fits. When "ab" fills
    // the width exactly, the next piece goes without an ellipsis.
    const std::vector<Case> cases = {
        {spans({"ab", "cd", "ef"}), 6, "ab|cd|ef|"},
        {spans({"ab", "cde", "fg"}), 4, "ab|c…|"},
        {spans({"ab", "cd"}), 2, "ab|"},
        {spans({"abc"}), 0, ""},
        {spans({"日本語"}), 4, "日…|"},
        {spans({"日本語"}), 2, "…|"},
        {spans({"x", "日本"}), 2, "x|…|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joined(fit_spans(c.in, c.width)), c.expected) << c.width;
}

TEST(FitLeftRight, RightGroupWinsAndOneColumnSeparates) {
    // Four columns for the right group and one between leave the left group a single column,
    // enough for the ellipsis. Without a right group no separating column is taken and the left
    // gets all six.
    auto [l, r] = fit_left_right(spans({"left66"}), spans({"rgt4"}), 6);
    EXPECT_EQ(joined(l), "…|");
    EXPECT_EQ(joined(r), "rgt4|");
    auto [l2, r2] = fit_left_right(spans({"left66"}), {}, 6);
    EXPECT_EQ(joined(l2), "left66|");
    EXPECT_TRUE(r2.empty());
    // The right group needs 8 columns and is cut to 5, "全角…", as half a wide character cannot be
    // shown. With the gap that uses up the width, so the left group is empty.
    auto [l3, r3] = fit_left_right(spans({"ab"}), spans({"全角全角"}), 6);
    EXPECT_EQ(joined(r3), "全角…|");
    EXPECT_TRUE(l3.empty());
}

TEST(DrawPanel, BorderTitlesAndInnerArea) {
    term::Buffer b({0, 0, 12, 4});
    PanelSpec spec{spans({" 日本語タイトル "}),
                   spans({" x "}),
                   spans({" lo "}),
                   {},
                   term::fg(palette::kBorder)};
    // The border leaves 10 columns at the top. The right title takes 3 and one stays a line, so
    // the left title is cut to 6: a blank, two wide characters and the ellipsis.
    const Rect inner = draw_panel(b, spec, {0, 0, 12, 4});
    EXPECT_EQ(inner, (Rect{1, 1, 10, 2}));
    EXPECT_EQ(rows(b), (std::vector<std::string>{"╭ 日本…─ x ╮", "│          │", "│          │",
                                                 "╰ lo ──────╯"}));
    EXPECT_EQ(b.at(0, 0).style.fg, palette::kBorder);
}

TEST(DrawPanel, TooSmallAreasAreLeftAloneAndAgreeWithPanelInner) {
    for (Rect area : {Rect{0, 0, 2, 5}, Rect{0, 0, 10, 2}, Rect{0, 0, 0, 0}}) {
        term::Buffer b({0, 0, 10, 5});
        // The cells are recorded before the call, so a border drawn in part would show up even
        // though the returned area is right. A border needs at least 3 columns and 3 rows, which
        // leaves the single cell checked at the end.
        const auto before = rows(b);
        EXPECT_EQ(draw_panel(b, PanelSpec{spans({"t"}), {}, {}, {}, {}}, area), area);
        EXPECT_EQ(panel_inner(area), area);
        EXPECT_EQ(rows(b), before);
    }
    EXPECT_EQ(panel_inner({4, 4, 3, 3}), (Rect{5, 5, 1, 1}));
}

}  // namespace
}  // namespace lorvane::ui
