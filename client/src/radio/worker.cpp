/*
 * Runs the radio worker: a player thread plus one coroutine loop that feeds RadioCore and carries
 * out its answers. The loop waits for a command, a finished task, a player report or a timer tick,
 * hands it to the core, and performs the returned actions in order before it waits again. Work
 * that takes long runs as tasks in one set, and their results come back through the same wait.
 * Because the loop alone touches the core, its state needs no lock. Shutdown runs in a fixed
 * order: tasks, last Stop, player sender, thread join.
 */
#include "worker.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "lorvane/radio/radio_worker.hpp"
#include "lorvane/radio/spectrum.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "player.hpp"
#include "worker_core.hpp"

namespace lorvane::radio {

namespace {

using TaskOutcome = std::variant<StreamResult, ReaderResult, UploadResult>;

// Wraps the stream, reader and upload coroutines into one result type, so that a single TaskSet
// can hold them and on_task can tell them apart.
template <class T>
asio::awaitable<TaskOutcome> as_outcome(asio::awaitable<T> work) {
    co_return TaskOutcome{co_await std::move(work)};
}

struct WorkerLoop {
    runtime::Runtime& rt;
    // Must stay declared before core: members are initialised in declaration order, and core is
    // built from io.endpoint.
    RadioWorkerIo io;
    RadioCore core;
    SpectrumAnalyzer analyser;
    runtime::TaskSet<TaskOutcome> tasks;
    runtime::AbortHandle stream;

    WorkerLoop(runtime::Runtime& r, RadioWorkerIo i)
        : rt(r), io(std::move(i)), core(io.endpoint), tasks(r) {}

    // False when the worker must shut down.
    asio::awaitable<bool> carry_out(RadioAction action) {
        bool go_on = true;
        if (auto* player = action.get_if<RadioAction::Player>()) {
            (void)co_await io.player.send(std::move(player->command));
        } else if (auto* emit = action.get_if<RadioAction::Emit>()) {
            (void)co_await io.events.send(std::move(emit->event));
        } else if (action.is<RadioAction::AbortStream>()) {
            stream.abort();
            stream = {};
        } else if (action.is<RadioAction::AbortTasks>()) {
            tasks.abort_all();
        } else if (auto* reset = action.get_if<RadioAction::ResetSpectrum>()) {
            analyser.reset();
            if (reset->drain_tap) drain_spectrum_tap(*io.tap);
        } else if (auto* start = action.get_if<RadioAction::StartStream>()) {
            // Spawned apart from the set, unlike the uploads, to get an abort handle for the
            // stream alone; AbortStream can then end it while a reader or upload goes on.
            auto task = runtime::spawn(
                rt, as_outcome(radio_media_connection(
                        rt, StreamArgs{std::move(start->endpoint), std::move(start->ticket),
                                       io.player, start->playback_generation, start->room_id})));
            stream = task.abort_handle();
            tasks.add(std::move(task));
        } else if (auto* reader = action.get_if<RadioAction::StartReader>()) {
            tasks.spawn(as_outcome(radio_upload_reader(rt, std::move(reader->path),
                                                       reader->upload_id, reader->room_id)));
        } else if (auto* upload = action.get_if<RadioAction::StartUpload>()) {
            tasks.spawn(as_outcome(radio_upload(rt, std::move(upload->args))));
        } else if (action.is<RadioAction::Shutdown>()) {
            go_on = false;
        }
        co_return go_on;
    }

    void spectrum_beat() {
        const auto bars = spectrum_tick(core.spectrum_on(), *io.tap, analyser);
        if (!bars) return;
        // Dropped when the application core is behind: the next beat brings fresher bars.
        (void)io.events.try_send(
            RadioEvent::Spectrum{std::vector<float>(bars->begin(), bars->end()),
                                 core.session_number(), core.generation()});
    }

    RadioActions on_task(runtime::JoinResult<TaskOutcome> joined) {
        // Aborted or failed tasks end without a word.
        if (!joined) return {};
        // The held alternative picks the core's handler. A result from work that has since been
        // replaced may still arrive here; the core filters it by generation or upload id.
        return std::visit(
            Overloaded{[&](StreamResult& r) { return core.on_stream_result(std::move(r)); },
                       [&](ReaderResult& r) { return core.on_reader_result(std::move(r)); },
                       [&](UploadResult& r) { return core.on_upload_result(std::move(r)); }},
            *joined);
    }

