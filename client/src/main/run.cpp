/*
 * Builds the client's working parts in dependency order, drives the main loop with them, then
 * takes them down. run() prepares the terminal, spawns workers that each take one end of their two
 * queues, and creates the renderer and the App. The opposite queue ends reach the loop through
 * take_loop_ends, and LoopParts gathers pointers to run()'s own locals for run_turns. Whether or
 * not the loop ran, the renderer is destroyed first, then the workers are shut down, and the
 * terminal is restored last.
 */
#include "run.hpp"

#include <memory>
#include <utility>

#include "dispatcher.hpp"
#include "image_overlay.hpp"
#include "loop.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/app/previews.hpp"
#include "lorvane/attachments/service.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/images/download.hpp"
#include "lorvane/images/preview_worker.hpp"
#include "lorvane/images/renderer.hpp"
#include "lorvane/images/term_io.hpp"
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

// Lets the loop draw through the FrameTarget interface by forwarding each call unchanged. It holds
// only a reference, so the Terminal must outlive it.
class TerminalFrames final : public FrameTarget {
public:
    explicit TerminalFrames(term::Terminal& t) : t_(t) {}
    Result<term::Frame*> begin_frame() override { return t_.begin_frame(); }
    Result<term::Frame*> begin_frame_over_last() override { return t_.begin_frame_over_last(); }
    Result<void> write(std::string_view bytes) override { return t_.write(bytes); }
    Result<void> end_frame() override { return t_.end_frame(); }
    Result<platform::WindowSize> size() override { return t_.size(); }

private:
    term::Terminal& t_;
};

}  // namespace

asio::awaitable<Result<void>> run(runtime::Runtime& rt, config::ClientConfig config,
                                  std::filesystem::path config_path) {
    Result<term::Terminal> opened = term::Terminal::open();
    if (!opened) co_return err(opened.error());
    // Refers into `opened`, which therefore has to stay in place until run() ends; the guard, the
    // probe and the callbacks below all use this reference.
    term::Terminal& terminal = *opened;
    if (Result<void> set_up = setup_terminal(terminal, config.mouse); !set_up) co_return set_up;
    // Created only after set-up succeeded, since setup_terminal undoes its own partial work. From
    // here on every early return, such as a failed clear(), restores the terminal through the
    // destructor.
    TerminalGuard guard(terminal);
    if (Result<void> cleared = terminal.clear(); !cleared) co_return cleared;
    TerminalFrames frames(terminal);

    // The workers, each with its two queues.
    WorkerQueues q = make_worker_queues(rt);
    // Each worker is given the receiver of its commands and the sender of its events, moved out of
    // q, so no other code can use those two ends afterwards.
    runtime::Task<void> net_task = runtime::spawn(
        rt, net::net_task(rt, std::move(q.net_commands.receiver), std::move(q.net_events.sender)));
    runtime::Task<void> radio_task = runtime::spawn(
        rt, radio::radio_worker(
                rt, std::move(q.radio_commands.receiver), std::move(q.radio_events.sender),
                radio::RadioWorkerOptions{config::ServerEndpoint::from_config(config),
                                          voice::make_cubeb_host()}));
    voice::VoiceWorkerOptions voice_options;
    voice_options.endpoint = config::ServerEndpoint::from_config(config);
    runtime::Task<void> voice_task = runtime::spawn(
        rt, voice::voice_worker(rt, std::move(q.voice_commands.receiver),
                                std::move(q.voice_events.sender), std::move(voice_options)));
    // Goes to both the preview worker and the attachment service, which is why it is made before
    // either of them.
    runtime::Semaphore decode_permits = images::make_decode_permits(rt);
    // One downloader, so one trust store, built by the first download rather than here.
    const images::ImageDownloader downloader = images::ImageDownloader::production(rt);
    runtime::Task<void> image_task = runtime::spawn(
        rt, images::image_preview_worker(
                rt, std::move(q.image_requests.receiver), std::move(q.image_replies.sender),
                images::ImagePreviewWorkerOptions{decode_permits, downloader}));

    // Asks the terminal what it can draw (at most 500 ms, before the first frame); its answers
    // never reach the App.
    images::TerminalProbeIo probe_io(terminal);
    auto renderer =
        std::make_unique<images::ImageRenderer>(images::ImageRenderer::create(rt, probe_io));
    RendererOverlay overlay(*renderer);

    // What drawing keeps between frames; the App never sees it. Its geometry answers from the
    // same kept lines.
    ui::View view;
    std::shared_ptr<const app::ScreenGeometry> geometry = ui::make_screen_geometry(view);
    // The config is moved away here, so anything that reads it, such as the radio and voice
    // endpoints, has to come earlier.
    auto app = std::make_unique<app::App>(app::App::create(
        std::move(config), app::AppServices{geometry, app::system_unix_ms, rt.now()}));
    // Needs both the renderer, which settled what it can draw when it was created, and the App
    // that has to know it.
    app::set_previews_enabled(*app, renderer->enabled());

    runtime::Task<void> attachment_task = runtime::spawn(
        rt,
        attachments::attachment_service(
            rt, std::move(q.attachment_requests.receiver), std::move(q.attachment_events.sender),
            attachments::AttachmentServiceOptions{attachments::make_attachment_blocking_permits(rt),
                                                  decode_permits,
                                                  images::bind_download(downloader)}));

    EffectTargets targets;
    targets.rt = &rt;
    // Runs after the spawns above have moved out the workers' ends of q.
    WorkerEvents events = take_loop_ends(q, targets);
    targets.config_path = std::move(config_path);
    // Builds the clipboard on demand. Its writer reduces the terminal's Result to a bool, so the
    // clipboard learns that a write failed but not why.
    targets.make_clipboard = [&rt, &terminal] {
        return platform::make_system_clipboard(
            rt, [&terminal](std::string_view bytes) { return terminal.write(bytes).ok(); });
    };
    targets.set_mouse_capture = [&terminal](bool on) { return set_mouse_capture(terminal, on); };

    LoopParts parts;
    parts.rt = &rt;
    parts.app = app.get();
    parts.screen = &frames;
    parts.images = &overlay;
    parts.targets = &targets;
    parts.events = &events;
    parts.skip_unchanged = true;
    parts.draw = [&view](term::Frame& frame, const app::App& a) {
        return ui::draw(frame, a, view);
    };

    // A failure here skips the loop but not the clean-up below, so the workers are still shut down
    // and the error is returned at the end.
    Result<void> result = report_initial_size(parts);
    if (result) {
        // Scoped to this block so that the event stream is gone before the workers are shut down
        // and the terminal is restored.
        term::EventStream stream(rt, terminal);
        StreamInput input(stream);
        parts.input = &input;
        result = co_await run_turns(parts);
    }
    // Its encoder thread ends with it.
    parts.images = nullptr;
    // The overlay keeps a reference to the renderer, so parts.images is cleared first and nothing
    // may draw through the overlay after this.
    renderer.reset();

    // Filled by position, and the tasks share one type, so a swapped pair would still compile.
    WorkerTasks tasks{std::move(net_task), std::move(radio_task), std::move(voice_task),
                      std::move(image_task), std::move(attachment_task)};
    co_await shut_down_workers(rt, targets, events, tasks);
    // Restores the terminal only once the workers are down; the guard's destructor then finds
    // nothing left to do.
    guard.release();
    co_return result;
}

}  // namespace lorvane::main
