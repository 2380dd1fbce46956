// Writes the seed corpora of the image fuzz targets: small files of every accepted format
// and shape, made with the same fixtures as the tests. Usage: make_fuzz_seeds DECODE_DIR LINK_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures.hpp"

namespace fx = lorvane::images::fixtures;

namespace {

// The target directory must exist already, because opening the stream creates the file but not its
// parents. Binary mode keeps newline bytes in the images from being translated on platforms that
// do so.
void write(const std::filesystem::path& path, const fx::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// No newline or terminator is added, so the seed is exactly the text given.
void write_text(const std::filesystem::path& path, const std::string& text) {
    write(path, fx::Bytes(text.begin(), text.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DECODE_DIR LINK_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path decode = argv[1], link = argv[2];
    const auto small = fx::pattern(8, 6, true);
    write(decode / "png", fx::encode_png(small));
    write(decode / "png_exif", fx::encode_png(small, {.orientation = 6}));
    write(decode / "png_grey16", fx::encode_png(small, {.sixteen_bit = true, .grey = true}));
    write(decode / "apng", fx::encode_png(small, {.animated = true}));
    fx::Bytes png = fx::encode_png(small);
    // Written before the flip below, so this seed ends after an intact header.
    write(decode / "png_cut_after_header",
          fx::Bytes(png.begin(), png.begin() + fx::PNG_HEADER_END));
    // Byte 32 is the last one of the header chunk's checksum. Flipping one bit there makes the
    // checksum wrong and leaves the declared size and the pixel data as they were.
    png[fx::PNG_HEADER_END - 1] ^= 1;
    write(decode / "png_header_checksum", png);
    write(decode / "jpeg", fx::encode_jpeg(fx::pattern(16, 16), {.quality = 50}));
    write(decode / "jpeg_progressive",
          fx::encode_jpeg(fx::pattern(16, 16), {.progressive = true, .quality = 50}));
    fx::Bytes cut = fx::encode_jpeg(fx::pattern(16, 16), {.progressive = true, .quality = 50});
    // Multiplying first matters: 2 / 3 alone is 0 in integer arithmetic, while a size of 300 gives
    // 200.
    cut.resize(cut.size() * 2 / 3);
    write(decode / "jpeg_progressive_cut", cut);
    write(decode / "jpeg_exif",
          fx::encode_jpeg(fx::pattern(16, 8), {.orientation = 8, .grey = true, .quality = 50}));
    write(decode / "webp", fx::encode_webp(small));
    write(decode / "webp_exif", fx::encode_webp(small, 3));
    write(decode / "webp_animated",
          fx::encode_animated_webp({fx::solid(4, 4, 255, 0, 0), fx::solid(4, 4, 0, 0, 255)}, 100));

    fx::GifSpec gif;
    gif.width = 6;
    gif.height = 5;
    gif.loop_count = 2;
    gif.frames.push_back(fx::full_frame(6, 5, 1, 10));
    fx::GifFrame part = fx::full_frame(3, 4, 2, 0);
    // At left 2 and top 1, a 3 x 4 frame covers columns 2 to 4 and rows 1 to 4, inside the 6 x 5
    // canvas.
    part.left = 2, part.top = 1, part.disposal = 3, part.transparent = 0, part.interlace = true;
    // The frame is 3 wide, so each row holds 0, 1, 2 and its first column is the transparent
    // index.
    for (std::size_t i = 0; i < part.indices.size(); ++i)
        part.indices[i] = static_cast<std::uint8_t>(i % 3);
    gif.frames.push_back(part);
    fx::GifFrame local = fx::full_frame(2, 2, 1, 7);
    local.disposal = 2;
    // The frame's index 1 now means 0x123456, from this palette and not the global one.
    local.local_palette = {0xFFFFFF, 0x123456};
    gif.frames.push_back(local);
    write(decode / "gif_animated", fx::encode_gif(gif));
    write(decode / "gif_still", fx::encode_gif(fx::gif_animation(5, 3, 1, 0)));

    write_text(link / "direct", "https://example.com/images/cat.png?size=2#top");
    write_text(link / "ipv4_forms", "https://0x7f.1/a.gif");
    write_text(link / "ipv6", "https://[2001:0db8::1]:443/a.webp");
    // The literal is split because "c" is a hex digit: unsplit, the escape would run on as \xbcc
    // and not fit a char.
    write_text(link / "idn",
               "https://B\xc3\xbc"
               "cher.example./%41.JPEG");
    write_text(link / "backslash", "HTTPS:/\\cdn.example.com\\a\\@127.0.0.1/b.png?q=\\");
    // Both links break the preview policy, one by its user name and one by its .test host, and
    // both are wrapped in punctuation to be cut off.
    write_text(link / "message",
               "see (https://user@cdn.example.com/a.png), <https://x.test/b.jpg>!");
    return 0;
}
