// The small text rules shared with the application core and the drawing code.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "lorvane/commands/text.hpp"

namespace lorvane::commands {
namespace {

// The limit is inclusive and the whole text must be digits after at most one plus sign, so a
// trailing space fails. Leading zeros are allowed. Values past 64 bits give none instead of
// wrapping.
TEST(ParseDecimal, SignsDigitsAndLimits) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(parse_decimal("42", max), 42u);
    EXPECT_EQ(parse_decimal("+42", max), 42u);
    EXPECT_EQ(parse_decimal("007", max), 7u);
    EXPECT_EQ(parse_decimal("18446744073709551615", max), max);
    EXPECT_EQ(parse_decimal("18446744073709551616", max), std::nullopt);
    EXPECT_EQ(parse_decimal("99999999999999999999999", max), std::nullopt);
    EXPECT_EQ(parse_decimal("+", max), std::nullopt);
    EXPECT_EQ(parse_decimal("", max), std::nullopt);
    EXPECT_EQ(parse_decimal("-1", max), std::nullopt);
    EXPECT_EQ(parse_decimal("1 ", max), std::nullopt);
    EXPECT_EQ(parse_decimal("255", 255), 255u);
    EXPECT_EQ(parse_decimal("256", 255), std::nullopt);
}

// Offsets are bytes: the wide space fills 1 to 3, `b` is at 4 and the next space at 5. Finding
// nothing gives the text's length and a `len` of 0. Runs of white space yield no empty words.
TEST(WhiteSpace, FindingAndSplitting) {
    const std::string text = "a\u3000b  c";
    const CharSpan ws = find_white_space(text);
    EXPECT_EQ(ws.pos, 1u);
    EXPECT_EQ(ws.len, 3u);
    EXPECT_EQ(find_white_space(text, 5).pos, 5u);
    EXPECT_EQ(find_white_space("abc").pos, 3u);
    EXPECT_EQ(find_white_space("abc").len, 0u);
    EXPECT_EQ(split_words(text), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(split_words(" \t ").empty());
}

}  // namespace
}  // namespace lorvane::commands
