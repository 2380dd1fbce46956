/*
 * Builds PNG, JPEG, WebP and GIF files in memory, along with the RGBA pictures to fill them.
 * Complete pictures go through each format's own library, while header-only or otherwise unusual
 * PNG and JPEG files are put together or patched byte by byte. One orientation block, made by
 * exif_tiff, is shared by PNG, JPEG and WebP, each wrapping it in its own way. The functions keep
 * no state between calls, and a library call checked through require reports its failure as an
 * exception.
 */
#include "fixtures.hpp"

#include <gif_lib.h>
#include <spng.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace lorvane::images::fixtures {

namespace {

// Appends the highest byte first, as PNG stores its integers: 1 becomes 0, 0, 0, 1.
void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The bitwise CRC that PNG uses, lowest bit first. The term 0u - (crc & 1u) is all ones when the
// low bit is set and zero otherwise, so the polynomial is applied without a branch. Both the
// all-ones start and the final inversion are part of the checksum; dropping either makes readers
// reject the chunk.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Unlike put_be32 this overwrites in place, so out must already have four bytes of room.
void write_be32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24), out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8), out[3] = static_cast<std::uint8_t>(v);
}

// The 12 extra bytes are length, type and CRC, four each. The length counts the data alone,
// whereas the CRC covers type and data but not the length. An empty IEND is thus 12 bytes, with
// length 0 and its CRC at offset 8. The type must have at least four characters.
Bytes png_chunk(const char* type, const Bytes& data) {
    Bytes out(12 + data.size());
    write_be32(out.data(), static_cast<std::uint32_t>(data.size()));
    std::memcpy(out.data() + 4, type, 4);
    // An empty vector may return a null pointer, which memcpy does not allow even for zero bytes.
    if (!data.empty()) std::memcpy(out.data() + 8, data.data(), data.size());
    write_be32(out.data() + 8 + data.size(), crc32(out.data() + 4, 4 + data.size()));
    return out;
}

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace

// Red rises from left to right and green from top to bottom, so a flipped or rotated decode shows
// up in the pixels. With width 8, x = 3 gives 3 * 255 / 7 = 109 and x = 7 gives 255. Blue wraps at
// 256 for finer detail. Alpha, when asked for, runs from 255 down to 56 and so never reaches full
// transparency.
RgbaImage pattern(std::uint32_t width, std::uint32_t height, bool alpha) {
    RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
            // The max keeps a picture one pixel wide or high from dividing by zero.
            p[0] = static_cast<std::uint8_t>(x * 255 / std::max(width - 1, 1u));
            p[1] = static_cast<std::uint8_t>(y * 255 / std::max(height - 1, 1u));
            p[2] = static_cast<std::uint8_t>((x + y) * 7);
            p[3] = alpha ? static_cast<std::uint8_t>(255 - (x * 3 + y) % 200) : 255;
        }
    }
    return image;
}

RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                std::uint8_t b, std::uint8_t a) {
    RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = r, image.pixels[i + 1] = g, image.pixels[i + 2] = b,
        image.pixels[i + 3] = a;
    }
    return image;
}

