// PNG stills through libspng, with the image and chunk limits set before the header is read.
#include <spng.h>

#include <cstring>
#include <memory>
#include <vector>

#include "formats.hpp"
#include "lorvane/common/big_endian.hpp"
#include "lorvane/images/pixels.hpp"

namespace lorvane::images::detail {

namespace {

struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// An animated PNG announces itself with an acTL chunk before its first IDAT. libspng skips
// unknown chunks, so the chunk list is walked here; a list cut short ends the walk.
bool has_animation_control(Bytes bytes) {
    std::size_t at = 8;
    while (bytes.size() - at >= 8) {
        const std::uint32_t length = read_be32(bytes.data() + at);
        const std::uint8_t* type = bytes.data() + at + 4;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return false;
        if (std::memcmp(type, "acTL", 4) == 0) return true;
        if (length > bytes.size() - at - 8 || bytes.size() - at - 8 - length < 4) return false;
        at += 12 + static_cast<std::size_t>(length);
    }
    return false;
}

// Bytes per pixel of the image in its own colour type, before any conversion.
std::uint64_t native_bytes_per_pixel(const spng_ihdr& ihdr) {
    std::uint64_t channels = 4;
    switch (ihdr.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            channels = 1;
            break;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            channels = 2;
            break;
        case SPNG_COLOR_TYPE_TRUECOLOR:
            channels = 3;
            break;
        default:
            channels = 4;
            break;  // palette (expanded) and RGBA
    }
    return channels * (ihdr.bit_depth == 16 ? 2 : 1);
}

}  // namespace

Result<DecodedImage> decode_png(Bytes bytes) {
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
    if (!ctx) return err(decode_text::kPngInvalid);
    spng_ihdr ihdr{};
    // The file is at most 8 MiB, so no chunk can be longer; the cache bounds what the decoder
    // keeps of text and other ancillary chunks.
    if (spng_set_image_limits(ctx.get(), MAX_IMAGE_SIDE, MAX_IMAGE_SIDE) != 0 ||
        spng_set_chunk_limits(ctx.get(), MAX_IMAGE_FILE_BYTES, 2 * MAX_IMAGE_FILE_BYTES) != 0 ||
        spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0 ||
        spng_get_ihdr(ctx.get(), &ihdr) != 0) {
        return err(decode_text::kPngInvalid);
    }
    if (has_animation_control(bytes)) return err(decode_text::kPngAnimated);
    if (const auto refusal =
            check_still_dimensions(ihdr.width, ihdr.height, native_bytes_per_pixel(ihdr))) {
        return err(*refusal);
    }
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0 ||
        size != std::size_t{ihdr.width} * ihdr.height * 4 || size > MAX_DECODER_BYTES) {
        return err(decode_text::kDecoderLimits);
    }

    // Asking for the EXIF chunk reads every chunk before the image data. A stream that breaks
    // there (a wrong checksum, an early end, a chunk out of place) is an invalid file, refused
    // before any pixel is decoded; only a missing chunk means "no orientation".
    std::optional<int> orientation;
    spng_exif exif{};
    const int exif_status = spng_get_exif(ctx.get(), &exif);
    if (exif_status == 0 && exif.data != nullptr) {
        orientation =
            exif_orientation({reinterpret_cast<const std::uint8_t*>(exif.data), exif.length});
    } else if (exif_status != 0 && exif_status != SPNG_ECHUNKAVAIL) {
        return err(decode_text::kPngInvalid);
    }

    // A plain (not interlaced, not turned) image is reduced row by row as it is decoded;
    // otherwise the whole image is decoded, turned and fitted.
    const bool turn = orientation && *orientation >= 2 && *orientation <= 8;
    if (!turn && ihdr.interlace_method == SPNG_INTERLACE_NONE) {
        const PixelSize fitted =
            fit_size(ihdr.width, ihdr.height, STILL_BOX_WIDTH, STILL_BOX_HEIGHT);
        RowReducer reducer(ihdr.width, ihdr.height, fitted.width, fitted.height);
        std::vector<std::uint8_t> row(std::size_t{ihdr.width} * 4);
        if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8,
                              SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) {
            return err(decode_text::kDecodingFailed);
        }
        for (std::uint32_t y = 0; y < ihdr.height; ++y) {
            const int status = spng_decode_row(ctx.get(), row.data(), row.size());
            if (status != 0 && !(status == SPNG_EOI && y + 1 == ihdr.height)) {
                return err(decode_text::kDecodingFailed);
            }
            reducer.push(row.data());
        }
        return DecodedImage{DecodedImage::Still{std::move(reducer).finish()}};
    }

    RgbaImage image;
    image.width = ihdr.width;
    image.height = ihdr.height;
    image.pixels.resize(size);
    if (spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) !=
        0) {
        return err(decode_text::kDecodingFailed);
    }
    ctx.reset();
    return finish_still(std::move(image), orientation);
}

}  // namespace lorvane::images::detail
