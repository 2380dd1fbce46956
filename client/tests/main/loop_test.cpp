#include "loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/support/harness.hpp"
#include "image_overlay.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "lorvane/term/writer.hpp"
#include "lorvane/ui/screen.hpp"

namespace lorvane::main {
namespace {

using namespace std::chrono_literals;

term::MouseEvent mouse(term::MouseKind kind, term::MouseButton button = term::MouseButton::None) {
    term::MouseEvent m;
    m.kind = kind;
    m.button = button;
    return m;
}

// Terminal items pushed by the test, through a runtime queue so that the loop wakes.
class FakeInput {
public:
    explicit FakeInput(runtime::Runtime& rt) : input(rt) {}
    void push(term::StreamItem item) { ASSERT_TRUE(input.sender().try_send(std::move(item)).ok()); }
    QueueInput input;
};

class FakeScreen final : public FrameTarget {
public:
    FakeScreen() : buffer_(term::Rect{0, 0, 80, 24}), frame_(buffer_) {}
    Result<term::Frame*> begin_frame() override {
        if (fail) return err(std::string("cannot write to the terminal: gone"));
        frame_ = term::Frame(buffer_);
        return &frame_;
    }
    Result<void> write(std::string_view bytes) override {
        log.push_back("write " + std::string(bytes));
        return {};
    }
    Result<void> end_frame() override {
        ++frames;
        log.emplace_back("frame");
        last = buffer_;
        return {};
    }
    Result<platform::WindowSize> size() override { return platform::WindowSize{80, 24}; }
    int frames = 0;
    bool fail = false;
    std::vector<std::string> log;
    term::Buffer last;  // the cells of the last frame

private:
    term::Buffer buffer_;
    term::Frame frame_;
};

// The image renderer's side, scripted: an Esc key stands for an answer to its question, taken
// out and followed by `held_after_answer` coming back as held events.
class FakeImages final : public ImageOverlay {
public:
    explicit FakeImages(runtime::Runtime& rt) : rt_(rt) {}
    std::optional<term::Event> filter_event(term::Event event) override {
        filtered.push_back(event);
        const auto* k = std::get_if<term::KeyEvent>(&event);
        if (k == nullptr || k->code != term::KeyCode::Esc) return event;
        held = std::exchange(held_after_answer, {});
        return std::nullopt;
    }
    void on_resize() override { ++resizes; }
    void take_held_events(std::deque<term::Event>& into) override {
        for (term::Event& e : held)
            into.push_back(std::move(e));
        held.clear();
    }
    std::string paint(term::Buffer& buf, const app::App&,
                      const std::vector<ui::ImagePlacement>& placements) override {
        painted.push_back(placements);
        for (const auto& p : placements) {
            seen_below.push_back(buf.at(p.rect.x, p.rect.y).symbol);
            buf.at(p.rect.x, p.rect.y).symbol = "I";
        }
        // Like the renderer, a question past its deadline is given up at the next frame.
        if (deadline && rt_.now() >= *deadline) deadline.reset();
        return std::exchange(removals, {});
    }
    std::optional<runtime::Instant> probe_deadline() const override { return deadline; }

    std::deque<term::Event> held;
    std::deque<term::Event> held_after_answer;
    std::vector<term::Event> filtered;
    int resizes = 0;
    std::vector<std::vector<ui::ImagePlacement>> painted;
    std::vector<std::string> seen_below;
    std::string removals;
    std::optional<runtime::Instant> deadline;

private:
    runtime::Runtime& rt_;
};

class Loop : public testing::Test {
protected:
    Loop() {
        q = make_worker_queues(rt);
        targets.rt = &rt;
        events = take_loop_ends(q, targets);
        targets.set_mouse_capture = [](bool) -> Result<void> { return {}; };
        parts.rt = &rt;
        parts.app = &h.app();
        parts.screen = &screen;
        parts.input = &input.input;
        parts.targets = &targets;
        parts.events = &events;
        parts.draw = [this](term::Frame&, const app::App&) {
            ++draws;
            return next_output;
        };
    }

    void start() {
        task = runtime::spawn(rt, run_turns(parts));
        rt.run_until_idle();
    }
    Result<void> result() {
        EXPECT_TRUE(task.is_finished());
        auto r = task.take_result();
        EXPECT_TRUE(r.ok());
        return std::move(*r);
    }

