// Image decoding within fixed limits: bytes of a PNG, JPEG, WebP or GIF file in, small RGBA
// pixels out. Every input is hostile; every refusal is one fixed sentence from decode_text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/common/variant.hpp"

namespace lorvane::images {

// One 8-bit RGBA image, rows packed without gaps. Never changed once decoded.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

    std::uint64_t byte_size() const { return pixels.size(); }
};

using SharedImage = std::shared_ptr<const RgbaImage>;

// A decoded GIF of two or more frames, each the whole canvas after composition.
struct Animation {
    std::vector<SharedImage> frames;
    std::vector<std::uint64_t> ends_ms;  // cumulative end time of each frame of one play
    std::uint32_t finite = 1;            // 1: plays `plays` times, 0: loops forever
    std::uint32_t plays = 1;

    // The frame to show once `seconds` + `nanos` have passed since the animation started.
    SharedImage frame_at(std::uint64_t seconds, std::uint32_t nanos) const;
    SharedImage first_frame() const { return frames.front(); }
    // Sum of the pixel bytes of all frames.
    std::uint64_t byte_size() const;
};

struct DecodedImage : VariantAccess<DecodedImage> {
    struct Still {
        RgbaImage image;
    };
    struct Animated {
        Animation animation;
    };
    using Value = std::variant<Still, Animated>;
    Value value;

    template <AlternativeOf<Value> V>
    DecodedImage(V&& v) : value(std::forward<V>(v)) {}

    std::uint64_t byte_size() const;
};

// Limits of accepted input.
inline constexpr std::size_t MAX_IMAGE_FILE_BYTES = 8'388'608;
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 8192;
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 16'000'000;
inline constexpr std::uint64_t MAX_DECODER_BYTES = 134'217'728;
inline constexpr std::uint32_t STILL_BOX_WIDTH = 640;
inline constexpr std::uint32_t STILL_BOX_HEIGHT = 480;
inline constexpr std::uint32_t GIF_BOX_WIDTH = 320;
inline constexpr std::uint32_t GIF_BOX_HEIGHT = 240;
inline constexpr std::uint32_t MAX_GIF_FRAMES = 120;
inline constexpr std::uint64_t MAX_GIF_WORK = 128'000'000;
inline constexpr std::uint64_t MAX_GIF_PLAY_MS = 30'000;
inline constexpr std::uint64_t GIF_READER_MEMORY_BYTES = 50'000'000;
// Scans beyond this make a progressive JPEG too slow to decode; real files use about ten.
inline constexpr int MAX_JPEG_SCANS = 300;

// Every failure text of decoding, in one place.
namespace decode_text {
inline constexpr std::string_view kFileTooLarge = "Image exceeds the 8 MiB file limit";
inline constexpr std::string_view kNotSupported =
    "Image is not a supported PNG, JPEG, WebP, or GIF";
inline constexpr std::string_view kOtherFormat =
    "Only PNG, JPEG, WebP, and GIF images are supported";
inline constexpr std::string_view kPngInvalid = "PNG is invalid or exceeds preview limits";
inline constexpr std::string_view kJpegInvalid = "Invalid JPEG image";
inline constexpr std::string_view kWebpInvalid = "Invalid WebP image";
inline constexpr std::string_view kPngAnimated =
    "Animated PNG is not supported; use GIF for animations";
inline constexpr std::string_view kWebpAnimated =
    "Animated WebP is not supported; use GIF for animations";
inline constexpr std::string_view kDimensions =
    "Image dimensions or decoded size exceed preview limits";
inline constexpr std::string_view kDecoderLimits = "Image exceeds decoder limits";
inline constexpr std::string_view kDecodingFailed = "Image decoding failed";
inline constexpr std::string_view kGifInvalid = "Invalid GIF image";
inline constexpr std::string_view kGifFrameInvalid = "Invalid GIF frame";
inline constexpr std::string_view kGifEmptyFrame = "GIF contains an empty frame";
inline constexpr std::string_view kGifTooManyFrames = "GIF exceeds the 120 frame limit";
inline constexpr std::string_view kGifTooMuchWork = "GIF exceeds the animation decoding-work limit";
inline constexpr std::string_view kGifNoFrames = "GIF contains no frames";
inline constexpr std::string_view kGifTooLong = "GIF exceeds the 30 second animation limit";
inline constexpr std::string_view kGifDecoderLimits = "GIF exceeds decoder limits";
inline constexpr std::string_view kGifFrameFailed = "GIF frame decoding failed";
inline constexpr std::string_view kGifInconsistent = "GIF frame metadata is inconsistent";
inline constexpr std::string_view kGifIncomplete = "GIF frame data is incomplete";
inline constexpr std::string_view kUnavailable = "Image decoder is unavailable";
}  // namespace decode_text

// The decoder proper: blocking, no state outside the call. Async callers use decode_image.
Result<DecodedImage> decode_image_bytes(std::span<const std::uint8_t> bytes);

}  // namespace lorvane::images
