// handle_app_event for the most frequent inputs, a typed character, the 50 ms tick and a pushed
// room message, and the message view's summary of the open conversation, with 10 and with
// 10,000 lines in it: nothing per event or per frame may grow with the conversation's history.
#include <benchmark/benchmark.h>

#include "lorvane/app/conversations.hpp"
#include "lorvane/app/dispatch.hpp"

namespace lorvane::app {
namespace {

const ConversationKey kRoom = ConversationKey::Room{7};

App signed_in_app(std::size_t lines) {
    config::ClientConfig config;
    config.server = "example.com";
    config.username = "alice";
    AppServices services;
    services.wall_clock = [] { return std::uint64_t{1'700'000'000'000}; };
    services.start = Instant{} + std::chrono::hours(1);
    App app = App::create(config, std::move(services));
    app.connection.own_name = "alice";
    app.connection.phase = ConnectionPhase::Connected{};
    app.connection.session = 1;
    app.connection.capabilities = {"typing", "radio", "voice", "attachments"};
    RoomEntry room;
    room.info.room_id = 7;
    room.info.name = "lobby";
    room.view.history_loaded = true;
    room.members_loaded = true;
    for (std::size_t i = 0; i < lines; ++i) {
        protocol::MessageRecord record;
        record.message_id = i + 1;
        record.author = i % 2 ? "bob" : "carol";
        record.text = "a message of ordinary length, with a few words in it";
        room.view.lines.push_back(ConversationLine::Message{std::move(record)});
    }
    app.conversations.rooms.push_back(std::move(room));
    app.conversations.current = kRoom;
    app.frame.message_lines = lines * 2;
    // A few requests in flight, as in a busy conversation.
    for (std::uint32_t id = 3; id < 8; ++id) {
        app.requests.pending.insert_or_assign(
            RequestKey{1, id},
            PendingRequest{protocol::ClientRequest::SendRoomMessage{7, "x"}, kRoom});
        app.requests.sent_at.insert_or_assign(RequestKey{1, id}, 0);
    }
    return app;
}

void BM_TypedCharacter(benchmark::State& state) {
    App app = signed_in_app(static_cast<std::size_t>(state.range(0)));
    const AppEvent::Key key{term::char_key(U'a')};
    for (auto _ : state) {
        Effects effects = handle_app_event(app, key);
        benchmark::DoNotOptimize(effects);
        if (app.composer.field.text().size() >= 1000) {
            state.PauseTiming();
            app.composer.field.clear();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_TypedCharacter)->Arg(10)->Arg(10'000);

void BM_Tick(benchmark::State& state) {
    App app = signed_in_app(static_cast<std::size_t>(state.range(0)));
    Instant now = app.now;
    for (auto _ : state) {
        now += std::chrono::milliseconds(50);
        Effects effects = handle_app_event(app, AppEvent::Tick{now});
        benchmark::DoNotOptimize(effects);
    }
}
BENCHMARK(BM_Tick)->Arg(10)->Arg(10'000);

// One pushed message for the open room, newer than every line; the line is taken out again
// (constant work) so that the conversation keeps its size.
void BM_PushedRoomMessage(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    App app = signed_in_app(lines);
    ConversationLines& held = app.conversations.rooms.front().view.lines;
    const std::uint64_t id = lines + 1;
    for (auto _ : state) {
        protocol::MessageRecord record;
        record.message_id = id;
        record.author = "bob";
        record.text = "a message of ordinary length, with a few words in it";
        Effects effects = handle_app_event(
            app, AppEvent::Network{net::NetEvent::Message{
                     protocol::ServerMessage::RoomMessage{7, std::move(record)}, 1, 0}});
        benchmark::DoNotOptimize(effects);
        held.pop_back();
    }
}
BENCHMARK(BM_PushedRoomMessage)->Arg(10)->Arg(10'000);

void BM_ConversationSummary(benchmark::State& state) {
    App app = signed_in_app(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto summary = conversation_summary(app, kRoom);
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_ConversationSummary)->Arg(10)->Arg(10'000);

// One older history page of 100 messages arriving for the open room with 5,500 and 60,000
// messages in it: a page costs the page, not the history. The page is taken out again
// between runs (untimed) so that the conversation keeps its size.
void BM_OlderHistoryPage(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    App app = signed_in_app(0);
    ConversationLines& held = app.conversations.rooms.front().view.lines;
    for (std::size_t i = 0; i < lines; ++i) {
        protocol::MessageRecord record;
        record.message_id = 1'000'000 + i;
        record.author = i % 2 ? "bob" : "carol";
        record.text = "a message of ordinary length, with a few words in it";
        held.push_back(ConversationLine::Message{std::move(record)});
    }
    std::vector<protocol::MessageRecord> page;
    for (std::uint64_t i = 0; i < kHistoryPageSize; ++i) {
        protocol::MessageRecord record;
        record.message_id = 900'000 + i;
        record.author = "dave";
        record.text = "an older message of ordinary length, with a few words in it";
        page.push_back(std::move(record));
    }
    std::uint32_t request_id = 100;
    for (auto _ : state) {
        state.PauseTiming();
        ++request_id;
        app.requests.pending.insert_or_assign(
            RequestKey{1, request_id},
            PendingRequest{protocol::ClientRequest::GetRoomHistory{7, 1'000'000, kHistoryPageSize},
                           kRoom});
        app.conversations.rooms.front().view.history_loading = true;
        AppEvent event = AppEvent::Network{
            net::NetEvent::Message{protocol::ServerMessage::History{page, true}, 1, request_id}};
        state.ResumeTiming();
        Effects effects = handle_app_event(app, std::move(event));
        benchmark::DoNotOptimize(effects);
        state.PauseTiming();
        held.erase(held.begin(), held.begin() + kHistoryPageSize);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OlderHistoryPage)->Arg(5'500)->Arg(60'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lorvane::app
