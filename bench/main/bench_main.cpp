// The program's own figures: a key press to the frame written (the key injected, one loop turn
// with its drawing, the frame's bytes written to a pipe) on a 200x60 screen with 10,000 and
// 100,000 messages in the open conversation, the frame drawn whole or over the last one; a turn
// that changes nothing on that screen; and the process's memory after 100,000 messages across 20
// rooms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "loop.hpp"
#include "lorvane/app/dispatch.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/term/writer.hpp"
#include "lorvane/ui/screen.hpp"

namespace lorvane::main {
namespace {

constexpr std::string_view kText = "a message of ordinary length, with a few words in it";

app::App signed_in_app(std::size_t rooms, std::size_t lines_in_first, runtime::Instant start) {
    config::ClientConfig config;
    config.server = "example.com";
    config.username = "alice";
    app::AppServices services;
    services.geometry = ui::make_screen_geometry();
    services.wall_clock = [] { return std::uint64_t{1'700'000'000'000}; };
    services.start = start;
    app::App app = app::App::create(config, std::move(services));
    app.connection.own_name = "alice";
    app.connection.phase = app::ConnectionPhase::Connected{};
    app.connection.session = 1;
    app.connection.capabilities = {"typing", "radio", "voice", "attachments"};
    for (std::size_t r = 0; r < rooms; ++r) {
        app::RoomEntry room;
        room.info.room_id = 7 + r;
        room.info.name = "room" + std::to_string(r);
        room.view.history_loaded = true;
        room.members_loaded = true;
        if (r == 0) {
            for (std::size_t i = 0; i < lines_in_first; ++i) {
                protocol::MessageRecord record;
                record.message_id = i + 1;
                record.author = i % 2 ? "bob" : "carol";
                record.text = std::string(kText);
                room.view.lines.push_back(app::ConversationLine::Message{std::move(record)});
            }
        }
        app.conversations.rooms.push_back(std::move(room));
    }
    app.conversations.current = app::ConversationKey::Room{7};
    return app;
}

// The diff writer over a pipe that a thread drains.
class PipeScreen final : public FrameTarget {
public:
    PipeScreen() : screen_(term::Size{200, 60}) {
        if (::pipe(fds_) != 0) std::abort();
        reader_ = std::thread([fd = fds_[0]] {
            char buf[65536];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~PipeScreen() override {
        ::close(fds_[1]);
        reader_.join();
        ::close(fds_[0]);
    }
    Result<term::Frame*> begin_frame() override { return &screen_.begin_frame(); }
    Result<term::Frame*> begin_frame_over_last() override {
        return over_last ? &screen_.begin_frame_over_last() : &screen_.begin_frame();
    }
    // Whether frames start from the last one's cells (else every frame is drawn whole).
    bool over_last = true;
    Result<void> write(std::string_view bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fds_[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) return err(std::string("pipe write failed"));
            done += static_cast<std::size_t>(n);
        }
        return {};
    }
    Result<void> end_frame() override {
        if (Result<void> written = write(screen_.end_frame()); !written) return written;
        ++frames;
        return {};
    }
    Result<platform::WindowSize> size() override { return platform::WindowSize{200, 60}; }
    std::atomic<int> frames{0};

private:
    term::Screen screen_;
    int fds_[2] = {-1, -1};
    std::thread reader_;
};

// The program's loop over one signed-in App with 10,000 messages, writing frames to a pipe.
struct LoopRig {
    runtime::Runtime rt;
    app::App app;
    PipeScreen screen;
    QueueInput input{rt};
    WorkerQueues q = make_worker_queues(rt);
    EffectTargets targets;
    WorkerEvents events;
    ui::View view;
    LoopParts parts;
    std::optional<runtime::Task<Result<void>>> task;

    explicit LoopRig(bool skip_unchanged, bool over_last = true, std::size_t history = 10'000)
        : app(signed_in_app(1, history, rt.now())) {
        screen.over_last = over_last;
        targets.rt = &rt;
        events = take_loop_ends(q, targets);
        targets.set_mouse_capture = [](bool) -> Result<void> { return {}; };
        parts.rt = &rt;
        parts.app = &app;
        parts.screen = &screen;
        parts.input = &input;
        parts.targets = &targets;
        parts.events = &events;
        parts.skip_unchanged = skip_unchanged;
        parts.draw = [this](term::Frame& frame, const app::App& a) {
            return ui::draw(frame, a, view);
        };
        (void)report_initial_size(parts);
        task.emplace(runtime::spawn(rt, run_turns(parts)));
        rt.run_until_idle();
    }
    ~LoopRig() {
        task->abort();
        rt.run_until_idle();
    }
};

// Argument 0: every frame drawn whole; 1: drawn over the last frame; then the history's length.
void BM_KeyPressToFrameWritten(benchmark::State& state) {
    LoopRig rig(false, state.range(0) != 0, static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        const int before = rig.screen.frames.load();
        (void)rig.input.sender().try_send(term::Event{term::char_key(U'a')});
        while (rig.screen.frames.load() == before)
            rig.rt.run_one();
        state.PauseTiming();
        rig.rt.run_until_idle();
        while (rig.q.net_commands.receiver.try_receive().ok()) {
        }
        if (rig.app.composer.field.text().size() >= 150) rig.app.composer.field.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_KeyPressToFrameWritten)
    ->Args({0, 10'000})
    ->Args({1, 10'000})
    ->Args({0, 100'000})
    ->Args({1, 100'000})
    ->Unit(benchmark::kMicrosecond);

// A turn whose input changes nothing shown (a focus change), on the same screen: the frame drawn
// and diffed again (argument 0) or left alone because it would repeat the last one (1).
void BM_TurnThatChangesNothing(benchmark::State& state) {
    LoopRig rig(state.range(0) != 0);
    for (auto _ : state) {
        (void)rig.input.sender().try_send(term::Event{term::FocusEvent{true}});
        rig.rt.run_until_idle();
    }
    state.counters["frames"] = rig.screen.frames.load();
}
BENCHMARK(BM_TurnThatChangesNothing)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Resident memory in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_MemoryOf100kMessagesIn20Rooms(benchmark::State& state) {
    constexpr std::size_t kMessages = 100'000;
    constexpr std::size_t kRooms = 20;
    for (auto _ : state) {
        app::App app = signed_in_app(kRooms, 0, runtime::Clock::now());
        const std::size_t before = resident_bytes();
        std::size_t text_bytes = 0;
        for (std::size_t i = 0; i < kMessages; ++i) {
            protocol::MessageRecord record;
            record.message_id = i + 1;
            record.author = i % 2 ? "bob" : "carol";
            record.text = std::string(kText) + " " + std::to_string(i);
            text_bytes += record.text.size();
            app::Effects effects = app::handle_app_event(
                app, app::AppEvent::Network{net::NetEvent::Message{
                         protocol::ServerMessage::RoomMessage{7 + i % kRooms, std::move(record)}, 1,
                         0}});
            benchmark::DoNotOptimize(effects);
        }
        const std::size_t after = resident_bytes();
        std::size_t stored = 0;
        for (const auto& room : app.conversations.rooms)
            stored += room.view.lines.size();
        state.counters["stored_messages"] = static_cast<double>(stored);
        state.counters["resident_MiB"] = static_cast<double>(after) / (1024.0 * 1024.0);
        state.counters["bytes_per_message_beyond_text"] =
            (static_cast<double>(after - before) - static_cast<double>(text_bytes)) /
            static_cast<double>(stored == 0 ? 1 : stored);
    }
}
BENCHMARK(BM_MemoryOf100kMessagesIn20Rooms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lorvane::main
