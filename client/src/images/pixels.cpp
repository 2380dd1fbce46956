/*
 * Shrinks RGBA images by block averaging, reads the orientation tag from EXIF bytes and rearranges
 * pixels to match it. For a reduction, fit_size picks the target size, block_ranges maps each
 * output index to a run of source indices, and RowReducer adds source rows into per-column sums
 * until a block is complete, then writes one output row. It works row by row, so rows have to be
 * pushed from top to bottom before finish is called. box_reduce feeds it from an image in memory,
 * and fit_within skips that work when the image already fits.
 */
#include "lorvane/images/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace lorvane::images {

// The smaller of the two side ratios is applied to both sides, so 4000x3000 in an 800x800 box gets
// min(0.2, 0.267) = 0.2 and becomes 800x600.
PixelSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                   std::uint32_t box_height) {
    if (width <= box_width && height <= box_height) return {width, height};
    const double factor =
        std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
    auto scaled = [factor](std::uint32_t side) {
        const double v = std::round(side * factor);
        // A very thin image would otherwise round to nothing: 10000x2 in a 100x100 box has factor
        // 0.01, and its height of 0.02 becomes 1.
        return v < 1.0 ? std::uint32_t{1} : static_cast<std::uint32_t>(v);
    };
    // The factor is below 1 here, so this cap matters for a side that was 0: scaled() lifts it to
    // 1 and the cap puts it back to 0.
    return {std::min(scaled(width), width), std::min(scaled(height), height)};
}

namespace {

using detail::Span;

// Source ranges of each output index. The ratio is single precision, so ceil((i + 1) * r) can
// land one past the source for some sizes (365 -> 11): the ranges are clamped to the source.
std::vector<Span> block_ranges(std::uint32_t source, std::uint32_t target) {
    // Consecutive ranges share an edge: 10 source indices into 4 give the ratio 2.5 and the edges
    // 0, 3, 5, 8, 10, so the blocks hold 3, 2, 3 and 2 indices.
    std::vector<Span> ranges(target);
    const float ratio = static_cast<float>(source) / static_cast<float>(target);
    for (std::uint32_t i = 0; i < target; ++i) {
        auto edge = [&](std::uint32_t k) {
            const float v = std::ceil(static_cast<float>(k) * ratio);
            return v >= static_cast<float>(source) ? source : static_cast<std::uint32_t>(v);
        };
        std::uint32_t begin = edge(i);
        // The last range ends at the source size itself instead of a rounded product, so no
        // trailing rows or columns are lost.
        std::uint32_t end = i + 1 == target ? source : edge(i + 1);
        // If rounding has already pushed begin up to the end, the range still keeps one index,
        // because the block lengths are used as divisors later.
        if (begin >= end) begin = end - 1;
        ranges[i] = {begin, end};
    }
    return ranges;
}

}  // namespace

RowReducer::RowReducer(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                       std::uint32_t height)
    : source_width_(source_width) {
    // Targets are forced into 1 to the source side, so a request for a larger size yields the
    // source size, never an enlargement.
    width = std::clamp<std::uint32_t>(width, 1, std::max(source_width, 1u));
    height = std::clamp<std::uint32_t>(height, 1, std::max(source_height, 1u));
    out_.width = width;
    out_.height = height;
    out_.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    // With equal sizes push copies rows straight through, and the ranges and sums below stay
    // empty.
    copy_ = width == source_width && height == source_height;
    if (copy_) return;
    columns_ = block_ranges(source_width, width);
    rows_ = block_ranges(source_height, height);
    // The tallest block decides the width of the column sums: 257 * 255 = 65535 is the largest
    // value 16 bits hold. Only one of the two sum vectors is filled, and push tells which by
    // testing narrow_ for emptiness.
    std::uint32_t tallest = 0;
    for (const Span& r : rows_)
        tallest = std::max(tallest, r.end - r.begin);
    totals_.resize(static_cast<std::size_t>(width) * 4);
    // One factor per output byte, not per pixel, so that emit_row can walk it with the same index
    // as totals_; i / 4 is the output column.
    column_scale_.resize(totals_.size());
    for (std::size_t i = 0; i < column_scale_.size(); ++i) {
        column_scale_[i] = 1.0f / static_cast<float>(columns_[i / 4].end - columns_[i / 4].begin);
    }
    // 16-bit column sums hold blocks of up to 257 rows of 255.
    if (tallest <= 257) {
        narrow_.assign(static_cast<std::size_t>(source_width) * 4, 0);
    } else {
        wide_.assign(static_cast<std::size_t>(source_width) * 4, 0);
    }
}

// Takes the next source row, which must hold source_width_ * 4 bytes. Rows arriving after the last
// output row is written are ignored, which also keeps rows_[out_row_] in range.
void RowReducer::push(const std::uint8_t* row) {
    if (out_row_ >= out_.height) return;
    const std::size_t stride = static_cast<std::size_t>(source_width_) * 4;
    if (copy_) {
        std::memcpy(out_.pixels.data() + out_row_ * stride, row, stride);
        ++out_row_;
        return;
    }
    // Rows of a block are summed channel by channel over the whole width (a plain loop the
    // compiler vectorizes); when the block is complete, each output pixel sums its columns.
    if (!narrow_.empty()) {
        add_row(narrow_, row);
    } else {
        add_row(wide_, row);
    }
    ++source_row_;
    // source_row_ already counts the row just added, so it is compared with the exclusive end: for
    // the range 0 to 3, the third push completes the block.
    if (source_row_ < rows_[out_row_].end) return;
    if (!narrow_.empty()) {
        emit_row(narrow_);
    } else {
        emit_row(wide_);
    }
    ++out_row_;
}

