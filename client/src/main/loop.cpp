#include "loop.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "lorvane/app/conversations.hpp"
#include "lorvane/app/dispatch.hpp"
#include "lorvane/attachments/service.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/images/preview_worker.hpp"
#include "lorvane/net/event_queue.hpp"
#include "lorvane/net/net_task.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/time.hpp"
#include "lorvane/ui/time_shown.hpp"
#include "lorvane/voice/worker/voice_worker.hpp"

namespace lorvane::main {

bool passes_terminal_filter(const term::Event& event) {
    const auto* mouse = std::get_if<term::MouseEvent>(&event);
    if (mouse == nullptr) return true;
    return mouse->kind != term::MouseKind::Up && mouse->kind != term::MouseKind::Drag &&
           mouse->kind != term::MouseKind::Moved;
}

std::optional<app::AppEvent> convert_terminal_event(term::Event event) {
    return std::visit(
        Overloaded{
            [](term::KeyEvent& k) -> std::optional<app::AppEvent> {
                if (k.kind == term::KeyKind::Release) return std::nullopt;
                return app::AppEvent::Key{k};
            },
            [](term::MouseEvent& m) -> std::optional<app::AppEvent> {
                return app::AppEvent::Mouse{m};
            },
            [](term::PasteEvent& p) -> std::optional<app::AppEvent> {
                return app::AppEvent::Paste{std::move(p.text)};
            },
            [](term::FocusEvent&) -> std::optional<app::AppEvent> { return std::nullopt; },
            [](term::ResizeEvent& r) -> std::optional<app::AppEvent> {
                return app::AppEvent::Resize{r.columns, r.rows};
            },
        },
        event);
}

QueueInput::QueueInput(runtime::Runtime& rt) {
    auto q = runtime::make_queue<term::StreamItem>(rt, 64);
    tx_ = std::move(q.sender);
    rx_ = std::move(q.receiver);
}

void QueueInput::watch(runtime::WaitSet& ws) {
    ws.watch(rx_.state()->readable, rx_.state());
}

const term::StreamItem* QueueInput::peek() {
    if (!ahead_) {
        auto r = rx_.try_receive();
        if (r) ahead_ = std::move(*r);
    }
    return ahead_ ? &*ahead_ : nullptr;
}

term::StreamItem QueueInput::take() {
    peek();
    term::StreamItem item = std::move(*ahead_);
    ahead_.reset();
    return item;
}

WorkerQueues make_worker_queues(runtime::Runtime& rt) {
    return WorkerQueues{
        runtime::make_queue<net::NetCommand>(rt, net::kCommandQueueCapacity),
        net::make_event_queue(rt),
        runtime::make_queue<radio::Command>(rt, radio::kCommandQueueCapacity),
        runtime::make_queue<radio::Event>(rt, radio::kEventQueueCapacity),
        runtime::make_queue<voice::Command>(rt, voice::kCommandQueueCapacity),
        runtime::make_queue<voice::Event>(rt, voice::kEventQueueCapacity),
        runtime::make_queue<images::Command>(rt, images::kCommandQueueCapacity),
        runtime::make_queue<images::Event>(rt, images::kEventQueueCapacity),
        runtime::make_queue<attachments::Command>(rt, attachments::kCommandQueueCapacity),
        runtime::make_queue<attachments::Event>(rt, attachments::kEventQueueCapacity)};
}

WorkerEvents take_loop_ends(WorkerQueues& q, EffectTargets& targets) {
    targets.net = std::move(q.net_commands.sender);
    targets.radio = std::move(q.radio_commands.sender);
    targets.voice = std::move(q.voice_commands.sender);
    targets.image = std::move(q.image_requests.sender);
    targets.attachments = std::move(q.attachment_requests.sender);
    return WorkerEvents{std::move(q.net_events.receiver), std::move(q.radio_events.receiver),
                        std::move(q.voice_events.receiver), std::move(q.image_replies.receiver),
                        std::move(q.attachment_events.receiver)};
}

namespace {

// Terminal, network, the four workers and the tick.
constexpr std::size_t kInputSources = 7;

// Source 0: terminal items, with the filtered mouse events dropped unseen.
struct TerminalBranch {
    using Output = term::StreamItem;
    TerminalInput* input;
    void watch(runtime::WaitSet& ws) { input->watch(ws); }
    bool ready() {
        while (const term::StreamItem* item = input->peek()) {
            const auto* event = std::get_if<term::Event>(item);
            if (event == nullptr || passes_terminal_filter(*event)) return true;
            (void)input->take();
        }
        return false;
    }
    Output take() { return input->take(); }
};

// Sources 2 to 5: ready only with an item queued, so a worker that has gone away (its queue
// closed and drained) is simply no longer heard.
template <class T>
struct WorkerBranch {
    using Output = T;
    runtime::Receiver<T>* rx;
    void watch(runtime::WaitSet& ws) const { ws.watch(rx->state()->readable, rx->state()); }
    bool ready() const { return rx->has_items(); }
    Output take() { return std::move(*rx->try_receive()); }
};
template <class T>
WorkerBranch<T> on_worker(runtime::Receiver<T>& rx) {
    return {&rx};
}

// The interface, then its images over it; what the images remove from the terminal goes out
// before the frame's cells. The drawing starts from the last frame's cells (and may draw only
// what changed) unless images were painted over them.
Result<void> draw_frame(LoopParts& parts, ui::DrawOutput& out) {
    const bool over_last = out.image_placements.empty();
    out = {};
    Result<term::Frame*> frame =
        over_last ? parts.screen->begin_frame_over_last() : parts.screen->begin_frame();
    if (!frame) return err(frame.error());
    out = parts.draw(**frame, *parts.app);
    if (parts.images != nullptr) {
        const std::string removals =
            parts.images->paint((*frame)->buffer(), *parts.app, out.image_placements);
        if (!removals.empty()) {
            if (Result<void> written = parts.screen->write(removals); !written) return written;
        }
    }
    return parts.screen->end_frame();
}

// What a frame is drawn from, as far as it can change without the App's revision moving.
struct FrameKey {
    std::uint64_t revision = 0;
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    ui::TimeShown time;

