/*
 * Checks the pixel helpers on small inputs whose results can be worked out by hand. fit_size gives
 * the size of a picture inside a box, box_reduce averages blocks down to such a size, and
 * exif_orientation reads the number that apply_orientation then acts on. The tests share no state
 * and can run in any order. Images are rows of four-byte RGBA pixels, so byte offsets are pixel
 * indices times 4.
 */
#include "lorvane/images/pixels.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace lorvane::images {
namespace {

TEST(FitSize, KeepsAspectAndNeverEnlarges) {
    struct Case {
        std::uint32_t w, h, box_w, box_h;
        PixelSize expected;
    };
    // One scale serves both sides, and the results round to nearest: 8192 x 1953 in 640 x 480
    // scales by 640 / 8192, so the height is 152.58 and becomes 153. No side drops to 0.
    const Case cases[] = {
        {1920, 1080, 640, 480, {640, 360}}, {641, 1, 640, 480, {640, 1}},
        {100, 100, 640, 480, {100, 100}},   {640, 480, 640, 480, {640, 480}},
        {1, 10000, 640, 480, {1, 480}},     {10000, 1, 640, 480, {640, 1}},
        {1000, 1000, 320, 240, {240, 240}}, {8192, 1953, 640, 480, {640, 153}},
        {3, 2000, 320, 240, {1, 240}},  // 0.36 rounds up to the minimum of 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        EXPECT_EQ(fit_size(c.w, c.h, c.box_w, c.box_h), c.expected);
    }
}

TEST(BoxReduce, AveragesDisjointBlocks) {
    RgbaImage image{4, 2, {}};
    // Left 2x2 block: values 0, 10, 20, 30; right block: all 100.
    const std::uint8_t left[] = {0, 10, 20, 30};
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint8_t v = x < 2 ? left[y * 2 + x] : 100;
            image.pixels.insert(image.pixels.end(), {v, v, v, 255});
        }
    }
    // The left block averages to (0 + 10 + 20 + 30) / 4 = 15.
    const RgbaImage out = box_reduce(image, 2, 1);
    EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{15, 15, 15, 255, 100, 100, 100, 255}));
}

// With a single-precision ratio, 365 / 11 columns put the end of the last block at 366 unless
// the ranges are clamped; the last source column must still count, exactly once.
TEST(BoxReduce, LastBlockStaysInsideTheSourceAndCoversItsLastColumn) {
    for (std::uint32_t width : {365u, 1000u, 997u, 641u, 333u}) {
        for (std::uint32_t target : {11u, 7u, 640u, 3u}) {
            // Reduction needs at least one source column per target column, so 365 -> 640 is left
            // out while 641 -> 640 runs.
            if (target > width) continue;
            SCOPED_TRACE(testing::Message() << width << " -> " << target);
            RgbaImage image = fixtures::solid(width, 1, 0, 0, 0);
            image.pixels[(width - 1) * 4] = 255;  // only the last column is red
            const RgbaImage out = box_reduce(image, target, 1);
            ASSERT_EQ(out.width, target);
            for (std::uint32_t x = 0; x + 1 < target; ++x)
                EXPECT_EQ(out.pixels[x * 4], 0);
            // At 1000 -> 3 the red column shares its block with over 300 black ones: 255 / 333 is
            // about 0.77, which truncation would turn into 0.
            EXPECT_GT(out.pixels[(target - 1) * 4], 0);
        }
    }
}

TEST(BoxReduce, UniformImageStaysUniform) {
    // Each output pixel averages a 3 x 3 block. Four different channel values expose swapped
    // channels, and alpha 40 exposes colours that get scaled by alpha.
    const RgbaImage out = box_reduce(fixtures::solid(1920, 1080, 10, 20, 30, 40), 640, 360);
    ASSERT_EQ(out.pixels.size(), 640u * 360u * 4u);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
        ASSERT_EQ(out.pixels[i], 10);
        ASSERT_EQ(out.pixels[i + 1], 20);
        ASSERT_EQ(out.pixels[i + 2], 30);
        ASSERT_EQ(out.pixels[i + 3], 40);
    }
}

// A 3 x 2 image whose pixels are numbered 0..5 row by row, as displayed under each orientation.
TEST(ApplyOrientation, TurnsAndMirrorsAsExifDefines) {
    RgbaImage image{3, 2, {}};
    for (std::uint8_t i = 0; i < 6; ++i)
        image.pixels.insert(image.pixels.end(), {i, 0, 0, 255});
    struct Case {
        int orientation;
        std::uint32_t width;
        std::vector<std::uint8_t> order;
    };
    // Orientations 5 to 8 swap the sides. For 6, a clockwise quarter turn, the left column read
    // upwards (3, 0) becomes the top row. The out-of-range 9 leaves the picture as it is.
    const Case cases[] = {
        {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}}, {3, 3, {5, 4, 3, 2, 1, 0}},
        {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}}, {6, 2, {3, 0, 4, 1, 5, 2}},
        {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}}, {9, 3, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        const RgbaImage out = apply_orientation(image, c.orientation);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.width * out.height, 6u);
        std::vector<std::uint8_t> order;
        for (std::size_t i = 0; i < out.pixels.size(); i += 4)
            order.push_back(out.pixels[i]);
        EXPECT_EQ(order, c.order);
    }
}

TEST(ExifOrientation, ReadsTheTagInEitherByteOrder) {
    EXPECT_EQ(exif_orientation(fixtures::exif_tiff(6)), 6);
    EXPECT_EQ(exif_orientation(fixtures::exif_tiff(3, true)), 3);
    // The same TIFF data behind the six-byte Exif prefix: its offsets count from after the prefix,
    // so the reader has to skip it first.
    fixtures::Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    const auto tiff = fixtures::exif_tiff(8);
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    EXPECT_EQ(exif_orientation(app1), 8);
}

TEST(ExifOrientation, IgnoresWhatItCannotRead) {
    auto truncated = fixtures::exif_tiff(6);
    truncated.resize(truncated.size() - 10);  // cut inside the orientation entry
    EXPECT_EQ(exif_orientation(truncated), std::nullopt);
    // 0 and 9 lie just outside the valid range 1 to 8.
    EXPECT_EQ(exif_orientation(fixtures::exif_tiff(0)), std::nullopt);
    EXPECT_EQ(exif_orientation(fixtures::exif_tiff(9)), std::nullopt);
    auto far_ifd = fixtures::exif_tiff(6);
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory. Read low byte first
    // this is 0xFFFFFFF0, where adding 16 in 32 bits wraps round to 0.
    far_ifd[4] = 0xF0, far_ifd[5] = 0xFF, far_ifd[6] = 0xFF, far_ifd[7] = 0xFF;
    EXPECT_EQ(exif_orientation(far_ifd), std::nullopt);
    EXPECT_EQ(exif_orientation({}), std::nullopt);
}

}  // namespace
}  // namespace lorvane::images
