// Raw mode, reads with a time-out and every restore path, against a pseudo-terminal.
#include "lorvane/platform/tty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "lorvane/platform/restore.hpp"
#include "lorvane/platform/sequences.hpp"

namespace lorvane::platform {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh pseudo-terminal pair. What the program writes to `slave` is read at
// `master`, as a screen would receive it, and what the test writes to `master` arrives as keyboard
// input. The fixture holds its own `slave` descriptor throughout, so attributes can still be read
// after a Tty or a child process has closed its descriptors.
class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[256];
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        // Taken before any test enters raw mode; the restore tests compare against this snapshot.
        ASSERT_EQ(::tcgetattr(slave, &original), 0);
    }
    void TearDown() override {
        ::close(master);
        ::close(slave);
    }

    termios attrs() {
        termios t{};
        ::tcgetattr(slave, &t);
        return t;
    }

    // Everything the master can read within `wait`.
    std::string drain(std::chrono::milliseconds wait = 200ms) {
        std::string out;
        std::array<char, 4096> buf;
        // The first poll waits the full `wait`. Once something has arrived, 50 ms of quiet ends
        // the loop, so a burst written in several pieces is still collected whole.
        while (true) {
            pollfd p{master, POLLIN, 0};
            // Zero is a time-out and a negative value an error; both return what was gathered so
            // far.
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
            ssize_t n = ::read(master, buf.data(), buf.size());
            if (n <= 0) break;
            out.append(buf.data(), static_cast<std::size_t>(n));
            wait = 50ms;
        }
        return out;
    }

    int master = -1, slave = -1;
    std::string path;
    termios original{};
};

TEST_F(PtyTest, RawModeSwitchesLineEditingEchoAndSignalKeysOffAndBack) {
    auto tty = Tty::open_device(path, slave);
    ASSERT_TRUE(tty.ok()) << tty.error();
    ASSERT_TRUE(tty->enable_raw_mode().ok());
    termios raw = attrs();
    // The masked value is zero only if all three flags are off; a single one left on makes it
    // non-zero.
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    ASSERT_TRUE(tty->disable_raw_mode().ok());
    termios back = attrs();
    // Whole flag words are compared, so a bit outside the three checked above that raw mode
    // changed and did not put back fails too.
    EXPECT_EQ(back.c_lflag, original.c_lflag);
    EXPECT_EQ(back.c_iflag, original.c_iflag);
    EXPECT_EQ(back.c_oflag, original.c_oflag);
}

TEST_F(PtyTest, ReadWaitsAtMostTheTimeOutAndReturnsWhatArrived) {
    auto tty = Tty::open_device(path, slave);
    ASSERT_TRUE(tty.ok());
    ASSERT_TRUE(tty->enable_raw_mode().ok());
    std::array<char, 64> buf;
    auto r = tty->read(buf, 0ms);  // nothing there, no time: nothing, at once
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
    // The literal is split because a hex escape takes as many hex digits as follow: "\x03ab" would
    // be read as one escape, not as three characters.
    ASSERT_EQ(::write(master,
                      "\x03"
                      "ab",
                      3),
              3);
    // No newline was sent. In line mode these bytes would be held back until one came, so getting
    // them also shows that raw mode is in force.
    r = tty->read(buf, 2000ms);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(buf.data(), *r),
              "\x03"
              "ab");  // Ctrl+C is input, not a signal
}

