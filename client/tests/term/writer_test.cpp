#include "lorvane/term/writer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lorvane::term {
namespace {

constexpr Rgb kText = rgb(0xcdd6f4);
constexpr Rgb kBack = rgb(0x1e1e2e);

class WriterTest : public ::testing::Test {
protected:
    Screen screen{Size{4, 2}};

    // Draws the first frame and returns its bytes.
    std::string first_frame() {
        Frame& f = screen.begin_frame();
        f.buffer().set_string(0, 0, "ab", fg(kText));
        return screen.end_frame();
    }
};

TEST_F(WriterTest, FirstFrameClearsAndWritesNonBlankCellsThenHidesTheCursor) {
    EXPECT_EQ(first_frame(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[38;2;205;214;244mab\x1b[?25l");
}

TEST_F(WriterTest, UnchangedFrameWritesNothing) {
    first_frame();
    Frame& f = screen.begin_frame();
    f.buffer().set_string(0, 0, "ab", fg(kText));
    EXPECT_EQ(screen.end_frame(), "");
}

TEST_F(WriterTest, OneChangedCellWritesOnlyThatCellWithoutRepeatingTheStyle) {
    first_frame();
    Frame& f = screen.begin_frame();
    f.buffer().set_string(0, 0, "ax", fg(kText));
    EXPECT_EQ(screen.end_frame(), "\x1b[1;2Hx");
}

TEST_F(WriterTest, StyleChangesAreIncremental) {
    first_frame();
    Frame& f = screen.begin_frame();
    f.buffer().set_string(0, 0, "a", fg(kText));
    f.buffer().set_string(1, 0, "b", fg_bg(kText, kBack).with_bold());
    f.buffer().set_string(0, 1, "c", Style{});
    EXPECT_EQ(screen.end_frame(), "\x1b[1;2H\x1b[1;48;2;30;30;46mb\x1b[2;1H\x1b[22;39;49mc");
}

TEST_F(WriterTest, CursorIsShownAtTheFramePositionAndHiddenAgain) {
    first_frame();
    Frame& f = screen.begin_frame();
    f.buffer().set_string(0, 0, "ab", fg(kText));
    f.set_cursor(Position{3, 1});
    EXPECT_EQ(screen.end_frame(), "\x1b[2;4H\x1b[?25h");
    Frame& g = screen.begin_frame();
    g.buffer().set_string(0, 0, "ab", fg(kText));
    g.set_cursor(Position{3, 1});
    EXPECT_EQ(screen.end_frame(), "");
    screen.begin_frame().buffer().set_string(0, 0, "ab", fg(kText));
    EXPECT_EQ(screen.end_frame(), "\x1b[?25l");
}

TEST_F(WriterTest, WideClusterIsWrittenOnceAndTheNextCellPlacedAbsolutely) {
    first_frame();
    Frame& f = screen.begin_frame();
    f.buffer().set_string(0, 0, "\u65E5c", fg(kText));
    EXPECT_EQ(screen.end_frame(), "\x1b[1;1H\u65E5\x1b[1;3Hc");
}

// Ten thousand combining marks on one letter: the cell writes what it keeps (a letter and 31
// marks, 63 bytes), not 20 kB, and an unchanged redraw writes nothing.
TEST_F(WriterTest, ACellWithAHugeClusterWritesOnlyWhatTheCellKeeps) {
    std::string marks;
    for (int i = 0; i < 10000; ++i)
        marks += "\u0301";
    const std::string kept = "e" + marks.substr(0, 31 * 2);
    Frame& f = screen.begin_frame();
    f.buffer().set_string(0, 0, "e" + marks + "x", Style{});
    const std::string out = screen.end_frame();
    EXPECT_EQ(out, "\x1b[0m\x1b[2J\x1b[1;1H" + kept + "\x1b[1;2Hx\x1b[?25l");
    EXPECT_EQ(out.size(), 90u);

    screen.begin_frame().buffer().set_string(0, 0, "e" + marks + "x", Style{});
    EXPECT_EQ(screen.end_frame(), "");
}

TEST_F(WriterTest, ResizeClearsAndRepaints) {
    first_frame();
    screen.resize(Size{3, 1});
    Frame& f = screen.begin_frame();
    EXPECT_EQ(f.area(), (Rect{0, 0, 3, 1}));
    f.buffer().set_string(0, 0, "ab", fg(kText));
    EXPECT_EQ(screen.end_frame(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[38;2;205;214;244mab");
}

TEST_F(WriterTest, PayloadIsWrittenOnceAndItsAreaRewrittenWhenItGoes) {
    first_frame();
    auto image = std::make_shared<const std::string>("<IMG>");
    Frame& f = screen.begin_frame();
    f.buffer().set_string(0, 0, "ab", fg(kText));
    ASSERT_TRUE(f.buffer().set_payload(Rect{2, 0, 2, 2}, image));
    EXPECT_EQ(screen.end_frame(), "<IMG>");  // the cursor already stands after "ab"

    Frame& same = screen.begin_frame();
    same.buffer().set_string(0, 0, "ab", fg(kText));
    ASSERT_TRUE(same.buffer().set_payload(Rect{2, 0, 2, 2}, image));
    EXPECT_EQ(screen.end_frame(), "");

    // The image goes: every cell it covered is written again, blank ones included, with the
    // style set from scratch because the image output may have changed it.
    Frame& gone = screen.begin_frame();
    gone.buffer().set_string(0, 0, "ab", fg(kText));
    EXPECT_EQ(screen.end_frame(), "\x1b[1;3H\x1b[0m  \x1b[2;3H  ");
}

TEST_F(WriterTest, ControlBytesPutStraightIntoCellsNeverReachTheTerminal) {
    first_frame();
    Frame& f = screen.begin_frame();
    f.buffer().set_string(0, 0, "ab", fg(kText));
    f.buffer().at(0, 1).symbol = "\x1b";
    f.buffer().at(1, 1).symbol = "x\x1b[2J";
    f.buffer().at(2, 1).symbol = "\xc2\x9b";  // C1 CSI
    f.buffer().at(3, 1).symbol = "";
    EXPECT_EQ(screen.end_frame(), "\x1b[2;1H\x1b[39m??\x1b[2;3H?\x1b[2;4H ");
}

// A raw C1 byte (8-bit CSI, DCS, OSC) or any other invalid UTF-8 that a combining mark glued
// into one cluster is refused as well: text drawn through the buffer, and symbols put
// straight into cells.
TEST_F(WriterTest, RawC1AndInvalidBytesInsideAClusterNeverReachTheTerminal) {
    first_frame();
    Frame& f = screen.begin_frame();
    f.buffer().set_string(0, 0, "ab", fg(kText));
    f.buffer().set_string(0, 1, "\x9b\u0301", fg(kText));
    f.buffer().at(1, 1).symbol = "\u00e9\x90";
    f.buffer().at(2, 1).symbol = "\xe2\x82";  // a cut-off character
    f.buffer().at(3, 1).symbol = "\u00e9";
    EXPECT_EQ(screen.end_frame(), "\x1b[2;1H?\x1b[2;2H\x1b[39m?\x1b[2;3H?\x1b[2;4H\u00e9");
}

TEST_F(WriterTest, InvalidateRepaintsEverything) {
    first_frame();
    screen.invalidate();
    screen.begin_frame().buffer().set_string(0, 0, "ab", fg(kText));
    EXPECT_EQ(screen.end_frame(), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[38;2;205;214;244mab");
}

// A frame over the last one that names the rects it drew again writes exactly what the whole
// diff writes, the cells after a cluster of uncertain width outside those rects included.
TEST(WriterOverLast, RedrawnRectsWriteWhatTheWholeDiffWrites) {
    const Size size{12, 3};
    Screen part(size);
    Screen whole(size);
    Buffer model(Rect{0, 0, 12, 3});
    struct Step {
        std::vector<Rect> rects;  // drawn again (blank first), then `text` at (x, y)
        std::uint16_t x, y;
        std::string text;
    };
    const Step steps[] = {
        {{{0, 0, 12, 3}}, 0, 0, "abcdefghijkl"},
        {{{0, 1, 12, 1}}, 0, 1, "mnopqrstuvwx"},
        // Columns 3 and 4; a terminal counting code points may cover up to column 6.
        {{{0, 0, 5, 1}}, 3, 0, "\U0001F44D\U0001F3FD"},
        {{{0, 0, 5, 1}}, 3, 0, "xy"},
        {{{2, 1, 3, 2}}, 2, 2, "zz"},
        {{}, 0, 0, ""},
    };
    bool first = true;
    std::vector<std::string> written;
    for (const Step& step : steps) {
        Frame& p = first ? part.begin_frame() : part.begin_frame_over_last();
        EXPECT_EQ(p.over_last(), !first);
        for (Buffer* b : {&p.buffer(), &model}) {
            for (const Rect& r : step.rects)
                b->fill(r, Style{});
            if (!step.text.empty()) b->set_string(step.x, step.y, step.text, fg(kText));
        }
        if (!first) p.set_redrawn(step.rects);
        first = false;
        Frame& w = whole.begin_frame();
        w.buffer() = model;
        written.push_back(part.end_frame());
        EXPECT_EQ(written.back(), whole.end_frame()) << written.size();
    }
    // The cells after the cluster were written again, outside the rect drawn.
    EXPECT_NE(written[2].find("\x1b[1;6Hfg"), std::string::npos) << written[2];
    EXPECT_EQ(written[3], "\x1b[1;4Hxyfg");
    EXPECT_EQ(written[5], "");
}

}  // namespace
}  // namespace lorvane::term
