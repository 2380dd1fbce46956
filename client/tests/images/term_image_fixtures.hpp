// Generated pictures for the terminal image tests and benchmarks.
#pragma once

#include <cstdint>
#include <memory>

#include "lorvane/images/decode.hpp"

namespace lorvane::images::test {

// Smooth colour gradients over the whole picture, opaque: many more than 256 colours.
// `phase` shifts the picture sideways, for the frames of an animation.
inline RgbaImage gradient_image(std::uint32_t w, std::uint32_t h, std::uint32_t phase = 0) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixels.data() + (std::size_t(y) * w + x) * 4;
            const std::uint32_t sx = (x + phase) % w;
            p[0] = static_cast<std::uint8_t>(sx * 255 / (w > 1 ? w - 1 : 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = static_cast<std::uint8_t>((p[0] + 2 * p[1]) / 3);
            p[3] = 255;
        }
    }
    return img;
}

}  // namespace lorvane::images::test
