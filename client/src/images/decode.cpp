/*
 * Turns the bytes of an image file into a decoded still or animation. The format is recognised
 * from the leading bytes, not from a name or declared type, and the matching decoder is called; a
 * known format without a decoder gets a different error from unknown data. The detail helpers hold
 * the size limits and the final turning and fitting of stills. The rest answers which animation
 * frame is due at a given time and how many bytes decoded images occupy.
 */
#include "lorvane/images/decode.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "formats.hpp"
#include "lorvane/images/pixels.hpp"

namespace lorvane::images {

namespace {

enum class Format { Png, Jpeg, Gif, WebP, Other, Unknown };

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
    // The length is tested first, so memcmp does not read past the end of a short file.
    return bytes.size() >= at + prefix.size() &&
           std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

Format recognise(std::span<const std::uint8_t> b) {
    using namespace std::string_view_literals;
    if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return Format::Png;
    if (starts_with(b, "\xff\xd8\xff"sv)) return Format::Jpeg;
    if (starts_with(b, "GIF89a"sv) || starts_with(b, "GIF87a"sv)) return Format::Gif;
    // The four bytes between the two marks hold the RIFF size and are not compared.
    if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return Format::WebP;
    // The sv suffix keeps the zero bytes in these literals; a plain C string would end at the
    // first one.
    static constexpr std::string_view others[] = {
        "MM\0\x2a"sv,   "II\x2a\0"sv,         "DDS "sv, "BM"sv,       "\0\0\x01\0"sv,
        "#?RADIANCE"sv, "\x76\x2f\x31\x01"sv, "qoif"sv, "farbfeld"sv,
    };
    for (std::string_view sig : others) {
        if (starts_with(b, sig)) return Format::Other;
    }
    if (starts_with(b, "\0\0"sv) && starts_with(b, "ftypavif"sv, 4)) return Format::Other;
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Format::Other;
    return Format::Unknown;
}

}  // namespace

Result<DecodedImage> decode_image_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > MAX_IMAGE_FILE_BYTES) return err(decode_text::kFileTooLarge);
    switch (recognise(bytes)) {
        case Format::Png:
            return detail::decode_png(bytes);
        case Format::Jpeg:
            return detail::decode_jpeg(bytes);
        case Format::Gif:
            return detail::decode_gif(bytes);
        case Format::WebP:
            return detail::decode_webp(bytes);
        case Format::Other:
            return err(decode_text::kOtherFormat);
        case Format::Unknown:
            break;
    }
    return err(decode_text::kNotSupported);
}

namespace detail {

std::optional<std::string_view> check_still_dimensions(std::uint64_t width, std::uint64_t height,
                                                       std::uint64_t bytes_per_pixel) {
    // The sides are bounded before they are multiplied, and evaluation stops at the first failure.
    // An empty result means the size is accepted.
    if (width < 1 || width > MAX_IMAGE_SIDE || height < 1 || height > MAX_IMAGE_SIDE ||
        width * height > MAX_IMAGE_PIXELS || width * height * bytes_per_pixel > MAX_DECODER_BYTES) {
        return decode_text::kDimensions;
    }
    return std::nullopt;
}

DecodedImage finish_still(RgbaImage image, std::optional<int> orientation) {
    // Turning comes before fitting because a quarter turn swaps width and height, which changes
    // how the image fits the box.
    if (orientation) image = apply_orientation(std::move(image), *orientation);
    return DecodedImage{
        DecodedImage::Still{fit_within(std::move(image), STILL_BOX_WIDTH, STILL_BOX_HEIGHT)}};
}

}  // namespace detail

SharedImage Animation::frame_at(std::uint64_t seconds, std::uint32_t nanos) const {
    if (frames.empty()) return nullptr;
    // Also keeps a total of zero away from the modulo below.
    if (ends_ms.empty() || ends_ms.back() == 0) return frames.front();
    // Seconds times 1000, or the total times the plays, could overflow 64 bits.
    __extension__ using u128 = unsigned __int128;
    const std::uint64_t total = ends_ms.back();
    const u128 elapsed = static_cast<u128>(seconds) * 1000 + nanos / 1'000'000;
    // A finite animation holds its last frame once all plays are over.
    if (finite == 1 && elapsed >= static_cast<u128>(total) * plays) return frames.back();
    const auto t = static_cast<std::uint64_t>(elapsed % total);
    // Finds the first end time greater than t. With ends 100 and 250, 1.1 s gives 1100 % 250 =
    // 100, which belongs to frame 1, so a frame's end time already shows the next frame.
    const auto index = static_cast<std::size_t>(
        std::upper_bound(ends_ms.begin(), ends_ms.end(), t) - ends_ms.begin());
    return frames[std::min(index, frames.size() - 1)];
}

std::uint64_t Animation::byte_size() const {
    std::uint64_t total = 0;
    for (const auto& frame : frames)
        total += frame ? frame->byte_size() : 0;
    return total;
}

std::uint64_t DecodedImage::byte_size() const {
    if (const auto* still = std::get_if<Still>(&value)) return still->image.byte_size();
    return std::get<Animated>(value).animation.byte_size();
}

}  // namespace lorvane::images
