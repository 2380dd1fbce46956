// Frame cost of the diff writer on a 200x60 screen: every cell changed, and one cell changed.
// Each frame is drawn into the back buffer row by row (as the interface does) and diffed; the
// counters report the bytes written to the terminal per frame.
#include <benchmark/benchmark.h>

#include <string>

#include "lorvane/term/writer.hpp"

namespace {

using namespace lorvane::term;

constexpr std::uint16_t kCols = 200, kRows = 60;
const Style kPlain = fg_bg(rgb(0xcdd6f4), rgb(0x1e1e2e));
const Style kAccent = fg_bg(rgb(0x89b4fa), rgb(0x313244)).with_bold();

// One row of text: letters shifted by `phase`, so two phases differ in every cell.
std::string row_text(int row, int phase) {
    std::string s(kCols, ' ');
    for (int x = 0; x < kCols; ++x)
        s[x] = static_cast<char>('a' + (x + row + phase) % 26);
    return s;
}

// A screen of text where every tenth run of cells is in the accent style (like names or
// marks in chat lines) or, with `per_cell_styles`, where the style changes at every cell.
void draw(Frame& f, int phase, bool per_cell_styles) {
    Buffer& b = f.buffer();
    for (std::uint16_t y = 0; y < kRows; ++y) {
        std::string text = row_text(y, phase);
        if (per_cell_styles) {
            for (std::uint16_t x = 0; x < kCols; ++x) {
                Style s =
                    fg_bg(rgb(0x010101u * std::uint32_t((x + y + phase) % 200)), rgb(0x1e1e2e));
                b.set_string(x, y, std::string_view(text).substr(x, 1), s);
            }
        } else {
            for (std::uint16_t x = 0; x < kCols; x += 20) {
                b.set_string(x, y, std::string_view(text).substr(x, 10), kAccent);
                b.set_string(x + 10, y, std::string_view(text).substr(x + 10, 10), kPlain);
            }
        }
    }
}

// With `writer_only`, only the diff and the output are timed (drawing into the buffer is not).
void run(benchmark::State& state, bool every_cell, bool per_cell_styles, bool writer_only) {
    Screen screen(Size{kCols, kRows});
    int phase = 0;
    draw(screen.begin_frame(), phase, per_cell_styles);
    (void)screen.end_frame();
    std::size_t bytes = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        if (writer_only) state.PauseTiming();
        Frame& f = screen.begin_frame();
        if (every_cell) {
            ++phase;
            draw(f, phase, per_cell_styles);
        } else {
            draw(f, 0, per_cell_styles);
            // One cell in the middle of the screen toggles.
            ++phase;
            f.buffer().set_string(100, 30, (phase & 1) ? "#" : "%", kPlain);
        }
        if (writer_only) state.ResumeTiming();
        const std::string& out = screen.end_frame();
        benchmark::DoNotOptimize(out.data());
        bytes += out.size();
        ++frames;
    }
    state.counters["bytes_per_frame"] = frames ? double(bytes) / double(frames) : 0;
}

// Drawing the whole screen into the buffer, then diff and output.
void BM_FullRedraw(benchmark::State& state) {
    run(state, true, false, false);
}
void BM_OneCellChanged(benchmark::State& state) {
    run(state, false, false, false);
}
void BM_FullRedrawEveryCellStyled(benchmark::State& state) {
    run(state, true, true, false);
}
// The writer alone.
void BM_WriterFullRedraw(benchmark::State& state) {
    run(state, true, false, true);
}
void BM_WriterOneCellChanged(benchmark::State& state) {
    run(state, false, false, true);
}
void BM_WriterEveryCellStyled(benchmark::State& state) {
    run(state, true, true, true);
}

BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneCellChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRedrawEveryCellStyled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterFullRedraw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterOneCellChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterEveryCellStyled)->Unit(benchmark::kMicrosecond);

}  // namespace