    // How many sources each random start was drawn among.
    std::vector<std::size_t> start_ranges;
    runtime::Runtime rt{
        runtime::RuntimeOptions{.test_clock = true, .pick_start = [this](std::size_t n) {
                                    start_ranges.push_back(n);
                                    return std::size_t{0};
                                }}};
    apptest::AppHarness h;
    FakeInput input{rt};
    FakeScreen screen;
    EffectTargets targets;
    WorkerEvents events;
    LoopParts parts;
    ui::DrawOutput next_output;
    int draws = 0;
    WorkerQueues q;
    // The workers' ends.
    runtime::Receiver<net::NetCommand>& net_rx = q.net_commands.receiver;
    runtime::Receiver<radio::RadioCommand>& radio_rx = q.radio_commands.receiver;
    runtime::Receiver<voice::VoiceCommand>& voice_rx = q.voice_commands.receiver;
    runtime::Sender<net::NetEvent>& net_tx = q.net_events.sender;
    runtime::Sender<radio::RadioEvent>& radio_tx = q.radio_events.sender;
    runtime::Sender<voice::VoiceEvent>& voice_tx = q.voice_events.sender;
    runtime::Task<Result<void>> task;
};

TEST_F(Loop, TicksEvery50MsDrawAFrameEach) {
    start();
    // The first tick is due at once: one frame for it, one waiting for the next input.
    EXPECT_EQ(screen.frames, 2);
    EXPECT_EQ(h.app().now, rt.now());
    rt.advance(50ms);
    rt.run_until_idle();
    EXPECT_EQ(screen.frames, 3);
    EXPECT_EQ(h.app().now, rt.now());
    rt.advance(20ms);
    rt.run_until_idle();
    EXPECT_EQ(screen.frames, 3);
    task.abort();
    rt.run_until_idle();
}

TEST_F(Loop, MouseMovesDragsAndReleasesCostNoTurnButAReleasedKeyDoes) {
    start();
    const int frames = screen.frames;
    input.push(term::Event{mouse(term::MouseKind::Moved)});
    input.push(term::Event{mouse(term::MouseKind::Drag, term::MouseButton::Left)});
    input.push(term::Event{mouse(term::MouseKind::Up, term::MouseButton::Left)});
    rt.run_until_idle();
    EXPECT_EQ(screen.frames, frames);
    EXPECT_EQ(input.input.peek(), nullptr);  // all three taken and dropped

    term::KeyEvent release = term::key(term::KeyCode::Enter);
    release.kind = term::KeyKind::Release;
    input.push(term::Event{release});
    input.push(term::Event{term::FocusEvent{true}});
    rt.run_until_idle();
    EXPECT_EQ(screen.frames, frames + 2);
    task.abort();
    rt.run_until_idle();
}

TEST_F(Loop, CtrlCQuitsWithSuccess) {
    start();
    input.push(term::Event{term::key(term::KeyCode::Char, {term::Modifiers::kControl})});
    term::KeyEvent ctrl_c{term::KeyCode::Char, U'c', 0, {term::Modifiers::kControl}};
    input.push(term::Event{ctrl_c});
    rt.run_until_idle();
    EXPECT_TRUE(result().ok());
}

TEST_F(Loop, EndOfTerminalInputEndsWithSuccessAndAReadErrorWithItsText) {
    start();
    input.push(term::StreamEnd{});
    rt.run_until_idle();
    EXPECT_TRUE(result().ok());

    FakeInput other(rt);
    parts.input = &other.input;
    start();
    other.push(term::StreamError{"cannot read terminal input: EIO"});
    rt.run_until_idle();
    auto r = result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot read terminal input: EIO");
}

TEST_F(Loop, TheNetworkQueueClosingEndsTheLoopWhileOtherWorkersMayGo) {
    start();
    radio_tx.reset();
    voice_tx.reset();
    rt.advance(200ms);
    rt.run_until_idle();
    EXPECT_FALSE(task.is_finished());
    net_tx.reset();
    rt.run_until_idle();
    auto r = result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "network task stopped unexpectedly");
}

TEST_F(Loop, ADrawingFailureEndsTheLoopWithItsError) {
    screen.fail = true;
    start();
    auto r = result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot write to the terminal: gone");
}

TEST_F(Loop, ConnectionLevelEventsOfTheCurrentSessionResetVoiceAndRadioFirst) {
    h.app().connection.session = 4;
    start();
    ASSERT_TRUE(net_tx.try_send(net::NetEvent::Progress{3, net::ConnectStep::Securing}).ok());
    rt.run_until_idle();
    EXPECT_FALSE(voice_rx.try_receive().ok());
    EXPECT_FALSE(radio_rx.try_receive().ok());

    ASSERT_TRUE(net_tx.try_send(net::NetEvent::Progress{4, net::ConnectStep::Securing}).ok());
    rt.run_until_idle();
    auto leave = voice_rx.try_receive();
    ASSERT_TRUE(leave.ok());
    EXPECT_TRUE(leave->is<voice::VoiceCommand::Leave>());
    auto reset = radio_rx.try_receive();
    ASSERT_TRUE(reset.ok());
    EXPECT_EQ(std::get<radio::RadioCommand::Reset>(reset->value).session_number, 4u);
    task.abort();
    rt.run_until_idle();
}

TEST_F(Loop, AResetToEndedWorkersIsDroppedAndTheLoopGoesOn) {
    voice_rx.reset();
    radio_rx.reset();
    start();
    ASSERT_TRUE(net_tx.try_send(net::NetEvent::Closed{"refused", 0, false}).ok());
    rt.run_until_idle();
    EXPECT_FALSE(task.is_finished());
    task.abort();
    rt.run_until_idle();
}

TEST_F(Loop, TheFramesReportsReachTheAppBeforeTheInput) {
    next_output.message_viewport = ui::MessageViewport{7, 30};
    next_output.overlay_scroll_limit = 3;
    next_output.sink.click_regions.push_back(
        app::ClickRegion{app::ClickTarget::Quit{}, term::Rect{0, 0, 1, 1}});
    start();
    EXPECT_EQ(h.app().frame.message_rows, 7u);
    EXPECT_EQ(h.app().frame.message_lines, 30u);
    EXPECT_EQ(h.app().overlay.scroll_max, 3u);
    EXPECT_EQ(h.app().frame.click_regions.size(), 1u);
    task.abort();
    rt.run_until_idle();
}

// A turn draws one frame, and a second one only when the first frame's reports moved the
// conversation or the overlay scroll; the second already shows the corrected scroll.
TEST_F(Loop, AFrameWhoseReportsMoveAScrollIsDrawnAgainInTheSameTurn) {
    struct Case {
        const char* name;
        std::uint64_t conversation_scroll;
        ui::MessageViewport viewport;
        bool overlay;
        std::size_t overlay_scroll;
        std::size_t overlay_limit;
        std::vector<std::pair<std::uint64_t, std::size_t>> first_turn;  // scrolls drawn
    };
    const Case cases[] = {
        {"nothing moves", 2, {5, 30}, false, 0, 0, {{2, 0}}},
        {"conversation scroll clamped", 10, {5, 8}, false, 0, 0, {{10, 0}, {3, 0}}},
        {"conversation scroll clamped to the top", 4, {9, 6}, false, 0, 0, {{4, 0}, {0, 0}}},
        {"overlay scroll clamped", 2, {5, 30}, true, 5, 2, {{2, 5}, {2, 2}}},
        {"overlay scroll within its limit", 2, {5, 30}, true, 2, 4, {{2, 2}}},
        {"both clamped", 10, {5, 8}, true, 5, 2, {{10, 5}, {3, 2}}},
    };
    h.sign_in("alice");
    h.add_room(7, "lobby");
    h.app().conversations.current = protocol::ConversationKey::Room{7};
    std::vector<std::pair<std::uint64_t, std::size_t>> drawn;
    parts.draw = [&](term::Frame&, const app::App& app) {
        ++draws;
        drawn.emplace_back(app::conversation_scroll(app), app.overlay.scroll);
        return next_output;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app::set_overlay(h.app(), c.overlay ? app::Overlay{app::Overlay::Help{}}
                                            : app::Overlay{app::Overlay::None{}});
        h.app().overlay.scroll = c.overlay_scroll;
        h.app().conversations.rooms[0].view.scroll = c.conversation_scroll;
        next_output.message_viewport = c.viewport;
        next_output.overlay_scroll_limit = c.overlay_limit;
        drawn.clear();
        draws = 0;
        screen.frames = 0;
        start();
        // The first turn takes the tick that is due at once; the second draws and waits.
        std::vector<std::pair<std::uint64_t, std::size_t>> expected = c.first_turn;
        expected.push_back(c.first_turn.back());
        EXPECT_EQ(drawn, expected);
        EXPECT_EQ(screen.frames, static_cast<int>(expected.size()));
        // Later turns find nothing to correct: one frame each.
        rt.advance(50ms);
        rt.run_until_idle();
        EXPECT_EQ(draws, static_cast<int>(expected.size()) + 1);
        EXPECT_EQ(screen.frames, draws);
        task.abort();
        rt.run_until_idle();
    }
}

TEST_F(Loop, AnswersToTheImageQuestionNeverReachTheAppAndHeldEventsComeFirst) {
    FakeImages images(rt);
    parts.images = &images;
    images.held_after_answer = {term::char_key(U'x'), term::ResizeEvent{100, 30},
                                term::char_key(U'y')};
    start();
    // The answer, then a paste that waits behind the held events.
    input.push(term::Event{term::key(term::KeyCode::Esc)});
    input.push(term::Event{term::PasteEvent{"z"}});
    rt.run_until_idle();
    EXPECT_EQ(h.app().login.username.text(), "xyz");
    EXPECT_EQ(h.app().frame.terminal_size, (term::Size{100, 30}));
    EXPECT_EQ(images.resizes, 1);
    // Held events are not filtered again.
    ASSERT_EQ(images.filtered.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<term::PasteEvent>(images.filtered[1]));
    // One turn, and one frame, per held event; each frame painted.
    EXPECT_EQ(static_cast<int>(images.painted.size()), screen.frames);
    task.abort();
    rt.run_until_idle();
}

TEST_F(Loop, AResizeFromTheTerminalAsksTheImageRendererAgainButOtherEventsDoNot) {
    FakeImages images(rt);
    parts.images = &images;
    start();
    input.push(term::Event{term::char_key(U'a')});
    input.push(term::Event{term::PasteEvent{"b"}});
    rt.run_until_idle();
    EXPECT_EQ(images.resizes, 0);
    input.push(term::Event{term::ResizeEvent{90, 20}});
    rt.run_until_idle();
    EXPECT_EQ(images.resizes, 1);
    EXPECT_EQ(h.app().frame.terminal_size, (term::Size{90, 20}));
    task.abort();
    rt.run_until_idle();
}

TEST_F(Loop, ImagesArePaintedOverEachFrameAndTheirRemovalsGoOutFirst) {
    FakeImages images(rt);
    parts.images = &images;
    const ui::ImagePlacement placement{"https://example.org/cat.png", term::Rect{2, 3, 10, 5}};
    parts.draw = [&](term::Frame& frame, const app::App&) {
        frame.buffer().at(2, 3).symbol = "A";
        ui::DrawOutput out;
        out.image_placements = {placement};
        return out;
    };
    const std::string removal = "\x1b_Ga=d,d=I,i=7\x1b\\";
    images.removals = removal;
    start();
    ASSERT_EQ(images.painted.size(), 2u);
    for (const auto& placements : images.painted) {
        ASSERT_EQ(placements.size(), 1u);
        EXPECT_EQ(placements[0].url, placement.url);
        EXPECT_EQ(placements[0].rect, placement.rect);
    }
    // Painted after the interface, into the cells that the frame writes.
    EXPECT_EQ(images.seen_below, (std::vector<std::string>{"A", "A"}));
    EXPECT_EQ(screen.last.at(2, 3).symbol, "I");
    // Nothing written when nothing is removed.
    EXPECT_EQ(screen.log, (std::vector<std::string>{"write " + removal, "frame", "frame"}));
    task.abort();
    rt.run_until_idle();
}

TEST_F(Loop, AnOutstandingImageQuestionWakesTheLoopForAFrameAtItsDeadline) {
    FakeImages images(rt);
    parts.images = &images;
    images.deadline = rt.now() + 120ms;
    start();
    rt.advance(110ms);
    rt.run_until_idle();
    const int frames = screen.frames;
    const runtime::Instant last_tick = h.app().now;
    rt.advance(10ms);
    rt.run_until_idle();
    EXPECT_EQ(screen.frames, frames + 1);
    EXPECT_FALSE(images.deadline.has_value());
    EXPECT_EQ(h.app().now, last_tick);  // a frame, no input
    rt.advance(20ms);
    rt.run_until_idle();
    EXPECT_EQ(screen.frames, frames + 1);
    // The deadline never takes a share of the seven input sources' starts.
    ASSERT_FALSE(start_ranges.empty());
    for (std::size_t n : start_ranges)
        EXPECT_EQ(n, 7u);
    task.abort();
    rt.run_until_idle();
}

// A terminal that answers the image question from a script, one event per read.
class ScriptedProbeIo final : public images::ProbeIo {
public:
    bool is_terminal() override { return true; }
    Result<void> write(std::string_view bytes) override {
        writes.emplace_back(bytes);
        return {};
    }
    Result<std::optional<term::Event>> read_event(std::chrono::milliseconds) override {
        if (script.empty()) return std::optional<term::Event>();
        term::Event e = std::move(script.front());
        script.pop_front();
        return std::optional<term::Event>(std::move(e));
    }
    std::deque<term::Event> script;
    std::vector<std::string> writes;
};

// Text as the terminal's decoder reports it: Escape as its own key, the rest as characters.
std::vector<term::Event> typed(std::string_view text) {
    std::vector<term::Event> out;
    for (char c : text)
        out.emplace_back(c == '\x1b' ? term::key(term::KeyCode::Esc) : term::char_key(char32_t(c)));
    return out;
}

// Sixel in the device attributes, cells of 10 x 20 pixels, then the end of the answers.
constexpr std::string_view kSixelAnswers = "\x1b[?62;4c\x1b[6;20;10t\x1b[0n";

TEST_F(Loop, TheImageRendererAsksAtStartAndAfterAResizeWithoutTheAnswersReachingTheApp) {
    ScriptedProbeIo io;
    for (auto& e : typed("q"))
        io.script.push_back(e);
    for (auto& e : typed(kSixelAnswers))
        io.script.push_back(e);
    images::ImageRenderer::Options options;
    options.env = [](std::string_view) { return std::optional<std::string>(); };
    options.start_encoder = [](images::EncoderThreadArgs) { return false; };
    images::ImageRenderer renderer = images::ImageRenderer::create(rt, io, std::move(options));
    ASSERT_EQ(io.writes, (std::vector<std::string>{std::string(images::kCapabilityQuery)}));
    EXPECT_EQ(renderer.protocol(), images::ImageMethod::Sixel);
    RendererOverlay overlay(renderer);
    parts.images = &overlay;
    start();
    // The key typed during the start-up question arrives; the answers do not.
    EXPECT_EQ(h.app().login.username.text(), "q");

    input.push(term::Event{term::ResizeEvent{100, 30}});
    rt.run_until_idle();
    EXPECT_EQ(io.writes.size(), 2u);
    EXPECT_TRUE(renderer.probe_outstanding());
    EXPECT_EQ(renderer.protocol(), images::ImageMethod::Halfblocks);
    for (auto& e : typed(kSixelAnswers))
        input.push(e);
    input.push(term::Event{term::char_key(U'r')});
    rt.run_until_idle();
    EXPECT_EQ(h.app().login.username.text(), "qr");
    EXPECT_FALSE(renderer.probe_outstanding());
    EXPECT_EQ(renderer.protocol(), images::ImageMethod::Sixel);

    // A terminal that stays silent: the question is given up at its deadline, between ticks.
    rt.advance(20ms);
    rt.run_until_idle();
    input.push(term::Event{term::ResizeEvent{90, 30}});
    rt.run_until_idle();
    EXPECT_EQ(io.writes.size(), 3u);
    rt.advance(images::kProbeLimit - 10ms);
    rt.run_until_idle();
    EXPECT_TRUE(renderer.probe_outstanding());
    rt.advance(10ms);
    rt.run_until_idle();
    EXPECT_FALSE(renderer.probe_outstanding());
    EXPECT_EQ(renderer.protocol(), images::ImageMethod::Halfblocks);
    EXPECT_EQ(h.app().login.username.text(), "qr");
    task.abort();
    rt.run_until_idle();
}

asio::awaitable<void> hang(runtime::Runtime& rt) {
    co_await runtime::sleep(rt, std::chrono::hours(1));
}

template <class T>
asio::awaitable<void> until_closed(runtime::Receiver<T> rx) {
    while (co_await rx.receive()) {
    }
}

TEST_F(Loop, ShutdownGivesVoiceThenRadioThreeSecondsEachAndTheNetworkTwo) {
    WorkerTasks tasks{runtime::spawn(rt, hang(rt)), runtime::spawn(rt, hang(rt)),
                      runtime::spawn(rt, hang(rt)), runtime::spawn(rt, hang(rt)),
                      runtime::spawn(rt, hang(rt))};
    auto done = runtime::spawn(rt, shut_down_workers(rt, targets, events, tasks));
    rt.run_until_idle();
    EXPECT_TRUE(tasks.attachments.is_finished());
    EXPECT_TRUE(tasks.image.is_finished());
    EXPECT_FALSE(tasks.voice.is_finished());
    auto offered = net_rx.try_receive();
    ASSERT_TRUE(offered.ok());
    EXPECT_TRUE(offered->is<net::NetCommand::Shutdown>());

    rt.advance(kVoiceShutdownWait);
    rt.run_until_idle();
    EXPECT_TRUE(tasks.voice.is_finished());
    EXPECT_FALSE(tasks.radio.is_finished());  // its 3 s start only now
    rt.advance(kRadioShutdownWait);
    rt.run_until_idle();
    EXPECT_TRUE(tasks.radio.is_finished());
    EXPECT_FALSE(tasks.net.is_finished());
    rt.advance(kNetworkShutdownWait);
    rt.run_until_idle();
    EXPECT_TRUE(tasks.net.is_finished());
    EXPECT_TRUE(done.is_finished());
}

TEST_F(Loop, ShutdownAbortsANetworkTaskWhoseQueueIsFull) {
    while (targets.net.try_send(net::NetCommand::Shutdown{}).ok()) {
    }
    // Voice and radio end as soon as their command queues close.
    WorkerTasks tasks{runtime::spawn(rt, hang(rt)),
                      runtime::spawn(rt, until_closed(std::move(radio_rx))),
                      runtime::spawn(rt, until_closed(std::move(voice_rx))),
                      runtime::spawn(rt, hang(rt)), runtime::spawn(rt, hang(rt))};
    auto done = runtime::spawn(rt, shut_down_workers(rt, targets, events, tasks));
    rt.run_until_idle();
    EXPECT_TRUE(tasks.net.is_finished());
    EXPECT_TRUE(done.is_finished());
}

TEST_F(Loop, AWorkerThatFailsEndsAloneAndTheLoopGoesOn) {
    auto failing = [](runtime::Sender<radio::RadioEvent> tx) -> asio::awaitable<void> {
        (void)tx;
        throw std::runtime_error("radio worker failed");
        co_return;
    };
    auto worker = runtime::spawn(rt, failing(std::move(radio_tx)));
    start();
    rt.advance(100ms);
    rt.run_until_idle();
    ASSERT_TRUE(worker.is_finished());
    EXPECT_TRUE(events.radio.is_closed());
    EXPECT_FALSE(task.is_finished());
    const int frames = screen.frames;
    rt.advance(50ms);
    rt.run_until_idle();
    EXPECT_GT(screen.frames, frames);  // still drawing
    task.abort();
    rt.run_until_idle();
}

// The terminal's frame renderer over an in-memory terminal: the bytes it writes and the cells
// and caret it shows.
class RenderedScreen final : public FrameTarget {
public:
    Result<term::Frame*> begin_frame() override {
        current_ = &screen_.begin_frame();
        return current_;
    }
    Result<term::Frame*> begin_frame_over_last() override {
        current_ = &screen_.begin_frame_over_last();
        ++over_last;
        return current_;
    }
    Result<void> write(std::string_view bytes) override {
        written += bytes;
        return {};
    }
    Result<void> end_frame() override {
        ++frames;
        shown = current_->buffer().cells();
        caret = current_->has_cursor() ? std::optional(current_->cursor()) : std::nullopt;
        written += screen_.end_frame();
        return {};
    }
    Result<platform::WindowSize> size() override {
        ++size_reads;
        return reported;
    }