    bool operator==(const FrameKey&) const = default;
};

// The terminal's size as the frame keys see it. A resize reaches the loop as a terminal event,
// which forgets it; it is read again at least once a wall-clock second all the same, so a
// resize the loop never heard of is drawn within a second.
struct SizeSeen {
    platform::WindowSize size;
    std::uint64_t wall_second = 0;
};

// `last`, a key worked out before, lends its clock text while the wall clock is in its second.
std::optional<FrameKey> frame_key(LoopParts& parts, const std::optional<FrameKey>& last,
                                  std::optional<SizeSeen>& seen) {
    ui::TimeShown time = ui::time_shown(*parts.app, last ? &last->time : nullptr);
    if (!seen || seen->wall_second != time.wall_second) {
        Result<platform::WindowSize> size = parts.screen->size();
        if (!size) {
            seen.reset();
            return std::nullopt;
        }
        seen = SizeSeen{*size, time.wall_second};
    }
    return FrameKey{parts.app->revision, seen->size.columns, seen->size.rows, std::move(time)};
}

// Whether the frame last drawn from `shown` may stand for this turn's. Images may animate or
// arrive from the encoder, and a question to the terminal may end, without the App knowing:
// those frames are always drawn.
bool frame_repeats(const LoopParts& parts, const std::optional<FrameKey>& shown,
                   const std::optional<FrameKey>& now, const ui::DrawOutput& last) {
    if (!shown || !now || !(*shown == *now) || !last.image_placements.empty()) return false;
    return parts.images == nullptr || !parts.images->probe_deadline().has_value();
}

// The image painter's step of a frame that is not drawn again: it paints nothing, so an empty
// buffer stands for the frame's.
Result<void> paint_repeated_frame(LoopParts& parts) {
    if (parts.images == nullptr) return {};
    term::Buffer none(term::Rect{0, 0, 0, 0});
    const std::string removals = parts.images->paint(none, *parts.app, {});
    if (removals.empty()) return {};
    return parts.screen->write(removals);
}

// A terminal event from the stream: the image renderer may take it (an answer to its question)
// or hand back an older one that it held.
std::optional<app::AppEvent> filter_terminal_event(ImageOverlay* images, term::Event event) {
    if (images == nullptr) return convert_terminal_event(std::move(event));
    std::optional<term::Event> passed = images->filter_event(std::move(event));
    if (!passed) return std::nullopt;
    return convert_terminal_event(std::move(*passed));
}

// The turn's input to the App, then the effects; true when they quit. A tick mostly asks for
// nothing, and then nothing is set up to carry effects out.
asio::awaitable<bool> handle(LoopParts& parts, app::AppEvent event) {
    app::Effects effects = app::handle_turn_input(*parts.app, std::move(event));
    if (effects.empty()) co_return false;
    co_return co_await apply_effects(*parts.targets, *parts.app, std::move(effects));
}

// What one select gave: an input for the App, no input this turn, or the end of the loop.
struct Taken {
    std::optional<app::AppEvent> input;
    std::optional<Result<void>> end;
};

Taken take_input(
    LoopParts& parts,
    std::variant<term::StreamItem, std::optional<net::NetEvent>, radio::RadioEvent,
                 voice::VoiceEvent, images::ImagePreviewReply, attachments::AttachmentEvent,
                 runtime::Instant, runtime::DeadlineReached>
        won) {
    Taken t;
    std::visit(
        Overloaded{
            [&](term::StreamItem& item) {
                std::visit(Overloaded{
                               [&](term::Event& e) {
                                   t.input = filter_terminal_event(parts.images, std::move(e));
                               },
                               [&](term::StreamError& e) {
                                   t.end = Result<void>(err(std::move(e.message)));
                               },
                               [&](term::StreamEnd&) { t.end = Result<void>(); },
                           },
                           item);
            },
            [&](std::optional<net::NetEvent>& e) {
                if (e) {
                    t.input = app::AppEvent::Network{std::move(*e)};
                } else {
                    t.end = Result<void>(err(std::string(kNetworkTaskStopped)));
                }
            },
            [&](radio::RadioEvent& e) { t.input = app::AppEvent::Radio{std::move(e)}; },
            [&](voice::VoiceEvent& e) { t.input = app::AppEvent::Voice{std::move(e)}; },
            [&](images::ImagePreviewReply& e) { t.input = app::AppEvent::Image{std::move(e)}; },
            [&](attachments::AttachmentEvent& e) {
                t.input = app::AppEvent::Attachment{std::move(e)};
            },
            // The instant the loop takes the tick, not the one it was due.
            [&](runtime::Instant&) { t.input = app::AppEvent::Tick{parts.rt->now()}; },
            // The image renderer gives up its question at the next frame.
            [](runtime::DeadlineReached&) {},
        },
        won);
    return t;
}

// Waits up to `limit` for the task to end, then aborts it and waits for that.
asio::awaitable<void> stop_within(runtime::Runtime& rt, runtime::Task<void>& task,
                                  runtime::Duration limit) {
    auto ended = co_await task.join_until(rt.now() + limit);
    if (ended) co_return;
    task.abort();
    co_await task.wait();
}

asio::awaitable<void> abort_and_wait(runtime::Task<void>& task) {
    task.abort();
    co_await task.wait();
}

}  // namespace

asio::awaitable<void> shut_down_workers(runtime::Runtime& rt, EffectTargets& targets,
                                        WorkerEvents& events, WorkerTasks& tasks) {
    if (!targets.net.try_send(net::NetCommand::Shutdown{})) tasks.net.abort();
    targets.net.reset();
    events.net.reset();
    targets.radio.reset();
    events.radio.reset();
    targets.voice.reset();
    events.voice.reset();
    targets.image.reset();
    events.image.reset();
    targets.attachments.reset();
    events.attachments.reset();
    co_await abort_and_wait(tasks.attachments);
    co_await abort_and_wait(tasks.image);
    co_await stop_within(rt, tasks.voice, kVoiceShutdownWait);
    co_await stop_within(rt, tasks.radio, kRadioShutdownWait);
    co_await stop_within(rt, tasks.net, kNetworkShutdownWait);
}

Result<void> report_initial_size(LoopParts& parts) {
    Result<platform::WindowSize> size = parts.screen->size();
    if (!size) return err(size.error());
    (void)app::handle_app_event(*parts.app, app::AppEvent::Resize{size->columns, size->rows});
    return {};
}

asio::awaitable<Result<void>> run_turns(LoopParts& parts) {
    runtime::Runtime& rt = *parts.rt;
    app::App& app = *parts.app;
    WorkerEvents& ev = *parts.events;
    runtime::Interval tick(rt, kTickPeriod);
    // Terminal events the image renderer set aside, handed on one per turn before any source
    // is read again.
    std::deque<term::Event> held_back;
    // The last frame drawn and what it was drawn from.
    ui::DrawOutput out;
    std::optional<FrameKey> shown;
    // The key worked out last turn: its clock text stands while the wall clock's second does.
    std::optional<FrameKey> key;
    std::optional<SizeSeen> size_seen;
    // The click regions last reported to the App.
    std::shared_ptr<const std::vector<app::ClickRegion>> reported_regions;
    for (;;) {
        key = parts.skip_unchanged ? frame_key(parts, key, size_seen) : std::optional<FrameKey>();
        const bool repeated = frame_repeats(parts, shown, key, out);
        if (repeated) {
            if (Result<void> painted = paint_repeated_frame(parts); !painted) co_return painted;
        } else {
            if (Result<void> drawn = draw_frame(parts, out); !drawn) co_return drawn;
            shown = key;
        }
        const std::uint64_t scroll = app::conversation_scroll(app);
        const std::size_t overlay_scroll = app.overlay.scroll;
        // The reports rarely ask for anything: their effects are carried out only when they do.
        app::Effects reported = app::handle_app_event(
            app, app::AppEvent::MessageViewport{out.message_viewport.visible_rows,
                                                out.message_viewport.total_lines});
        if (!reported.empty() && co_await apply_effects(*parts.targets, app, std::move(reported))) {
            co_return Result<void>();
        }
        reported =
            app::handle_app_event(app, app::AppEvent::OverlayScrollLimit{out.overlay_scroll_limit});
        if (!reported.empty() && co_await apply_effects(*parts.targets, app, std::move(reported))) {
            co_return Result<void>();
        }
        // The feedback moved a view: show the corrected scroll in this turn already.
        const bool redrawn =
            app::conversation_scroll(app) != scroll || app.overlay.scroll != overlay_scroll;
        if (redrawn) {
            // Read before drawing: a clock that moves meanwhile is drawn again next turn.
            shown =
                parts.skip_unchanged ? frame_key(parts, key, size_seen) : std::optional<FrameKey>();
            if (Result<void> drawn = draw_frame(parts, out); !drawn) co_return drawn;
        }
        // The regions are shared with the App, and stored anew only when a frame drew other
        // ones: a turn that reports the same frame again looks at, copies and allocates nothing.
        // A drawn frame's regions are looked at only here, so the storage takes them over.
        if (!reported_regions ||
            ((!repeated || redrawn) && *reported_regions != out.sink.click_regions)) {
            reported_regions = std::make_shared<const std::vector<app::ClickRegion>>(
                std::move(out.sink.click_regions));
        }
        // Their effects are not carried out.
        (void)app::handle_app_event(
            app, app::AppEvent::ClickRegions{out.sink.selection_scroll, reported_regions});

        std::optional<app::AppEvent> input;
        if (parts.images != nullptr) parts.images->take_held_events(held_back);
        if (!held_back.empty()) {
            input = convert_terminal_event(std::move(held_back.front()));
            held_back.pop_front();
        } else {
            const std::optional<runtime::Instant> probe_deadline =
                parts.images != nullptr ? parts.images->probe_deadline() : std::nullopt;
            // The start is drawn among the seven input sources only; the image renderer's
            // deadline is polled after them.
            auto won = co_await runtime::select(
                rt, runtime::start_at(rt.pick_start(kInputSources)), TerminalBranch{parts.input},
                runtime::on_receive(ev.net), on_worker(ev.radio), on_worker(ev.voice),
                on_worker(ev.image), on_worker(ev.attachments), runtime::on_tick(tick),
                runtime::when(probe_deadline.has_value(),
                              runtime::on_deadline(rt, probe_deadline.value_or(rt.now()))));
            Taken taken = take_input(parts, std::move(won));
            if (taken.end) co_return std::move(*taken.end);
            input = std::move(taken.input);
        }
        if (!input) continue;

        if (input->get_if<app::AppEvent::Resize>() != nullptr) {
            size_seen.reset();
            if (parts.images != nullptr) parts.images->on_resize();
        }
        if (co_await handle(parts, std::move(*input))) co_return Result<void>();
    }
}

}  // namespace lorvane::main
