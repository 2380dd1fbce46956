// The emoji picker searches on every key press and every drawn frame: search_emoji over the
// built-in table for a common word, a prefix and the empty query, and building the index once.
#include <benchmark/benchmark.h>

#include "lorvane/emoji/search.hpp"

namespace lorvane::emoji {
namespace {

void BM_SearchEmoji(benchmark::State& state, std::string_view query) {
    EmojiIndex::builtin();  // built before timing
    for (auto _ : state) {
        benchmark::DoNotOptimize(search_emoji(query, kMaxSearchResults));
    }
}
BENCHMARK_CAPTURE(BM_SearchEmoji, heart, std::string_view("heart"));
BENCHMARK_CAPTURE(BM_SearchEmoji, smi, std::string_view("smi"));
BENCHMARK_CAPTURE(BM_SearchEmoji, empty, std::string_view(""));

void BM_BuildIndex(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<EmojiRecord> records(EmojiIndex::builtin().records());
        EmojiIndex index(std::move(records), [](std::string_view) { return std::nullopt; });
        benchmark::DoNotOptimize(index.entries().size());
    }
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lorvane::emoji
