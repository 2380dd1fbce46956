// iTerm2 inline images: the picture as a PNG made with libspng, in one OSC 1337 sequence.
#include <spng.h>

#include <cstdlib>
#include <memory>

#include "encoders.hpp"

namespace lorvane::images {

namespace {
struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return std::nullopt;
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    // Stored, unfiltered: compressing took 25 ms for a 640 x 360 picture, longer than the whole
    // frame budget, and halved only bytes that travel to the terminal once.
    if (spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1) != 0 ||
        spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 0) != 0 ||
        spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE) != 0 ||
        spng_set_ihdr(ctx.get(), &ihdr) != 0 ||
        spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE) != 0) {
        return std::nullopt;
    }
    std::size_t len = 0;
    int error = 0;
    void* buf = spng_get_png_buffer(ctx.get(), &len, &error);
    if (buf == nullptr || error != 0) {
        std::free(buf);
        return std::nullopt;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buf);
    std::vector<std::uint8_t> out(bytes, bytes + len);
    std::free(buf);
    return out;
}

std::optional<std::string> encode_iterm2(const RgbaImage& image) {
    std::optional<std::vector<std::uint8_t>> png = encode_png(image);
    if (!png) return std::nullopt;
    std::string out = "\x1b]1337;File=inline=1;size=" + std::to_string(png->size()) +
                      ";width=" + std::to_string(image.width) +
                      "px;height=" + std::to_string(image.height) + "px;preserveAspectRatio=1:";
    out += base64_encode(*png);
    out += '\x07';
    return out;
}

}  // namespace lorvane::images
