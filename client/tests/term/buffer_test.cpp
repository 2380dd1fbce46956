/*
 * Tests the terminal cell buffer and the text and widget drawing on top of it. The first tests pin
 * the rules for a single cell: how clusters, wide pairs, refused controls, the byte cap, styles
 * and image payloads are stored. Later ones use those rules as the reference, running a bulk
 * operation on one copy of a deliberately awkward buffer and the same work cell by cell on
 * another, then comparing all cells. The reset test likewise compares a reused buffer with a fresh
 * one. The last tests check lines, borders and braille charts mostly through the row text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lorvane/term/buffer.hpp"
#include "lorvane/term/text.hpp"
#include "lorvane/term/widgets.hpp"

namespace lorvane::term {
namespace {

constexpr Rgb kRed = rgb(0xff0000);
constexpr Rgb kBlue = rgb(0x0000ff);
constexpr Rgb kGrey = rgb(0x313244);

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Goes by the area's own coordinates, so it also works for a buffer that does not start at row 0.
std::vector<std::string> rows(const Buffer& b) {
    std::vector<std::string> out;
    for (std::uint16_t y = b.area().y; y < b.area().bottom(); ++y)
        out.push_back(b.row_text(y));
    return out;
}

TEST(Buffer, SetStringPlacesClustersAndCutsAtTheLimit) {
    Buffer b(Rect{0, 0, 8, 1});
    // The limit of 3 counts columns, not bytes or code points: the accented e, t and r fit and the
    // last e is cut. The result is the next free column, 1 + 3 = 4.
    EXPECT_EQ(b.set_string(1, 0, "e\u0301tre", fg(kRed), 3), 4);
    EXPECT_EQ(b.row_text(0), " e\u0301tr    ");
    EXPECT_EQ(b.at(1, 0).symbol, "e\u0301");
    EXPECT_EQ(b.at(1, 0).style.fg, kRed);
}

TEST(Buffer, WideClusterOwnsTheNextCellAndDoesNotSplit) {
    Buffer b(Rect{0, 0, 5, 1});
    // The third wide character would need columns 4 and 5: it is not drawn.
    EXPECT_EQ(b.set_string(0, 0, "\u65E5\u672C\u8A9E", Style{}), 4);
    // A wide character appears once in the row text and its tail adds nothing, so four columns
    // give two characters and the blank column 4 follows.
    EXPECT_EQ(b.row_text(0), "\u65E5\u672C ");
    EXPECT_EQ(b.at(1, 0).kind, Cell::Kind::WideTail);
    // Overwriting the tail blanks the head instead of leaving half a character.
    b.set_string(1, 0, "x", Style{});
    EXPECT_EQ(b.row_text(0), " x\u672C ");
    // Overwriting a head frees its tail.
    b.set_string(2, 0, "y", Style{});
    EXPECT_EQ(b.row_text(0), " xy  ");
    // The freed cell has to become ordinary text again; a tail without a head would be half a
    // character.
    EXPECT_EQ(b.at(3, 0).kind, Cell::Kind::Text);
}

TEST(Buffer, ControlClustersAreRefusedAndZeroWidthJoinsThePreviousCell) {
    Buffer b(Rect{0, 0, 6, 1});
    b.set_string(0, 0, "a\x1b[2Jb\u202Ec\r\n", Style{});
    // Only the control characters themselves go: ESC, the U+202E direction override, CR and LF.
    // The printable rest of the escape sequence stays as harmless text and fills the six columns.
    EXPECT_EQ(b.row_text(0), "a[2Jbc");
    Buffer z(Rect{0, 0, 3, 1});
    z.set_string(0, 0, "a\u200D", Style{});  // a lone joiner after an ASCII letter
    EXPECT_EQ(z.at(0, 0).symbol, "a\u200D");
}

// A cell keeps at most kMaxCellBytes of its cluster, cut where a character ends; the text after
// the cluster still goes on in the next cell.
TEST(Buffer, ACellKeepsAtMostItsCapOfACluster) {
    // The longest emoji sequence: kiss, person, person, light and medium-light skin tones.
    const std::string kiss =
        "\U0001F9D1\U0001F3FB\u200D\u2764\uFE0F\u200D\U0001F48B\u200D\U0001F9D1\U0001F3FC";
    struct Case {
        std::string text;
        std::string cell;   // what the first cell keeps
        std::uint16_t end;  // the column after "x"
    };
    // The expected counts follow from a cap of 64 bytes: 1 + 31 * 2 = 63, 1 + 21 * 3 = 64 and 1 +
    // 15 * 4 = 61. One more mark would give 65, 67 and 65.
    const Case cases[] = {
        // Two-byte marks: 31 fit (63 bytes), the 32nd would not.
        {"e" + repeat("\u0301", 10000) + "x", "e" + repeat("\u0301", 31), 2},
        // Three-byte marks fill the cell exactly.
        {"a" + repeat("\u20D0", 100) + "x", "a" + repeat("\u20D0", 21), 2},
        // Four-byte marks: 15 fit (61 bytes).
        {"a" + repeat("\U0001D167", 100) + "x", "a" + repeat("\U0001D167", 15), 2},
        // Zero-width clusters that join the cell before them (here across a refused control).
        {"a\x01" + repeat("\u0301", 100) + "x", "a" + repeat("\u0301", 31), 2},
        // The longest emoji sequence is kept whole, with its tail.
        {kiss + "x", kiss, 3},
    };
    for (const Case& c : cases) {
        Buffer b(Rect{0, 0, 4, 1});
        // A capped cluster still takes only its own width: one column plus "x" ends at 2, while
        // the two-column emoji plus "x" ends at 3.
        EXPECT_EQ(b.set_string(0, 0, c.text, Style{}), c.end);
        EXPECT_EQ(b.at(0, 0).symbol, c.cell);
        EXPECT_LE(b.at(0, 0).symbol.size(), kMaxCellBytes);
        EXPECT_EQ(b.row_text(0), c.cell + "x" + std::string(4 - c.end, ' '));
    }
    // Guards the test's own data: at 35 bytes the sequence lies well below the cap, so keeping it
    // whole is the right expectation.
    EXPECT_EQ(kiss.size(), 35u);
}

TEST(Buffer, StylesPatch) {
    Buffer b(Rect{0, 0, 4, 1});
    b.fill(Rect{0, 0, 4, 1}, fg_bg(kRed, kGrey));
    b.set_string(0, 0, "ab", fg(kBlue).with_bold());
    // The text style names no background, so the grey from the fill shows through while the
    // foreground is replaced and bold is added.
    EXPECT_EQ(b.at(0, 0).style, fg_bg(kBlue, kGrey).with_bold());
    EXPECT_EQ(b.at(2, 0).style, fg_bg(kRed, kGrey));
    b.set_style(Rect{1, 0, 2, 1}, Style{}.with_italic());
    EXPECT_EQ(b.at(1, 0).style, fg_bg(kBlue, kGrey).with_bold().with_italic());
    b.clear(Rect{0, 0, 1, 1});
    // clear, unlike set_style, resets the cell entirely, background included.
    EXPECT_EQ(b.at(0, 0), Cell{});
}

TEST(Buffer, PayloadMarksTheAreaAndRefusesAreasOutside) {
    Buffer b(Rect{0, 0, 4, 3});
    auto bytes = std::make_shared<const std::string>("\x1bPq#0~~\x1b\\");
    // Columns 2 to 4 would leave a buffer of width 4, so the area is refused as a whole and not
    // clipped. The next one is refused for having no width.
    EXPECT_FALSE(b.set_payload(Rect{2, 1, 3, 2}, bytes));
    EXPECT_FALSE(b.set_payload(Rect{0, 0, 0, 2}, bytes));
    ASSERT_TRUE(b.set_payload(Rect{1, 1, 2, 2}, bytes));
    // The top left cell carries the bytes and the rest of the area is marked to be skipped. In the
    // row text each of these cells reads as '#'.
    EXPECT_EQ(b.at(1, 1).kind, Cell::Kind::Payload);
    EXPECT_EQ(b.at(1, 1).payload, bytes);
    EXPECT_EQ(b.at(2, 2).kind, Cell::Kind::PayloadSkip);
    EXPECT_EQ(rows(b), (std::vector<std::string>{"    ", " ## ", " ## "}));
}

// A row of wide pairs, accents, styled text and an image area, in a buffer that starts at (2, 1):
// what the fast paths of fill, set_style and repeat must leave exactly as the cell-by-cell ones.
Buffer busy_buffer() {
    // Columns run from 2 to 13 and rows from 1 to 4. Row 1 has wide pairs at 2-3, 5-6, 8-9 and
    // 10-11, and row 2 at 4-5, 6-7, 8-9 and 11-12, so one straight rectangle edge can cut a pair
    // in one row and miss it in the next.
    Buffer b(Rect{2, 1, 12, 4});
    b.set_string(2, 1, "界a界e\u0301界界b", fg(kRed).with_bg(kGrey));
    b.set_string(3, 2, "x界界界y界", fg(kBlue).with_bold());
    // Static so that every call stores the same pointer; two busy buffers then match whether cells
    // compare the payload by pointer or by content.
    static const auto image = std::make_shared<const std::string>("img");
    b.set_payload(Rect{8, 3, 3, 2}, image);
    b.set_string(2, 3, "界界", Style{}.with_italic());
    return b;
}

void expect_same_cells(const Buffer& a, const Buffer& b) {
    // The assertion leaves this helper on a size mismatch, before the loop could index past the
    // shorter buffer.
    ASSERT_EQ(a.cells().size(), b.cells().size());
    for (std::size_t i = 0; i < a.cells().size(); ++i) {
        EXPECT_TRUE(a.cells()[i] == b.cells()[i]) << "cell " << i << ": '" << a.cells()[i].symbol
                                                  << "' against '" << b.cells()[i].symbol << "'";
    }
}

TEST(Buffer, RepeatWritesWhatSetStringWritesCellByCell) {
    // The rectangles are chosen for their edges: {3, 1, 3, 2} starts on the tail of one pair and
    // ends on the head of another, {9, 3, 4, 2} cuts the image, {0, 0, 5, 3} and {12, 1, 9, 9}
    // reach outside the buffer, and the last is empty.
    const Rect rects[] = {{2, 1, 12, 4}, {3, 1, 3, 2},  {4, 2, 1, 3}, {9, 3, 4, 2},
                          {0, 0, 5, 3},  {12, 1, 9, 9}, {5, 1, 0, 2}};
    // Besides plain narrow clusters there are a wide one, a lone combining mark, an empty string,
    // a refused control and a string of two clusters.
    const char* const clusters[] = {"─", "a", "界", "e\u0301", "\u0301", "", "\x07", "ab"};
    for (const Rect& rect : rects) {
        for (const char* cluster : clusters) {
            SCOPED_TRACE(testing::Message()
                         << "rect " << rect.x << "," << rect.y << " " << rect.width << "x"
                         << rect.height << ", cluster '" << cluster << "'");
            Buffer fast = busy_buffer();
            Buffer slow = busy_buffer();
            fast.repeat(rect, cluster, fg(kBlue));
            const Rect r = rect.intersection(slow.area());
            // The order, left to right, decides the result when a cluster is wider than one
            // column. Over columns 3 to 5, each wide character lands on the tail of the one before
            // and blanks its head, so only the last survives, at 5-6 and partly outside the
            // rectangle. repeat has to end up the same.
            for (unsigned y = r.y; y < r.bottom(); ++y) {
                for (unsigned x = r.x; x < r.right(); ++x)
                    slow.set_string(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                    cluster, fg(kBlue));
            }
            expect_same_cells(fast, slow);
        }
    }
}

TEST(Buffer, FillAndSetStyleLeaveWhatTheCellByCellRulesLeave) {
    const Rect rects[] = {{2, 1, 12, 4}, {3, 1, 3, 2}, {4, 2, 1, 3}, {9, 3, 4, 2}, {0, 0, 5, 3}};
    for (const Rect& rect : rects) {
        SCOPED_TRACE(testing::Message() << "rect " << rect.x << "," << rect.y << " " << rect.width
                                        << "x" << rect.height);
        Buffer filled = busy_buffer();
        filled.fill(rect, fg(kRed));
        // Each cell in turn: a space in exactly the style, cutting the pair it belonged to.
        Buffer spaces = busy_buffer();
        const Rect r = rect.intersection(spaces.area());
        for (unsigned y = r.y; y < r.bottom(); ++y) {
            for (unsigned x = r.x; x < r.right(); ++x) {
                const auto cx = static_cast<std::uint16_t>(x);
                const auto cy = static_cast<std::uint16_t>(y);
                spaces.set_string(cx, cy, " ", Style{});
                // set_string only patches the style, so the old background or bold would remain.
                // fill replaces the style, hence the direct assignment.
                spaces.at(cx, cy).style = fg(kRed);
            }
        }
        expect_same_cells(filled, spaces);

        Buffer styled = busy_buffer();
        styled.set_style(rect, Style{}.with_bg(kBlue).with_bold());
        Buffer patched = busy_buffer();
        for (unsigned y = r.y; y < r.bottom(); ++y) {
            for (unsigned x = r.x; x < r.right(); ++x) {
                Cell& c = patched.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
                // Only the style changes here: symbols, wide pairs and image cells stay as they
                // are, even where the rectangle cuts through them.
                c.style = c.style.patched(Style{}.with_bg(kBlue).with_bold());
            }
        }
        expect_same_cells(styled, patched);
    }
}

TEST(Buffer, AfterAResetEveryWayInSeesBlankCells) {
    const Rect whole{2, 1, 12, 4};
    // The operations are plain function pointers without captures, so the same one runs on the
    // reused and on the fresh buffer.
    struct Case {
        const char* what;
        void (*op)(Buffer&);
    };
    const Case cases[] = {
        {"nothing", [](Buffer&) {}},
        {"fill of the whole area",
         [](Buffer& b) {
             b.fill(Rect{2, 1, 12, 4}, fg(kRed));
         }},
        {"fill of more than the area",
         [](Buffer& b) {
             b.fill(Rect{0, 0, 40, 40}, fg(kRed));
         }},
        {"fill of a part",
         [](Buffer& b) {
             b.fill(Rect{3, 2, 4, 2}, fg(kRed));
         }},
        {"text", [](Buffer& b) { b.set_string(4, 2, "ab界", fg(kBlue)); }},
        {"style",
         [](Buffer& b) {
             b.set_style(Rect{2, 1, 5, 2}, Style{}.with_bold());
         }},
        {"repeat",
         [](Buffer& b) {
             b.repeat(Rect{2, 4, 12, 1}, "─", fg(kBlue));
         }},
        {"image",
         [](Buffer& b) {
             b.set_payload(Rect{3, 1, 2, 2}, std::make_shared<const std::string>("i"));
         }},
        {"a cell written directly", [](Buffer& b) { b.at(5, 3).symbol = "z"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer is filled with wide pairs, styles and an image before the reset, so anything
        // left behind shows up as a difference, above all in cells the operation does not touch.
        Buffer reused = busy_buffer();
        reused.reset();
        c.op(reused);
        Buffer fresh(whole);
        c.op(fresh);
        ASSERT_EQ(reused.cells().size(), fresh.cells().size());
        for (std::size_t i = 0; i < fresh.cells().size(); ++i) {
            const Cell& a = reused.cells()[i];
            const Cell& b = fresh.cells()[i];
            // Compared field by field because the image case creates a new string on each run: the
            // two payload pointers differ, and only their presence can be compared.
            EXPECT_TRUE(a.kind == b.kind && a.style == b.style && a.symbol == b.symbol &&
                        (a.payload == nullptr) == (b.payload == nullptr))
                << "cell " << i << ": '" << a.symbol << "' against '" << b.symbol << "'";
        }
        EXPECT_EQ(rows(reused), rows(fresh));
    }
}

TEST(Text, LinesAreDrawnWithBaseLineAndSpanStylesAndCutAtTheEdge) {
    Buffer b(Rect{0, 0, 6, 3});
    std::vector<Line> lines;
    lines.push_back(Line({Span("ab", fg(kRed)), Span("cdefgh")}, Style{}.with_bg(kBlue)));
    lines.push_back(Line("x"));
    lines.push_back(Line("not drawn"));
    draw_lines(b, Rect{1, 0, 4, 2}, lines, fg_bg(kGrey, kGrey));
    // The rectangle covers columns 1 to 4 and two rows, so the first line is cut after "abcd" and
    // the third line has no row.
    EXPECT_EQ(rows(b), (std::vector<std::string>{" abcd ", " x    ", "      "}));
    // The styles are layered base, line, span: the span gives red and the line gives blue. At
    // column 3 the span has no colour, so the grey of the base remains on the line's blue.
    EXPECT_EQ(b.at(1, 0).style, fg_bg(kRed, kBlue));
    EXPECT_EQ(b.at(3, 0).style, fg_bg(kGrey, kBlue));
    EXPECT_EQ(b.at(4, 0).style.bg, kBlue);  // the line style colours the whole row
    EXPECT_EQ(b.at(4, 1).style, fg_bg(kGrey, kGrey));
    EXPECT_EQ(b.at(0, 0).style, Style{});  // outside the rect
    EXPECT_EQ(b.at(1, 2).style, Style{});
}

TEST(Widgets, RoundedBorderWithFourTitleGroups) {
    Buffer b(Rect{0, 0, 12, 4});
    BorderTitles t;
    t.top_left = {Span(" L ", fg(kRed))};
    t.top_right = {Span("R")};
    t.bottom_left = {Span("bl")};
    t.bottom_right = {Span("br-long-title")};
    Rect inner = draw_rounded_border(b, b.area(), fg(kGrey), t);
    EXPECT_EQ(inner, (Rect{1, 1, 10, 2}));
    // Between the corners lie 10 columns. On top, 3 for " L " and 1 for "R" leave 6 dashes. Below,
    // the right title is cut to its first 10 characters and covers the left title completely.
    EXPECT_EQ(rows(b), (std::vector<std::string>{"╭ L ──────R╮", "│          │", "│          │",
                                                 "╰br-long-ti╯"}));
    EXPECT_EQ(b.at(1, 0).style, fg(kRed));
    EXPECT_EQ(b.at(5, 0).style, fg(kGrey));
    EXPECT_EQ(b.at(1, 1).style, Style{});  // the inside is untouched
}

TEST(Widgets, BorderIsSkippedWhenTooSmall) {
    Buffer b(Rect{0, 0, 5, 5});
    // With a side of only 2 nothing is drawn and the given rectangle comes back whole, not shrunk
    // by the border, so a caller can still use the space.
    EXPECT_EQ(draw_rounded_border(b, Rect{0, 0, 2, 5}, Style{}), (Rect{0, 0, 2, 5}));
    EXPECT_EQ(draw_rounded_border(b, Rect{0, 0, 5, 2}, Style{}), (Rect{0, 0, 5, 2}));
    EXPECT_EQ(b.row_text(0), "     ");
}

TEST(Widgets, BrailleChartJoinsPointsAndClampsOutliers) {
    Buffer b(Rect{0, 0, 2, 2});
    // A diagonal from bottom-left to top-right over a 4x8 dot grid.
    std::vector<ChartPoint> pts = {{0, 0}, {1, 1}};
    // A braille cell is 2 dots wide and 4 high. The four numbers are the ranges of x and y, here 0
    // to 1 each, so the two points lie in opposite corners.
    draw_braille_line_chart(b, b.area(), pts, 0, 1, 0, 1, fg(kBlue));
    // Every cell the diagonal crosses has dots; the line is continuous.
    EXPECT_NE(b.at(0, 1).symbol, " ");
    EXPECT_NE(b.at(1, 0).symbol, " ");
    EXPECT_EQ(b.at(0, 0).symbol, " ");
    EXPECT_EQ(b.at(1, 1).symbol, " ");
    EXPECT_EQ(b.at(0, 1).style.fg, kBlue);

    // A flat line at 0 fills the bottom dot row only; values above 1 go to the top.
    Buffer flat(Rect{0, 0, 3, 2});
    std::vector<ChartPoint> zero = {{0, 0}, {1, 0}};
    draw_braille_line_chart(flat, flat.area(), zero, 0, 1, 0, 1, Style{});
    // U+28C0 has just the two lowest dots set, so a value at the bottom of the range sits on the
    // last dot row.
    EXPECT_EQ(flat.row_text(1), "\u28C0\u28C0\u28C0");
    EXPECT_EQ(flat.row_text(0), "   ");
    Buffer high(Rect{0, 0, 1, 1});
    std::vector<ChartPoint> over = {{0, 5}, {1, 5}};
    draw_braille_line_chart(high, high.area(), over, 0, 1, 0, 1, Style{});
    // The value 5 is clamped to the top of the range instead of being dropped: U+2809 has the two
    // uppermost dots set.
    EXPECT_EQ(high.row_text(0), "\u2809");
}

}  // namespace
}  // namespace lorvane::term
