#include "lorvane/term/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvane::term {
namespace {

std::vector<std::string> clusters(std::string_view s) {
    std::vector<std::string> out;
    for_each_grapheme(s, [&](std::string_view c, std::size_t) { out.emplace_back(c); });
    return out;
}

TEST(Unicode, ClustersKeepCombiningMarksEmojiSequencesAndFlagsTogether) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string flag = "\U0001F1EB\U0001F1F7";
    EXPECT_EQ(clusters("e\u0301x"), (std::vector<std::string>{"e\u0301", "x"}));
    EXPECT_EQ(clusters(family + "a"), (std::vector<std::string>{family, "a"}));
    EXPECT_EQ(clusters(flag + flag), (std::vector<std::string>{flag, flag}));
    EXPECT_EQ(clusters("\r\n!"), (std::vector<std::string>{"\r\n", "!"}));
}

TEST(Unicode, WidthsOfClustersAndStrings) {
    struct Case {
        std::string text;
        std::size_t width;
    };
    const Case cases[] = {
        {"", 0},
        {"hello", 5},
        {"\u65E5\u672C", 4},                                // wide CJK
        {"e\u0301", 1},                                     // combining mark
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // ZWJ family
        {"\u2764\uFE0F", 2},                                // emoji presentation
        {"\U0001F1EB\U0001F1F7", 2},                        // flag
        {"a\tb", 2},                                        // controls count 0
        {"\u200F", 0},
        {"\xff", 1},  // U+FFFD
    };
    for (const Case& c : cases)
        EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(Unicode, InvalidUtf8DecodesByteByByte) {
    std::string s = "a\xe2\x82z\xc0\xaf";
    EXPECT_EQ(to_valid_utf8(s), "a\uFFFD\uFFFDz\uFFFD\uFFFD");
    EXPECT_TRUE(is_incomplete_utf8("\xe2\x82", 0));
    EXPECT_FALSE(is_incomplete_utf8("\xe2\x82z", 0));
    EXPECT_FALSE(is_incomplete_utf8("\xc0", 0));  // never valid
}

TEST(Unicode, BoundariesAroundAWideEmoji) {
    const std::string s = "a\U0001F44D\U0001F3FDb";  // thumbs up with a skin tone
    EXPECT_EQ(next_grapheme_boundary(s, 1), 9u);
    EXPECT_EQ(previous_grapheme_boundary(s, 9), 1u);
    EXPECT_EQ(grapheme_boundary_at_or_after(s, 3), 9u);
    EXPECT_EQ(grapheme_boundary_at_or_after(s, 100), s.size());
    EXPECT_EQ(previous_grapheme_boundary(s, 0), 0u);
}

TEST(Unicode, ControlClustersAreRecognised) {
    for (const char* c :
         {"\x01", "\x7f", "\xc2\x85", "\u202E", "\u2066", "\u200E", "\r\n", "\u2028"}) {
        EXPECT_TRUE(is_control_cluster(c)) << c;
    }
    for (const char* c : {"a", "\u00e9", "\u200D"})
        EXPECT_FALSE(is_control_cluster(c)) << c;
}

}  // namespace
}  // namespace lorvane::term
