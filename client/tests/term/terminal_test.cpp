// The Terminal and its event stream against a pseudo-terminal.
#include "lorvane/term/terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "lorvane/platform/sequences.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/term/event_branch.hpp"
#include "lorvane/term/event_stream.hpp"

namespace lorvane::term {
namespace {

using namespace std::chrono_literals;

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[256];
        winsize ws{};
        ws.ws_col = 20;
        ws.ws_row = 3;
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, &ws), 0);
        auto t = Terminal::open_device(name, slave);
        ASSERT_TRUE(t.ok()) << t.error();
        terminal.emplace(std::move(*t));
        ASSERT_TRUE(terminal->enable_raw_mode().ok());
    }
    void TearDown() override {
        terminal.reset();
        if (master >= 0) ::close(master);
        ::close(slave);
    }

    void type(std::string_view bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    std::string drain() {
        std::string out;
        std::array<char, 4096> buf;
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, 100) > 0) {
            ssize_t n = ::read(master, buf.data(), buf.size());
            if (n <= 0) break;
            out.append(buf.data(), std::size_t(n));
        }
        return out;
    }

    // Runs the io_context until the stream has an item or two seconds pass.
    std::optional<StreamItem> next(asio::io_context& io, EventStream& stream) {
        for (int i = 0; i < 200; ++i) {
            if (auto item = stream.try_next()) return item;
            bool woken = false;
            stream.on_ready([&] { woken = true; });
            io.restart();
            io.run_for(10ms);
            stream.cancel_wake();
            (void)woken;
        }
        return std::nullopt;
    }

    int master = -1, slave = -1;
    std::optional<Terminal> terminal;
};

TEST_F(TerminalTest, SynchronousReadsDecodeKeysAndResolveALoneEscape) {
    type("\x1b[1;5Ax");
    auto e = terminal->read_event(1000ms);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, std::optional<Event>(key(KeyCode::Up, kControl)));
    e = terminal->read_event(1000ms);
    EXPECT_EQ(*e, std::optional<Event>(char_key('x')));

    auto started = std::chrono::steady_clock::now();
    e = terminal->read_event(30ms);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(e->has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    type("\x1b");
    e = terminal->read_event(1000ms);
    EXPECT_EQ(*e, std::optional<Event>(key(KeyCode::Esc)));
}

TEST_F(TerminalTest, EventStreamTakesOverHeldBytesAndQueuedEvents) {
    // Long enough that the held bytes cannot time out on a slow machine.
    terminal->set_escape_timeout(10s);
    type("xy\x1b[1;");
    auto e = terminal->read_event(1000ms);
    EXPECT_EQ(*e, std::optional<Event>(char_key('x')));

    asio::io_context io;
    EventStream stream(io, *terminal);
    EXPECT_EQ(next(io, stream), std::optional<StreamItem>(Event{char_key('y')}));
    type("5A");
    EXPECT_EQ(next(io, stream), std::optional<StreamItem>(Event{key(KeyCode::Up, kControl)}));
    type("\x1b[<0;3;2M\x1b[200~pasted\x1b[201~");
    EXPECT_EQ(
        next(io, stream),
        std::optional<StreamItem>(Event{MouseEvent{MouseKind::Down, MouseButton::Left, 2, 1, {}}}));
    EXPECT_EQ(next(io, stream), std::optional<StreamItem>(Event{PasteEvent{"pasted"}}));
    terminal->set_escape_timeout(kEscapeTimeout);
    type("\x1b");
    EXPECT_EQ(next(io, stream), std::optional<StreamItem>(Event{key(KeyCode::Esc)}));
}

TEST_F(TerminalTest, EventsLeftByTheStreamGoBackToSynchronousReads) {
    terminal->set_escape_timeout(10s);
    type("pq\x1b[1;");
    {
        asio::io_context io;
        EventStream stream(io, *terminal);
        ASSERT_EQ(next(io, stream), std::optional<StreamItem>(Event{char_key('p')}));
        ASSERT_NE(stream.peek(), nullptr);  // 'q' is peeked, then the stream goes away
    }
    auto e = terminal->read_event(1000ms);
    EXPECT_EQ(*e, std::optional<Event>(char_key('q')));
    type("5B");
    e = terminal->read_event(1000ms);
    EXPECT_EQ(*e, std::optional<Event>(key(KeyCode::Down, kControl)));
}

