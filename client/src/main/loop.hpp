// The main loop: every turn draws a frame (the interface, then its images), reports the frame's
// feedback to the App, takes exactly one input (an event the image renderer held back, else
// terminal, network, the four workers or the 50 ms tick, from a random start) and carries out
// the effects the App returns. The decisions are plain functions; the loop only waits and hands
// things on.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/app/app_event.hpp"
#include "lorvane/attachments/records.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/images/cache.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/platform/tty.hpp"
#include "lorvane/radio/messages.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/wait.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/term/event.hpp"
#include "lorvane/term/event_stream.hpp"
#include "lorvane/ui/draw.hpp"
#include "lorvane/voice/messages.hpp"

namespace lorvane::main {

inline constexpr std::string_view kNetworkTaskStopped = "network task stopped unexpectedly";
inline constexpr std::chrono::milliseconds kTickPeriod{50};
inline constexpr std::chrono::seconds kVoiceShutdownWait{3};
inline constexpr std::chrono::seconds kRadioShutdownWait{3};
inline constexpr std::chrono::seconds kNetworkShutdownWait{2};

// Mouse releases, drags and plain moves never cost a turn.
bool passes_terminal_filter(const term::Event& event);
// The App's input for a terminal event; none for key releases and focus changes.
std::optional<app::AppEvent> convert_terminal_event(term::Event event);

// The terminal's input as the loop reads it: a select branch over terminal events, the end of
// input and read errors.
class TerminalInput {
public:
    virtual ~TerminalInput() = default;
    virtual void watch(runtime::WaitSet& ws) = 0;
    // The item that take() would return, left in place; nothing when none is ready.
    virtual const term::StreamItem* peek() = 0;
    virtual term::StreamItem take() = 0;
};

// The terminal event stream of the program.
class StreamInput final : public TerminalInput {
public:
    explicit StreamInput(term::EventStream& stream) : stream_(stream) {}
    void watch(runtime::WaitSet& ws) override { stream_.watch(ws); }
    const term::StreamItem* peek() override { return stream_.peek(); }
    term::StreamItem take() override { return *stream_.try_next(); }

private:
    term::EventStream& stream_;
};

// Terminal items injected through a runtime queue (a program without a terminal: tests and
// benchmarks).
class QueueInput final : public TerminalInput {
public:
    explicit QueueInput(runtime::Runtime& rt);
    // Where the items go in; closing it does not end the input (push StreamEnd for that).
    runtime::Sender<term::StreamItem>& sender() { return tx_; }
    void watch(runtime::WaitSet& ws) override;
    const term::StreamItem* peek() override;
    term::StreamItem take() override;

private:
    runtime::Sender<term::StreamItem> tx_;
    runtime::Receiver<term::StreamItem> rx_;
    std::optional<term::StreamItem> ahead_;
};

// Where frames are drawn: the terminal's frame renderer (or a test's buffer).
class FrameTarget {
public:
    virtual ~FrameTarget() = default;
    // A blank frame of the terminal's size.
    virtual Result<term::Frame*> begin_frame() = 0;
    // A frame over the cells of the last one, when the target keeps them (else blank): the
    // drawer may then draw only what changed (term::Frame::over_last).
    virtual Result<term::Frame*> begin_frame_over_last() { return begin_frame(); }
    // Bytes for the terminal ahead of the frame's cells (between begin_frame and end_frame), or
    // alone for a frame that repeats the last.
    virtual Result<void> write(std::string_view bytes) = 0;
    // Writes the changed cells, places or hides the cursor, flushes.
    virtual Result<void> end_frame() = 0;
    virtual Result<platform::WindowSize> size() = 0;
};

// The terminal image renderer as the loop sees it. While the renderer asks the terminal what it
// can draw, the answers arrive among the keys: filter_event takes them out and holds back what
// came meanwhile.
class ImageOverlay {
public:
    virtual ~ImageOverlay() = default;
    // The event the App should see now, if any.
    // The event is handed over, so that a paste is moved on and not copied (it may be a
    // password).
    virtual std::optional<term::Event> filter_event(term::Event event) = 0;
    // After a terminal resize became the App's resize event.
    virtual void on_resize() = 0;
    // Moves the events held back, oldest first, to the end of `into`.
    virtual void take_held_events(std::deque<term::Event>& into) = 0;
    // Paints the frame's image placements into its cells; returns the bytes to write before the
    // frame's own (removals of images the frame no longer shows).
    virtual std::string paint(term::Buffer& buf, const app::App& app,
                              const std::vector<ui::ImagePlacement>& placements) = 0;
    // When an outstanding question to the terminal is given up: a frame is due then.
    virtual std::optional<runtime::Instant> probe_deadline() const = 0;
};

// The root drawer: one frame from the App (cells and the caret), and what it reports back.
using Drawer = std::function<ui::DrawOutput(term::Frame& frame, const app::App& app)>;

// The receiving ends of the workers' event queues.
struct WorkerEvents {
    runtime::Receiver<net::NetEvent> net;
    runtime::Receiver<radio::RadioEvent> radio;
    runtime::Receiver<voice::VoiceEvent> voice;
    runtime::Receiver<images::ImagePreviewReply> image;
    runtime::Receiver<attachments::AttachmentEvent> attachments;
};

// The ten queues of the five workers, with their fixed capacities.
struct WorkerQueues {
    runtime::Queue<net::NetCommand> net_commands;
    runtime::Queue<net::NetEvent> net_events;
    runtime::Queue<radio::RadioCommand> radio_commands;
    runtime::Queue<radio::RadioEvent> radio_events;
    runtime::Queue<voice::VoiceCommand> voice_commands;
    runtime::Queue<voice::VoiceEvent> voice_events;
    runtime::Queue<images::ImagePreviewRequest> image_requests;
    runtime::Queue<images::ImagePreviewReply> image_replies;
    runtime::Queue<attachments::AttachmentRequest> attachment_requests;
    runtime::Queue<attachments::AttachmentEvent> attachment_events;
};
WorkerQueues make_worker_queues(runtime::Runtime& rt);
// Moves the loop's ends out of `queues`: the command senders into `targets`, the event
// receivers into the result. The workers' ends stay behind.
WorkerEvents take_loop_ends(WorkerQueues& queues, EffectTargets& targets);

struct LoopParts {
    runtime::Runtime* rt = nullptr;
    app::App* app = nullptr;
    FrameTarget* screen = nullptr;
    TerminalInput* input = nullptr;
    Drawer draw;
    // No images drawn or filtered when null.
    ImageOverlay* images = nullptr;
    EffectTargets* targets = nullptr;
    WorkerEvents* events = nullptr;
    // When set, a turn whose frame would repeat the last one (same App revision, terminal size
    // and clock texts, no images) draws and writes nothing and reports the last frame again.
    bool skip_unchanged = false;
};

// The workers' tasks, shut down in a fixed order when the loop has ended.
struct WorkerTasks {
    runtime::Task<void> net;
    runtime::Task<void> radio;
    runtime::Task<void> voice;
    runtime::Task<void> image;
    runtime::Task<void> attachments;
};

// Offers the network task Shutdown (aborting it when its queue is full or closed), drops every
// queue end, aborts the attachment and image tasks, then gives voice and radio 3 s each and the
// network task 2 s before aborting them.
asio::awaitable<void> shut_down_workers(runtime::Runtime& rt, EffectTargets& targets,
                                        WorkerEvents& events, WorkerTasks& tasks);

// Hands the terminal's size to the App (its effects are not carried out). Fails when the size
// cannot be read.
Result<void> report_initial_size(LoopParts& parts);

// Turns until Effect::Quit, the end of terminal input or an error.
asio::awaitable<Result<void>> run_turns(LoopParts& parts);

}  // namespace lorvane::main
