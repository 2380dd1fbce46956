#include "images/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace lorvane::images {

PixelSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                   std::uint32_t box_height) {
    if (width <= box_width && height <= box_height) return {width, height};
    const double factor =
        std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
    auto scaled = [factor](std::uint32_t side) {
        const double v = std::round(side * factor);
        return v < 1.0 ? std::uint32_t{1} : static_cast<std::uint32_t>(v);
    };
    return {std::min(scaled(width), width), std::min(scaled(height), height)};
}

namespace {

struct Span {
    std::uint32_t begin;
    std::uint32_t end;
};

// Source ranges of each output index. The ratio is single precision, so ceil((i + 1) * r) can
// land one past the source for some sizes (365 -> 11): the ranges are clamped to the source.
std::vector<Span> block_ranges(std::uint32_t source, std::uint32_t target) {
    std::vector<Span> ranges(target);
    const float ratio = static_cast<float>(source) / static_cast<float>(target);
    for (std::uint32_t i = 0; i < target; ++i) {
        auto edge = [&](std::uint32_t k) {
            const float v = std::ceil(static_cast<float>(k) * ratio);
            return v >= static_cast<float>(source) ? source : static_cast<std::uint32_t>(v);
        };
        std::uint32_t begin = edge(i);
        std::uint32_t end = i + 1 == target ? source : edge(i + 1);
        if (begin >= end) begin = end - 1;
        ranges[i] = {begin, end};
    }
    return ranges;
}

}  // namespace

RgbaImage box_reduce(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
    width = std::clamp<std::uint32_t>(width, 1, source.width);
    height = std::clamp<std::uint32_t>(height, 1, source.height);
    const auto columns = block_ranges(source.width, width);
    const auto rows = block_ranges(source.height, height);

    RgbaImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(width) * 4);
    const std::size_t stride = static_cast<std::size_t>(source.width) * 4;

    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(sums.begin(), sums.end(), 0);
        for (std::uint32_t sy = rows[y].begin; sy < rows[y].end; ++sy) {
            const std::uint8_t* row = source.pixels.data() + sy * stride;
            std::uint32_t* sum = sums.data();
            for (std::uint32_t x = 0; x < width; ++x, sum += 4) {
                const std::uint8_t* p = row + static_cast<std::size_t>(columns[x].begin) * 4;
                const std::uint8_t* end = row + static_cast<std::size_t>(columns[x].end) * 4;
                std::uint32_t r = 0, g = 0, b = 0, a = 0;
                for (; p < end; p += 4) {
                    r += p[0];
                    g += p[1];
                    b += p[2];
                    a += p[3];
                }
                sum[0] += r;
                sum[1] += g;
                sum[2] += b;
                sum[3] += a;
            }
        }
        std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 4;
        const std::uint32_t block_rows = rows[y].end - rows[y].begin;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t n = block_rows * (columns[x].end - columns[x].begin);
            for (int c = 0; c < 4; ++c) {
                dst[x * 4 + c] = static_cast<std::uint8_t>((sums[x * 4 + c] + n / 2) / n);
            }
        }
    }
    return out;
}

RgbaImage fit_within(RgbaImage image, std::uint32_t box_width, std::uint32_t box_height) {
    const PixelSize size = fit_size(image.width, image.height, box_width, box_height);
    if (size.width == image.width && size.height == image.height) return image;
    return box_reduce(image, size.width, size.height);
}

std::optional<int> exif_orientation(std::span<const std::uint8_t> exif) {
    static constexpr std::uint8_t prefix[] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size() >= sizeof prefix && std::memcmp(exif.data(), prefix, sizeof prefix) == 0) {
        exif = exif.subspan(sizeof prefix);
    }
    if (exif.size() < 8) return std::nullopt;
    bool little;
    if (exif[0] == 'I' && exif[1] == 'I' && exif[2] == 42 && exif[3] == 0) {
        little = true;
    } else if (exif[0] == 'M' && exif[1] == 'M' && exif[2] == 0 && exif[3] == 42) {
        little = false;
    } else {
        return std::nullopt;
    }
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? exif[at] | exif[at + 1] << 8 : exif[at] << 8 | exif[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    const std::size_t ifd = u32(4);
    if (ifd > exif.size() || exif.size() - ifd < 2) return std::nullopt;
    const std::size_t count = u16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + i * 12;
        if (entry + 12 > exif.size()) return std::nullopt;
        if (u16(entry) != 0x0112) continue;
        if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return std::nullopt;  // one SHORT
        const std::uint32_t value = u16(entry + 8);
        if (value < 1 || value > 8) return std::nullopt;
        return static_cast<int>(value);
    }
    return std::nullopt;
}

RgbaImage apply_orientation(RgbaImage image, int orientation) {
    if (orientation < 2 || orientation > 8) return image;
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    const bool transposed = orientation >= 5;
    RgbaImage out;
    out.width = transposed ? h : w;
    out.height = transposed ? w : h;
    out.pixels.resize(image.pixels.size());
    const std::uint8_t* src = image.pixels.data();
    std::uint8_t* dst = out.pixels.data();
    // For each output pixel (ox, oy), the source pixel it shows.
    for (std::uint32_t oy = 0; oy < out.height; ++oy) {
        for (std::uint32_t ox = 0; ox < out.width; ++ox) {
            std::uint32_t sx = 0, sy = 0;
            switch (orientation) {
                case 2:
                    sx = w - 1 - ox, sy = oy;
                    break;
                case 3:
                    sx = w - 1 - ox, sy = h - 1 - oy;
                    break;
                case 4:
                    sx = ox, sy = h - 1 - oy;
                    break;
                case 5:
                    sx = oy, sy = ox;
                    break;
                case 6:
                    sx = oy, sy = h - 1 - ox;
                    break;
                case 7:
                    sx = w - 1 - oy, sy = h - 1 - ox;
                    break;
                default:
                    sx = w - 1 - oy, sy = ox;
                    break;  // 8
            }
            std::memcpy(dst + (static_cast<std::size_t>(oy) * out.width + ox) * 4,
                        src + (static_cast<std::size_t>(sy) * w + sx) * 4, 4);
        }
    }
    return out;
}

}  // namespace lorvane::images
