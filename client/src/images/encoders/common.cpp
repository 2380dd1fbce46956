// Scaling, base64, area blanking and the choice of encoder by drawing method.
#include <algorithm>
#include <utility>

#include "encoders.hpp"
#include "lorvane/images/pixels.hpp"

namespace lorvane::images {

// Enlarges as well as shrinks. The source must not be empty, since every target pixel reads one
// from it.
RgbaImage scale_nearest(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    if (width == image.width && height == image.height) return image;
    RgbaImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t(width) * height * 4);
    // Column positions are the same for every row, so they are worked out once. Going from 4
    // pixels to 2 picks columns 1 and 3; the result always stays below image.width.
    std::vector<std::uint32_t> columns(width);
    for (std::uint32_t x = 0; x < width; ++x) {
        // The source pixel under the centre of the target pixel.
        columns[x] = static_cast<std::uint32_t>((std::uint64_t(x) * 2 + 1) * image.width /
                                                (2 * std::uint64_t(width)));
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto sy = static_cast<std::uint32_t>((std::uint64_t(y) * 2 + 1) * image.height /
                                                   (2 * std::uint64_t(height)));
        const std::uint8_t* src = image.pixels.data() + std::size_t(sy) * image.width * 4;
        std::uint8_t* dst = out.pixels.data() + std::size_t(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x)
            std::copy_n(src + std::size_t(columns[x]) * 4, 4, dst + std::size_t(x) * 4);
    }
    return out;
}

RgbaImage fit_to_area(const RgbaImage& image, AreaSize area, CellSize cell) {
    const std::uint32_t box_w = std::uint32_t(area.width) * cell.width;
    const std::uint32_t box_h = std::uint32_t(area.height) * cell.height;
    const PixelSize size = fit_size(image.width, image.height, box_w, box_h);
    return scale_nearest(image, size.width, size.height);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Filling with '=' up front leaves the padding in place wherever the tail below writes
    // nothing. Five bytes give (5 + 2) / 3 * 4 = 8 characters.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const std::uint32_t v =
            std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
    }
    // One left-over byte writes two characters and two write three: the single byte 0x4D becomes
    // "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// Erasing with X doesn't move the cursor, so only the downward steps need undoing: a height of 3
// goes down twice and then up 2.
std::string area_erase(AreaSize area) {
    std::string out = "\x1b[0m";
    for (std::uint16_t row = 0; row < area.height; ++row) {
        if (row > 0) out += "\x1b[B";  // down one line; never scrolls
        out += "\x1b[" + std::to_string(area.width) + "X";
    }
    if (area.height > 1) out += "\x1b[" + std::to_string(area.height - 1) + "A";
    return out;
}

// Taking the remainder before adding 1 keeps the sum from wrapping to 0. Generation 0 gives 1, and
// generation 30 would give 31, so it gets 0xFFFFFFFF instead.
std::uint32_t kitty_id_for(std::uint64_t generation) {
    // Ids run 1 .. 2^32 - 1; 31 belongs to the capability query.
    auto id = static_cast<std::uint32_t>(generation % 0xFFFF'FFFFull) + 1;
    return id == 31 ? 0xFFFF'FFFFu : id;
}

std::optional<Encoding> TermEncoder::encode(const RgbaImage& image, AreaSize area,
                                            std::uint32_t kitty_id) const {
    // The buffer length must match the dimensions because scale_nearest reads through raw pointers
    // with no bounds checks.
    if (area.width == 0 || area.height == 0 || image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::size_t(image.width) * image.height * 4) {
        return std::nullopt;
    }
    const RgbaImage fitted = fit_to_area(image, area, cell_);
    Encoding e;
    e.method = method_;
    // Half blocks leave early with cells and no payload, and encode_halfblocks sets e.cells to
    // what the picture covers, while the other methods claim the whole area.
    if (method_ == ImageMethod::Halfblocks) {
        e.half_cells = encode_halfblocks(fitted, cell_, e.cells);
        return e;
    }
    e.cells = area;
    // The erase must come before the picture, or it would wipe it; it returns the cursor to the
    // corner where the picture starts.
    std::string bytes = area_erase(area);
    switch (method_) {
        case ImageMethod::Sixel:
            bytes += encode_sixel(fitted);
            break;
        case ImageMethod::Kitty:
            bytes += encode_kitty(fitted, kitty_id);
            e.kitty_id = kitty_id;
            break;
        case ImageMethod::Iterm2: {
            std::optional<std::string> seq = encode_iterm2(fitted);
            // Gives up on the whole encoding, so the caller never gets an erase without a picture.
            if (!seq) return std::nullopt;
            bytes += *seq;
            break;
        }
        case ImageMethod::Halfblocks:
            break;
    }
    // The bytes are immutable behind a shared pointer, so copies of the Encoding share one payload
    // instead of duplicating it.
    e.payload = std::make_shared<const std::string>(std::move(bytes));
    return e;
}

}  // namespace lorvane::images
