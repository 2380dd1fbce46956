// Kitty graphics: the RGBA pixels transmitted and shown at the cursor in one action, in base64
// chunks, quietly (no answers come back into the key input) and without moving the cursor.
#include <algorithm>

#include "encoders.hpp"

namespace lorvane::images {

std::string kitty_delete(std::uint32_t id) {
    return "\x1b_Ga=d,d=I,i=" + std::to_string(id) + ",q=2\x1b\\";
}

std::string encode_kitty(const RgbaImage& image, std::uint32_t id) {
    const std::string data = base64_encode(image.pixels);
    std::string out = kitty_delete(id);
    out.reserve(out.size() + data.size() + data.size() / kKittyChunkBytes * 16 + 96);
    std::size_t pos = 0;
    bool first = true;
    do {
        const std::size_t n = std::min(kKittyChunkBytes, data.size() - pos);
        const bool more = pos + n < data.size();
        out += "\x1b_G";
        if (first) {
            out += "a=T,f=32,s=" + std::to_string(image.width) +
                   ",v=" + std::to_string(image.height) + ",i=" + std::to_string(id) + ",q=2,C=1,";
        }
        out += more ? "m=1;" : "m=0;";
        out.append(data, pos, n);
        out += "\x1b\\";
        pos += n;
        first = false;
    } while (pos < data.size());
    return out;
}

}  // namespace lorvane::images
