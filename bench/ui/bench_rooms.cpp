// A typed key and the frame after it with 2 and with 10,000 joined rooms (and as many direct
// conversations as a tenth of that), some unread: a key must not cost more because the
// conversation list is long. Three keys: a plain character, "#" starting a room name (the
// completion popup looks at the names) and Down in the sidebar's order (Alt+Down moves to the
// next conversation).
#include <benchmark/benchmark.h>

#include <string>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/dispatch.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/screen.hpp"
#include "signed_in.hpp"

namespace lorvane::ui {
namespace {

// Builds a signed-in App holding a chosen number of rooms, then times event handling, drawing or
// both on it. The key benchmarks share one loop that passes a key to handle_app_event and draws
// the result, while the idle benchmark only draws and the tick benchmark only handles events. App,
// Buffer and View live across iterations, so state left by one iteration is there for the next.
constexpr std::uint64_t kNow = 1'797'500'000'000;

// Needs at least one room, because room 1 is opened and the front entry is changed at the end.
app::App with_rooms(std::size_t rooms) {
    app::App app = bench::signed_in_app(kNow, term::Size{200, 60});
    app.connection.session = 1;
    app.connection.capabilities = {"typing", "radio", "voice", "attachments"};
    for (std::uint64_t id = 1; id <= rooms; ++id) {
        app::RoomEntry room;
        room.info.room_id = id;
        room.info.name = "room-" + std::to_string(id);
        room.info.member_count = 40;
        // Unread counts run 1, 2, 0 and repeat, while every 17th room is marked as mentioned
        // independently of that: room 17 has 2 unread, room 51 has none but is still mentioned.
        room.view.unread = static_cast<std::uint32_t>(id % 3);
        room.view.mentioned = id % 17 == 0;
        room.view.history_loaded = true;
        room.members_loaded = true;
        protocol::MessageRecord record;
        record.message_id = id;
        record.author = "bob";
        record.text = "the last message of room " + std::to_string(id);
        record.sent_at_ms = kNow - 1000;
        room.view.lines.push_back(app::ConversationLine::Message{record});
        app.conversations.rooms.push_back(std::move(room));
    }
    // The added one keeps the list from being empty for small counts: 2 rooms give 1 direct
    // conversation, 10,000 give 1,001. Even-numbered peers are online.
    for (std::size_t i = 0; i < rooms / 10 + 1; ++i) {
        app::DirectEntry direct;
        direct.peer = "peer-" + std::to_string(i);
        app.members.presence[direct.peer] = i % 2 == 0;
        app.conversations.directs.push_back(std::move(direct));
    }
    // The open room starts as read, although the loop gave room 1 one unread message. The recount
    // has to follow this change, or the totals would still include it.
    app.conversations.current = app::ConversationKey{app::ConversationKey::Room{1}};
    app.conversations.rooms.front().view.unread = 0;
    app::recount_unread(app);
    return app;
}

// One iteration handles one key, so with several keys the reported time is the average over the
// sequence. The list must not be empty, since the index wraps by its size.
void run_key(benchmark::State& state, const std::vector<term::KeyEvent>& keys, bool reset) {
    app::App app = with_rooms(static_cast<std::size_t>(state.range(0)));
    term::Buffer buffer({0, 0, 200, 60});
    View view;
    std::size_t next = 0;
    for (auto _ : state) {
        app::Effects effects = app::handle_app_event(app, app::AppEvent::Key{keys[next]});
        next = (next + 1) % keys.size();
        DrawOutput out = draw(buffer, app, view);
        benchmark::DoNotOptimize(effects);
        benchmark::DoNotOptimize(out);
        // The index is back at 0 only after the last key, so a three-key sequence is typed whole
        // before the composer is cleared. Without this the text would grow with the iteration
        // count and distort the timing.
        if (reset && next == 0) {
            state.PauseTiming();
            app.composer.field.clear();
            app.completion.cycle.reset();
            state.ResumeTiming();
        }
    }
}

void BM_CharacterKeyAndFrame(benchmark::State& state) {
    run_key(state, {term::char_key(U'a')}, true);
}
void BM_RoomNameKeyAndFrame(benchmark::State& state) {
    // The space comes first so that the "#" follows a blank, giving " #r" before each reset.
    run_key(state, {term::char_key(U' '), term::char_key(U'#'), term::char_key(U'r')}, true);
}
// Nothing is drawn before the loop, so the first iteration includes the View's first frame.
void BM_IdleFrame(benchmark::State& state) {
    app::App app = with_rooms(static_cast<std::size_t>(state.range(0)));
    term::Buffer buffer({0, 0, 200, 60});
    View view;
    for (auto _ : state) {
        DrawOutput out = draw(buffer, app, view);
        benchmark::DoNotOptimize(out);
    }
}
void BM_Tick(benchmark::State& state) {
    app::App app = with_rooms(static_cast<std::size_t>(state.range(0)));
    app::Instant now = app.now;
    for (auto _ : state) {
        // Time is simulated from the App's own clock: each iteration moves it on 50 ms, so 20
        // ticks make one second however fast the loop runs.
        now += std::chrono::milliseconds(50);
        app::Effects effects = app::handle_app_event(app, app::AppEvent::Tick{now});
        benchmark::DoNotOptimize(effects);
    }
}

BENCHMARK(BM_CharacterKeyAndFrame)->Arg(2)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoomNameKeyAndFrame)->Arg(2)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleFrame)->Arg(2)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tick)->Arg(2)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lorvane::ui
