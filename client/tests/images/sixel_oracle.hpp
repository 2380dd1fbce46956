// libsixel as a test oracle: decodes a sixel sequence back into RGB pixels, and measures how
// far a decoded picture is from its source.
#pragma once

#include <optional>
#include <string_view>

#include "lorvane/images/decode.hpp"

namespace lorvane::images::test {

// The picture of a DCS sixel sequence as opaque RGBA; nothing when libsixel refuses it.
std::optional<RgbaImage> decode_sixel(std::string_view sequence);

struct ColourError {
    double mean = 0;  // mean absolute difference per channel
    int max = 0;      // largest difference of one channel
};
// Compares the RGB channels of two images of the same size.
ColourError colour_error(const RgbaImage& a, const RgbaImage& b);

}  // namespace lorvane::images::test
