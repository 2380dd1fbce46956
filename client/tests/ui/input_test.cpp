#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frame_rows.hpp"
#include "lorvane/input/text_field.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/input.hpp"
#include "lorvane/ui/palette.hpp"

namespace lorvane::ui {
namespace {

using term::Rect;
using testing::hit;

input::TextField field(std::string_view text, std::size_t cursor) {
    input::TextField f;
    f.set_text(text);
    f.set_cursor(cursor);
    return f;
}

struct WindowCase {
    const char* name;
    std::string text;
    std::size_t cursor;
    std::uint16_t width;
    bool masked;
    std::string visible;
    std::uint16_t cursor_column;
    std::vector<std::size_t> offsets;
};

TEST(InputWindow, ScrollsToKeepTheCursorInView) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCD";
    const std::string password = "p\u00e4ssword";  // 8 characters, 9 bytes
    const std::vector<WindowCase> cases = {
        {"empty", "", 0, 10, false, "", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"hello", "hello", 5, 10, false, "hello", 5, {0, 1, 2, 3, 4, 5, 5, 5, 5, 5}},
        {"30 letters at the end",
         letters,
         30,
         10,
         false,
         "vwxyzABCD",
         9,
         {21, 22, 23, 24, 25, 26, 27, 28, 29, 30}},
        {"30 letters at 5", letters, 5, 10, false, "abcdefghij", 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Dropping the wide character skips one column more than needed.
        {"wide at the boundary", "a\u65E5bcd", 7, 5, false, "bcd", 3, {4, 5, 6, 7, 7}},
        {"wide that does not fit", "ab\u65E5", 0, 3, false, "ab", 0, {0, 1, 2}},
        {"masked at 0", password, 0, 12, true, "••••••••", 0, {0, 1, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9}},
        {"masked at the end", password, 9, 8, true, "•••••••", 7, {1, 3, 4, 5, 6, 7, 8, 9}},
        {"masked combining accent", "e\u0301", 3, 4, true, "••", 2, {0, 1, 3, 3}},
        {"tab and bidi override", "a\tb\u202Ec", 0, 6, false, "a b?c", 0, {0, 1, 2, 3, 6, 7}},
        {"cursor past the end is the end", "abc", 99, 5, false, "abc", 3, {0, 1, 2, 3, 3}},
        {"width 1", "abc", 3, 1, false, "", 0, {3}},
    };
    for (const auto& c : cases) {
        auto f = field(c.text, c.cursor);
        const auto w = input_window(f, c.width, c.masked);
        EXPECT_EQ(w.visible_text, c.visible) << c.name;
        EXPECT_EQ(w.cursor_column, c.cursor_column) << c.name;
        EXPECT_EQ(w.column_offsets, c.offsets) << c.name;
    }
}

TEST(DrawTextInput, HighlightsALeadingCommandWordInTheVisibleWindow) {
    const term::Style base = term::fg_bg(palette::kText, palette::kHighlight);
    term::Buffer b({0, 0, 20, 1});
    term::Frame frame(b);
    auto f = field("/join lobby", 11);
    draw_text_input(frame, f, {0, 0, 20, 1}, false, true, base, true);
    EXPECT_EQ(b.row_text(0), "/join lobby         ");
    for (std::uint16_t x : {0, 4})
        EXPECT_EQ(b.at(x, 0).style.fg, palette::kAccent) << x;
    for (std::uint16_t x : {5, 6, 15})
        EXPECT_EQ(b.at(x, 0).style, base) << x;
    ASSERT_TRUE(frame.has_cursor());
    EXPECT_EQ(frame.cursor(), (term::Position{11, 0}));

    // Once the slash scrolls out, the window is drawn plain.
    term::Buffer s({0, 0, 6, 1});
    term::Frame scrolled(s);
    draw_text_input(scrolled, f, {0, 0, 6, 1}, false, false, base, true);
    EXPECT_EQ(s.row_text(0), "lobby ");
    EXPECT_EQ(s.at(0, 0).style, base);
    EXPECT_FALSE(scrolled.has_cursor());

    // A window that starts with a slash inside the text is coloured up to its first blank.
    auto inner = field("ab /x yz", 8);
    term::Buffer w({0, 0, 6, 1});
    term::Frame window(w);
    draw_text_input(window, inner, {0, 0, 6, 1}, false, false, base, true);
    EXPECT_EQ(w.row_text(0), "/x yz ");
    EXPECT_EQ(w.at(1, 0).style.fg, palette::kAccent);
    EXPECT_EQ(w.at(3, 0).style, base);
}

TEST(DrawTextInput, MaskedWideTextAndEmptyRects) {
    term::Buffer b({0, 0, 6, 2});
    term::Frame frame(b);
    auto f = field("\u65E5x", 4);
    draw_text_input(frame, f, {1, 1, 4, 1}, true, true, palette::kBase, false);
    EXPECT_EQ(b.row_text(1), " ••   ");
    EXPECT_EQ(frame.cursor(), (term::Position{3, 1}));

    term::Buffer e({0, 0, 4, 1});
    term::Frame empty(e);
    draw_text_input(empty, f, {0, 0, 0, 1}, false, true, palette::kBase, false);
    EXPECT_EQ(e.row_text(0), "    ");
    EXPECT_FALSE(empty.has_cursor());
    ClickSink sink;
    push_cursor_regions(f, {0, 0, 0, 1}, false, std::nullopt, sink);
    push_cursor_regions(f, {0, 0, 4, 0}, false, std::nullopt, sink);
    EXPECT_TRUE(sink.click_regions.empty());
}

TEST(PushCursorRegions, OneRegionPerColumnWithItsOffset) {
    auto f = field("a\u65E5b", 0);
    ClickSink sink;
    sink.push_click_region({0, 0, 20, 1}, ClickTarget::MessagePane{});
    push_cursor_regions(f, {2, 0, 6, 1}, false, 2, sink);
    ASSERT_EQ(sink.click_regions.size(), 7u);
    const std::vector<std::uint64_t> expected = {0, 1, 1, 4, 5, 5};
    for (std::uint16_t i = 0; i < 6; ++i) {
        EXPECT_EQ(hit(sink, static_cast<std::uint16_t>(2 + i), 0),
                  ClickTarget{(ClickTarget::TextCursor{expected[i], 2})})
            << i;
    }
    EXPECT_EQ(hit(sink, 1, 0), ClickTarget{ClickTarget::MessagePane{}});

    // Cells at coordinate 65535 lie outside the range and get no region.
    ClickSink edge;
    push_cursor_regions(f, {65532, 0, 3, 1}, false, std::nullopt, edge);
    EXPECT_EQ(edge.click_regions.size(), 3u);
    push_cursor_regions(f, {65533, 0, 3, 1}, false, std::nullopt, edge);
    EXPECT_EQ(edge.click_regions.size(), 5u);
    push_cursor_regions(f, {0, 65535, 3, 1}, false, std::nullopt, edge);
    EXPECT_EQ(edge.click_regions.size(), 5u);
}

}  // namespace
}  // namespace lorvane::ui
