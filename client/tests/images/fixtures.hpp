// Image files made at test time with the codec libraries' encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lorvane/images/decode.hpp"

namespace lorvane::images::fixtures {

using Bytes = std::vector<std::uint8_t>;

// A deterministic pattern with every channel varying, alpha opaque unless `alpha` is set.
RgbaImage pattern(std::uint32_t width, std::uint32_t height, bool alpha = false);
RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                std::uint8_t b, std::uint8_t a = 255);

// A TIFF structure holding one orientation tag, as EXIF data carries it.
Bytes exif_tiff(int orientation, bool big_endian = false);

struct PngOptions {
    std::optional<int> orientation;  // written as an eXIf chunk
    bool animated = false;           // an acTL chunk before the first IDAT
    bool sixteen_bit = false;
    bool grey = false;
    bool interlaced = false;  // Adam7
};
Bytes encode_png(const RgbaImage& image, const PngOptions& options = {});
// A PNG holding only the header chunk (and IEND): declares a size, has no image data chunk.
Bytes png_header_only(std::uint32_t width, std::uint32_t height);
// A well-formed PNG whose one image data chunk is empty: it fails only when pixels are decoded.
Bytes png_without_pixels(std::uint32_t width, std::uint32_t height);
// The signature and the header chunk take the first 33 bytes of every PNG.
inline constexpr std::size_t PNG_HEADER_END = 33;

struct JpegOptions {
    std::optional<int> orientation;  // written as an EXIF APP1 segment
    bool progressive = false;
    bool grey = false;
    int quality = 90;
    // For a grey image: successive approximation passes per AC band, giving
    // 1 + 63 * refinements scans.
    int refinements_per_band = 0;
    // The image's four bytes per pixel are written as C, M, Y, K (with an Adobe marker, unless
    // `adobe_marker` is false: then a reader takes the samples as plain ink amounts).
    bool cmyk = false;
    bool adobe_marker = true;
};
Bytes encode_jpeg(const RgbaImage& image, const JpegOptions& options = {});
// A JPEG whose start-of-frame declares width x height, cut off after the header.
Bytes jpeg_header_only(std::uint32_t width, std::uint32_t height);

Bytes encode_webp(const RgbaImage& image, std::optional<int> orientation = std::nullopt);
Bytes encode_animated_webp(const std::vector<RgbaImage>& frames, int frame_ms);

struct GifFrame {
    std::uint16_t left = 0, top = 0, width = 0, height = 0;
    std::vector<std::uint8_t> indices;  // width * height palette indices
    int delay = 0;                      // hundredths of a second
    int disposal = 0;
    int transparent = -1;
    bool interlace = false;
    std::vector<std::uint32_t> local_palette;  // 0xRRGGBB, empty for the global one
    bool write_control = true;
};
struct GifSpec {
    std::uint16_t width = 0, height = 0;
    std::vector<std::uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    std::vector<GifFrame> frames;
    std::optional<int> loop_count;  // NETSCAPE2.0 extension when set
};
Bytes encode_gif(const GifSpec& spec);
// A frame covering the canvas, all of one index.
GifFrame full_frame(std::uint16_t width, std::uint16_t height, std::uint8_t index, int delay = 0);
// `count` full frames of `width` x `height`.
GifSpec gif_animation(std::uint16_t width, std::uint16_t height, int count, int delay);

}  // namespace lorvane::images::fixtures
