// WebP stills through libwebp; the EXIF chunk comes from the demuxer.
#include <webp/decode.h>
#include <webp/demux.h>

#include "formats.hpp"
#include "lorvane/images/pixels.hpp"

namespace lorvane::images::detail {

namespace {

// Every failure here ends in nullopt rather than an error, so a picture whose container the
// demuxer can't parse, or whose header lacks the EXIF flag, still decodes, just without an
// orientation.
std::optional<int> find_orientation(Bytes bytes) {
    const WebPData data{bytes.data(), bytes.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    if (demux == nullptr) return std::nullopt;
    std::optional<int> orientation;
    WebPChunkIterator chunk{};
    if ((WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) != 0 &&
        WebPDemuxGetChunk(demux, "EXIF", 1, &chunk) != 0) {
        // The orientation is taken out as a plain int before the iterator and the demuxer are
        // released, so the result doesn't depend on either.
        orientation = exif_orientation({chunk.chunk.bytes, chunk.chunk.size});
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
    return orientation;
}

}  // namespace

// Works from cheap to costly: header, animation, dimensions and memory limit are settled before
// the pixel buffer is allocated.
Result<DecodedImage> decode_webp(Bytes bytes) {
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
        return err(decode_text::kWebpInvalid);
    }
    if (features.has_animation != 0) return err(decode_text::kWebpAnimated);
    // The features hold signed ints; ruling out zero and negatives first keeps the casts below
    // from turning them into huge unsigned values.
    if (features.width <= 0 || features.height <= 0) return err(decode_text::kDimensions);
    const auto width = static_cast<std::uint64_t>(features.width);
    const auto height = static_cast<std::uint64_t>(features.height);
    if (const auto refusal =
            check_still_dimensions(width, height, features.has_alpha != 0 ? 4 : 3)) {
        return err(*refusal);
    }
    // Four bytes per pixel whatever the source has, since the output is RGBA: 640 x 360 needs
    // 921,600 bytes.
    const std::uint64_t size = width * height * 4;
    if (size > MAX_DECODER_BYTES) return err(decode_text::kDecoderLimits);

    const std::optional<int> orientation = find_orientation(bytes);

    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.pixels.resize(static_cast<std::size_t>(size));
    if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                           static_cast<int>(width * 4)) == nullptr) {
        return err(decode_text::kDecodingFailed);
    }
    return finish_still(std::move(image), orientation);
}

}  // namespace lorvane::images::detail
