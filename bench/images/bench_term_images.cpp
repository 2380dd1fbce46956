// Encoding for the terminal: a 640 x 360 still for each drawing method and one 480 x 270
// animation frame, each next to writing the encoded bytes to /dev/null (what the terminal
// write itself costs at the least).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "encoders/encoders.hpp"
#include "lorvane/images/renderer.hpp"
#include "lorvane/term/writer.hpp"
#include "term_image_fixtures.hpp"

namespace {

using namespace lorvane;
using namespace lorvane::images;

// Cell width and height in pixels; the areas below are counted in cells of this size, so 64 x 10
// gives 640 and 18 x 20 gives 360.
constexpr CellSize kCell{10, 20};
constexpr AreaSize kStillArea{64, 18};  // exactly 640 x 360 pixels
constexpr AreaSize kFrameArea{48, 14};  // 480 x 280: the 480 x 270 frame is not scaled

// A photo-like picture: smooth gradients with a little noise.
RgbaImage photo(std::uint32_t w, std::uint32_t h, std::uint32_t phase) {
    RgbaImage img = test::gradient_image(w, h, phase);
    // The phase also shifts the seed, so the still and the animation frame get different noise.
    std::uint32_t state = 12345 + phase;
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        if (i % 4 == 3) continue;
        state = state * 1664525u + 1013904223u;
        img.pixels[i] = static_cast<std::uint8_t>(img.pixels[i] ^ ((state >> 28) & 7));
    }
    return img;
}

// Made on first use. The benchmarks receive this function rather than the image, so nothing is
// built while they are being registered.
const RgbaImage& still() {
    static const RgbaImage img = photo(640, 360, 0);
    return img;
}
const RgbaImage& frame() {
    static const RgbaImage img = photo(480, 270, 5);
    return img;
}

// The bytes the terminal receives for an encoding: the payload, or the half-block cells as
// the diff writer sends them.
std::string terminal_bytes(const Encoding& e) {
    // An encoding with a payload is already in its final form; only one without it goes through
    // the cell path below.
    if (e.payload) return *e.payload;
    term::Screen screen(term::Size{e.cells.width, e.cells.height});
    // The screen is new for each call, so no earlier picture is there to diff against. The cells
    // must be filled before end_frame, which returns the bytes.
    term::Buffer& buf = screen.begin_frame().buffer();
    for (std::uint16_t y = 0; y < e.cells.height; ++y) {
        for (std::uint16_t x = 0; x < e.cells.width; ++x) {
            // Half cells are stored row by row: with a width of 64, the cell at x 3, y 2 is entry
            // 131.
            const auto& hc = e.half_cells[std::size_t(y) * e.cells.width + x];
            term::Cell& c = buf.at(x, y);
            // The upper half block paints its top half in the foreground colour and leaves the
            // lower half to the background, so one cell shows two colours stacked.
            c.symbol = "\u2580";
            c.style.fg = hc.top;
            c.style.bg = hc.bottom;
        }
    }
    return screen.end_frame();
}

using Picture = const RgbaImage& (*)();

void encode(benchmark::State& state, ImageMethod method, Picture picture, AreaSize area) {
    const RgbaImage& img = picture();
    // The picture and the encoder are prepared once, leaving only encode inside the timed loop.
    const TermEncoder encoder(method, kCell);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto e = encoder.encode(img, area, 7);
        if (!e) state.SkipWithError("encoding failed");
        if (e) bytes = e->payload ? e->payload->size() : e->half_cells.size();
        benchmark::DoNotOptimize(e);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void write_null(benchmark::State& state, ImageMethod method, Picture picture, AreaSize area) {
    const RgbaImage& img = picture();
    // Encoding happens once before the loop, so only the writes are timed. If it fails, the string
    // is empty, the inner loop writes nothing and the counter shows 0.
    const auto e = TermEncoder(method, kCell).encode(img, area, 7);
    const std::string bytes = e ? terminal_bytes(*e) : std::string();
    const int fd = ::open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A write may take fewer bytes than offered, so each call continues from what is done.
            // Stopping at zero or below keeps an error from looping forever.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(done);
    }
    ::close(fd);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

}  // namespace

// Registers four benchmarks for one method: encoding and writing, each for the still and for the
// animation frame. The method name is pasted into the case name, as in encode/still_640x360_sixel.
// The last line has no semicolon because the use of the macro supplies it.
#define LORVANE_TERM_IMAGE_BENCH(method_name, method)                                         \
    BENCHMARK_CAPTURE(encode, still_640x360_##method_name, method, still, kStillArea)         \
        ->Unit(benchmark::kMillisecond);                                                      \
    BENCHMARK_CAPTURE(write_null, still_640x360_##method_name, method, still, kStillArea)     \
        ->Unit(benchmark::kMillisecond);                                                      \
    BENCHMARK_CAPTURE(encode, gif_frame_480x270_##method_name, method, frame, kFrameArea)     \
        ->Unit(benchmark::kMillisecond);                                                      \
    BENCHMARK_CAPTURE(write_null, gif_frame_480x270_##method_name, method, frame, kFrameArea) \
        ->Unit(benchmark::kMillisecond)

// A new drawing method needs one more line here to get the same four measurements.
LORVANE_TERM_IMAGE_BENCH(halfblocks, ImageMethod::Halfblocks);
LORVANE_TERM_IMAGE_BENCH(sixel, ImageMethod::Sixel);
LORVANE_TERM_IMAGE_BENCH(kitty, ImageMethod::Kitty);
LORVANE_TERM_IMAGE_BENCH(iterm2, ImageMethod::Iterm2);
