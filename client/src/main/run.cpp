#include "run.hpp"

#include <memory>
#include <utility>

#include "dispatcher.hpp"
#include "loop.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/attachments/service.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/images/download.hpp"
#include "lorvane/images/preview_worker.hpp"
#include "lorvane/net/event_queue.hpp"
#include "lorvane/net/net_task.hpp"
#include "lorvane/radio/radio_worker.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/term/event_stream.hpp"
#include "lorvane/term/terminal.hpp"
#include "lorvane/ui/screen.hpp"
#include "lorvane/voice/audio/host.hpp"
#include "lorvane/voice/worker/voice_worker.hpp"
#include "terminal_modes.hpp"

namespace lorvane::main {
namespace {

class TerminalFrames final : public FrameTarget {
public:
    explicit TerminalFrames(term::Terminal& t) : t_(t) {}
    Result<term::Frame*> begin_frame() override { return t_.begin_frame(); }
    Result<void> end_frame() override { return t_.end_frame(); }
    Result<platform::WindowSize> size() override { return t_.size(); }

private:
    term::Terminal& t_;
};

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

asio::awaitable<Result<void>> run(runtime::Runtime& rt, ClientConfig config,
                                  std::filesystem::path config_path) {
    Result<term::Terminal> opened = term::Terminal::open();
    if (!opened) co_return err(opened.error());
    term::Terminal& terminal = *opened;
    if (Result<void> set_up = setup_terminal(terminal, config.mouse); !set_up) co_return set_up;
    TerminalGuard guard(terminal);
    if (Result<void> cleared = terminal.clear(); !cleared) co_return cleared;
    TerminalFrames frames(terminal);

    // The workers, each with its two queues.
    auto net_commands = runtime::make_queue<net::NetCommand>(rt, net::kCommandQueueCapacity);
    auto net_events = net::make_event_queue(rt);
    runtime::Task<void> net_task = runtime::spawn(
        rt, net::net_task(rt, std::move(net_commands.receiver), std::move(net_events.sender)));

    auto radio_commands = runtime::make_queue<radio::RadioCommand>(rt, 64);
    auto radio_events = runtime::make_queue<radio::RadioEvent>(rt, 256);
    runtime::Task<void> radio_task = runtime::spawn(
        rt, radio::radio_worker(rt, ServerEndpoint::from_config(config),
                                std::move(radio_commands.receiver), std::move(radio_events.sender),
                                voice::make_cubeb_host()));

    auto voice_commands =
        runtime::make_queue<voice::VoiceCommand>(rt, voice::VOICE_COMMAND_CAPACITY);
    auto voice_events = runtime::make_queue<voice::VoiceEvent>(rt, voice::VOICE_EVENT_CAPACITY);
    runtime::Task<void> voice_task =
        runtime::spawn(rt, voice::voice_worker(rt, ServerEndpoint::from_config(config),
                                               std::move(voice_commands.receiver),
                                               std::move(voice_events.sender)));

    runtime::Semaphore decode_permits = images::make_decode_permits(rt);
    auto image_requests =
        runtime::make_queue<images::ImagePreviewRequest>(rt, images::PREVIEW_REQUEST_CAPACITY);
    auto image_replies =
        runtime::make_queue<images::ImagePreviewReply>(rt, images::PREVIEW_REPLY_CAPACITY);
    runtime::Task<void> image_task = runtime::spawn(
        rt, images::image_preview_worker(rt, std::move(image_requests.receiver),
                                         std::move(image_replies.sender), decode_permits));

    // The terminal image renderer is off: no probe, no painting, so previews stay off.
    std::shared_ptr<const app::ScreenGeometry> geometry = ui::make_screen_geometry();
    auto app = std::make_unique<app::App>(app::App::create(
        std::move(config), app::AppServices{geometry, app::system_unix_ms, rt.now()}));
    app->image_previews = false;

    auto attachment_requests =
        runtime::make_queue<attachments::AttachmentRequest>(rt, attachments::kRequestQueueCapacity);
    auto attachment_events =
        runtime::make_queue<attachments::AttachmentEvent>(rt, attachments::kEventQueueCapacity);
    runtime::Task<void> attachment_task = runtime::spawn(
        rt, attachments::attachment_service(
                rt, std::move(attachment_requests.receiver), std::move(attachment_events.sender),
                attachments::AttachmentServiceOptions{
                    attachments::make_attachment_blocking_permits(rt), decode_permits,
                    images::bind_download(images::ImageDownloader::production(rt))}));

    EffectTargets targets;
    targets.rt = &rt;
    targets.net = std::move(net_commands.sender);
    targets.radio = std::move(radio_commands.sender);
    targets.voice = std::move(voice_commands.sender);
    targets.image = std::move(image_requests.sender);
    targets.attachments = std::move(attachment_requests.sender);
    targets.config_path = std::move(config_path);
    targets.make_clipboard = [&rt, &terminal] {
        return platform::make_system_clipboard(
            rt, [&terminal](std::string_view bytes) { return terminal.write(bytes).ok(); });
    };
    targets.set_mouse_capture = [&terminal](bool on) { return set_mouse_capture(terminal, on); };

    WorkerEvents events{std::move(net_events.receiver), std::move(radio_events.receiver),
                        std::move(voice_events.receiver), std::move(image_replies.receiver),
                        std::move(attachment_events.receiver)};

    LoopParts parts;
    parts.rt = &rt;
    parts.app = app.get();
    parts.screen = &frames;
    parts.targets = &targets;
    parts.events = &events;
    parts.draw = [](term::Frame& frame, const app::App& a) { return ui::draw(frame, a); };

    Result<void> result = report_initial_size(parts);
    if (result) {
        term::EventStream stream(rt, terminal);
        StreamInput input(stream);
        parts.input = &input;
        result = co_await run_turns(parts);
    }

    // Shutdown, in order.
    if (!targets.net.try_send(net::NetCommand::Shutdown{})) net_task.abort();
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
    co_await abort_and_wait(attachment_task);
    co_await abort_and_wait(image_task);
    co_await stop_within(rt, voice_task, kVoiceShutdownWait);
    co_await stop_within(rt, radio_task, kRadioShutdownWait);
    co_await stop_within(rt, net_task, kNetworkShutdownWait);
    guard.release();
    co_return result;
}

}  // namespace lorvane::main