TEST_F(TerminalTest, WakeUpFiresWhenInputArrives) {
    asio::io_context io;
    EventStream stream(io, *terminal);
    bool woken = false;
    stream.on_ready([&] { woken = true; });
    io.run_for(20ms);
    EXPECT_FALSE(woken);
    type("k");
    io.restart();
    for (int i = 0; i < 100 && !woken; ++i)
        io.run_for(10ms);
    EXPECT_TRUE(woken);
    EXPECT_TRUE(stream.ready());
}

TEST_F(TerminalTest, RuntimeSelectTakesTerminalEventsWithoutLosingAny) {
    runtime::Runtime rt;
    EventStream stream(rt.io_context(), *terminal);
    type("ab");
    auto turn = [&]() -> asio::awaitable<std::optional<StreamItem>> {
        auto r = co_await runtime::select(rt, runtime::fixed_order, on_terminal_event(stream),
                                          runtime::on_deadline(rt, rt.now() + 2s));
        if (r.index() != 0) co_return std::nullopt;
        co_return std::get<0>(std::move(r));
    };
    EXPECT_EQ(runtime::block_on(rt, turn()), std::optional<StreamItem>(Event{char_key('a')}));
    // Peeking leaves the item for the next taker.
    ASSERT_NE(stream.peek(), nullptr);
    EXPECT_EQ(*stream.peek(), StreamItem(Event{char_key('b')}));
    EXPECT_EQ(runtime::block_on(rt, turn()), std::optional<StreamItem>(Event{char_key('b')}));
    // A key typed while the select sleeps wakes it.
    std::thread typist([&] {
        std::this_thread::sleep_for(50ms);
        type("c");
    });
    EXPECT_EQ(runtime::block_on(rt, turn()), std::optional<StreamItem>(Event{char_key('c')}));
    typist.join();
}

TEST_F(TerminalTest, ResizeSignalBecomesAResizeEvent) {
    asio::io_context io;
    EventStream stream(io, *terminal);
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 40;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    ::raise(SIGWINCH);
    EXPECT_EQ(next(io, stream), std::optional<StreamItem>(Event{ResizeEvent{100, 40}}));
}

TEST_F(TerminalTest, HangUpEndsTheStreamForGood) {
    asio::io_context io;
    EventStream stream(io, *terminal);
    type("z");
    EXPECT_EQ(next(io, stream), std::optional<StreamItem>(Event{char_key('z')}));
    ::close(master);
    master = -1;
    auto end = next(io, stream);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(std::holds_alternative<Event>(*end));
    EXPECT_EQ(stream.try_next(), end);
}

TEST_F(TerminalTest, FramesAreSizedToTheTerminalAndWritten) {
    auto r = terminal->draw([](Frame& f) {
        EXPECT_EQ(f.area(), (Rect{0, 0, 20, 3}));
        f.buffer().set_string(0, 1, "hello", Style{});
    });
    ASSERT_TRUE(r.ok()) << r.error();
    std::string out = drain();
    EXPECT_NE(out.find("\x1b[2;1Hhello"), std::string::npos) << out;
}

TEST_F(TerminalTest, ModesAndRestore) {
    ASSERT_TRUE(terminal->set_alternate_screen(true).ok());
    ASSERT_TRUE(terminal->set_bracketed_paste(true).ok());
    ASSERT_TRUE(terminal->set_cursor_visible(false).ok());
    ASSERT_TRUE(terminal->set_mouse_capture(true).ok());
    EXPECT_EQ(drain(), std::string(platform::kEnterAlternateScreen) +
                           std::string(platform::kBracketedPasteOn) +
                           std::string(platform::kHideCursor) + std::string(platform::kMouseOn));
    terminal->restore();
    EXPECT_EQ(drain(), std::string(platform::kBracketedPasteOff) +
                           std::string(platform::kMouseOff) +
                           std::string(platform::kLeaveAlternateScreen) +
                           std::string(platform::kShowCursor));
    termios t{};
    ::tcgetattr(slave, &t);
    EXPECT_NE(t.c_lflag & ICANON, 0u);
}

}  // namespace
}  // namespace lorvane::term