// Makes a 38-byte TIFF block: an 8-byte header, an entry count, two 12-byte entries and a closing
// offset. u32 is built from two u16 calls, swapping the halves with the byte order, so the layout
// below is written once for both.
Bytes exif_tiff(int orientation, bool big_endian) {
    auto u16 = [&](Bytes& out, unsigned v) {
        if (big_endian) {
            out.push_back(static_cast<std::uint8_t>(v >> 8)),
                out.push_back(static_cast<std::uint8_t>(v));
        } else {
            out.push_back(static_cast<std::uint8_t>(v)),
                out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    };
    auto u32 = [&](Bytes& out, std::uint32_t v) {
        if (big_endian) {
            u16(out, v >> 16), u16(out, v & 0xFFFF);
        } else {
            u16(out, v & 0xFFFF), u16(out, v >> 16);
        }
    };
    Bytes out;
    if (big_endian) {
        out = {'M', 'M', 0, 42};
    } else {
        out = {'I', 'I', 42, 0};
    }
    // The first directory starts at offset 8, right behind this header.
    u32(out, 8);
    u16(out, 2);  // two entries: a resolution unit, then the orientation
    // An entry is tag, type, count and a four-byte value field. Type 3 is a 16-bit number, which
    // sits in the first half of that field in either byte order, so the zero padding comes after
    // it. A reader must go past this entry to find the orientation.
    u16(out, 0x0128), u16(out, 3), u32(out, 1), u16(out, 2), u16(out, 0);
    u16(out, 0x0112), u16(out, 3), u32(out, 1), u16(out, static_cast<unsigned>(orientation)),
        u16(out, 0);
    // A zero offset says that no further directory follows.
    u32(out, 0);
    return out;
}

Bytes encode_png(const RgbaImage& image, const PngOptions& options) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    require(ctx != nullptr, "spng encoder");
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = options.sixteen_bit ? 16 : 8;
    ihdr.color_type = options.grey ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    ihdr.interlace_method = options.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    spng_set_ihdr(ctx, &ihdr);
    // Declared outside the block because the context is handed a pointer to these bytes, which
    // must live until the encode is done.
    Bytes exif;
    if (options.orientation) {
        exif = exif_tiff(*options.orientation);
        spng_exif e{exif.size(), reinterpret_cast<char*>(exif.data())};
        require(spng_set_exif(ctx, &e) == 0, "spng exif");
    }
    // Raw samples in the PNG's own layout (16-bit samples big-endian).
    Bytes raw;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = image.pixels.data() + i * 4;
        const int channels = options.grey ? 1 : 4;
        for (int c = 0; c < channels; ++c) {
            raw.push_back(p[c]);
            // Repeating the byte widens it to 16 bits: 0xAB becomes 0xABAB, or 0xAB * 257.
            // Reducing to the high byte gives back the source value, and both halves being equal,
            // byte order makes no difference. Grey output takes the red channel only.
            if (options.sixteen_bit) raw.push_back(p[c]);
        }
    }
    require(spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0,
            "spng encode");
    std::size_t length = 0;
    int error = 0;
    void* buffer = spng_get_png_buffer(ctx, &length, &error);
    require(buffer != nullptr, "spng buffer");
    // The buffer belongs to the caller once fetched, so it is copied and then freed apart from the
    // context.
    Bytes out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    std::free(buffer);
    spng_ctx_free(ctx);
    if (options.animated) {
        // acTL (frame count 1, endless) right after the 33 bytes of signature and IHDR.
        Bytes actl;
        put_be32(actl, 1);
        put_be32(actl, 0);
        const Bytes chunk = png_chunk("acTL", actl);
        // 33 is 8 bytes of signature plus 12 + 13 for IHDR. The count has to stand before the
        // pixel data to mark the file as animated. Each chunk has its own CRC, so nothing else
        // needs updating.
        out.insert(out.begin() + 33, chunk.begin(), chunk.end());
    }
    return out;
}

namespace {

// The signature and an RGBA header chunk of width x height, then `chunks`, then IEND.
Bytes png_with_chunks(std::uint32_t width, std::uint32_t height, const std::vector<Bytes>& chunks) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // Eight bits per sample, colour type 6 for RGBA, then default compression and filtering, no
    // interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    std::vector<Bytes> all = {png_chunk("IHDR", ihdr)};
    all.insert(all.end(), chunks.begin(), chunks.end());
    all.push_back(png_chunk("IEND", {}));
    for (const Bytes& chunk : all)
        out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

}  // namespace

// Lets a test claim any size without holding that many pixels: the header is well formed, but no
// IDAT follows.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
    return png_with_chunks(width, height, {});
}

// Here an IDAT chunk is present but empty, so a reader finds the start of the image data and then
// no bytes in it.
Bytes png_without_pixels(std::uint32_t width, std::uint32_t height) {
    return png_with_chunks(width, height, {png_chunk("IDAT", {})});
}

