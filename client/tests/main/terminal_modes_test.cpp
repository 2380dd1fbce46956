/*
 * Checks the escape sequences written on setup and restore, and whether the terminal's line
 * settings change with them. The two effects are seen separately: raw() queries the flags of the
 * pseudo-terminal, while written() drains the pipe passed as the output. Draining empties the
 * pipe, so each comparison covers just the bytes since the previous one.
 */
#include "terminal_modes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace lorvane::main {
namespace {

// A pseudo-terminal standing in for the user's terminal; output is read back from a pipe.
class TerminalModes : public testing::Test {
protected:
    void SetUp() override {
        char name[256];
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        name_ = name;
        // Non-blocking, so that written() ends with EAGAIN once the pipe is empty; the write end
        // stays open, and a blocking read would hang there.
        ASSERT_EQ(::pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
    }
    void TearDown() override {
        for (int fd : {master_, slave_, out_[0], out_[1]})
            ::close(fd);
    }
    std::string written() {
        std::string s;
        std::array<char, 4096> buf;
        ssize_t n;
        while ((n = ::read(out_[0], buf.data(), buf.size())) > 0)
            s.append(buf.data(), n);
        return s;
    }
    bool raw() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        // Both flags must be clear: with line editing off but echo still on, this is false.
        return (t.c_lflag & (ICANON | ECHO)) == 0;
    }
    int master_ = -1, slave_ = -1;
    int out_[2] = {-1, -1};
    std::string name_;
};

TEST_F(TerminalModes, SetUpEntersEveryModeAndRestoreLeavesThemAll) {
    auto t = term::Terminal::open_device(name_, out_[1]);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(setup_terminal(*t, true).ok());
    EXPECT_TRUE(raw());
    EXPECT_EQ(written(), "\x1b[?1049h\x1b[?2004h\x1b[?25l\x1b[?1000h\x1b[?1002h\x1b[?1006h");
    restore_terminal(*t);
    EXPECT_FALSE(raw());
    // Kept in a string because a second written() would return nothing for the later searches.
    const std::string back = written();
    EXPECT_NE(back.find("\x1b[?2004l"), std::string::npos);
    EXPECT_NE(back.find("\x1b[?1000l"), std::string::npos);
    EXPECT_NE(back.find("\x1b[?1049l"), std::string::npos);
    EXPECT_NE(back.find("\x1b[?25h"), std::string::npos);
    restore_terminal(*t);  // twice does no harm
    EXPECT_FALSE(raw());
}

TEST_F(TerminalModes, WithoutMouseReportingIsSwitchedOff) {
    auto t = term::Terminal::open_device(name_, out_[1]);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(setup_terminal(*t, false).ok());
    EXPECT_EQ(written(), "\x1b[?1049h\x1b[?2004h\x1b[?25l\x1b[?1006l\x1b[?1002l\x1b[?1000l");
    ASSERT_TRUE(set_mouse_capture(*t, true).ok());
    EXPECT_EQ(written(), "\x1b[?1000h\x1b[?1002h\x1b[?1006h");
    restore_terminal(*t);
}

TEST_F(TerminalModes, AFailureAfterRawModeLeavesTheTerminalRestored) {
    // Output that cannot be written: the first screen mode fails.
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Only the output is unusable; the device is still the pseudo-terminal, so raw() can tell
    // whether its settings were put back.
    auto t = term::Terminal::open_device(name_, read_only);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(setup_terminal(*t, true).ok());
    EXPECT_FALSE(raw());
    ::close(read_only);
}

}  // namespace
}  // namespace lorvane::main
