#include "lorvane/common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lorvane {
namespace {

TEST(Ascii, LowersOnlyTheTwentySixCapitals) {
    struct Case {
        unsigned char in;
        unsigned char out;
    };
    // The neighbours of both letter ranges, and bytes that a locale's tolower or a blind
    // "| 0x20" would change: Latin-1 capitals and UTF-8 lead and continuation bytes.
    const Case cases[] = {
        {0x00, 0x00}, {'@', '@'},   {'A', 'a'},   {'M', 'm'},   {'Z', 'z'},   {'[', '['},
        {'`', '`'},   {'a', 'a'},   {'z', 'z'},   {'{', '{'},   {0x7F, 0x7F}, {0x80, 0x80},
        {0xC0, 0xC0}, {0xC3, 0xC3}, {0xC9, 0xC9}, {0xDE, 0xDE}, {0xFF, 0xFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<unsigned char>(ascii_lower(static_cast<char>(c.in))), c.out)
            << static_cast<int>(c.in);
    }
    int changed = 0;
    for (int b = 0; b < 256; ++b) {
        if (ascii_lower(static_cast<char>(b)) != static_cast<char>(b)) ++changed;
    }
    EXPECT_EQ(changed, 26);
}

TEST(Ascii, LoweredTextKeepsEveryOtherByte) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"ABC xyz 09_-", "abc xyz 09_-"},
        {"HeLLo-W\xC3\x96rld", "hello-w\xC3\x96rld"},  // Ö stays a capital
        {"\xC4\xB0STANBUL", "\xC4\xB0stanbul"},        // so does the dotted İ
        {"@[`{", "@[`{"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ascii_lowered(c.in), c.out) << c.in;
}

TEST(Ascii, ComparesIgnoringAsciiCaseOnly) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
        bool a_starts_with_b;
        bool a_ends_with_b;
    };
    const Case cases[] = {
        {"", "", true, true, true},
        {"abc", "", false, true, true},
        {"", "a", false, false, false},
        {"Location", "location", true, true, true},
        {"CONTENT-LENGTH", "content-length", true, true, true},
        {"abc", "abd", false, false, false},
        {"ab", "abc", false, false, false},
        {"HTTPS://@host", "https://@", false, true, false},
        {"xhttps", "https", false, false, true},
        {"CAT.GIF", ".gif", false, false, true},
        {"a.gifx", ".gif", false, false, false},
        // Bytes that differ only in 0x20 but are not both letters.
        {"@", "`", false, false, false},
        {"[", "{", false, false, false},
        // À and à, É and é in UTF-8: their last bytes differ only in 0x20.
        {"\xC3\x80", "\xC3\xA0", false, false, false},
        {"caf\xC3\x89", "CAF\xC3\xA9", false, false, false},
        {"caf\xC3\x89", "CAF\xC3\x89", true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
        EXPECT_EQ(ascii_istarts_with(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
        EXPECT_EQ(ascii_iends_with(c.a, c.b), c.a_ends_with_b) << c.a << " / " << c.b;
    }
}

}  // namespace
}  // namespace lorvane
