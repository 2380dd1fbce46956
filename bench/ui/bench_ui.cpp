// Frames of the main screen at 200x60 with 10 and with 100,000 messages in the open
// conversation: a frame must not cost more because the history is long. Each run draws through
// one View, as the program does, so that what a frame keeps for the next is kept:
// - Frame: nothing changed since the last frame;
// - NewMessage: a message arrives before every frame;
// - Resize: the terminal is one column narrower or wider than for the last frame;
// - Open: every frame shows the other of two rooms of that size, as when switching back and
//   forth between them;
// - FirstOpen: the first frame of a room never shown before, as after /join; FirstOpenPlain
//   the same with one-line 70-byte texts, as most messages are; FirstOpenBare with one-line
//   texts from one author and nothing else, as the program benchmark sends;
// - Uncached: every line of the conversation laid out for every frame, for comparison;
// - OlderPage (5,500 and 60,000 messages): 100 older messages go in at the front before every
//   frame, the view scrolled up to them;
// - PreviewScrolledUp: a preview arrives while the view is scrolled up, so that the App asks
//   the geometry where the link shows before and after, then the frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/previews.hpp"
#include "lorvane/images/cache.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/term/writer.hpp"
#include "lorvane/ui/message_lines.hpp"
#include "lorvane/ui/screen.hpp"
#include "signed_in.hpp"

