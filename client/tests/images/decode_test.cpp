/*
 * Feeds whole image files, built in memory, to `decode_image_bytes` and checks either the exact
 * refusal text or the resulting pixels. Valid files come mostly from the fixtures, while small
 * broken GIFs are put together by `raw_gif` and `image_block`. After the refusals come size
 * limits, colours, orientation and fitting, then GIF timing and frame composition. The tests at
 * the end need no decoder: they build an `Animation` directly and ask which frame shows at a given
 * time.
 */
#include "lorvane/images/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "fixtures.hpp"

namespace lorvane::images {
namespace {

using fixtures::Bytes;

Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Result<DecodedImage> decode(const Bytes& bytes) {
    return decode_image_bytes(bytes);
}

// Call this only after checking that the result is ok. An animation in its place makes `std::get`
// throw. The reference points into the result, so the result must be kept in a variable and not be
// a temporary.
const RgbaImage& still_of(const Result<DecodedImage>& result) {
    return std::get<DecodedImage::Still>(result->value).image;
}

// The same conditions hold as for `still_of`, with a still as the wrong kind.
const Animation& animation_of(const Result<DecodedImage>& result) {
    return std::get<DecodedImage::Animated>(result->value).animation;
}

// A GIF written byte by byte, for shapes the encoder will not produce.
Bytes raw_gif(std::uint16_t width, std::uint16_t height, const Bytes& body) {
    Bytes out = text_bytes("GIF89a");
    // GIF stores sizes with the low byte first: 8193 is 0x2001 and becomes 0x01, 0x20. In 0x81 the
    // top bit announces a global palette, and the low three bits, here 1, give 2 to the power of
    // 2, so 4 entries.
    out.insert(out.end(),
               {static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
                static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8), 0x81, 0,
                0});  // global palette of 4 colours
    // Black, red, green and blue, three bytes each.
    out.insert(out.end(), {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
    out.insert(out.end(), body.begin(), body.end());
    // The trailer that ends a GIF.
    out.push_back(0x3B);
    return out;
}

// An image descriptor at (left, top) of width x height with LZW data for all-zero pixels
// of a 2-bit code size: clear, then EOI after the first pixel code (enough for giflib to
// accept when it only skips the data).
Bytes image_block(std::uint16_t left, std::uint16_t top, std::uint16_t width, std::uint16_t height,
                  const Bytes& data = {0x02, 0x02, 0x44, 0x01, 0x00}) {
    // 0x2C starts an image descriptor. The last byte is 0, which means no local palette and no
    // interlacing.
    Bytes out = {0x2C,
                 static_cast<std::uint8_t>(left),
                 static_cast<std::uint8_t>(left >> 8),
                 static_cast<std::uint8_t>(top),
                 static_cast<std::uint8_t>(top >> 8),
                 static_cast<std::uint8_t>(width),
                 static_cast<std::uint8_t>(width >> 8),
                 static_cast<std::uint8_t>(height),
                 static_cast<std::uint8_t>(height >> 8),
                 0};
    // The default data give a code size of 2, one sub-block of 2 bytes and a zero that ends the
    // data. Read as 3-bit codes from the low end, 0x44 0x01 gives 4 (clear), 0 (one pixel) and 5
    // (end), which is complete for a 1 x 1 frame.
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The number of scans is 1 + 63 x `refinements`, so 4 gives 253 and 6 gives 379. The picture is
// grey and small, which keeps even such files cheap to build.
Bytes progressive_scans(int refinements) {
    fixtures::JpegOptions options;
    options.grey = true;
    options.refinements_per_band = refinements;
    return fixtures::encode_jpeg(fixtures::pattern(32, 32), options);
}

// A JPEG cut right before its last start-of-scan marker: whole scans, but not all of them.
Bytes before_last_scan(Bytes jpeg) {
    // Searches from the end for the bytes FF DA. Inside scan data an FF byte is followed by a
    // stuffed 0 or a restart marker, so this pair cannot be pixel data. The cut at `i - 1` removes
    // the marker too.
    for (std::size_t i = jpeg.size() - 1; i > 0; --i) {
        if (jpeg[i - 1] == 0xFF && jpeg[i] == 0xDA) {
            jpeg.resize(i - 1);
            break;
        }
    }
    return jpeg;
}

// The file is built by a function so that each one, some of them large, exists only while its own
// case runs.
struct RefusalCase {
    const char* name;
    std::function<Bytes()> make;
    std::string_view expected;
};

// Every refusal that input can reach, in the order the decoder checks them.
TEST(DecodeImageBytes, RefusesWithTheTextOfTheFirstFailingCheck) {
    // Several cases sit just beyond a limit. 8192 x 1954 is 16,007,168 pixels and is refused for
    // its size, while 8192 x 1953, at 15,998,976, passes the header checks and fails only for want
    // of pixel data. The different texts show which step refused the file.
    const RefusalCase cases[] = {
        {"over 8 MiB, whatever the format",
         [] {
             Bytes b = fixtures::encode_png(fixtures::pattern(4, 4));
             // A valid PNG made one byte too long, so that only the file size can be the reason.
             b.resize(MAX_IMAGE_FILE_BYTES + 1, 0);
             return b;
         },
         "Image exceeds the 8 MiB file limit"},
        {"empty input", [] { return Bytes{}; }, "Image is not a supported PNG, JPEG, WebP, or GIF"},
        {"text", [] { return text_bytes("hello, this is not an image"); },
         "Image is not a supported PNG, JPEG, WebP, or GIF"},
        {"GIF without version", [] { return text_bytes("GIF90a......"); },
         "Image is not a supported PNG, JPEG, WebP, or GIF"},
        {"BMP", [] { return text_bytes("BM\x36\x00\x00\x00"); },
         "Only PNG, JPEG, WebP, and GIF images are supported"},
        {"TIFF little-endian", [] { return Bytes{'I', 'I', 0x2A, 0, 8, 0, 0, 0}; },
         "Only PNG, JPEG, WebP, and GIF images are supported"},
        {"TIFF big-endian", [] { return Bytes{'M', 'M', 0, 0x2A, 0, 0, 0, 8}; },
         "Only PNG, JPEG, WebP, and GIF images are supported"},
        {"AVIF",
         [] {
             // An AVIF file starts with a 4-byte box size, and the format is recognised by the
             // "ftyp" and brand that follow.
             Bytes b{0, 0, 0, 0x20};
             const Bytes rest = text_bytes("ftypavif");
             b.insert(b.end(), rest.begin(), rest.end());
             return b;
         },
         "Only PNG, JPEG, WebP, and GIF images are supported"},
        {"ICO", [] { return Bytes{0, 0, 1, 0, 1, 0}; },
         "Only PNG, JPEG, WebP, and GIF images are supported"},
        {"QOI", [] { return text_bytes("qoif...."); },
         "Only PNG, JPEG, WebP, and GIF images are supported"},
        {"PNM", [] { return text_bytes("P6\n1 1\n255\n"); },
         "Only PNG, JPEG, WebP, and GIF images are supported"},
        {"OpenEXR", [] { return Bytes{0x76, 0x2F, 0x31, 0x01, 2, 0}; },
         "Only PNG, JPEG, WebP, and GIF images are supported"},
        {"PNG signature and garbage",
         [] {
             // The signature alone selects the PNG decoder, which then has to reject the filler
             // after it.
             Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
             b.resize(64, 0x55);
             return b;
         },
         "PNG is invalid or exceeds preview limits"},
        {"PNG wider than 8192", [] { return fixtures::png_header_only(8193, 1); },
         "PNG is invalid or exceeds preview limits"},
        // Files broken before their image data are invalid, not failed decodes.
        {"PNG whose header chunk has a wrong checksum",
         [] {
             Bytes b = fixtures::encode_png(fixtures::pattern(4, 4));
             // The last byte of the header chunk belongs to its checksum. Flipping one bit there
             // leaves the width and height intact.
             b[fixtures::PNG_HEADER_END - 1] ^= 1;
             return b;
         },
         "PNG is invalid or exceeds preview limits"},
        {"PNG ending right after its header chunk",
         [] {
             Bytes b = fixtures::encode_png(fixtures::pattern(4, 4));
             b.resize(fixtures::PNG_HEADER_END);
             return b;
         },
         "PNG is invalid or exceeds preview limits"},
        {"PNG without an image data chunk", [] { return fixtures::png_header_only(4, 4); },
         "PNG is invalid or exceeds preview limits"},
        {"animated PNG",
         [] { return fixtures::encode_png(fixtures::pattern(4, 4), {.animated = true}); },
         "Animated PNG is not supported; use GIF for animations"},
        {"PNG of 8192 x 1954", [] { return fixtures::png_header_only(8192, 1954); },
         "Image dimensions or decoded size exceed preview limits"},
        {"PNG of 8192 x 1953 without pixel data",
         [] { return fixtures::png_without_pixels(8192, 1953); }, "Image decoding failed"},
        {"JPEG signature and garbage", [] { return Bytes{0xFF, 0xD8, 0xFF, 0x00, 0x12, 0x34}; },
         "Invalid JPEG image"},
        {"JPEG of 8193 x 1", [] { return fixtures::jpeg_header_only(8193, 1); },
         "Image dimensions or decoded size exceed preview limits"},
        {"JPEG of 1 x 8193", [] { return fixtures::jpeg_header_only(1, 8193); },
         "Image dimensions or decoded size exceed preview limits"},
        {"JPEG of 4000 x 4001", [] { return fixtures::jpeg_header_only(4000, 4001); },
         "Image dimensions or decoded size exceed preview limits"},
        // Data that ends early is refused, never filled in.
        {"JPEG of 8192 x 1953 without scan data",
         [] { return fixtures::jpeg_header_only(8192, 1953); }, "Image decoding failed"},
        {"JPEG cut inside its scan data",
         [] {
             // Half the file still has a sound header, so the failure comes from the scan data.
             Bytes b = fixtures::encode_jpeg(fixtures::pattern(64, 64));
             b.resize(b.size() / 2);
             return b;
         },
         "Image decoding failed"},
        {"progressive JPEG cut before its last scan",
         [] {
             // The scans that remain would give a complete but coarser picture. It is refused all
             // the same.
             return before_last_scan(
                 fixtures::encode_jpeg(fixtures::pattern(64, 64), {.progressive = true}));
         },
         "Image decoding failed"},
        {"JPEG of 379 scans", [] { return progressive_scans(6); }, "Image decoding failed"},
        {"WebP container and garbage",
         [] {
             // The length is given explicitly because the zero bytes in the literal would
             // otherwise end the text early. The RIFF size 0x20 is 32, the final 40 bytes less the
             // 8 before the counted part.
             Bytes b = text_bytes(std::string_view("RIFF\x20\x00\x00\x00WEBPVP8 ", 16));
             b.resize(40, 0x11);
             return b;
         },
         "Invalid WebP image"},
        {"animated WebP",
         [] {
             return fixtures::encode_animated_webp(
                 {fixtures::solid(8, 8, 255, 0, 0), fixtures::solid(8, 8, 0, 0, 255)}, 100);
         },
         "Animated WebP is not supported; use GIF for animations"},
        {"WebP of 8193 x 1", [] { return fixtures::encode_webp(fixtures::pattern(8193, 1)); },
         "Image dimensions or decoded size exceed preview limits"},
        {"GIF header cut short", [] { return text_bytes("GIF89a\x10\x00"); }, "Invalid GIF image"},
        {"GIF canvas of width 0", [] { return raw_gif(0, 10, image_block(0, 0, 1, 1)); },
         "Image dimensions or decoded size exceed preview limits"},
        {"GIF canvas wider than 8192", [] { return raw_gif(8193, 1, image_block(0, 0, 1, 1)); },
         "Image dimensions or decoded size exceed preview limits"},
        {"GIF canvas taller than 8192", [] { return raw_gif(1, 8193, image_block(0, 0, 1, 1)); },
         "Image dimensions or decoded size exceed preview limits"},
        {"GIF canvas of 4000 x 4001", [] { return raw_gif(4000, 4001, image_block(0, 0, 1, 1)); },
         "Image dimensions or decoded size exceed preview limits"},
        {"GIF frame reaching past the canvas",
         [] { return raw_gif(10, 10, image_block(5, 0, 6, 1)); }, "Invalid GIF frame"},
        {"GIF with an unknown block",
         [] {
             // 0x99 is none of the bytes that may start a GIF block.
             return raw_gif(10, 10, Bytes{0x99, 0, 0});
         },
         "Invalid GIF frame"},
        {"GIF frame cut inside its data",
         [] {
             // The sub-block announces 16 bytes but only 2 follow. The trailer is removed as well,
             // since it would otherwise be read as a third data byte.
             Bytes b = raw_gif(10, 10, image_block(0, 0, 2, 2, {0x02, 0x10, 1, 2}));
             b.pop_back();  // the trailer
             return b;
         },
         "Invalid GIF frame"},
        {"GIF frame of width 0", [] { return raw_gif(10, 10, image_block(0, 0, 0, 5)); },
         "GIF contains an empty frame"},
        {"GIF of 121 frames",
         [] { return fixtures::encode_gif(fixtures::gif_animation(4, 4, 121, 5)); },
         "GIF exceeds the 120 frame limit"},
        {"GIF of 64 frames of 1000 x 1000",
         [] { return fixtures::encode_gif(fixtures::gif_animation(1000, 1000, 64, 5)); },
         "GIF exceeds the animation decoding-work limit"},
        {"GIF without frames", [] { return raw_gif(10, 10, {}); }, "GIF contains no frames"},
        {"GIF of 30,010 ms",
         [] {
             // GIF delays count hundredths of a second: 1500 + 1501 = 3001, or 30,010 ms, one step
             // over the limit.
             auto spec = fixtures::gif_animation(4, 4, 2, 1500);
             spec.frames[1].delay = 1501;
             return fixtures::encode_gif(spec);
         },
         "GIF exceeds the 30 second animation limit"},
        {"GIF frame whose pixel data ends early",
         [] {
             // The only data byte holds a clear code and at most one pixel, while the frame needs
             // 100. The block structure is sound, so the error is about decoding and not an
             // invalid frame.
             return raw_gif(10, 10, image_block(0, 0, 10, 10, {0x02, 0x01, 0x04, 0x00}));
         },
         "GIF frame decoding failed"},
    };
    for (const auto& c : cases) {
        // Adds the case name to any failure below, as the loop otherwise reports the same lines
        // for all of them.
        SCOPED_TRACE(c.name);
        const auto result = decode(c.make());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.expected);
    }
}

// The largest sizes within the limits pass the header checks of every decoder (the refusals of
// one more row are in the table above).
TEST(DecodeImageBytes, LargestAcceptedDimensionsPass) {
    // A single grey colour keeps a picture of nearly 16 million pixels small as a file.
    const auto jpeg = decode(fixtures::encode_jpeg(fixtures::solid(8192, 1953, 90, 90, 90),
                                                   {.grey = true, .quality = 50}));
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    EXPECT_EQ(still_of(jpeg).width, 640u);
    // 1953 x 640 / 8192 is 152.6 and is rounded to 153.
    EXPECT_EQ(still_of(jpeg).height, 153u);

    // The 1 x 1 frame sits in the last column and row, so its edges meet those of the canvas
    // exactly. One step further would be an invalid frame.
    const auto gif = decode(raw_gif(8192, 1953, image_block(8191, 1952, 1, 1)));
    ASSERT_TRUE(gif.ok()) << gif.error();
    EXPECT_EQ(still_of(gif).width, 320u);
    // GIFs get a smaller box than other stills: 1953 x 320 / 8192 is 76.3, rounded to 76.
    EXPECT_EQ(still_of(gif).height, 76u);

    const auto tall = decode(raw_gif(1, 8192, image_block(0, 8191, 1, 1)));
    ASSERT_TRUE(tall.ok()) << tall.error();
    // Scaling 8192 rows to 240 would make the width about 0.03, so it is held at 1.
    EXPECT_EQ(still_of(tall).width, 1u);
    EXPECT_EQ(still_of(tall).height, 240u);
}

TEST(DecodeImageBytes, AcceptsExactlyEightMebibytes) {
    // The counterpart of the refused file that is one byte longer: the limit itself is allowed.
    Bytes png = fixtures::encode_png(fixtures::pattern(4, 4));
    png.resize(MAX_IMAGE_FILE_BYTES, 0);  // trailing bytes after IEND are never read
    const auto result = decode(png);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(still_of(result).width, 4u);
}

TEST(DecodeImageBytes, SmallPngComesBackUnchangedAsRgba) {
    const RgbaImage source = fixtures::pattern(100, 100, true);
    const auto result = decode(fixtures::encode_png(source));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(still_of(result).width, 100u);
    EXPECT_EQ(still_of(result).height, 100u);
    // A picture that already fits is not enlarged, so the pixels can be compared byte for byte.
    EXPECT_EQ(still_of(result).pixels, source.pixels);
}

// Plain PNGs are reduced row by row while decoding, interlaced ones after a full decode: both
// ways give the same pixels.
TEST(DecodeImageBytes, InterlacedAndPlainPngGiveTheSameResult) {
    // The first size fits the box and is left as it is. The second has to be reduced from 1001 to
    // 640 columns, which is not a whole ratio, so differences in rounding between the two ways
    // would show.
    for (const auto& source :
         {fixtures::pattern(100, 60, true), fixtures::pattern(1001, 700, true)}) {
        const auto plain = decode(fixtures::encode_png(source));
        const auto interlaced = decode(fixtures::encode_png(source, {.interlaced = true}));
        ASSERT_TRUE(plain.ok()) << plain.error();
        ASSERT_TRUE(interlaced.ok()) << interlaced.error();
        EXPECT_EQ(still_of(plain).width, std::min(source.width, 640u));
        EXPECT_EQ(still_of(plain).pixels, still_of(interlaced).pixels);
    }
}

TEST(DecodeImageBytes, GreyAndSixteenBitPngBecomeEightBitRgba) {
    const RgbaImage source = fixtures::pattern(16, 8);
    const auto grey = decode(fixtures::encode_png(source, {.grey = true}));
    ASSERT_TRUE(grey.ok()) << grey.error();
    const auto deep = decode(fixtures::encode_png(source, {.sixteen_bit = true}));
    ASSERT_TRUE(deep.ok()) << deep.error();
    // Steps through whole pixels of 4 bytes. The grey file has a single channel, which must be
    // spread over red, green and blue, with an opaque alpha added.
    for (std::size_t i = 0; i < source.pixels.size(); i += 4) {
        EXPECT_EQ(still_of(grey).pixels[i], source.pixels[i]);
        EXPECT_EQ(still_of(grey).pixels[i + 1], source.pixels[i]);
        EXPECT_EQ(still_of(grey).pixels[i + 2], source.pixels[i]);
        EXPECT_EQ(still_of(grey).pixels[i + 3], 255);
    }
    // Sixteen-bit samples must come back as exactly the eight-bit values they were made from.
    EXPECT_EQ(still_of(deep).pixels, source.pixels);
}

TEST(DecodeImageBytes, LargeJpegIsFittedWithinTheStillBox) {
    const auto result = decode(fixtures::encode_jpeg(fixtures::pattern(1920, 1080)));
    ASSERT_TRUE(result.ok()) << result.error();
    // The width decides: 1920 / 640 is 3, and 1080 / 3 is 360, below the height limit.
    EXPECT_EQ(still_of(result).width, 640u);
    EXPECT_EQ(still_of(result).height, 360u);
    EXPECT_EQ(still_of(result).pixels.size(), 640u * 360u * 4u);
}

// The file with its two-byte end marker cut off.
Bytes without_end_marker(Bytes jpeg) {
    // Makes sure that the two bytes cut off are the end marker FF D9 and not image data.
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    jpeg.resize(jpeg.size() - 2);
    return jpeg;
}

// Solid colours come back as that colour in their first and last pixel, opaque.
TEST(DecodeImageBytes, JpegsOfEveryKindKeepTheirColour) {
    const RgbaImage orange = fixtures::solid(48, 32, 200, 120, 40);
    struct Case {
        const char* name;
        Bytes file;
        std::uint8_t r, g, b;
        bool grey = false;  // the three channels exactly equal
    };
    // Both CMYK cases describe the same colour. In the plain file a magenta of 127 leaves 255 -
    // 127 = 128 for green, and in the inverted one the stored 128 is that value already. Mixing up
    // the two conventions would turn 255, 128, 0 into black or a very different colour.
    const Case cases[] = {
        {"progressive", fixtures::encode_jpeg(orange, {.progressive = true}), 200, 120, 40},
        {"grey (the fixture keeps the green channel)",
         fixtures::encode_jpeg(orange, {.grey = true}), 120, 120, 120, true},
        // Adobe CMYK is stored inverted: 255 means no ink.
        {"Adobe CMYK",
         fixtures::encode_jpeg(fixtures::solid(16, 16, 255, 128, 0, 255),
                               {.quality = 100, .cmyk = true}),
         255, 128, 0},
        // Without the Adobe marker the samples are plain ink amounts: 0 is no ink.
        {"plain CMYK",
         fixtures::encode_jpeg(fixtures::solid(16, 16, 0, 127, 255, 0),
                               {.quality = 100, .cmyk = true, .adobe_marker = false}),
         255, 128, 0},
        // Every row is there, only the end marker is missing: nothing is partial.
        {"baseline without its end marker", without_end_marker(fixtures::encode_jpeg(orange)), 200,
         120, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = decode(c.file);
        ASSERT_TRUE(result.ok()) << result.error();
        const std::vector<std::uint8_t>& pixels = still_of(result).pixels;
        // The last pixel starts 4 bytes before the end. Looking at it as well as the first shows
        // that the decoder reached the final row.
        for (const std::uint8_t* p : {pixels.data(), pixels.data() + pixels.size() - 4}) {
            // JPEG is lossy, so a colour may be off by 3. Alpha is not stored in the file and must
            // be exactly 255.
            EXPECT_NEAR(p[0], c.r, 3);
            EXPECT_NEAR(p[1], c.g, 3);
            EXPECT_NEAR(p[2], c.b, 3);
            EXPECT_EQ(p[3], 255);
            if (c.grey) {
                EXPECT_EQ(p[0], p[1]);
                EXPECT_EQ(p[1], p[2]);
            }
        }
    }
}

TEST(DecodeImageBytes, JpegWithAFewHundredScansStillDecodes) {
    // Far more scans than usual files have, but below the 379 that the refusal table expects to
    // fail.
    const auto result = decode(progressive_scans(4));  // 253 scans
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(still_of(result).width, 32u);
}

// A 2 x 1 image, left red and right blue, stored with an orientation that asks for a
// quarter turn clockwise, shows as 1 x 2 with red on top.
TEST(DecodeImageBytes, OrientationIsAppliedForEveryFormat) {
    RgbaImage source = fixtures::solid(64, 32, 255, 0, 0);
    // Turns the right half blue by clearing red and setting blue. Green is 0 already and alpha
    // stays 255.
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 32; x < 64; ++x) {
            std::uint8_t* p = source.pixels.data() + (y * 64 + x) * 4;
            p[0] = 0, p[2] = 255;
        }
    }
    // Orientation 6 asks for a quarter turn clockwise when shown, which carries the left edge to
    // the top.
    const std::pair<const char*, Bytes> files[] = {
        {"jpeg", fixtures::encode_jpeg(source, {.orientation = 6})},
        {"png", fixtures::encode_png(source, {.orientation = 6})},
        {"webp", fixtures::encode_webp(source, 6)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const auto result = decode(bytes);
        ASSERT_TRUE(result.ok()) << result.error();
        const RgbaImage& image = still_of(result);
        // Width and height must have changed places. The pixel offsets below use the new row
        // length of 32.
        ASSERT_EQ(image.width, 32u);
        ASSERT_EQ(image.height, 64u);
        // Column 16 of rows 8 and 56, well away from the colour boundary at row 32. JPEG blurs
        // colours near such an edge, which is also why the thresholds are loose.
        const std::uint8_t* top = image.pixels.data() + (8 * 32 + 16) * 4;
        const std::uint8_t* bottom = image.pixels.data() + (56 * 32 + 16) * 4;
        EXPECT_GT(top[0], 200);
        EXPECT_LT(top[2], 50);
        EXPECT_LT(bottom[0], 50);
        EXPECT_GT(bottom[2], 200);
    }
}

TEST(DecodeImageBytes, OrientationComesBeforeFitting) {
    const auto result =
        decode(fixtures::encode_jpeg(fixtures::pattern(1000, 400), {.orientation = 8}));
    ASSERT_TRUE(result.ok()) << result.error();
    // The turn makes 1000 x 400 into 400 x 1000, which is scaled by 0.48 to 192 x 480. Fitting
    // first would give 640 x 256, and turning that would make it 640 high, outside the box.
    EXPECT_EQ(still_of(result).width, 192u);
    EXPECT_EQ(still_of(result).height, 480u);
}

TEST(DecodeImageBytes, StillWebPDecodes) {
    const RgbaImage source = fixtures::pattern(30, 20, true);
    const auto result = decode(fixtures::encode_webp(source));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(still_of(result).pixels, source.pixels);  // lossless
}

TEST(DecodeGif, SingleFrameIsAStillInTheGifBoxWhateverItsDelay) {
    // A delay of 65535 hundredths is over 655 seconds. The 30 second limit does not apply, because
    // a single frame is never timed.
    auto spec = fixtures::gif_animation(1000, 500, 1, 65535);
    const auto result = decode(fixtures::encode_gif(spec));
    ASSERT_TRUE(result.ok()) << result.error();
    // 1000 x 500 is limited by the 320-pixel width, so the height becomes 160.
    EXPECT_EQ(still_of(result).width, 320u);
    EXPECT_EQ(still_of(result).height, 160u);
    const std::uint8_t* p = still_of(result).pixels.data();
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[3], 255);
}

TEST(DecodeGif, DelaysBecomeCumulativeEndTimesWithAFiftyMillisecondFloor) {
    // Delays of 0 and 5 hundredths both last 50 ms, and 7 lasts 70 ms. The last frame has no
    // control block and so no delay, which also gives 50 ms. The running sums are 50, 100, 170 and
    // 220.
    auto spec = fixtures::gif_animation(4, 4, 4, 0);
    spec.frames[1].delay = 5;
    spec.frames[2].delay = 7;
    spec.frames[3].write_control = false;
    const auto result = decode(fixtures::encode_gif(spec));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(animation_of(result).ends_ms, (std::vector<std::uint64_t>{50, 100, 170, 220}));
}

TEST(DecodeGif, ThirtySecondsExactlyAndOneHundredTwentyFramesPass) {
    // Two frames of 1500 hundredths add up to exactly 30,000 ms.
    const auto long_gif = decode(fixtures::encode_gif(fixtures::gif_animation(4, 4, 2, 1500)));
    ASSERT_TRUE(long_gif.ok()) << long_gif.error();
    EXPECT_EQ(animation_of(long_gif).ends_ms.back(), 30'000u);

    const auto many = decode(fixtures::encode_gif(fixtures::gif_animation(4, 4, 120, 5)));
    ASSERT_TRUE(many.ok()) << many.error();
    EXPECT_EQ(animation_of(many).frames.size(), 120u);
}

TEST(DecodeGif, WorkJustUnderTheLimitPasses) {
    // 1,000,000 + 63 x 2,000,000 = 127,000,000.
    const auto result = decode(fixtures::encode_gif(fixtures::gif_animation(1000, 1000, 63, 5)));
    ASSERT_TRUE(result.ok()) << result.error();
    // A 64th frame would bring the work to 129,000,000, which the refusal table expects to be
    // rejected.
    const Animation& animation = animation_of(result);
    ASSERT_EQ(animation.frames.size(), 63u);
    // A square picture is limited by the 240-pixel height of the GIF box.
    EXPECT_EQ(animation.frames[0]->width, 240u);
    EXPECT_EQ(animation.frames[0]->height, 240u);
}

TEST(DecodeGif, LoopExtensionSetsFinitePlays) {
    struct Case {
        std::optional<int> loop_count;
        std::uint32_t finite;
        std::optional<std::uint32_t> plays;  // nothing: not counted when looping forever
    };
    // The loop count gives the repeats after the first play, so 2 means 3 plays. Without the
    // extension the animation plays once, and a count of 0 means that it never stops.
    for (const Case& c : {Case{2, 1, 3}, Case{std::nullopt, 1, 1}, Case{0, 0, std::nullopt}}) {
        // -1 stands for a missing extension in the failure message.
        SCOPED_TRACE(c.loop_count.value_or(-1));
        auto spec = fixtures::gif_animation(4, 4, 2, 10);
        spec.loop_count = c.loop_count;
        const auto result = decode(fixtures::encode_gif(spec));
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(animation_of(result).finite, c.finite);
        if (c.plays) EXPECT_EQ(animation_of(result).plays, *c.plays);
    }
}

std::vector<std::uint32_t> pixels_of(const RgbaImage& image) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const std::uint8_t* p = image.pixels.data() + i;
        // Packs a pixel as 0xRRGGBBAA, so that the colour constants can be read directly. Each
        // byte is widened before its shift, because a value above 127 moved up 24 bits does not
        // fit a signed int.
        out.push_back(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                      std::uint32_t{p[2]} << 8 | p[3]);
    }
    return out;
}

TEST(DecodeGif, FramesAreComposedWithDisposalTransparencyAndPalettes) {
    // T is a pixel with every channel 0, alpha included, as left behind when an area is cleared.
    constexpr std::uint32_t R = 0xFF0000FF, G = 0x00FF00FF, B = 0x0000FFFF, W = 0xFFFFFFFF, T = 0;
    fixtures::GifSpec spec;
    spec.width = 4;
    spec.height = 1;
    // Each frame is one row high and as wide as its list of indices. A transparent index of -1
    // means that the frame has none.
    auto frame = [](std::uint16_t left, std::vector<std::uint8_t> indices, int disposal,
                    int transparent = -1) {
        fixtures::GifFrame f;
        f.left = left;
        f.width = static_cast<std::uint16_t>(indices.size());
        f.height = 1;
        f.indices = std::move(indices);
        f.disposal = disposal;
        f.transparent = transparent;
        f.delay = 10;
        return f;
    };
    // Disposal takes effect after a frame has been shown. Frame 1 shows R G R R, then its two
    // pixels are cleared, leaving R T T R. Frame 2 shows B T T R and is then undone, back to R T T
    // R. Frame 3 adds green at the end and stays, and frame 4 puts white over the second pixel: R
    // W T G.
    spec.frames = {
        frame(0, {1, 1, 1, 1}, 1),  // red everywhere, kept
        frame(1, {2, 3}, 2, 3),     // green, then a transparent pixel; cleared afterwards
        frame(0, {3}, 3),           // blue, then restored to what was there before
        frame(3, {2}, 0),           // green
        frame(1, {1}, 0),           // local palette: index 1 is white
    };
    // Replaces the palette for this frame only. Index 1, red in the first frame, is white here.
    spec.frames[4].local_palette = {0x000000, 0xFFFFFF};
    const auto result = decode(fixtures::encode_gif(spec));
    ASSERT_TRUE(result.ok()) << result.error();
    const Animation& a = animation_of(result);
    // The checks below index and dereference five frames, so a wrong count must stop the test.
    ASSERT_EQ(a.frames.size(), 5u);
    EXPECT_EQ(pixels_of(*a.frames[0]), (std::vector<std::uint32_t>{R, R, R, R}));
    EXPECT_EQ(pixels_of(*a.frames[1]), (std::vector<std::uint32_t>{R, G, R, R}));
    EXPECT_EQ(pixels_of(*a.frames[2]), (std::vector<std::uint32_t>{B, T, T, R}));
    EXPECT_EQ(pixels_of(*a.frames[3]), (std::vector<std::uint32_t>{R, T, T, G}));
    EXPECT_EQ(pixels_of(*a.frames[4]), (std::vector<std::uint32_t>{R, W, T, G}));
}

TEST(DecodeGif, InterlacedRowsLandInPlace) {
    fixtures::GifSpec spec;
    spec.width = 1;
    spec.height = 10;
    fixtures::GifFrame f = fixtures::full_frame(1, 10, 0);
    // Gives each row an index that follows from its position, so that a misplaced row can be seen.
    for (std::uint8_t y = 0; y < 10; ++y)
        f.indices[y] = y % 4;
    // The rows are now stored in the order 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. A decoder that ignored
    // this would show row 8, which is black, as the second row, where red is expected.
    f.interlace = true;
    spec.frames = {f};
    const auto result = decode(fixtures::encode_gif(spec));
    ASSERT_TRUE(result.ok()) << result.error();
    const std::uint32_t colours[] = {0x000000FF, 0xFF0000FF, 0x00FF00FF, 0x0000FFFF};
    std::vector<std::uint32_t> expected;
    for (int y = 0; y < 10; ++y)
        expected.push_back(colours[y % 4]);
    EXPECT_EQ(pixels_of(still_of(result)), expected);
}

Animation three_frames(std::uint32_t finite, std::uint32_t plays) {
    Animation a;
    // Each frame is a separate object. The tests compare shared pointers, so they ask for the very
    // same frame and not merely for equal pixels.
    for (int i = 0; i < 3; ++i) {
        a.frames.push_back(std::make_shared<const RgbaImage>(
            fixtures::solid(1, 1, static_cast<std::uint8_t>(i), 0, 0)));
    }
    // Cumulative end times: the frames last 100, 150 and 150 ms, and one play takes 400 ms.
    a.ends_ms = {100, 250, 400};
    a.finite = finite;
    a.plays = plays;
    return a;
}

TEST(AnimationFrameAt, ShowsEachFrameUntilItsEndTime) {
    const Animation a = three_frames(0, 0);
    // The arguments are whole seconds and the nanoseconds beyond them. One nanosecond short of 100
    // ms still shows the first frame.
    EXPECT_EQ(a.frame_at(0, 0), a.frames[0]);
    EXPECT_EQ(a.frame_at(0, 99'999'999), a.frames[0]);
    EXPECT_EQ(a.frame_at(0, 100'000'000), a.frames[1]);  // at the end time: the next frame
    EXPECT_EQ(a.frame_at(0, 399'000'000), a.frames[2]);
    // The end of the play is also the start of the next one, so the first frame returns.
    EXPECT_EQ(a.frame_at(0, 400'000'000), a.frames[0]);
    // 400 seconds are exactly 1000 plays of 0.4 seconds. The remaining 100 ms lead to the second
    // frame.
    EXPECT_EQ(a.frame_at(400, 100'000'000), a.frames[1]);  // loops forever
    // The largest elapsed time does not overflow: it lands somewhere inside one play.
    const SharedImage late = a.frame_at(std::numeric_limits<std::uint64_t>::max(), 999'999'999);
    EXPECT_NE(std::find(a.frames.begin(), a.frames.end(), late), a.frames.end());
}

TEST(AnimationFrameAt, FiniteAnimationStopsOnItsLastFrame) {
    const Animation twice_more = three_frames(1, 3);                       // loop count 2
    // Two plays take 800 ms, so 820 ms is 20 ms into the third.
    EXPECT_EQ(twice_more.frame_at(0, 820'000'000), twice_more.frames[0]);  // third play
    EXPECT_EQ(twice_more.frame_at(1, 199'000'000), twice_more.frames[2]);
    // At 1,200 ms all three plays are over. The last frame stays instead of giving way to the
    // first.
    EXPECT_EQ(twice_more.frame_at(1, 200'000'000), twice_more.frames[2]);  // 3 x 400 ms
    EXPECT_EQ(twice_more.frame_at(3600, 0), twice_more.frames[2]);

    const Animation once = three_frames(1, 1);
    EXPECT_EQ(once.frame_at(0, 300'000'000), once.frames[2]);
    // The same moment shows the first frame when the animation loops forever. With a single play
    // the last one is held.
    EXPECT_EQ(once.frame_at(0, 400'000'000), once.frames[2]);
    EXPECT_EQ(once.frame_at(0, 450'000'000), once.frames[2]);
    EXPECT_EQ(once.first_frame(), once.frames[0]);
}

}  // namespace
}  // namespace lorvane::images