TEST_F(PtyTest, StandardInputNeverBecomesNonBlocking) {
    // `slave` stands for the standard input the shell shares with us.
    int before = ::fcntl(slave, F_GETFL);
    {
        // The inner block destroys the Tty before the last check, which therefore covers what
        // closing it does to the shared descriptor as well.
        auto tty = Tty::open_device(path, slave);
        ASSERT_TRUE(tty.ok());
        // O_NONBLOCK belongs to the open file description, which duplicated descriptors share. The
        // flag can be set here and clear on `slave` only if the Tty reads through a description of
        // its own.
        EXPECT_NE(::fcntl(tty->input_fd(), F_GETFL) & O_NONBLOCK, 0);
        std::array<char, 8> buf;
        (void)tty->read(buf, 0ms);
        EXPECT_EQ(::fcntl(slave, F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_EQ(::fcntl(slave, F_GETFL), before);
}

TEST(Tty, AnythingButATerminalIsRefusedWithItsReason) {
    // /dev/null opens without trouble and is refused for what it is, while the missing path fails
    // in the open itself and carries the system's error text.
    auto not_a_tty = Tty::open_device("/dev/null", STDOUT_FILENO);
    ASSERT_FALSE(not_a_tty.ok());
    EXPECT_EQ(not_a_tty.error(), "cannot open the terminal: not a terminal");
    auto missing = Tty::open_device("/nonexistent/tty", STDOUT_FILENO);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "cannot open the terminal: No such file or directory");
}

TEST_F(PtyTest, WindowSizeIsRead) {
    winsize ws{};
    ws.ws_col = 132;
    ws.ws_row = 43;
    // The kernel keeps one size for the pair, so a size set through the master is what a query on
    // the slave side returns.
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    auto tty = Tty::open_device(path, slave);
    ASSERT_TRUE(tty.ok());
    auto size = tty->size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->columns, 132);
    EXPECT_EQ(size->rows, 43);
}

TEST_F(PtyTest, AnAbsurdWindowSizeIsCutToWhatTheProgramDraws) {
    // Every cell costs memory twice over (two frame buffers): a window of 10000 x 10000 must
    // not become a hundred million cells.
    auto tty = Tty::open_device(path, slave);
    ASSERT_TRUE(tty.ok());
    struct Case {
        unsigned short columns, rows;
        std::uint16_t want_columns, want_rows;
    };
    // Columns and rows are cut independently: 65535 x 3 loses columns and keeps its 3 rows. A size
    // exactly at the limits stays as it is, and 0 x 0 comes back as zeros, not as an error.
    for (const Case c : {Case{10000, 10000, kMaxWindowColumns, kMaxWindowRows},
                         Case{65535, 3, kMaxWindowColumns, 3}, Case{80, 65535, 80, kMaxWindowRows},
                         Case{kMaxWindowColumns, kMaxWindowRows, kMaxWindowColumns, kMaxWindowRows},
                         Case{0, 0, 0, 0}}) {
        winsize ws{};
        ws.ws_col = c.columns;
        ws.ws_row = c.rows;
        ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
        // The same Tty is asked again after each change, so it must query the terminal each time
        // and not remember an earlier answer.
        auto size = tty->size();
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(size->columns, c.want_columns) << c.columns << "x" << c.rows;
        EXPECT_EQ(size->rows, c.want_rows) << c.columns << "x" << c.rows;
    }
}

TEST_F(PtyTest, RestoreWritesTheOffSequencesOfActiveModesAndPutsAttributesBack) {
    auto tty = Tty::open_device(path, slave);
    ASSERT_TRUE(tty.ok());
    ASSERT_TRUE(tty->enable_raw_mode().ok());
    mark_mode(TerminalMode::AlternateScreen, true);
    mark_mode(TerminalMode::MouseCapture, true);
    mark_mode(TerminalMode::AutoWrapOff, true);
    restore_terminal_now(slave);
    // The order belongs to the restore, not to the calls above: the alternate screen was marked
    // before the mouse, yet the mouse is switched off first. The exact match also shows that raw
    // mode and mark_mode wrote nothing themselves.
    EXPECT_EQ(drain(), std::string(kMouseOff) + std::string(kLeaveAlternateScreen) +
                           std::string(kAutoWrapOn));
    EXPECT_EQ(attrs().c_lflag, original.c_lflag);
    restore_terminal_now(slave);  // twice does no harm and writes nothing more
    EXPECT_EQ(drain(50ms), "");
}

// Runs `crash` in a child whose standard output is the pseudo-terminal, after raw mode and
// every mode were switched on; returns the child's wait status.
template <class F>
int run_child(const std::string& path, int slave, F crash) {
    // The signal has to end a process, so it ends a child; the hooks and marked modes stay in that
    // child too.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(slave, STDOUT_FILENO);
        install_terminal_restore_hooks();
        auto tty = Tty::open_device(path, STDOUT_FILENO);
        // Exit code 90 means the set-up failed, 91 that `crash` returned. _exit runs neither exit
        // handlers nor destructors, so these ways out cannot restore the terminal by that route.
        if (!tty.ok() || !tty->enable_raw_mode().ok()) ::_exit(90);
        for (auto m : {TerminalMode::AlternateScreen, TerminalMode::BracketedPaste,
                       TerminalMode::HiddenCursor, TerminalMode::MouseCapture}) {
            mark_mode(m, true);
        }
        crash();
        ::_exit(91);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Searched for as one unbroken string, so a sequence that is missing or out of order fails the
// test.
const std::string kAllOff = std::string(kBracketedPasteOff) + std::string(kMouseOff) +
                            std::string(kLeaveAlternateScreen) + std::string(kShowCursor);

TEST_F(PtyTest, TerminatingSignalsRestoreThenTakeTheirDefaultAction) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        int status = run_child(path, slave, [sig] { ::raise(sig); });
        // The child must die of the signal itself. A handler that restored the terminal and then
        // called exit would show up as a normal exit and fail here.
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        // Draining also empties the terminal for the next signal, whose child must write the
        // sequences anew.
        EXPECT_NE(drain().find(kAllOff), std::string::npos) << sig;
        EXPECT_EQ(attrs().c_lflag, original.c_lflag) << sig;
    }
}

