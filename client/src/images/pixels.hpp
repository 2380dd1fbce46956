// Pixel work shared by the decoders: fitting into a box by box averaging, EXIF orientation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "images/decode.hpp"

namespace lorvane::images {

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The size an image of width x height takes inside the box: unchanged when it fits, else
// scaled down keeping the aspect ratio, each side rounded to nearest and at least 1.
PixelSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                   std::uint32_t box_height);

// Box-averages an RGBA image down to width x height (each at most the source's). Every source
// pixel lands in exactly one block; block ranges never leave the source.
RgbaImage box_reduce(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

// fit_size + box_reduce; an image that already fits is returned as it is.
RgbaImage fit_within(RgbaImage image, std::uint32_t box_width, std::uint32_t box_height);

// The EXIF orientation (1 to 8) from EXIF data: a TIFF structure, optionally behind the
// "Exif\0\0" prefix of a JPEG APP1 segment. Nothing when absent or unreadable.
std::optional<int> exif_orientation(std::span<const std::uint8_t> exif);

// Turns and mirrors the image as EXIF orientation 1 to 8 asks; other values change nothing.
RgbaImage apply_orientation(RgbaImage image, int orientation);

}  // namespace lorvane::images
