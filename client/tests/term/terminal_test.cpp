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
#include <optional>
#include <string>

#include "lorvane/platform/sequences.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/term/event_branch.hpp"
#include "lorvane/term/event_stream.hpp"
#include "read_step.hpp"

namespace lorvane::term {
namespace {

using namespace std::chrono_literals;

// The decision of a synchronous read, on made-up instants.
TEST(ReadStep, ResolvesHeldBytesAtTheirDeadlineAndOtherwiseWaitsForTheEarlierOfBoth) {
    const runtime::Instant t0 = runtime::Instant{} + 1h;
    using Wait = ReadStep::Wait;
    struct Case {
        runtime::Duration now;  // after t0
        runtime::Duration deadline;
        std::optional<runtime::Duration> escape_due;
        bool looked;
        ReadStep step;
    };
    const Case cases[] = {
        // Nothing held: wait for the caller's time, once at least even when it is up.
        {0ms, 1000ms, std::nullopt, false, Wait{1000ms}},
        {400ms, 1000ms, std::nullopt, true, Wait{600ms}},
        {0ms, 0ms, std::nullopt, false, Wait{0ms}},
        {5ms, 0ms, std::nullopt, false, Wait{0ms}},
        {0ms, 0ms, std::nullopt, true, ReadStep::GiveUp{}},
        // Bytes held: wait no longer than their deadline, resolve them when it has come.
        {10ms, 1000ms, 50ms, true, Wait{40ms}},
        {49ms, 1000ms, 50ms, true, Wait{1ms}},
        {50ms, 1000ms, 50ms, true, ReadStep::Resolve{}},
        {50ms, 30ms, 50ms, true, ReadStep::Resolve{}},
        // The caller's time ends first: held bytes stay for the next reader.
        {10ms, 30ms, 50ms, true, Wait{20ms}},
        {30ms, 30ms, 50ms, true, ReadStep::GiveUp{}},
    };
    for (const Case& c : cases) {
        std::optional<runtime::Instant> due;
        if (c.escape_due) due = t0 + *c.escape_due;
        EXPECT_EQ(next_read_step(t0 + c.now, t0 + c.deadline, due, c.looked), c.step)
            << (c.now / 1ms) << " " << (c.deadline / 1ms) << " " << c.looked;
    }
}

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