TEST_F(PtyTest, FatalSignalAndTerminateRestoreFirst) {
    int status = run_child(path, slave, [] { ::raise(SIGSEGV); });
    // Looser than the test above: it rules out that the child ran on past the raise, but leaves
    // open how the process ended.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 91);
    EXPECT_NE(drain().find(kAllOff), std::string::npos);
    EXPECT_EQ(attrs().c_lflag, original.c_lflag);

    // The default terminate handler calls abort, so the restore has to come first and the process
    // must still end with SIGABRT.
    status = run_child(path, slave, [] { std::terminate(); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    EXPECT_NE(drain().find(kAllOff), std::string::npos);
    EXPECT_EQ(attrs().c_lflag, original.c_lflag);
}

// A restore that is under way when a terminating signal arrives (here: its write waits on a
// terminal whose output is full) must not have crossed the modes off yet: the signal's own
// restore still writes the off sequences before the process ends.
TEST_F(PtyTest, SignalDuringAStalledRestoreStillRestores) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // run_child does not fit here: it returns after the child has ended, and this test must send a
    // signal while the child is still running.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::dup2(slave, STDOUT_FILENO);
        install_terminal_restore_hooks();
        auto tty = Tty::open_device(path, STDOUT_FILENO);
        if (!tty.ok() || !tty->enable_raw_mode().ok()) ::_exit(90);
        for (auto m : {TerminalMode::AlternateScreen, TerminalMode::BracketedPaste,
                       TerminalMode::HiddenCursor, TerminalMode::MouseCapture}) {
            mark_mode(m, true);
        }
        // Fill the terminal's output until it takes nothing more.
        int fill = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
        std::string chunk(4096, 'f');
        // Three refused writes in a row, 20 ms apart, count as full; one that gets through starts
        // the count again. The filling uses a separate non-blocking descriptor, so standard output
        // stays blocking and the restore's write really waits.
        for (int quiet = 0; quiet < 3;) {
            if (::write(fill, chunk.data(), chunk.size()) > 0) {
                quiet = 0;
            } else {
                ++quiet;
                ::usleep(20000);
            }
        }
        (void)::write(ready[1], "r", 1);
        restore_terminal_now(STDOUT_FILENO);  // waits for room
        ::_exit(91);
    }
    ::close(ready[1]);
    char c = 0;
    // Returns once the output is full. The parent closed its own write end, so a child that dies
    // early gives end of file and a failed check, not a hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(200ms);  // let the restore's write block
    ::kill(pid, SIGTERM);
    std::string out;
    int status = 0;
    // The drain must go on while waiting: the child cannot finish its writes until the master
    // makes room, so a plain blocking waitpid would wait for ever.
    while (::waitpid(pid, &status, WNOHANG) == 0)
        out += drain(50ms);
    // Picks up what the child wrote between the last drain and its end.
    out += drain(50ms);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_NE(out.find(kAllOff), std::string::npos);
    EXPECT_EQ(attrs().c_lflag, original.c_lflag);
}

TEST_F(PtyTest, NormalExitRestores) {
    // std::exit runs exit handlers but does not destroy the Tty local to run_child, so the restore
    // cannot come from its destructor. The exit code has to stay 0.
    int status = run_child(path, slave, [] { std::exit(0); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(drain().find(kAllOff), std::string::npos);
    EXPECT_EQ(attrs().c_lflag, original.c_lflag);
}

}  // namespace
}  // namespace lorvane::platform