template <class Sum>
void RowReducer::add_row(std::vector<Sum>& sums, const std::uint8_t* row) {
    Sum* s = sums.data();
    const std::size_t n = sums.size();
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<Sum>(s[i] + row[i]);
}

// Writes the output row out_row_ from the finished column sums, so push has to call it before
// advancing out_row_. Each channel, alpha included, is averaged on its own.
template <class Sum>
void RowReducer::emit_row(std::vector<Sum>& sums) {
    const float row_scale = 1.0f / static_cast<float>(rows_[out_row_].end - rows_[out_row_].begin);
    std::uint32_t* total = totals_.data();
    for (std::uint32_t x = 0; x < out_.width; ++x, total += 4) {
        const Sum* p = sums.data() + static_cast<std::size_t>(columns_[x].begin) * 4;
        const std::uint32_t count = columns_[x].end - columns_[x].begin;
        // The first column is loaded here, so the switch adds only the remaining count - 1
        // columns.
        std::uint32_t r = p[0], g = p[1], b = p[2], a = p[3];
        // Blocks are narrow (a few columns); the first ones are unrolled.
        switch (count) {
            case 3:
                r += p[8], g += p[9], b += p[10], a += p[11];
                [[fallthrough]];
            case 2:
                r += p[4], g += p[5], b += p[6], a += p[7];
                [[fallthrough]];
            case 1:
                break;
            default:
                for (std::uint32_t i = 1; i < count; ++i) {
                    r += p[i * 4], g += p[i * 4 + 1], b += p[i * 4 + 2], a += p[i * 4 + 3];
                }
        }
        total[0] = r, total[1] = g, total[2] = b, total[3] = a;
    }
    // Means of all channels in one plain loop, which the compiler vectorizes (the output
    // bytes could alias anything, hence the restrict pointers).
    std::uint8_t* __restrict dst =
        out_.pixels.data() + static_cast<std::size_t>(out_row_) * out_.width * 4;
    const std::uint32_t* __restrict totals = totals_.data();
    const float* __restrict scales = column_scale_.data();
    const std::size_t n = totals_.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Adding 0.5 before truncating rounds to nearest: a 2x2 block with the sum 510 gives 510 *
        // 0.25 + 0.5 = 128. A fully bright block reaches about 255.5, which still truncates to
        // 255.
        const float mean = static_cast<float>(totals[i]) * (scales[i] * row_scale) + 0.5f;
        dst[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(mean));
    }
    // The same vector collects the next block, which has to start from zero.
    std::fill(sums.begin(), sums.end(), Sum{0});
}

RgbaImage box_reduce(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
    RowReducer reducer(source.width, source.height, width, height);
    const std::size_t stride = static_cast<std::size_t>(source.width) * 4;
    for (std::uint32_t y = 0; y < source.height; ++y)
        reducer.push(source.pixels.data() + y * stride);
    return std::move(reducer).finish();
}

RgbaImage fit_within(RgbaImage image, std::uint32_t box_width, std::uint32_t box_height) {
    const PixelSize size = fit_size(image.width, image.height, box_width, box_height);
    if (size.width == image.width && size.height == image.height) return image;
    return box_reduce(image, size.width, size.height);
}

// Offsets inside the data count from the TIFF header, so the prefix is cut off before anything
// else is read.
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
    // Neither reader checks bounds; the size tests around each use have to come first.
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? exif[at] | exif[at + 1] << 8 : exif[at] << 8 | exif[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    const std::size_t ifd = u32(4);
    // Comparing ifd first keeps the subtraction from wrapping when the offset points past the end.
    if (ifd > exif.size() || exif.size() - ifd < 2) return std::nullopt;
    const std::size_t count = u16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + i * 12;
        // A table cut short ends the search, but an orientation entry found before the cut is
        // still returned.
        if (entry + 12 > exif.size()) return std::nullopt;
        if (u16(entry) != 0x0112) continue;
        if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return std::nullopt;  // one SHORT
        // A SHORT fills the first two bytes of the four-byte value field in both byte orders, so
        // u16 is right here where u32 would be wrong for big-endian data.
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
    // Orientations 5 to 8 swap the axes, so a 4x3 source gives a 3x4 result.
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
                    // A clockwise quarter turn: with h = 3, output pixel (0, 0) takes source (0,
                    // 2), the bottom left corner.
                    sx = oy, sy = h - 1 - ox;
                    break;
                case 7:
                    sx = w - 1 - oy, sy = h - 1 - ox;
                    break;
                default:
                    // Only 8 reaches the default, since the guard at the top returned for values
                    // outside 2 to 8. It is the counterclockwise quarter turn.
                    sx = w - 1 - oy, sy = ox;
                    break;  // 8
            }
            // The two offsets use different row lengths, out.width and w, which differ when the
            // axes are swapped.
            std::memcpy(dst + (static_cast<std::size_t>(oy) * out.width + ox) * 4,
                        src + (static_cast<std::size_t>(sy) * w + sx) * 4, 4);
        }
    }
    return out;
}

}  // namespace lorvane::images
