// One frame of the main screen at 200x60 with 10 and with 10,000 messages in the open
// conversation: a frame must not cost more because the history is long. The App carries the
// drawing's own geometry, as in the program, so lines laid out once are kept between frames;
// the "Uncached" runs lay out the whole conversation every frame for comparison, and the
// "NewMessage" runs add a message before every frame.
#include <benchmark/benchmark.h>

#include <string>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/message_lines.hpp"
#include "lorvane/ui/screen.hpp"

namespace lorvane::ui {
namespace {

using app::ConversationKey;

constexpr std::uint64_t kNow = 1'797'500'000'000;
constexpr std::uint64_t kMinute = 60'000;

const char* const kAuthors[] = {"bob", "carol", "dave", "erin", "frank_the_tall"};
// Five or six rows each, so that ten messages fill the pane as ten thousand do and the two
// frames draw the same amount.
const char* const kTexts[] = {
    "ok\nsure\nwhy not\nlater then\nbye",
    "a message of ordinary length, with a few words in it\nand a second line\nand a third\n"
    "and a fourth\nand a fifth",
    ("a longer message that goes on for a while so that it has to wrap over two or three rows "
     "of the message pane even on a wide terminal like this one, as long messages do, and then "
     "goes on some more\nsecond\nthird\nfourth"),
    "hey @alice, did you see this?\nit was\nquite\nsomething\nreally",
    "two lines\nin one message\nthree\nfour\nfive",
};

protocol::MessageRecord record(std::uint64_t i, std::uint64_t count) {
    protocol::MessageRecord r;
    r.message_id = i + 1;
    r.author = kAuthors[i % 5];
    r.text = kTexts[i % 5];
    if (i % 97 == 0) r.text += " https://img.example.com/picture-" + std::to_string(i) + ".png";
    r.sent_at_ms = i < count ? kNow - (count - i) * 7 * kMinute : kNow;
    if (i % 13 == 0) r.reactions = {{"👍", {"alice", "bob"}}, {"👀", {"carol"}}};
    if (i % 29 == 0) r.reply = protocol::ReplyPreview{i, "carol", "what was said before"};
    return r;
}

app::App main_screen(std::size_t messages, bool shared_geometry) {
    main::ClientConfig config;
    config.server = "example.com";
    config.username = "alice";
    app::AppServices services;
    if (shared_geometry) services.geometry = make_screen_geometry();
    services.wall_clock = [] { return kNow; };
    services.start = app::Instant{} + std::chrono::hours(1);
    app::App app = app::App::create(config, std::move(services));
    app.own_name = "alice";
    app.phase = app::ConnectionPhase::Connected{};
    app.terminal_size = term::Size{200, 60};
    for (std::uint64_t id = 1; id <= 6; ++id) {
        app::RoomEntry room;
        room.info.room_id = id;
        room.info.name = "room-" + std::to_string(id);
        room.info.member_count = 40;
        room.view.unread = static_cast<std::uint32_t>(id % 3);
        app.rooms.push_back(std::move(room));
    }
    app::RoomEntry& lobby = app.rooms.front();
    lobby.info.topic = "where everyone talks";
    lobby.view.history_loaded = messages < 100;
    lobby.view.more_history = messages >= 100;
    for (std::uint64_t i = 0; i < messages; ++i)
        lobby.view.lines.push_back(app::ConversationLine::Message{record(i, messages)});
    for (const char* peer : {"bob", "carol", "dave"}) {
        app::DirectEntry direct;
        direct.peer = peer;
        app.directs.push_back(std::move(direct));
        app.presence[peer] = true;
    }
    app.conversation = ConversationKey{ConversationKey::Room{1}};
    app::recount_unread(app);
    return app;
}

void run(benchmark::State& state, bool shared_geometry, bool new_message) {
    const auto count = static_cast<std::size_t>(state.range(0));
    app::App app = main_screen(count, shared_geometry);
    term::Buffer buffer({0, 0, 200, 60});
    std::uint64_t next = count;
    for (auto _ : state) {
        if (new_message) {
            state.PauseTiming();
            app.rooms.front().view.lines.push_back(
                app::ConversationLine::Message{record(next++, count)});
            state.ResumeTiming();
        }
        DrawOutput out = draw(buffer, app);
        benchmark::DoNotOptimize(out);
    }
}

void BM_DrawMainScreen(benchmark::State& state) {
    run(state, true, false);
}
void BM_DrawMainScreenNewMessage(benchmark::State& state) {
    run(state, true, true);
}
void BM_DrawMainScreenUncached(benchmark::State& state) {
    run(state, false, false);
}

// The part of a frame that still looks at every entry: checking the kept lines against the
// conversation and placing them.
void BM_MessageLinesCheck(benchmark::State& state) {
    const app::App app = main_screen(static_cast<std::size_t>(state.range(0)), false);
    MessageLineCache cache;
    const LocalDate today = app_today(app);
    for (auto _ : state) {
        MessageOutline outline = cache.update(app, 179, today);
        benchmark::DoNotOptimize(outline);
    }
}

BENCHMARK(BM_MessageLinesCheck)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawMainScreen)->Arg(10)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawMainScreenNewMessage)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawMainScreenUncached)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lorvane::ui