// Runs libjpeg into a growing memory buffer. The order matters: the input colour space must be set
// before jpeg_set_defaults, which derives the file's settings from it, and scan or marker choices
// must come after that call but before compression starts.
Bytes encode_jpeg(const RgbaImage& image, const JpegOptions& options) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = options.grey ? 1 : 4;
    // All but grey input is four bytes per pixel. As RGBA the fourth is ignored; as CMYK the same
    // bytes are taken directly as ink values, with no conversion.
    cinfo.in_color_space = options.grey ? JCS_GRAYSCALE : options.cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, options.quality, TRUE);
    // Kept at function level because cinfo points into this vector until compression has finished.
    std::vector<jpeg_scan_info> scans;
    if (options.refinements_per_band > 0) {
        const int r = options.refinements_per_band;
        scans.push_back({1, {0}, 0, 0, 0, 0});
        // Gives each of the 63 AC coefficients its own r scans: one that drops the lowest r - 1
        // bits, then one per remaining bit. With r = 3 the shifts are 2, 1, 0, and the script has
        // 1 + 63 * 3 = 190 scans. It names component 0 alone, so it suits one-component images,
        // that is, grey ones.
        for (int band = 1; band <= 63; ++band) {
            scans.push_back({1, {0}, band, band, 0, r - 1});
            for (int al = r - 2; al >= 0; --al)
                scans.push_back({1, {0}, band, band, al + 1, al});
        }
        cinfo.scan_info = scans.data();
        cinfo.num_scans = static_cast<int>(scans.size());
    } else if (options.progressive) {
        jpeg_simple_progression(&cinfo);
    }
    // Can only switch the marker off; otherwise the choice made by jpeg_set_defaults stands.
    cinfo.write_Adobe_marker = options.adobe_marker ? cinfo.write_Adobe_marker : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    if (options.orientation) {
        Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
        const Bytes tiff = exif_tiff(*options.orientation, true);
        app1.insert(app1.end(), tiff.begin(), tiff.end());
        // Extra markers are accepted only between the start of compression and the first scanline.
        // Unlike PNG and WebP, JPEG needs the six-byte Exif prefix in front of the TIFF block.
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    }
    std::vector<std::uint8_t> grey_row(image.width);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop. Grey rows are
    // copied from the green channel.
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t* src =
            image.pixels.data() + std::size_t{cinfo.next_scanline} * image.width * 4;
        JSAMPROW row = const_cast<JSAMPROW>(src);
        if (options.grey) {
            for (std::uint32_t x = 0; x < image.width; ++x)
                grey_row[x] = src[x * 4 + 1];
            row = grey_row.data();
        }
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // Pointer and size are final only after jpeg_finish_compress, as the buffer may move while it
    // grows.
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

// Takes a real 8 x 8 baseline file, overwrites the size in its frame header and cuts it off after
// the scan header, so no coded pixels remain. Sizes are 16-bit: width 40000 is 0x9C40, stored as
// 0x9C, 0x40, and anything above 65535 loses its high bits.
Bytes jpeg_header_only(std::uint32_t width, std::uint32_t height) {
    Bytes jpeg = encode_jpeg(pattern(8, 8));
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            // Behind the marker come two length bytes and one for precision, which puts height at
            // +5 and width at +7.
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
        }
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            const std::size_t length = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
            // The segment length includes its own two bytes but not the marker, hence the extra 2.
            jpeg.resize(i + 2 + length);
            break;
        }
    }
    return jpeg;
}

// Lossless, so opaque pixels survive unchanged. Without an orientation the plain file is returned;
// otherwise it is rebuilt through the muxer, which adds the container header that an EXIF chunk
// needs.
Bytes encode_webp(const RgbaImage& image, std::optional<int> orientation) {
    std::uint8_t* output = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(
        image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
        static_cast<int>(image.width * 4), &output);
    require(size != 0, "webp encode");
    Bytes out(output, output + size);
    WebPFree(output);
    if (!orientation) return out;

    WebPData still{out.data(), out.size()};
    WebPMux* mux = WebPMuxCreate(&still, 1);
    require(mux != nullptr, "webp mux");
    const Bytes tiff = exif_tiff(*orientation);
    WebPData exif{tiff.data(), tiff.size()};
    require(WebPMuxSetChunk(mux, "EXIF", &exif, 1) == WEBP_MUX_OK, "webp exif");
    WebPData assembled{};
    require(WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK, "webp assemble");
    Bytes result(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    return result;
}

// Needs at least one frame, and each must have the size of the first, because w and h are used to
// read them all.
Bytes encode_animated_webp(const std::vector<RgbaImage>& frames, int frame_ms) {
    WebPAnimEncoderOptions options;
    require(WebPAnimEncoderOptionsInit(&options) != 0, "anim options");
    const int w = static_cast<int>(frames.front().width);
    const int h = static_cast<int>(frames.front().height);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(w, h, &options);
    require(encoder != nullptr, "anim encoder");
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    int timestamp = 0;
    for (const RgbaImage& frame : frames) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        // Lossless coding works on ARGB data; this flag and the size must be set before the
        // import, which allocates by them.
        picture.use_argb = 1;
        picture.width = w;
        picture.height = h;
        WebPPictureImportRGBA(&picture, frame.pixels.data(), w * 4);
        require(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config) != 0, "anim add");
        WebPPictureFree(&picture);
        timestamp += frame_ms;
    }
    // Timestamps mark where a frame starts, so the last one needs this closing call to get a
    // duration. Three frames of 100 ms start at 0, 100 and 200, and the end is 300.
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data{};
    require(WebPAnimEncoderAssemble(encoder, &data) != 0, "anim assemble");
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return out;
}

