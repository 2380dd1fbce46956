#include "loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"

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
    Result<void> end_frame() override {
        ++frames;
        return {};
    }
    Result<platform::WindowSize> size() override { return platform::WindowSize{80, 24}; }
    int frames = 0;
    bool fail = false;

private:
    term::Buffer buffer_;
    term::Frame frame_;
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

    runtime::Runtime rt{runtime::TestClock{}};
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
    h.app().session = 4;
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
        ui::ClickRegion{ui::ClickTarget::Quit{}, term::Rect{0, 0, 1, 1}});
    start();
    EXPECT_EQ(h.app().message_rows, 7u);
    EXPECT_EQ(h.app().message_lines, 30u);
    EXPECT_EQ(h.app().overlay_scroll_max, 3u);
    EXPECT_EQ(h.app().click_regions.size(), 1u);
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
    EXPECT_TRUE(convert_terminal_event(term::key(term::KeyCode::Enter))->is<AppEvent::Key>());
    term::KeyEvent repeat = term::key(term::KeyCode::Up);
    repeat.kind = term::KeyKind::Repeat;
    EXPECT_TRUE(convert_terminal_event(repeat)->is<AppEvent::Key>());
    EXPECT_EQ(convert_terminal_event(term::PasteEvent{"p"})->get_if<AppEvent::Paste>()->text, "p");
    const auto resize = convert_terminal_event(term::ResizeEvent{100, 40});
    EXPECT_EQ(resize->get_if<AppEvent::Resize>()->columns, 100);
    EXPECT_EQ(resize->get_if<AppEvent::Resize>()->rows, 40);
    EXPECT_FALSE(convert_terminal_event(term::FocusEvent{false}).has_value());
    EXPECT_TRUE(passes_terminal_filter(mouse(term::MouseKind::Down, term::MouseButton::Left)));
    EXPECT_TRUE(passes_terminal_filter(mouse(term::MouseKind::ScrollRight)));
    EXPECT_FALSE(passes_terminal_filter(mouse(term::MouseKind::Moved)));
}

TEST(LoopDecisions, ResetsOnlyForConnectionEventsOfTheCurrentOrANewerSession) {
    const auto ev = [](net::NetEvent e) { return AppEvent(AppEvent::Network{std::move(e)}); };
    EXPECT_EQ(connection_reset_session(ev(net::NetEvent::Disconnected{"x", 1s, 5}), 5), 5u);
    EXPECT_EQ(connection_reset_session(ev(net::NetEvent::Closed{"x", 6, false}), 5), 6u);
    EXPECT_FALSE(connection_reset_session(ev(net::NetEvent::Closed{"x", 4, false}), 5));
    const protocol::ClientRequest req = protocol::ClientRequest::GifSearch{"x"};
    EXPECT_FALSE(connection_reset_session(ev(net::NetEvent::Sent{req, std::nullopt, 5, 1}), 0));
    EXPECT_FALSE(connection_reset_session(
        ev(net::NetEvent::Failed{req, std::nullopt, "e", std::nullopt, 5}), 0));
    EXPECT_FALSE(connection_reset_session(AppEvent::Paste{"x"}, 0));
}

}  // namespace
}  // namespace lorvane::main