    // Waits (two seconds at most) until typed bytes can be read from the terminal.
    void wait_readable() {
        pollfd p{terminal->tty().input_fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
    }

    // Lets the event stream read what was typed, without moving the clock.
    void deliver() {
        wait_readable();
        rt.run_until_idle();
    }

    // The next item of the stream, waiting for input (not for time: the clock stands still).
    std::optional<StreamItem> next(EventStream& stream) {
        return runtime::block_on(rt, take(rt, stream));
    }
    static asio::awaitable<std::optional<StreamItem>> take(runtime::Runtime& rt,
                                                           EventStream& stream) {
        auto r = co_await runtime::select(rt, runtime::fixed_order, on_terminal_event(stream));
        co_return std::get<0>(std::move(r));
    }

    // Sync reads and the stream on the same test clock.
    void use_runtime_clock() {
        terminal->set_clock([this] { return rt.now(); });
    }

    runtime::Runtime rt{runtime::test_clock};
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

    // Nothing there and no time: nothing, at once.
    e = terminal->read_event(0ms);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(e->has_value());

    // A lone Esc waits for the rest of a sequence until its time-out on the terminal's clock.
    runtime::Instant now = runtime::Instant{} + 1h;
    terminal->set_clock([&now] { return now; });
    type("\x1b");
    wait_readable();
    e = terminal->read_event(0ms);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(e->has_value());
    EXPECT_TRUE(terminal->decoder().has_pending());
    now += kEscapeTimeout - 1ns;
    e = terminal->read_event(0ms);
    EXPECT_FALSE(e->has_value());
    now += 1ns;
    e = terminal->read_event(0ms);
    EXPECT_EQ(*e, std::optional<Event>(key(KeyCode::Esc)));
    EXPECT_FALSE(terminal->decoder().has_pending());
}

TEST_F(TerminalTest, SynchronousReadsEndAPasteWithoutItsEndAtItsIdleLimit) {
    runtime::Instant now = runtime::Instant{} + 1h;
    terminal->set_clock([&now] { return now; });
    type("\x1b[200~xy");
    wait_readable();
    auto e = terminal->read_event(0ms);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(e->has_value());
    EXPECT_EQ(terminal->input_deadline(), now + InputDecoder::kPasteIdleLimit);
    now += InputDecoder::kPasteIdleLimit - 1ns;
    e = terminal->read_event(0ms);
    EXPECT_FALSE(e->has_value());
    now += 1ns;
    e = terminal->read_event(0ms);
    ASSERT_EQ(*e, std::optional<Event>(PasteEvent{"xy"}));
    EXPECT_EQ(terminal->input_deadline(), std::nullopt);
    // What follows the cut is held as the paste's rest; without an end marker it is dropped at
    // its own idle limit, and then keys are keys.
    type("\x03");
    wait_readable();
    e = terminal->read_event(0ms);
    EXPECT_FALSE(e->has_value());
    now += InputDecoder::kPasteIdleLimit;
    e = terminal->read_event(0ms);
    EXPECT_FALSE(e->has_value());
    EXPECT_FALSE(terminal->decoder().in_paste());
    type("\x03");
    wait_readable();
    e = terminal->read_event(0ms);
    EXPECT_EQ(*e, std::optional<Event>(char_key('c', kControl)));
}

// Bytes that wait on the terminal while nobody reads (a busy program) are not a pause: they are
// read before the idle limit cuts the paste.
TEST_F(TerminalTest, SynchronousReadsTakeWaitingBytesBeforeCuttingAPaste) {
    runtime::Instant now = runtime::Instant{} + 1h;
    terminal->set_clock([&now] { return now; });
    type("\x1b[200~xy");
    wait_readable();
    auto e = terminal->read_event(0ms);
    EXPECT_FALSE(e->has_value());
    now += InputDecoder::kPasteIdleLimit + 1s;
    type("z\x1b[201~");
    wait_readable();
    e = terminal->read_event(0ms);
    EXPECT_EQ(*e, std::optional<Event>(PasteEvent{"xyz"}));
}

TEST_F(TerminalTest, EventStreamTakesOverHeldBytesAndQueuedEvents) {
    use_runtime_clock();
    type("xy\x1b[1;");
    auto e = terminal->read_event(1000ms);
    EXPECT_EQ(*e, std::optional<Event>(char_key('x')));

    EventStream stream(rt, *terminal);
    EXPECT_EQ(next(stream), std::optional<StreamItem>(Event{char_key('y')}));
    type("5A");
    EXPECT_EQ(next(stream), std::optional<StreamItem>(Event{key(KeyCode::Up, kControl)}));
    type("\x1b[<0;3;2M\x1b[200~pasted\x1b[201~");
    EXPECT_EQ(next(stream), std::optional<StreamItem>(
                                Event{MouseEvent{MouseKind::Down, MouseButton::Left, 2, 1, {}}}));
    EXPECT_EQ(next(stream), std::optional<StreamItem>(Event{PasteEvent{"pasted"}}));
    type("\x1b");
    deliver();
    EXPECT_FALSE(stream.ready());
    rt.advance(kEscapeTimeout);
    EXPECT_EQ(next(stream), std::optional<StreamItem>(Event{key(KeyCode::Esc)}));
}

TEST_F(TerminalTest, HeldBytesOfSynchronousReadsKeepTheirDeadlineInTheStream) {
    use_runtime_clock();
    type("\x1b");
    wait_readable();
    auto e = terminal->read_event(0ms);
    EXPECT_FALSE(e->has_value());
    rt.advance(kEscapeTimeout - 1ns);
    EventStream stream(rt, *terminal);
    rt.run_until_idle();
    EXPECT_FALSE(stream.ready());
    rt.advance(1ns);
    EXPECT_TRUE(stream.ready());
    EXPECT_EQ(stream.try_next(), std::optional<StreamItem>(Event{key(KeyCode::Esc)}));
}

TEST_F(TerminalTest, EventsLeftByTheStreamGoBackToSynchronousReads) {
    use_runtime_clock();
    type("pq\x1b[1;");
    {
        EventStream stream(rt, *terminal);
        ASSERT_EQ(next(stream), std::optional<StreamItem>(Event{char_key('p')}));
        ASSERT_NE(stream.peek(), nullptr);  // 'q' is peeked, then the stream goes away
    }
    auto e = terminal->read_event(1000ms);
    EXPECT_EQ(*e, std::optional<Event>(char_key('q')));
    type("5B");
    e = terminal->read_event(1000ms);
    EXPECT_EQ(*e, std::optional<Event>(key(KeyCode::Down, kControl)));
}

// The escape deadline wakes a select through the runtime's timers, and input that arrives
// before it moves it.
TEST_F(TerminalTest, ALoneEscapeIsResolvedWhenTheRuntimeClockReachesItsDeadline) {
    use_runtime_clock();
    EventStream stream(rt, *terminal);
    auto waiter = runtime::spawn(rt, take(rt, stream));
    type("\x1b");
    deliver();
    EXPECT_TRUE(terminal->decoder().has_pending());
    rt.advance(kEscapeTimeout / 2);
    type("[1;");
    deliver();
    rt.advance(kEscapeTimeout / 2);  // the Esc's own deadline has passed
    EXPECT_FALSE(waiter.is_finished());
    rt.advance(kEscapeTimeout / 2 - 1ns);
    EXPECT_FALSE(waiter.is_finished());
    rt.advance(1ns);
    ASSERT_TRUE(waiter.is_finished());
    EXPECT_EQ(waiter.take_result().value(), std::optional<StreamItem>(Event{key(KeyCode::Esc)}));
    for (char32_t c : {U'[', U'1', U';'})
        EXPECT_EQ(stream.try_next(), std::optional<StreamItem>(Event{char_key(c)}));
    EXPECT_EQ(stream.try_next(), std::nullopt);
}

// A paste without its end marker wakes a select at the decoder's deadline, which every byte of
// the paste moves; then the keyboard is keys again.
TEST_F(TerminalTest, APasteWithoutItsEndIsDeliveredWhenTheRuntimeClockReachesItsIdleLimit) {
    use_runtime_clock();
    EventStream stream(rt, *terminal);
    auto waiter = runtime::spawn(rt, take(rt, stream));
    type("\x1b[200~ab");
    deliver();
    rt.advance(InputDecoder::kPasteIdleLimit - 1ms);
    type("c");
    deliver();
    rt.advance(InputDecoder::kPasteIdleLimit - 1ns);
    EXPECT_FALSE(waiter.is_finished());
    rt.advance(1ns);
    ASSERT_TRUE(waiter.is_finished());
    EXPECT_EQ(waiter.take_result().value(), std::optional<StreamItem>(Event{PasteEvent{"abc"}}));
    type("\x1b[201~\x03");
    EXPECT_EQ(next(stream), std::optional<StreamItem>(Event{char_key('c', kControl)}));
}

// A select woken at the idle limit after a busy stretch reads what is waiting first: the paste
// goes on. Later, with nothing waiting, the limit cuts it, and bytes after the cut wake the
// select at an idle limit of their own, which drops them.
TEST_F(TerminalTest, TheStreamReadsWaitingBytesBeforeItCutsAPaste) {
    use_runtime_clock();
    EventStream stream(rt, *terminal);
    type("\x1b[200~ab");
    deliver();
    // Nothing runs the stream while the clock passes the limit and more bytes arrive.
    rt.advance(InputDecoder::kPasteIdleLimit + 1s);
    type("cd");
    wait_readable();
    EXPECT_FALSE(stream.ready());
    EXPECT_EQ(stream.try_next(), std::nullopt);

    auto waiter = runtime::spawn(rt, take(rt, stream));
    rt.advance(InputDecoder::kPasteIdleLimit);
    ASSERT_TRUE(waiter.is_finished());
    EXPECT_EQ(waiter.take_result().value(), std::optional<StreamItem>(Event{PasteEvent{"abcd"}}));

    type("x");
    deliver();
    EXPECT_TRUE(terminal->decoder().in_paste());
    waiter = runtime::spawn(rt, take(rt, stream));
    rt.advance(InputDecoder::kPasteIdleLimit - 1ns);
    EXPECT_TRUE(terminal->decoder().in_paste());
    rt.advance(1ns);
    EXPECT_FALSE(terminal->decoder().in_paste());
    EXPECT_FALSE(waiter.is_finished());
    type("\x03");
    deliver();
    ASSERT_TRUE(waiter.is_finished());
    EXPECT_EQ(waiter.take_result().value(),
              std::optional<StreamItem>(Event{char_key('c', kControl)}));
}

TEST_F(TerminalTest, WakeUpFiresWhenInputArrivesOrHeldBytesTimeOut) {
    use_runtime_clock();
    EventStream stream(rt, *terminal);
    bool woken = false;
    stream.on_ready([&] { woken = true; });
    rt.run_until_idle();
    rt.advance(1h);
    EXPECT_FALSE(woken);
    type("k");
    deliver();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(stream.ready());
    EXPECT_EQ(stream.try_next(), std::optional<StreamItem>(Event{char_key('k')}));

    woken = false;
    stream.on_ready([&] { woken = true; });
    type("\x1b");
    deliver();
    EXPECT_FALSE(woken);
    rt.advance(kEscapeTimeout);
    EXPECT_TRUE(woken);
    EXPECT_EQ(stream.try_next(), std::optional<StreamItem>(Event{key(KeyCode::Esc)}));

    // A cancelled wake-up does not fire.
    woken = false;
    stream.on_ready([&] { woken = true; });
    stream.cancel_wake();
    type("m");
    deliver();
    EXPECT_FALSE(woken);
    EXPECT_TRUE(stream.ready());
}

TEST_F(TerminalTest, RuntimeSelectTakesTerminalEventsWithoutLosingAny) {
    EventStream stream(rt, *terminal);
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
    auto sleeping = runtime::spawn(rt, turn());
    rt.run_until_idle();
    EXPECT_FALSE(sleeping.is_finished());
    type("c");
    deliver();
    ASSERT_TRUE(sleeping.is_finished());
    EXPECT_EQ(sleeping.take_result().value(), std::optional<StreamItem>(Event{char_key('c')}));
}

TEST_F(TerminalTest, ResizeSignalBecomesAResizeEvent) {
    EventStream stream(rt, *terminal);
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 40;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    ::raise(SIGWINCH);
    EXPECT_EQ(next(stream), std::optional<StreamItem>(Event{ResizeEvent{100, 40}}));
}

TEST_F(TerminalTest, HangUpEndsTheStreamForGood) {
    EventStream stream(rt, *terminal);
    type("z");
    EXPECT_EQ(next(stream), std::optional<StreamItem>(Event{char_key('z')}));
    ::close(master);
    master = -1;
    auto end = next(stream);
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
                           std::string(platform::kShowCursor) + std::string(platform::kAutoWrapOn));
    termios t{};
    ::tcgetattr(slave, &t);
    EXPECT_NE(t.c_lflag & ICANON, 0u);
}

}  // namespace
}  // namespace lorvane::term
