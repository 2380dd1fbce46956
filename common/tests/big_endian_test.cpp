/*
 * Checks reads of big-endian integers from byte arrays, both with a width given at run time and
 * with the fixed 16- and 32-bit widths, by walking tables of bytes and expected values.
 */
#include "lorvane/common/big_endian.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace lorvane {
namespace {

TEST(BigEndian, ReadsMostSignificantByteFirst) {
    // Bytes of 0x80 and above must not spread a sign; the byte after the width is never read
    // into the value.
    constexpr std::array<std::uint8_t, 10> bytes = {0x01, 0x02, 0x03, 0x04, 0x05,
                                                    0x06, 0x07, 0x08, 0xFF, 0x80};
    struct Case {
        std::size_t at;
        std::size_t width;
        std::uint64_t value;
    };
    // Every at + width stays within the ten bytes. For {7, 2} the bytes 0x08 and 0xFF give 0x08 <<
    // 8 | 0xFF = 0x08FF; a width of 0 gives 0.
    const Case cases[] = {
        {0, 0, 0},
        {0, 1, 0x01},
        {0, 2, 0x0102},
        {0, 4, 0x01020304},
        {0, 8, 0x0102030405060708},
        {7, 1, 0x08},
        {7, 2, 0x08FF},
        {8, 2, 0xFF80},
        {6, 4, 0x0708FF80},
        {2, 8, 0x030405060708FF80},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_be(bytes.data() + c.at, c.width), c.value) << c.at << "+" << c.width;
    }
}

TEST(BigEndian, FixedWidthsAtTheirLimits) {
    struct Case {
        std::array<std::uint8_t, 4> bytes;
        std::uint16_t be16;
        std::uint32_t be32;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, 0x0000, 0x00000000},
        {{0x00, 0x01, 0x00, 0x00}, 0x0001, 0x00010000},
        {{0x80, 0x00, 0x00, 0x01}, 0x8000, 0x80000001},
        {{0xFF, 0x7F, 0xFE, 0x81}, 0xFF7F, 0xFF7FFE81},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        // Both reads start at the same byte, so be16 equals the upper half of be32.
        EXPECT_EQ(read_be16(c.bytes.data()), c.be16);
        EXPECT_EQ(read_be32(c.bytes.data()), c.be32);
    }
    // Must be constexpr, or the static_assert below could not read it at compile time.
    static constexpr std::array<std::uint8_t, 8> all_ones = {0xFF, 0xFF, 0xFF, 0xFF,
                                                             0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(read_be(all_ones.data(), 8), UINT64_MAX);
    static_assert(read_be32(all_ones.data()) == 0xFFFFFFFF);
}

}  // namespace
}  // namespace lorvane
