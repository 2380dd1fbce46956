// Decoding and fitting of typical inputs, next to a plain decode of the same file by the same
// library (no limits, orientation or fitting), to show what the checks and the fitting cost.
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "fixtures.hpp"
#include "lorvane/images/decode.hpp"
#include "lorvane/images/pixels.hpp"

namespace fx = lorvane::images::fixtures;
using lorvane::images::decode_image_bytes;

namespace {

// A photo-like frame: smooth gradients with a little noise, so neither codec has it easy.
lorvane::images::RgbaImage photo(std::uint32_t width, std::uint32_t height) {
    auto image = fx::pattern(width, height);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        if (i % 4 == 3) continue;
        state = state * 1664525u + 1013904223u;
        // The shift and mask leave a value from 0 to 7, and the XOR touches only the low three
        // bits, so a channel moves by at most 7: 200 ^ 5 gives 205.
        image.pixels[i] = static_cast<std::uint8_t>(image.pixels[i] ^ ((state >> 28) & 7));
    }
    return image;
}

// Encoded on the first call and kept. The benchmark library may call a benchmark function several
// times to settle its iteration count, and those calls reuse the same bytes.
const fx::Bytes& png_file() {
    static const fx::Bytes bytes = fx::encode_png(photo(1920, 1080));
    return bytes;
}

const fx::Bytes& jpeg_file() {
    static const fx::Bytes bytes = [] {
        fx::JpegOptions options;
        options.quality = 85;
        return fx::encode_jpeg(photo(1920, 1080), options);
    }();
    return bytes;
}

const fx::Bytes& gif_file() {
    static const fx::Bytes bytes = [] {
        fx::GifSpec spec;
        spec.width = 480;
        spec.height = 270;
        spec.palette.clear();
        // Multiplying by 0x010101 repeats i in all three colour bytes, so entry 5 is 0x050505 and
        // the palette is a grey ramp. Its 256 entries cover every index that the mask below can
        // produce.
        for (std::uint32_t i = 0; i < 256; ++i)
            spec.palette.push_back(i * 0x010101u);
        for (int f = 0; f < 100; ++f) {
            fx::GifFrame frame = fx::full_frame(480, 270, 0, 5);
            for (std::size_t i = 0; i < frame.indices.size(); ++i) {
                // Column plus row plus three per frame, wrapped to a byte: a diagonal ramp that
                // moves three columns left with each frame. Column 10, row 2 of frame 1 gets 15;
                // the last pixel of frame 99 gets 1045 & 0xFF, which is 21. No two of the 100
                // frames are equal, so none is a mere repeat.
                frame.indices[i] = static_cast<std::uint8_t>((i % 480 + i / 480 + f * 3) & 0xFF);
            }
            spec.frames.push_back(std::move(frame));
        }
        return fx::encode_gif(spec);
    }();
    return bytes;
}

// The caller passes a finished file, so encoding it happens before the loop and is not timed.
void decode_and_fit(benchmark::State& state, const fx::Bytes& file) {
    for (auto _ : state) {
        auto result = decode_image_bytes(file);
        if (!result.ok()) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
    // The rate is in compressed input bytes, the same measure as in the plain decodes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void BM_PngDecodeAndFit(benchmark::State& state) {
    decode_and_fit(state, png_file());
}
void BM_JpegDecodeAndFit(benchmark::State& state) {
    decode_and_fit(state, jpeg_file());
}
void BM_Gif100FramesDecodeAndFit(benchmark::State& state) {
    decode_and_fit(state, gif_file());
}

void BM_PngPlainDecode(benchmark::State& state) {
    const fx::Bytes& file = png_file();
    for (auto _ : state) {
        // A context decodes one image, so each iteration needs its own and frees it at the end.
        spng_ctx* ctx = spng_ctx_new(0);
        spng_set_png_buffer(ctx, file.data(), file.size());
        std::size_t size = 0;
        // The size depends on the output format: four bytes a pixel makes 1920 x 1080 come to
        // 8,294,400 bytes. The same format must be passed to the decode call below.
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
        std::vector<std::uint8_t> out(size);
        if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) {
            state.SkipWithError("png");
        }
        spng_ctx_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void BM_JpegPlainDecode(benchmark::State& state) {
    const fx::Bytes& file = jpeg_file();
    for (auto _ : state) {
        jpeg_decompress_struct cinfo{};
        jpeg_error_mgr jerr{};
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_read_header(&cinfo, TRUE);
        // This colour space is a libjpeg-turbo extension that writes four bytes a pixel, hence the
        // factor 4 in the buffer size and the row offset. It must be set between reading the
        // header and starting the decompression.
        cinfo.out_color_space = JCS_EXT_RGBA;
        jpeg_start_decompress(&cinfo);
        std::vector<std::uint8_t> out(std::size_t{cinfo.output_width} * cinfo.output_height * 4);
        // The library moves output_scanline on as rows are read. All rows have to be read before
        // jpeg_finish_decompress, which treats an early call as an error.
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = out.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 4;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void BM_FitOnly1920x1080(benchmark::State& state) {
    const auto image = photo(1920, 1080);
    for (auto _ : state) {
        // The target is exactly a third of the source in both directions. The picture is made
        // before the loop, so no decoding is included.
        auto out = lorvane::images::box_reduce(image, 640, 360);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}

}  // namespace

BENCHMARK(BM_FitOnly1920x1080)->Unit(benchmark::kMillisecond);
// Benchmarks run in the order they are registered, which puts each plain decode directly before
// its full counterpart in the results. The GIF has no plain one.
BENCHMARK(BM_PngPlainDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecodeAndFit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegPlainDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecodeAndFit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gif100FramesDecodeAndFit)->Unit(benchmark::kMillisecond);
