// The painter on a real pseudo-terminal: the harness plays a kitty terminal, a sixel-only
// terminal and a silent one, and checks the method chosen, the cell size, that no answer
// reaches the application as a key, and the picture sequences written.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "encoders/encoders.hpp"
#include "lorvane/images/renderer.hpp"
#include "sixel_oracle.hpp"
#include "term_image_fixtures.hpp"

namespace lorvane::images {
namespace {

struct PainterRun {
    std::string output;  // everything the painter wrote to the terminal
    std::string report;  // its report file
    int status = -1;
};

// Runs the painter on a new pty; once the query has arrived, writes `answers` (each element
// one write) and then "x".
PainterRun run_painter(const std::vector<std::string>& answers) {
    PainterRun run;
    char report_path[] = "/tmp/lorvane_pty_paint_XXXXXX";
    const int report_fd = ::mkstemp(report_path);
    if (report_fd < 0) return run;
    ::close(report_fd);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return run;
    if (pid == 0) {
        ::setenv("TERM", "xterm-256color", 1);
        // Not inside a multiplexer, even when the tests run in one: the full query is awaited.
        ::unsetenv("TMUX");
        ::unsetenv("STY");
        ::unsetenv("TERM_PROGRAM");
        ::unsetenv("LORVANE_IMAGE_PROTOCOL");
        ::unsetenv("LORVANE_IMAGE_CELL_SIZE");
        ::execl(LORVANE_PTY_PAINTER, LORVANE_PTY_PAINTER, report_path, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool answered = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[65536];
    while (std::chrono::steady_clock::now() < give_up) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) < 0) break;
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the painter has exited
        run.output.append(buf, static_cast<std::size_t>(n));
        if (!answered && run.output.find(kCapabilityQuery) != std::string::npos) {
            answered = true;
            for (const auto& a : answers) {
                if (::write(master, a.data(), a.size()) != static_cast<ssize_t>(a.size())) break;
            }
            if (::write(master, "x", 1) != 1) break;
        }
    }
    ::waitpid(pid, &run.status, 0);
    ::close(master);
    std::ifstream in(report_path);
    std::stringstream ss;
    ss << in.rdbuf();
    run.report = ss.str();
    ::unlink(report_path);
    return run;
}

std::vector<std::string> report_lines(const std::string& report, const std::string& key) {
    std::vector<std::string> out;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + " ")) out.push_back(line.substr(key.size() + 1));
    }
    return out;
}

// What the painter draws: the 64 x 40 gradient fitted into 6 x 2 cells.
RgbaImage expected_picture(CellSize cell) {
    return fit_to_area(test::gradient_image(64, 40), AreaSize{6, 2}, cell);
}

TEST(PtyPaintTest, KittyTerminal) {
    // The answers come in two writes, with a mouse click between the parts of one answer.
    const PainterRun run =
        run_painter({"\x1b_Gi=31;OK\x1b\\\x1b[?62;4;22c\x1b[6;1", "\x1b[<0;5;3M", "8;9t\x1b[0n"});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(report_lines(run.report, "method"), std::vector<std::string>{"2"});
    EXPECT_EQ(report_lines(run.report, "cell"), std::vector<std::string>{"9x18"});
    EXPECT_EQ(report_lines(run.report, "shown"), std::vector<std::string>{"1"});
    EXPECT_EQ(
        report_lines(run.report, "event"),
        (std::vector<std::string>{term::describe(term::MouseEvent{
                                      term::MouseKind::Down, term::MouseButton::Left, 4, 2, {}}),
                                  term::describe(term::char_key('x'))}));
    // The picture: the area blanked, then the RGBA data shown at the area's top-left (2,2).
    const std::size_t at =
        run.output.find("\x1b[2;2H" + area_erase(AreaSize{6, 2}) + "\x1b_Ga=d,d=I,i=");
    ASSERT_NE(at, std::string::npos) << run.output.size();
    const RgbaImage want = expected_picture(CellSize{9, 18});
    EXPECT_NE(
        run.output.find(
            "a=T,f=32,s=" + std::to_string(want.width) + ",v=" + std::to_string(want.height), at),
        std::string::npos);
}

TEST(PtyPaintTest, SixelOnlyTerminal) {
    const PainterRun run = run_painter({"\x1b[?62;4;22c\x1b[6;20;10t\x1b[0n"});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(report_lines(run.report, "method"), std::vector<std::string>{"1"});
    EXPECT_EQ(report_lines(run.report, "cell"), std::vector<std::string>{"10x20"});
    EXPECT_EQ(report_lines(run.report, "event"),
              std::vector<std::string>{term::describe(term::char_key('x'))});
    const std::size_t start = run.output.find("\x1bP0;1;0q");
    ASSERT_NE(start, std::string::npos);
    ASSERT_EQ(
        run.output.rfind(area_erase(AreaSize{6, 2}), start) + area_erase(AreaSize{6, 2}).size(),
        start);
    const std::size_t end = run.output.find("\x1b\\", start);
    ASSERT_NE(end, std::string::npos);
    const std::optional<RgbaImage> back =
        test::decode_sixel(run.output.substr(start, end + 2 - start));
    ASSERT_TRUE(back);
    const RgbaImage want = expected_picture(CellSize{10, 20});
    ASSERT_EQ(back->width, want.width);
    ASSERT_EQ(back->height, want.height);
    const test::ColourError e = test::colour_error(*back, want);
    EXPECT_LT(e.mean, 6.0);
    EXPECT_LE(e.max, 24);
}

TEST(PtyPaintTest, SilentTerminalGetsHalfBlocksAndKeysArriveLate) {
    const PainterRun run = run_painter({});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(report_lines(run.report, "method"), std::vector<std::string>{"0"});
    EXPECT_EQ(report_lines(run.report, "cell"), std::vector<std::string>{"10x20"});
    // The "x" typed during the query was held and handed on.
    EXPECT_EQ(report_lines(run.report, "event"),
              std::vector<std::string>{term::describe(term::char_key('x'))});
    EXPECT_EQ(run.output.find("\x1bP"), std::string::npos);
    EXPECT_EQ(run.output.find("\x1b_Ga="), std::string::npos);
    // 64 x 40 into 6 x 2 cells of 10 x 20: 60 x 38 pixels, so 6 x 2 half-block cells in 24-bit
    // colours; the first cell's upper pixel is the picture's (5, 5).
    const RgbaImage want = expected_picture(CellSize{10, 20});
    const std::uint8_t* p = want.pixels.data() + (5 * want.width + 5) * 4;
    const std::string fg =
        "38;2;" + std::to_string(p[0]) + ";" + std::to_string(p[1]) + ";" + std::to_string(p[2]);
    EXPECT_NE(run.output.find(fg), std::string::npos);
    std::size_t blocks = 0;
    for (std::size_t i = run.output.find("\u2580"); i != std::string::npos;
         i = run.output.find("\u2580", i + 1))
        ++blocks;
    EXPECT_EQ(blocks, 12u);
}

}  // namespace
}  // namespace lorvane::images
