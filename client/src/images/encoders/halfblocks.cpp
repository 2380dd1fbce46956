// Half blocks: two pixels per cell, the upper one as the foreground of U+2580 and the lower one
// as its background, in 24-bit colour.
#include "encoders.hpp"

namespace lorvane::images {

namespace {

// Pixels at least half opaque are drawn; the rest are left transparent.
std::optional<term::Rgb> sample(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    if (x >= image.width || y >= image.height) return std::nullopt;
    const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 4;
    if (p[3] < 128) return std::nullopt;
    return term::Rgb{p[0], p[1], p[2]};
}

}  // namespace

std::vector<Encoding::HalfCell> encode_halfblocks(const RgbaImage& fitted, CellSize cell,
                                                  AreaSize& cells) {
    const std::uint32_t cw = cell.width, ch = cell.height;
    cells.width = static_cast<std::uint16_t>((fitted.width + cw - 1) / cw);
    cells.height = static_cast<std::uint16_t>((fitted.height + ch - 1) / ch);
    std::vector<Encoding::HalfCell> out(std::size_t(cells.width) * cells.height);
    for (std::uint32_t cy = 0; cy < cells.height; ++cy) {
        for (std::uint32_t cx = 0; cx < cells.width; ++cx) {
            const std::uint32_t x = cx * cw + cw / 2;
            Encoding::HalfCell& c = out[std::size_t(cy) * cells.width + cx];
            c.top = sample(fitted, x, cy * ch + ch / 4);
            c.bottom = sample(fitted, x, cy * ch + (3 * ch) / 4);
        }
    }
    return out;
}

}  // namespace lorvane::images
