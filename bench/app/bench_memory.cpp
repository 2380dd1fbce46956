// Heap bytes per stored message (malloc's own count of bytes in use, text included): 100,000
// messages of 70 bytes pushed into the App, all into the open room and spread over 20 rooms
// with one of them open. Reported as counters; the aim is at most 240 bytes a message.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "lorvane/app/conversations.hpp"
#include "lorvane/app/dispatch.hpp"

namespace lorvane::app {
namespace {

constexpr std::size_t kMessages = 100'000;

// Chunks in use, large mapped blocks included.
std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::string text_of(std::uint64_t n) {
    std::string text = "message " + std::to_string(n) + " ";
    while (text.size() < 70)
        text += "lorem ipsum dolor sit amet ";
    text.resize(70);
    return text;
}

App signed_in_app(std::size_t rooms) {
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
    for (std::size_t r = 0; r < rooms; ++r) {
        RoomEntry room;
        room.info.room_id = 7 + r;
        room.info.name = "room" + std::to_string(r);
        room.view.history_loaded = true;
        room.members_loaded = true;
        app.conversations.rooms.push_back(std::move(room));
    }
    app.conversations.current = ConversationKey::Room{7};
    return app;
}

void run(benchmark::State& state, std::size_t rooms) {
    double per_message = 0;
    for (auto _ : state) {
        App app = signed_in_app(rooms);
        const std::size_t before = heap_in_use();
        for (std::size_t i = 0; i < kMessages; ++i) {
            protocol::MessageRecord record;
            record.message_id = i + 1;
            record.author = i % 3 == 0 ? "bob" : "carol_the_long";
            record.text = text_of(i);
            record.sent_at_ms = 1'700'000'000'000 + i;
            Effects effects = handle_app_event(
                app,
                AppEvent::Network{net::NetEvent::Message{
                    protocol::ServerMessage::RoomMessage{7 + i % rooms, std::move(record)}, 1, 0}});
            benchmark::DoNotOptimize(effects);
        }
        per_message = static_cast<double>(heap_in_use() - before) / kMessages;
    }
    state.counters["bytes_per_message"] = per_message;
}

void BM_HeapPerMessageOpenRoom(benchmark::State& state) {
    run(state, 1);
}
void BM_HeapPerMessageTwentyRooms(benchmark::State& state) {
    run(state, 20);
}
BENCHMARK(BM_HeapPerMessageOpenRoom)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeapPerMessageTwentyRooms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lorvane::app
