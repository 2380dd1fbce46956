// Our own encoders of RGBA images for the terminal: sixel, kitty graphics, iTerm2 inline images
// and half-block characters, plus the nearest-neighbour fit into an area of cells.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lorvane/images/decode.hpp"
#include "lorvane/images/renderer.hpp"

namespace lorvane::images {

inline constexpr std::size_t kKittyChunkBytes = 4096;
// Most colours of one sixel image.
inline constexpr std::size_t kMaxSixelColours = 256;

// The image scaled to width x height by nearest-neighbour sampling.
RgbaImage scale_nearest(const RgbaImage& image, std::uint32_t width, std::uint32_t height);
// The image fitted inside the area's pixel size (cells times cell size), keeping its aspect
// ratio and never enlarged.
RgbaImage fit_to_area(const RgbaImage& image, AreaSize area, CellSize cell);

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Blanks the area from the cursor in the default colours and leaves the cursor where it was,
// so that whatever was there before does not show around or under a picture.
std::string area_erase(AreaSize area);

// A DCS sixel sequence of the image; fully transparent pixels are left unpainted.
std::string encode_sixel(const RgbaImage& image);
// The kitty graphics commands that replace image `id` and show it at the cursor, the RGBA data
// in base64 chunks of kKittyChunkBytes.
std::string encode_kitty(const RgbaImage& image, std::uint32_t id);
// Deletes image `id` with its data.
std::string kitty_delete(std::uint32_t id);
// The image as PNG (libspng); nothing when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);
// An OSC 1337 inline-image sequence carrying the PNG.
std::optional<std::string> encode_iterm2(const RgbaImage& image);
// Upper-half blocks: each cell shows two vertically stacked pixels of the image sampled over the
// cells its pixel size covers. `cells` receives the cells covered.
std::vector<Encoding::HalfCell> encode_halfblocks(const RgbaImage& fitted, CellSize cell,
                                                  AreaSize& cells);

// The encoder of one drawing method for one cell size.
class TermEncoder {
public:
    TermEncoder(ImageMethod method, CellSize cell) : method_(method), cell_(cell) {}
    ImageMethod method() const { return method_; }
    // Encodes the image for an area of `area` cells; nothing when it cannot.
    std::optional<Encoding> encode(const RgbaImage& image, AreaSize area,
                                   std::uint32_t kitty_id) const;

private:
    ImageMethod method_;
    CellSize cell_;
};

// A kitty image id for an encode generation: never 0 and never the query's 31.
std::uint32_t kitty_id_for(std::uint64_t generation);

}  // namespace lorvane::images
