// A typed key and the frame after it with 100 and with 16,000 characters in the composer: a key
// must not cost more because the text before or after the cursor is long. Keys arrive as in a
// burst (a fast typist, a paste outside bracketed paste): plain characters at the end of the
// text, the same in the middle of it, and at the end of a command's long argument ("/me ...").
#include <benchmark/benchmark.h>

#include <string>

#include "lorvane/app/app.hpp"
#include "lorvane/app/dispatch.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/screen.hpp"
#include "signed_in.hpp"

namespace lorvane::ui {
namespace {

constexpr std::uint64_t kNow = 1'797'500'000'000;
// The text is set back to its start length after this many keys.
constexpr int kBurst = 256;

app::App signed_in() {
    app::App app = bench::signed_in_app(kNow, term::Size{200, 60});
    app.connection.session = 1;
    app.connection.capabilities = {"typing", "radio", "voice", "attachments"};
    app::RoomEntry room;
    room.info.room_id = 1;
    room.info.name = "lobby";
    room.view.history_loaded = true;
    room.members_loaded = true;
    for (std::uint64_t id = 1; id <= 20; ++id) {
        protocol::MessageRecord record;
        record.message_id = id;
        record.author = id % 2 ? "bob" : "carol";
        record.text = "a message of ordinary length, with a few words in it";
        record.sent_at_ms = kNow - 1000;
        room.view.lines.push_back(app::ConversationLine::Message{record});
    }
    app.conversations.rooms.push_back(std::move(room));
    app.conversations.current = app::ConversationKey{app::ConversationKey::Room{1}};
    return app;
}

// `length` characters of ordinary words, after `start`.
std::string composer_text(std::string_view start, std::size_t length) {
    std::string text(start);
    while (text.size() < length)
        text += "words of an ordinary message, typed on and on ";
    text.resize(length);
    return text;
}

enum class Cursor { End, Middle };

void run(benchmark::State& state, std::string_view start, Cursor cursor) {
    app::App app = signed_in();
    const std::string text = composer_text(start, static_cast<std::size_t>(state.range(0)));
    const auto reset = [&] {
        app.composer.field.set_text(text);
        if (cursor == Cursor::Middle) app.composer.field.set_cursor(text.size() / 2);
    };
    reset();
    term::Buffer buffer({0, 0, 200, 60});
    View view;
    const app::AppEvent::Key key{term::char_key(U'a')};
    int typed = 0;
    for (auto _ : state) {
        app::Effects effects = app::handle_app_event(app, key);
        DrawOutput out = draw(buffer, app, view);
        benchmark::DoNotOptimize(effects);
        benchmark::DoNotOptimize(out);
        if (++typed == kBurst) {
            state.PauseTiming();
            typed = 0;
            reset();
            state.ResumeTiming();
        }
    }
}

void BM_KeyAndFrameAtTheEnd(benchmark::State& state) {
    run(state, "", Cursor::End);
}
void BM_KeyAndFrameInTheMiddle(benchmark::State& state) {
    run(state, "", Cursor::Middle);
}
void BM_KeyAndFrameInACommand(benchmark::State& state) {
    run(state, "/me ", Cursor::End);
}

BENCHMARK(BM_KeyAndFrameAtTheEnd)->Arg(100)->Arg(16'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyAndFrameInTheMiddle)->Arg(100)->Arg(16'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyAndFrameInACommand)->Arg(100)->Arg(16'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lorvane::ui