    asio::awaitable<void> run() {
        runtime::Interval check(rt, kCheckPeriod);
        runtime::Interval spectrum(rt, kSpectrumPeriod);
        bool running = true;
        while (running) {
            // The order of the sources fixes the case numbers in the switch below, so both must
            // change together. The random start keeps a busy source from starving the others. The
            // conditions are evaluated anew on each pass, after the last actions have changed the
            // core and the task set.
            auto ready = co_await runtime::select(
                rt, runtime::random_start, runtime::on_receive(io.commands),
                runtime::when(core.spectrum_beat_enabled(), runtime::on_tick(spectrum)),
                runtime::when(!tasks.is_empty(), runtime::on_join_next(tasks)),
                runtime::on_receive(io.player_errors),
                // The check only ever acts on an outstanding request: without one the worker
                // sleeps instead of waking each second for nothing.
                runtime::when(core.request_outstanding(), runtime::on_tick(check)));
            RadioActions actions;
            switch (ready.index()) {
                case 0: {
                    auto command = std::get<0>(std::move(ready));
                    // An empty command means the queue has closed. The actions stay empty, so the
                    // loop goes straight to its shutdown steps.
                    if (!command) {
                        running = false;
                        break;
                    }
                    actions = core.on_command(std::move(*command), rt.now());
                    break;
                }
                case 1:
                    spectrum_beat();
                    break;
                case 2:
                    actions = on_task(std::get<2>(std::move(ready)));
                    break;
                case 3: {
                    auto report = std::get<3>(std::move(ready));
                    // An empty report means the thread dropped its sender, that is, it has ended.
                    // The core then answers with a Shutdown action.
                    actions =
                        report ? core.on_player_error(std::move(*report)) : core.on_player_gone();
                    break;
                }
                default:
                    actions = core.on_check(rt.now());
                    break;
            }
            for (auto& action : actions) {
                // A shutdown does not cut the list short: the remaining actions are still carried
                // out before the loop condition is tested.
                if (!co_await carry_out(std::move(action))) running = false;
            }
        }
        // Comes before the last Stop because the stream task also holds a player sender: once it
        // has ended, it can queue nothing behind that Stop.
        co_await tasks.shutdown();
        (void)co_await io.player.send(PlayerCommand::Stop{});
    }
};

}  // namespace

asio::awaitable<void> run_radio_worker(runtime::Runtime& rt, RadioWorkerIo io) {
    WorkerLoop loop(rt, std::move(io));
    co_await loop.run();
}

namespace {

// The player thread, detached if the worker is aborted before it could join it: the thread owns
// everything it touches and ends by itself once every sender of its queue is gone.
struct PlayerThread {
    std::thread thread;
    ~PlayerThread() {
        // Destroying a std::thread that is still joinable would call std::terminate.
        if (thread.joinable()) thread.detach();
    }
};

}  // namespace

asio::awaitable<void> radio_worker(runtime::Runtime& rt, runtime::Receiver<Command> commands,
                                   runtime::Sender<Event> events, RadioWorkerOptions options) {
    auto player = runtime::make_queue<PlayerCommand>(rt, kPlayerCommandCapacity);
    auto reports = runtime::make_queue<PlayerError>(rt, kPlayerErrorCapacity);
    auto tap = std::make_shared<SpectrumTap>();
    PlayerThread player_thread;
    try {
        // The thread takes over the command receiver and the report sender, so its end closes the
        // report queue, which is how the loop notices. The tap is shared, since the loop reads
        // from it as well.
        player_thread.thread =
            std::thread([rx = std::move(player.receiver), tx = std::move(reports.sender), tap,
                         host = std::move(options.host)]() mutable {
                pthread_setname_np(pthread_self(), "lorvane-radio");
                radio_player_thread(std::move(rx), std::move(tx), std::move(tap), std::move(host));
            });
    } catch (const std::system_error&) {
        // Thrown when the system cannot start the thread; there is nothing to join then, and the
        // loop is not entered.
        co_return;
    }
    co_await run_radio_worker(
        rt, RadioWorkerIo{std::move(options.endpoint), std::move(commands), std::move(events),
                          std::move(player.sender), std::move(reports.receiver), std::move(tap)});
    // Joining blocks, so it runs on the blocking pool. It must follow run_radio_worker, which
    // releases the player sender that the thread waits on. Moving the thread out leaves
    // player_thread empty, so its destructor does nothing.
    auto join = runtime::spawn_blocking(
        rt, [thread = std::move(player_thread.thread)]() mutable { thread.join(); });
    (void)co_await join.join();
}

}  // namespace lorvane::radio
