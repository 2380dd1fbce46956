/*
 * Turns a sixel sequence back into pixels with libsixel and measures how far two pictures differ,
 * so that an encoder's output can be judged by an independent decoder. A test decodes the sequence
 * to RGBA and hands the result, with the source picture, to the comparison. A refused sequence
 * yields no image, and pictures that cannot be compared get the largest error.
 */
#include "sixel_oracle.hpp"

#include <sixel.h>

#include <cstdlib>
#include <string>

namespace lorvane::images::test {

std::optional<RgbaImage> decode_sixel(std::string_view sequence) {
    sixel_allocator_t* alloc = nullptr;
    if (SIXEL_FAILED(sixel_allocator_new(&alloc, nullptr, nullptr, nullptr, nullptr)))
        return std::nullopt;
    // libsixel wants a mutable byte pointer, which a string_view cannot give.
    std::string copy(sequence);
    unsigned char* pixels = nullptr;
    unsigned char* palette = nullptr;
    int width = 0, height = 0, ncolors = 0;
    const SIXELSTATUS st = sixel_decode_raw(reinterpret_cast<unsigned char*>(copy.data()),
                                            static_cast<int>(copy.size()), &pixels, &width, &height,
                                            &palette, &ncolors, alloc);
    std::optional<RgbaImage> out;
    if (SIXEL_SUCCEEDED(st) && pixels != nullptr && palette != nullptr) {
        RgbaImage img;
        img.width = static_cast<std::uint32_t>(width);
        img.height = static_cast<std::uint32_t>(height);
        img.pixels.resize(std::size_t(width) * height * 4);
        for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
            const int idx = pixels[i];
            for (int c = 0; c < 3; ++c) {
                // The decoder returns one palette index per pixel and three bytes per colour:
                // index 2 reads palette bytes 6, 7 and 8. An index past the palette becomes black.
                img.pixels[i * 4 + c] = idx < ncolors ? palette[idx * 3 + c] : 0;
            }
            img.pixels[i * 4 + 3] = 255;
        }
        out = std::move(img);
    }
    sixel_allocator_free(alloc, pixels);
    sixel_allocator_free(alloc, palette);
    sixel_allocator_unref(alloc);
    return out;
}

ColourError colour_error(const RgbaImage& a, const RgbaImage& b) {
    ColourError e;
    // The empty check also keeps the mean below from dividing by zero.
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) return {255, 255};
    std::uint64_t total = 0, count = 0;
    for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const int d = std::abs(int(a.pixels[i + c]) - int(b.pixels[i + c]));
            total += static_cast<std::uint64_t>(d);
            e.max = std::max(e.max, d);
            ++count;
        }
    }
    e.mean = double(total) / double(count);
    return e;
}

}  // namespace lorvane::images::test