namespace lorvane::ui {
namespace {

using app::ConversationKey;

constexpr std::uint64_t kNow = 1'797'500'000'000;
constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint16_t kColumns = 200;
constexpr std::uint16_t kRows = 60;

const char* const kAuthors[] = {"bob", "carol", "dave", "erin", "frank_the_tall"};
// Five or six rows each, so that ten messages fill the pane as many do and the two frames draw
// the same amount.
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

// A one-line 70-byte text.
std::string plain_text(std::uint64_t i) {
    std::string text = "message " + std::to_string(i) + " ";
    while (text.size() < 70)
        text += "lorem ipsum dolor sit amet ";
    text.resize(70);
    return text;
}

// Mixed: texts of several rows, some links, reactions and replies; Plain: one-line texts with
// the same rest; Bare: one-line texts from one author and nothing else, as the program
// benchmark's server sends them.
enum class Texts { Mixed, Plain, Bare };

protocol::MessageRecord record(std::uint64_t i, std::uint64_t count, Texts texts = Texts::Mixed) {
    protocol::MessageRecord r;
    r.message_id = i + 1;
    r.sent_at_ms = i < count ? kNow - (count - i) * 7 * kMinute : kNow;
    if (texts == Texts::Bare) {
        r.author = "bob";
        r.text = plain_text(i);
        return r;
    }
    r.author = kAuthors[i % 5];
    r.text = texts == Texts::Plain ? plain_text(i) : kTexts[i % 5];
    if (i % 97 == 0) r.text += " https://img.example.com/picture-" + std::to_string(i) + ".png";
    if (i % 13 == 0) r.reactions = {{"👍", {"alice", "bob"}}, {"👀", {"carol"}}};
    if (i % 29 == 0) r.reply = protocol::ReplyPreview{i, "carol", "what was said before"};
    return r;
}

app::App main_screen(std::size_t messages, std::size_t rooms_with_messages = 1,
                     Texts texts = Texts::Mixed) {
    app::App app = bench::signed_in_app(kNow, term::Size{kColumns, kRows});
    for (std::uint64_t id = 1; id <= 6; ++id) {
        app::RoomEntry room;
        room.info.room_id = id;
        room.info.name = "room-" + std::to_string(id);
        room.info.member_count = 40;
        room.view.unread = static_cast<std::uint32_t>(id % 3);
        if (id <= rooms_with_messages) {
            room.view.history_loaded = messages < 100;
            room.view.more_history = messages >= 100;
            for (std::uint64_t i = 0; i < messages; ++i)
                room.view.lines.push_back(
                    app::ConversationLine::Message{record(i, messages, texts)});
        }
        app.conversations.rooms.push_back(std::move(room));
    }
    app.conversations.rooms.front().info.topic = "where everyone talks";
    for (const char* peer : {"bob", "carol", "dave"}) {
        app::DirectEntry direct;
        direct.peer = peer;
        app.conversations.directs.push_back(std::move(direct));
        app.members.presence[peer] = true;
    }
    app.conversations.current = ConversationKey{ConversationKey::Room{1}};
    app::recount_unread(app);
    return app;
}

enum class Change { None, NewMessage, Resize, Open };

void frames(benchmark::State& state, Change change) {
    const auto count = static_cast<std::size_t>(state.range(0));
    app::App app = main_screen(count, change == Change::Open ? 2 : 1);
    View view;
    term::Buffer buffer({0, 0, kColumns, kRows});
    (void)draw(buffer, app, view);
    std::uint64_t next = count;
    bool narrow = false;
    bool other = false;
    for (auto _ : state) {
        state.PauseTiming();
        switch (change) {
            case Change::None:
                break;
            case Change::NewMessage:
                app.conversations.rooms.front().view.lines.push_back(
                    app::ConversationLine::Message{record(next++, count)});
                break;
            case Change::Resize:
                narrow = !narrow;
                app.frame.terminal_size.columns = narrow ? kColumns - 1 : kColumns;
                buffer = term::Buffer({0, 0, app.frame.terminal_size.columns, kRows});
                break;
            case Change::Open:
                other = !other;
                app.conversations.current = ConversationKey{ConversationKey::Room{other ? 2u : 1u}};
                break;
        }
        state.ResumeTiming();
        DrawOutput out = draw(buffer, app, view);
        benchmark::DoNotOptimize(out);
    }
}

void BM_Frame(benchmark::State& state) {
    frames(state, Change::None);
}
void BM_FrameNewMessage(benchmark::State& state) {
    frames(state, Change::NewMessage);
}
void BM_FrameResize(benchmark::State& state) {
    frames(state, Change::Resize);
}
void BM_FrameOpen(benchmark::State& state) {
    frames(state, Change::Open);
}

void first_open(benchmark::State& state, Texts texts) {
    app::App app = main_screen(static_cast<std::size_t>(state.range(0)), 1, texts);
    term::Buffer buffer({0, 0, kColumns, kRows});
    for (auto _ : state) {
        state.PauseTiming();
        auto view = std::make_unique<View>();
        app.conversations.current.reset();
        (void)draw(buffer, app, *view);
        app.conversations.current = ConversationKey{ConversationKey::Room{1}};
        state.ResumeTiming();
        DrawOutput out = draw(buffer, app, *view);
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        view.reset();
        state.ResumeTiming();
    }
}

void BM_FrameFirstOpen(benchmark::State& state) {
    first_open(state, Texts::Mixed);
}
void BM_FrameFirstOpenPlain(benchmark::State& state) {
    first_open(state, Texts::Plain);
}
void BM_FrameFirstOpenBare(benchmark::State& state) {
    first_open(state, Texts::Bare);
}

// Every line laid out afresh, as a frame without a View's memory would.
void BM_FrameUncached(benchmark::State& state) {
    const app::App app = main_screen(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        MessageLines lines = build_message_lines(app, kColumns - 21, app_today(app));
        benchmark::DoNotOptimize(lines);
    }
}

// 30 pages after the first frame: the history grows by 3,000 messages over the run.
void BM_FrameOlderPage(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    app::App app = main_screen(0);
    auto& view_state = app.conversations.rooms.front().view;
    // Ids and times counted back from the newest, so that older pages can go before them.
    constexpr std::uint64_t kNewest = 1'000'000;
    const auto older = [&](std::uint64_t back) {
        protocol::MessageRecord r = record(back, kNewest);
        r.message_id = kNewest - back;
        r.sent_at_ms = kNow - back * kMinute;
        return app::ConversationLine::Message{std::move(r)};
    };
    for (std::uint64_t back = count; back-- > 0;)
        view_state.lines.push_back(older(back));
    view_state.more_history = true;
    view_state.history_loaded = false;
    view_state.scroll = count * 5;  // at the top
    View view;
    term::Buffer buffer({0, 0, kColumns, kRows});
    (void)draw(buffer, app, view);
    std::uint64_t next = count;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::pair<std::size_t, app::ConversationLine>> page;
        for (std::uint64_t back = next + 100; back-- > next;)
            page.emplace_back(0, app::ConversationLine{older(back)});
        next += 100;
        state.ResumeTiming();
        view_state.lines.insert_at(std::move(page));
        DrawOutput out = draw(buffer, app, view);
        benchmark::DoNotOptimize(out);
    }
}

void BM_PreviewScrolledUp(benchmark::State& state) {
    app::App app = main_screen(static_cast<std::size_t>(state.range(0)));
    View view;
    app.geometry = make_screen_geometry(view);
    app.images.enabled = true;
    app.conversations.rooms.front().view.scroll = 500;
    term::Buffer buffer({0, 0, kColumns, kRows});
    const std::string url = "https://img.example.com/picture-0.png";
    for (auto _ : state) {
        state.PauseTiming();
        app.images.previews.clear();
        auto request = app.images.previews.request(url);
        const std::uint64_t id = request.ok() && *request ? (*request)->request_id : 0;
        (void)draw(buffer, app, view);
        images::ImagePreviewReply reply{
            url, id,
            images::DecodedImage{images::DecodedImage::Still{
                images::RgbaImage{64, 48, std::vector<std::uint8_t>(std::size_t{64} * 48 * 4)}}}};
        state.ResumeTiming();
        app::apply_image_result(app, std::move(reply));
        DrawOutput out = draw(buffer, app, view);
        benchmark::DoNotOptimize(out);
    }
}

// One frame drawn and written by the diff writer, after one change, with 100,000 messages in the
// open conversation: the whole screen drawn over a blank buffer (argument 0), or over the last
// frame's cells so that only what changed is drawn (1). The same bytes either way.
enum class Written { Key, OpenRoomMessage, OtherRoomMessage };

void written_frames(benchmark::State& state, Written change) {
    const bool over_last = state.range(1) != 0;
    // Argument 2 set: other work runs between frames and leaves the caches cold, as between
    // two key presses.
    const bool cold = state.range(2) != 0;
    std::vector<std::uint64_t> other(std::size_t{4} << 20);
    const auto count = static_cast<std::size_t>(state.range(0));
    app::App app = main_screen(count, change == Written::OtherRoomMessage ? 2 : 1);
    View view;
    term::Screen screen(term::Size{kColumns, kRows});
    (void)draw(screen.begin_frame(), app, view);
    (void)screen.end_frame();
    std::uint64_t next = count;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (cold) {
            for (std::size_t i = 0; i < other.size(); i += 8)
                other[i] += i;
            benchmark::DoNotOptimize(other.data());
        }
        switch (change) {
            case Written::Key:
                if (app.composer.field.text().size() >= 150) app.composer.field.clear();
                app.composer.field.insert("a");
                break;
            case Written::OpenRoomMessage:
                app.conversations.rooms.front().view.lines.push_back(
                    app::ConversationLine::Message{record(next++, count)});
                break;
            case Written::OtherRoomMessage: {
                auto& other = app.conversations.rooms[1].view;
                other.lines.push_back(app::ConversationLine::Message{record(next++, count)});
                ++other.unread;
                app::recount_unread(app);
                break;
            }
        }
        state.ResumeTiming();
        term::Frame& frame = over_last ? screen.begin_frame_over_last() : screen.begin_frame();
        DrawOutput out = draw(frame, app, view);
        const std::string& written = screen.end_frame();
        bytes += written.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

// 100,000 messages; drawn over the last frame or not, caches left warm or cold.
void written_frame_args(benchmark::internal::Benchmark* b) {
    for (const int cold : {0, 1}) {
        for (const int over_last : {0, 1})
            b->Args({100'000, over_last, cold});
    }
    b->Unit(benchmark::kMicrosecond);
}

void BM_WrittenFrameKey(benchmark::State& state) {
    written_frames(state, Written::Key);
}
void BM_WrittenFrameOpenRoomMessage(benchmark::State& state) {
    written_frames(state, Written::OpenRoomMessage);
}
void BM_WrittenFrameOtherRoomMessage(benchmark::State& state) {
    written_frames(state, Written::OtherRoomMessage);
}

BENCHMARK(BM_WrittenFrameKey)->Apply(written_frame_args);
BENCHMARK(BM_WrittenFrameOpenRoomMessage)->Apply(written_frame_args);
BENCHMARK(BM_WrittenFrameOtherRoomMessage)->Apply(written_frame_args);
BENCHMARK(BM_Frame)->Arg(10)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameNewMessage)->Arg(10)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameResize)->Arg(10)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameOpen)->Arg(10)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameFirstOpen)->Arg(10)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameFirstOpenPlain)->Arg(10)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameFirstOpenBare)->Arg(10)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameUncached)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameOlderPage)
    ->Arg(5'500)
    ->Arg(60'000)
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewScrolledUp)->Arg(10)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lorvane::ui