    int frames = 0;
    int over_last = 0;                      // frames begun over the last one
    platform::WindowSize reported{80, 24};  // what the terminal says its size is
    int size_reads = 0;
    std::string written;
    std::vector<term::Cell> shown;
    std::optional<term::Position> caret;

private:
    term::Screen screen_{term::Size{80, 24}};
    term::Frame* current_ = nullptr;
};

// A signed-in user in a room, drawn by the real drawing code; turns whose frame would repeat
// the last one are skipped.
class QuietLoop : public Loop {
protected:
    ui::View view;  // what the loop's drawing keeps between frames
    static constexpr std::uint64_t kWallMs = 1'700'000'010'000;  // 30 s into a minute (UTC)

    QuietLoop() {
        h.sign_in("alice");
        h.set_wall_ms(kWallMs);
        h.add_room(7, "lobby");
        h.app().conversations.current = protocol::ConversationKey::Room{7};
        parts.screen = &rendered;
        parts.skip_unchanged = true;
        parts.draw = [this](term::Frame& frame, const app::App& app) {
            ++draws;
            return ui::draw(frame, app, view);
        };
    }

    // Ticks through `span`, checking after each that the terminal shows what a full drawing of
    // the App shows now; returns how many frames were drawn meanwhile.
    int tick_through(runtime::Duration span) {
        const int before = draws;
        for (runtime::Duration t{}; t < span; t += kTickPeriod) {
            rt.advance(kTickPeriod);
            rt.run_until_idle();
            if (!screen_is_a_full_drawing()) {
                ADD_FAILURE() << "the screen is stale " << (t + kTickPeriod) / 1ms << " ms in";
                break;
            }
        }
        return draws - before;
    }

