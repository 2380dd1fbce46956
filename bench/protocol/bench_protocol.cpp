// Frame reassembly against a plain memcpy of the same bytes, and message decoding.
#include <benchmark/benchmark.h>

#include <cstring>

#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/message.hpp"
#include "support/server_encoder.hpp"

namespace {

using namespace lorvane::protocol;

// Works out at 65,536 frames of 1,024 bytes; being a multiple of both the frame and the chunk
// size, it leaves no short piece at the end.
constexpr std::size_t kStreamBytes = 64u << 20;
constexpr std::size_t kFrameBytes = 1024;
// Eight whole 1 KiB frames, so every push starts and ends on a frame boundary. A size that does
// not divide this way would make frames straddle pushes and measure a different path.
constexpr std::size_t kChunk = 8192;

// 64 MiB of back-to-back 1 KiB frames (10 header bytes and 1014 payload bytes each).
const Bytes& stream() {
    // A function-local static is built once, on the first call, and then shared. Each benchmark
    // calls stream() before its timed loop, so the building is not measured.
    static const Bytes bytes = [] {
        Bytes out;
        out.reserve(kStreamBytes);
        Frame frame;
        frame.opcode = 0x0310;
        frame.payload.resize(kFrameBytes - FRAME_HEADER_LEN);
        for (std::size_t i = 0; i < frame.payload.size(); ++i) {
            // The cast keeps the low byte: i = 9 gives 279, stored as 23. Because 31 is odd, all
            // 256 byte values occur before the pattern repeats.
            frame.payload[i] = static_cast<std::uint8_t>(i * 31);
        }
        for (std::uint32_t id = 0; out.size() < kStreamBytes; ++id) {
            frame.request_id = id;
            const Bytes wire = *encode_frame(frame);
            out.insert(out.end(), wire.begin(), wire.end());
        }
        return out;
    }();
    return bytes;
}

void BM_FrameDecoderPush(benchmark::State& state) {
    const Bytes& bytes = stream();
    std::size_t frames = 0;
    bool failed = false;
    for (auto _ : state) {
        // A fresh decoder for each iteration keeps leftover state from one pass out of the next;
        // its construction is part of the measured time.
        FrameDecoder decoder;
        for (std::size_t pos = 0; pos < bytes.size() && !failed; pos += kChunk) {
            const std::size_t n = std::min(kChunk, bytes.size() - pos);
            auto out = decoder.push(ByteSpan(bytes.data() + pos, n));
            failed = !out;
            if (failed) break;
            frames += out->size();
            benchmark::DoNotOptimize(out->data());
        }
        if (failed) {
            // SkipWithError does not leave a range-for loop by itself, hence the break after it.
            state.SkipWithError("framing error");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    // The count runs over all iterations, so it is divided back to one pass. A decoder that
    // returns every frame shows 65,536 here.
    state.counters["frames"] =
        static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FrameDecoderPush)->Unit(benchmark::kMillisecond);

// The baseline: the same bytes copied in the same chunks into a second buffer.
void BM_MemcpySameBytes(benchmark::State& state) {
    const Bytes& bytes = stream();
    // Allocated outside the loop, so only the copying is timed.
    Bytes target(bytes.size());
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < bytes.size(); pos += kChunk) {
            const std::size_t n = std::min(kChunk, bytes.size() - pos);
            std::memcpy(target.data() + pos, bytes.data() + pos, n);
        }
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the written bytes as observed; without it the copies could be
        // removed as dead stores.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

// A harder baseline: the same chunks copied into one cache-resident 8 KiB buffer.
void BM_MemcpyIntoOneChunk(benchmark::State& state) {
    const Bytes& bytes = stream();
    Bytes target(kChunk);
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < bytes.size(); pos += kChunk) {
            const std::size_t n = std::min(kChunk, bytes.size() - pos);
            std::memcpy(target.data(), bytes.data() + pos, n);
            // Inside the inner loop, unlike the baseline above, because the next chunk overwrites
            // the same bytes and the earlier copies would otherwise be dead.
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpyIntoOneChunk)->Unit(benchmark::kMillisecond);

// A typical room message: a line of text, a reply preview and two reactions.
Frame room_message_frame() {
    MessageRecord record;
    record.message_id = 1234567;
    record.author = "alice";
    record.text =
        "Has anyone tried the new build? The radio pane looks great on my terminal, but "
        "the level meter flickers when I resize.";
    record.sent_at_ms = 1765000000000ULL;
    record.reply = ReplyPreview{1234500, "bob", "I pushed the radio changes last night"};
    record.reactions = {ReactionSummary{"thumbsup", {"bob", "carol"}},
                        ReactionSummary{"\xF0\x9F\x8E\x89", {"dave"}}};
    return *lorvane::protocol::testing::encode_server_message(
        ServerMessage::RoomMessage{42, record}, 0);
}

void BM_DecodeRoomMessage(benchmark::State& state) {
    // Encoded once before the loop, so the figures cover decoding and destroying the message only.
    const Frame frame = room_message_frame();
    for (auto _ : state) {
        auto message = decode_server_message(frame);
        if (!message) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(message);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Counts payload bytes only; the frame header is left out of the throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.payload.size()));
}
BENCHMARK(BM_DecodeRoomMessage);

}  // namespace