namespace {

// giflib's output callback, appending to the Bytes given to EGifOpen. Returning anything but
// length would count as a failed write.
int write_gif(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// GIF colour tables must have a power-of-two size, so five colours get a table of eight with the
// last three black. Colours are read as 0xRRGGBB. The caller frees the map.
ColorMapObject* make_map(const std::vector<std::uint32_t>& colours) {
    int size = 2;
    while (size < static_cast<int>(colours.size()))
        size *= 2;
    std::vector<GifColorType> entries(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < colours.size(); ++i) {
        entries[i] = {static_cast<GifByteType>(colours[i] >> 16),
                      static_cast<GifByteType>(colours[i] >> 8),
                      static_cast<GifByteType>(colours[i])};
    }
    return GifMakeMapObject(size, entries.data());
}

}  // namespace

Bytes encode_gif(const GifSpec& spec) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, write_gif, &error);
    require(gif != nullptr, "gif open");
    EGifSetGifVersion(gif, true);
    // With no global palette, frames have to bring their own.
    ColorMapObject* global = spec.palette.empty() ? nullptr : make_map(spec.palette);
    require(EGifPutScreenDesc(gif, spec.width, spec.height, 8, 0, global) == GIF_OK, "gif screen");
    if (spec.loop_count) {
        const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
        // The loop count is stored low byte first: 300 is 0x012C, written as 0x2C, 0x01.
        const GifByteType loops[] = {1, static_cast<GifByteType>(*spec.loop_count & 0xFF),
                                     static_cast<GifByteType>(*spec.loop_count >> 8)};
        EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
        EGifPutExtensionBlock(gif, 11, app);
        EGifPutExtensionBlock(gif, 3, loops);
        EGifPutExtensionTrailer(gif);
    }
    for (const GifFrame& frame : spec.frames) {
        if (frame.write_control) {
            // Applies to the next image, so it is written before the descriptor. Disposal sits
            // above the transparency flag: disposal 2 with a transparent index gives 2 << 2 | 1 =
            // 9. A negative index means none.
            const GifByteType control[] = {
                static_cast<GifByteType>((frame.disposal & 7) << 2 |
                                         (frame.transparent >= 0 ? 1 : 0)),
                static_cast<GifByteType>(frame.delay & 0xFF),
                static_cast<GifByteType>(frame.delay >> 8),
                static_cast<GifByteType>(frame.transparent >= 0 ? frame.transparent : 0)};
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
        }
        ColorMapObject* local =
            frame.local_palette.empty() ? nullptr : make_map(frame.local_palette);
        require(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height,
                                 frame.interlace, local) == GIF_OK,
                "gif image");
        if (local != nullptr) GifFreeMapObject(local);
        std::vector<int> order;
        if (frame.interlace) {
            // Setting the interlace flag does not reorder rows, so they are supplied in file order
            // here. For 8 rows the four passes give 0, then 4, then 2 and 6, then 1, 3, 5 and 7.
            for (int start : {0, 4, 2, 1}) {
                const int step = start == 0 || start == 4 ? 8 : start == 2 ? 4 : 2;
                for (int y = start; y < frame.height; y += step)
                    order.push_back(y);
            }
        } else {
            for (int y = 0; y < frame.height; ++y)
                order.push_back(y);
        }
        for (int y : order) {
            // The indices stay in normal top-down order even when interlaced, and must hold width
            // * height entries.
            auto* row =
                const_cast<GifPixelType*>(frame.indices.data() + std::size_t(y) * frame.width);
            require(EGifPutLine(gif, row, frame.width) == GIF_OK, "gif line");
        }
    }
    if (global != nullptr) GifFreeMapObject(global);
    // Closing writes the trailer through write_gif, so out is complete only after this call.
    require(EGifCloseFile(gif, &error) == GIF_OK, "gif close");
    return out;
}

GifFrame full_frame(std::uint16_t width, std::uint16_t height, std::uint8_t index, int delay) {
    GifFrame frame;
    frame.width = width;
    frame.height = height;
    frame.indices.assign(std::size_t{width} * height, index);
    frame.delay = delay;
    return frame;
}

// Frames cycle through palette indices 0 to 3, so neighbours always differ and the fifth looks
// like the first. The palette in use therefore needs at least four colours.
GifSpec gif_animation(std::uint16_t width, std::uint16_t height, int count, int delay) {
    GifSpec spec;
    spec.width = width;
    spec.height = height;
    for (int i = 0; i < count; ++i) {
        spec.frames.push_back(full_frame(width, height, static_cast<std::uint8_t>(i % 4), delay));
    }
    return spec;
}

}  // namespace lorvane::images::fixtures