    bool screen_is_a_full_drawing() {
        term::Buffer buffer(term::Rect{0, 0, 80, 24});
        term::Frame frame(buffer);
        ui::View fresh;
        (void)ui::draw(frame, h.app(), fresh);
        const std::optional<term::Position> caret =
            frame.has_cursor() ? std::optional(frame.cursor()) : std::nullopt;
        return rendered.shown == buffer.cells() && rendered.caret == caret;
    }

    // The App changed the way an event would change it.
    void changed(const std::function<void(app::App&)>& change) {
        change(h.app());
        ++h.app().revision;
    }

    RenderedScreen rendered;
};

TEST_F(QuietLoop, AnIdleTickDrawsNothingWritesNothingAndReportsTheLastFrameAgain) {
    start();
    ASSERT_EQ(draws, 1);
    const std::size_t written = rendered.written.size();
    ASSERT_GT(written, 0u);
    const std::vector<app::ClickRegion> regions = h.app().frame.click_regions;
    ASSERT_FALSE(regions.empty());
    const std::size_t rows = h.app().frame.message_rows;
    const std::uint64_t revision = h.app().revision;

    h.app().frame.click_regions.clear();
    h.app().frame.message_rows = 0;
    EXPECT_EQ(tick_through(1s), 0);
    EXPECT_EQ(rendered.written.size(), written);
    EXPECT_EQ(rendered.frames, 1);
    EXPECT_EQ(h.app().revision, revision);
    // Every turn still hands the App the frame's reports.
    EXPECT_EQ(h.app().frame.click_regions, regions);
    EXPECT_EQ(h.app().frame.message_rows, rows);
    task.abort();
    rt.run_until_idle();
}

// The App keeps the regions the loop reported, shared rather than copied: turns that repeat the
// frame hand it the same storage, and a frame that draws other regions replaces it.
TEST_F(QuietLoop, ARepeatedFrameReportsTheSameRegionsWithoutCopyingThem) {
    start();
    const std::vector<app::ClickRegion>* first = &h.app().frame.click_regions.get();
    ASSERT_FALSE(first->empty());
    EXPECT_EQ(tick_through(1s), 0);
    EXPECT_EQ(&h.app().frame.click_regions.get(), first);

    changed([](app::App& a) { app::set_overlay(a, app::Overlay{app::Overlay::Help{}}); });
    EXPECT_EQ(tick_through(kTickPeriod), 1);
    EXPECT_NE(&h.app().frame.click_regions.get(), first);
    term::Buffer buffer(term::Rect{0, 0, 80, 24});
    term::Frame frame(buffer);
    ui::View fresh;
    EXPECT_EQ(h.app().frame.click_regions, ui::draw(frame, h.app(), fresh).sink.click_regions);
    task.abort();
    rt.run_until_idle();
}

// Each change is followed by ticks: the frame is drawn again exactly as often as what it shows
// changes, and the terminal always shows what a full drawing would.
TEST_F(QuietLoop, ATickDrawsWhenWhatTheFrameShowsMoved) {
    start();
    struct Case {
        const char* name;
        std::function<void()> change;
        runtime::Duration span;
        int draws;
    };
    const runtime::Instant t0 = rt.now();
    const Case cases[] = {
        {"a second of the wall clock", [&] { h.set_wall_ms(kWallMs + 1'000); }, 1s, 0},
        {"the clock's minute", [&] { h.set_wall_ms(kWallMs + 60'000); }, 1s, 1},
        {"the local date, same clock time",
         [&] { h.set_wall_ms(kWallMs + 60'000 + 24 * 3'600'000ull); }, 1s, 1},
        // The clock text is kept from one turn to the next within a second of the wall clock.
        {"the last millisecond of that minute",
         [&] { h.set_wall_ms(kWallMs + 60'000 + 24 * 3'600'000ull + 29'999); }, 1s, 0},
        {"the first millisecond of the next",
         [&] { h.set_wall_ms(kWallMs + 60'000 + 24 * 3'600'000ull + 30'000); }, 1s, 1},
        // Typed, then the typing mark ends after 3 s.
        {"a key typed", [&] { input.push(term::Event{term::char_key(U'h')}); }, 4s, 2},
        // Shown at once, gone after its 5 s.
        {"a status line",
         [&] {
             changed([&](app::App& a) {
                 a.notices.status = app::StatusLine{"saved", false, rt.now() + 5s};
             });
         },
         6s, 2},
        // 2.5 s: shown as 3, then 2, 1 and 0 seconds.
        {"a retry countdown",
         [&] {
             changed([&](app::App& a) {
                 a.connection.phase = app::ConnectionPhase::RetryAt{rt.now() + 2500ms};
             });
         },
         4s, 4},
        {"nothing", [] {}, 2s, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(tick_through(c.span), c.draws);
    }
    EXPECT_LT(draws, (rt.now() - t0) / kTickPeriod / 10);
    task.abort();
    rt.run_until_idle();
}

// The terminal's size is not asked at every tick: once a wall-clock second, and again after a
// resize reached the loop, so that the frames that follow compare with the new size.
TEST_F(QuietLoop, TheTerminalSizeIsAskedOnceASecondAndAfterEachResize) {
    start();
    ASSERT_EQ(draws, 1);
    int reads = rendered.size_reads;
    EXPECT_EQ(tick_through(1s), 0);
    EXPECT_EQ(rendered.size_reads, reads);

    // A size the loop has not heard of yet is seen at the next second and drawn.
    rendered.reported = platform::WindowSize{100, 30};
    EXPECT_EQ(tick_through(500ms), 0);
    h.set_wall_ms(kWallMs + 1'000);
    EXPECT_EQ(tick_through(500ms), 1);
    reads = rendered.size_reads;
    EXPECT_EQ(tick_through(500ms), 0);
    EXPECT_EQ(rendered.size_reads, reads);

    // The resize arrives: drawn once, and the next second finds the size it was drawn at.
    rendered.reported = platform::WindowSize{80, 24};
    input.push(term::Event{term::ResizeEvent{80, 24}});
    EXPECT_EQ(tick_through(500ms), 1);
    EXPECT_GT(rendered.size_reads, reads);
    h.set_wall_ms(kWallMs + 2'000);
    EXPECT_EQ(tick_through(1s), 0);
    task.abort();
    rt.run_until_idle();
}

TEST_F(QuietLoop, AFrameWhoseReportsMoveTheScrollIsStillDrawnAgainAtOnce) {
    parts.draw = [this](term::Frame& frame, const app::App& app) {
        ++draws;
        ui::DrawOutput out = ui::draw(frame, app, view);
        out.message_viewport = ui::MessageViewport{5, 8};
        return out;
    };
    h.app().conversations.rooms[0].view.scroll = 10;
    start();
    // Drawn, clamped by its report and drawn again in the same turn; then left alone.
    EXPECT_EQ(draws, 2);
    EXPECT_EQ(app::conversation_scroll(h.app()), 3u);
    EXPECT_EQ(tick_through(500ms), 0);
    task.abort();
    rt.run_until_idle();
}

TEST_F(QuietLoop, ImagesAreDrawnEveryTurnAndThePainterStepsThroughSkippedOnes) {
    FakeImages images(rt);
    parts.images = &images;
    start();
    const std::size_t painted = images.painted.size();
    ASSERT_EQ(draws, 1);
    EXPECT_EQ(tick_through(200ms), 0);
    // Each skipped turn still runs the painter, over nothing.
    ASSERT_EQ(images.painted.size(), painted + 4);
    EXPECT_TRUE(images.painted.back().empty());

    // A frame with a picture: it may animate or arrive meanwhile, so it is always drawn.
    parts.draw = [this](term::Frame& frame, const app::App& app) {
        ++draws;
        ui::DrawOutput out = ui::draw(frame, app, view);
        out.image_placements = {{"https://example.org/cat.gif", term::Rect{2, 3, 10, 5}}};
        return out;
    };
    changed([](app::App&) {});
    rt.advance(kTickPeriod);
    rt.run_until_idle();
    const int drawn = draws;
    for (int i = 0; i < 4; ++i) {
        rt.advance(kTickPeriod);
        rt.run_until_idle();
    }
    EXPECT_EQ(draws, drawn + 4);

    // The picture gone: the frame after it starts from blank cells, so nothing the painter
    // put there stays, even where the drawing has nothing new to draw.
    parts.draw = [this](term::Frame& frame, const app::App& app) {
        ++draws;
        return ui::draw(frame, app, view);
    };
    changed([](app::App&) {});
    rt.advance(kTickPeriod);
    rt.run_until_idle();
    EXPECT_TRUE(screen_is_a_full_drawing());
    // And the one after that is drawn over it again.
    const int over_last = rendered.over_last;
    changed([](app::App& a) { a.composer.field.insert("x"); });
    rt.advance(kTickPeriod);
    rt.run_until_idle();
    EXPECT_EQ(rendered.over_last, over_last + 1);
    EXPECT_TRUE(screen_is_a_full_drawing());
    task.abort();
    rt.run_until_idle();
}

TEST_F(QuietLoop, AnOutstandingImageQuestionKeepsFramesDrawnUntilItEnds) {
    FakeImages images(rt);
    parts.images = &images;
    images.deadline = rt.now() + 120ms;
    start();
    // The turn after the first tick draws too: the question may end in its frame.
    EXPECT_EQ(draws, 2);
    rt.advance(50ms);
    rt.run_until_idle();
    EXPECT_EQ(draws, 3);
    // Past the deadline: drawn, and the painter gives the question up; then left alone.
    rt.advance(100ms);
    rt.run_until_idle();
    ASSERT_FALSE(images.deadline.has_value());
    EXPECT_EQ(tick_through(300ms), 0);
    task.abort();
    rt.run_until_idle();
}

TEST(WorkerQueuesTest, HaveTheFixedCapacities) {
    runtime::Runtime rt{runtime::TestClock{}};
    WorkerQueues q = make_worker_queues(rt);
    EXPECT_EQ(q.net_commands.sender.capacity(), 64u);
    EXPECT_EQ(q.net_events.sender.capacity(), 256u);
    EXPECT_EQ(q.radio_commands.sender.capacity(), 64u);
    EXPECT_EQ(q.radio_events.sender.capacity(), 256u);
    EXPECT_EQ(q.voice_commands.sender.capacity(), 32u);
    EXPECT_EQ(q.voice_events.sender.capacity(), 64u);
    EXPECT_EQ(q.image_requests.sender.capacity(), 2u);
    EXPECT_EQ(q.image_replies.sender.capacity(), 2u);
    EXPECT_EQ(q.attachment_requests.sender.capacity(), 16u);
    EXPECT_EQ(q.attachment_events.sender.capacity(), 32u);
}

TEST(LoopDecisions, ConvertsTerminalEvents) {
    EXPECT_TRUE(convert_terminal_event(term::key(term::KeyCode::Enter))->is<app::AppEvent::Key>());
    term::KeyEvent repeat = term::key(term::KeyCode::Up);
    repeat.kind = term::KeyKind::Repeat;
    EXPECT_TRUE(convert_terminal_event(repeat)->is<app::AppEvent::Key>());
    EXPECT_EQ(convert_terminal_event(term::PasteEvent{"p"})->get_if<app::AppEvent::Paste>()->text,
              "p");
    const auto resize = convert_terminal_event(term::ResizeEvent{100, 40});
    EXPECT_EQ(resize->get_if<app::AppEvent::Resize>()->columns, 100);
    EXPECT_EQ(resize->get_if<app::AppEvent::Resize>()->rows, 40);
    EXPECT_FALSE(convert_terminal_event(term::FocusEvent{false}).has_value());
    EXPECT_TRUE(passes_terminal_filter(mouse(term::MouseKind::Down, term::MouseButton::Left)));
    EXPECT_TRUE(passes_terminal_filter(mouse(term::MouseKind::ScrollRight)));
    EXPECT_FALSE(passes_terminal_filter(mouse(term::MouseKind::Moved)));
}

TEST(LoopDecisions, ResetsOnlyForConnectionEventsOfTheCurrentOrANewerSession) {
    const auto ev = [](net::NetEvent e) {
        return app::AppEvent(app::AppEvent::Network{std::move(e)});
    };
    EXPECT_EQ(app::connection_reset_session(ev(net::NetEvent::Disconnected{"x", 1s, 5}), 5), 5u);
    EXPECT_EQ(app::connection_reset_session(ev(net::NetEvent::Closed{"x", 6, false}), 5), 6u);
    EXPECT_FALSE(app::connection_reset_session(ev(net::NetEvent::Closed{"x", 4, false}), 5));
    const protocol::ClientRequest req = protocol::ClientRequest::GifSearch{"x"};
    EXPECT_FALSE(
        app::connection_reset_session(ev(net::NetEvent::Sent{req, std::nullopt, 5, 1}), 0));
    EXPECT_FALSE(app::connection_reset_session(
        ev(net::NetEvent::Failed{req, std::nullopt, "e", std::nullopt, 5}), 0));
    EXPECT_FALSE(app::connection_reset_session(app::AppEvent::Paste{"x"}, 0));
}

}  // namespace
}  // namespace lorvane::main
