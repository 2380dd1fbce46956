// Pixel work shared by the decoders: fitting into a box by box averaging, EXIF orientation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lorvane/images/decode.hpp"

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

namespace detail {
struct Span {
    std::uint32_t begin;
    std::uint32_t end;
};
}  // namespace detail

// Box averaging fed one source row at a time, so a decoder can reduce while it decodes
// without holding the full-size image. Every source pixel lands in exactly one block; block
// ranges never leave the source.
class RowReducer {
public:
    RowReducer(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
               std::uint32_t height);
    // One source row of source_width RGBA pixels, top to bottom.
    void push(const std::uint8_t* row);
    // The reduced image once every source row was pushed.
    RgbaImage finish() && { return std::move(out_); }

private:
    template <class Sum>
    void add_row(std::vector<Sum>& sums, const std::uint8_t* row);
    template <class Sum>
    void emit_row(std::vector<Sum>& sums);

    std::uint32_t source_width_;
    std::uint32_t source_row_ = 0;
    std::uint32_t out_row_ = 0;
    bool copy_ = false;
    std::vector<detail::Span> columns_;
    std::vector<detail::Span> rows_;
    std::vector<std::uint16_t> narrow_;
    std::vector<std::uint32_t> wide_;
    std::vector<std::uint32_t> totals_;  // channel sums of the output row being finished
    std::vector<float> column_scale_;    // 1 / block width, per channel of the output row
    RgbaImage out_;
};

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
