// The per-format decoders behind decode_image_bytes, and the steps all stills share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lorvane/images/decode.hpp"

namespace lorvane::images::detail {

using Bytes = std::span<const std::uint8_t>;

Result<DecodedImage> decode_png(Bytes bytes);
Result<DecodedImage> decode_jpeg(Bytes bytes);
Result<DecodedImage> decode_webp(Bytes bytes);
Result<DecodedImage> decode_gif(Bytes bytes);

// The header check of a still: sides 1..8192, at most 16,000,000 pixels, and the decoded size
// in the decoder's own colour type at most 128 MiB. Gives the refusal text, or nothing.
std::optional<std::string_view> check_still_dimensions(std::uint64_t width, std::uint64_t height,
                                                       std::uint64_t bytes_per_pixel);

// Orientation (when known), then fitting within 640 x 480: the last steps of every still.
DecodedImage finish_still(RgbaImage image, std::optional<int> orientation);

}  // namespace lorvane::images::detail
