#include "lorvane/common/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace lorvane {
namespace {

struct DecodeCase {
    std::string bytes;
    char32_t cp;
    int len;
    bool valid;
};

TEST(Utf8, DecodesStrictlyAndReadsABadSequenceAsOneBadByte) {
    const DecodeCase cases[] = {
        {"A", 'A', 1, true},
        {"\x7F", 0x7F, 1, true},
        {"\xC2\x80", 0x80, 2, true},
        {"\xDF\xBF", 0x7FF, 2, true},
        {"\xE0\xA0\x80", 0x800, 3, true},
        {"\xED\x9F\xBF", 0xD7FF, 3, true},
        {"\xEE\x80\x80", 0xE000, 3, true},
        {"\xEF\xBF\xBF", 0xFFFF, 3, true},
        {"\xF0\x90\x80\x80", 0x10000, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        // Overlong forms.
        {"\xC0\xAF", 0xFFFD, 1, false},
        {"\xC1\xBF", 0xFFFD, 1, false},
        {"\xE0\x9F\xBF", 0xFFFD, 1, false},
        {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
        // Surrogates and values past U+10FFFF.
        {"\xED\xA0\x80", 0xFFFD, 1, false},
        {"\xED\xBF\xBF", 0xFFFD, 1, false},
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
        {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
        {"\xFF", 0xFFFD, 1, false},
        // A continuation byte alone, a missing or a wrong continuation.
        {"\x80", 0xFFFD, 1, false},
        {"\xE2\x82", 0xFFFD, 1, false},
        {"\xE2\x82z", 0xFFFD, 1, false},
        {"\xF0\x9F\x98", 0xFFFD, 1, false},
        {"\xF0\x9F\x98\xC0", 0xFFFD, 1, false},
    };
    for (const DecodeCase& c : cases) {
        const Utf8Char got = decode_utf8(c.bytes, 0);
        EXPECT_EQ(got.cp, c.cp) << c.bytes;
        EXPECT_EQ(got.len, c.len) << c.bytes;
        EXPECT_EQ(got.valid, c.valid) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && std::size_t(c.len) == c.bytes.size())
            << c.bytes;
    }
}

// Read back from any byte, a character starts where decoding from the text's start puts it,
// broken sequences and stray continuation bytes included.
TEST(Utf8, CharacterStartsFoundBackwardsMatchDecodingFromTheStart) {
    for (const std::string& s :
         {std::string("plain"), std::string("\u00e9\u65E5\U0001F600x"),
          std::string("a\xe2\x82z\xc0\xaf\x80\x80\x80\x80\x80\xf0\x9f\x98\xff\xed\xa0\x80"),
          std::string("\x80\xe2\x80\xae\xcc\xf4\x90\x80\x80\xe2\x82")}) {
        std::vector<std::size_t> starts;
        for (std::size_t pos = 0; pos < s.size(); pos += decode_utf8(s, pos).len)
            starts.push_back(pos);
        for (std::size_t pos = 0; pos < s.size(); ++pos) {
            const auto next = std::upper_bound(starts.begin(), starts.end(), pos);
            EXPECT_EQ(char_start_at(s, pos), *std::prev(next)) << s << " at " << pos;
        }
    }
}

// The sequences the decoder accepts are exactly the shortest encodings of scalar values: every
// lead byte with every second byte, and as third and fourth bytes the continuation bytes at
// both ends of their range and the bytes just outside it.
TEST(Utf8, AcceptsExactlyTheEncodingsOfScalarValues) {
    const int samples[] = {0x7F, 0x80, 0xBF, 0xC0};
    std::string s(4, '\0');
    std::string canonical;
    int accepted = 0;
    for (int b0 = 0x80; b0 <= 0xFF; ++b0) {
        for (int b1 = 0; b1 <= 0xFF; ++b1) {
            for (int b2 : samples) {
                for (int b3 : samples) {
                    s[0] = static_cast<char>(b0);
                    s[1] = static_cast<char>(b1);
                    s[2] = static_cast<char>(b2);
                    s[3] = static_cast<char>(b3);
                    const Utf8Char c = decode_utf8(s, 0);
                    canonical.clear();
                    append_utf8(canonical, c.cp);
                    const bool expected =
                        is_scalar_value(c.cp) && s.compare(0, canonical.size(), canonical) == 0;
                    if (c.valid != expected || (c.valid && c.len != canonical.size())) {
                        FAIL() << std::hex << b0 << ' ' << b1 << ' ' << b2 << ' ' << b3;
                    }
                    accepted += c.valid;
                }
            }
        }
    }
    // Valid (lead, second byte) pairs: 1,920 of two bytes, 960 of three, 256 of four; half of
    // the samples are continuation bytes.
    EXPECT_EQ(accepted, 1920 * 4 * 4 + 960 * 2 * 4 + 256 * 2 * 2);
}

TEST(Utf8, EncodesScalarValuesAndReplacesTheRest) {
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\uFFFD"},
        {0xDFFF, "\uFFFD"},
        {0x110000, "\uFFFD"},
        {0xFFFFFFFF, "\uFFFD"},
    };
    for (const auto& [cp, bytes] : cases) {
        std::string out = "x";
        append_utf8(out, cp);
        EXPECT_EQ(out, "x" + bytes) << std::hex << std::uint32_t(cp);
    }
}

TEST(Utf8, ValidityOfLongTextsFindsABadByteAtAnyOffset) {
    // The check reads eight ASCII bytes at a time: a bad byte must be found wherever it sits.
    for (std::size_t at = 0; at < 24; ++at) {
        std::string s(24, 'a');
        EXPECT_TRUE(is_valid_utf8(s));
        s[at] = '\x80';
        EXPECT_FALSE(is_valid_utf8(s)) << at;
        s[at] = '\xC3';
        EXPECT_EQ(is_valid_utf8(s), false) << at;  // a lead byte followed by ASCII
        if (at + 1 < s.size()) {
            s[at + 1] = '\xA9';
            EXPECT_TRUE(is_valid_utf8(s)) << at;
        }
    }
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x91\x8D"));
    const std::uint8_t with_nul[] = {'a', 0, 'b'};
    EXPECT_TRUE(is_valid_utf8(with_nul, sizeof with_nul));
}

TEST(Utf8, IncompleteSequencesAndReplacement) {
    EXPECT_TRUE(is_incomplete_utf8("\xE2\x82", 0));
    EXPECT_TRUE(is_incomplete_utf8("\xF0", 0));
    EXPECT_TRUE(is_incomplete_utf8("a\xF0\x9F\x98", 1));
    EXPECT_FALSE(is_incomplete_utf8("\xE2\x82z", 0));
    EXPECT_FALSE(is_incomplete_utf8("\xE2\x82\xAC", 0));  // complete
    EXPECT_FALSE(is_incomplete_utf8("\xED\xA0", 0));      // a surrogate can never be finished
    EXPECT_FALSE(is_incomplete_utf8("\xC0", 0));
    EXPECT_FALSE(is_incomplete_utf8("a", 0));

    EXPECT_EQ(to_valid_utf8("a\xE2\x82z\xC0\xAF\xF0\x9F\x91\x8D"),
              "a\uFFFD\uFFFDz\uFFFD\uFFFD\xF0\x9F\x91\x8D");
    EXPECT_EQ(to_valid_utf8(""), "");
}

TEST(Utf8, WhiteSpaceIsTheCompletePropertyList) {
    const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                         0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                         0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : white)
        EXPECT_TRUE(is_white_space(c)) << std::hex << std::uint32_t(c);
    // Look-alikes that are not White_Space: zero-width space and joiner, Mongolian vowel
    // separator, byte order mark, and the neighbours of the ranges.
    for (char32_t c : {0x08u, 0x0Eu, 0x1Fu, 0x21u, 0x84u, 0x86u, 0x9Fu, 0xA1u, 0x180Eu, 0x1FFFu,
                       0x200Bu, 0x200Du, 0x2027u, 0x202Au, 0x2060u, 0x2FFFu, 0x3001u, 0xFEFFu}) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << std::uint32_t(c);
    }
}

TEST(Utf8, ControlCharacters) {
    for (char32_t c : {0x00u, 0x09u, 0x1Bu, 0x1Fu, 0x7Fu, 0x80u, 0x85u, 0x9Fu})
        EXPECT_TRUE(is_control_char(c)) << std::hex << std::uint32_t(c);
    for (char32_t c : {0x20u, 0x7Eu, 0xA0u, 0x200Eu, 0x202Eu, 0xFFFDu})
        EXPECT_FALSE(is_control_char(c)) << std::hex << std::uint32_t(c);

    EXPECT_TRUE(has_control_char("ab\tc"));
    EXPECT_TRUE(has_control_char("ab\xC2\x85"));    // NEL, a C1 control
    EXPECT_TRUE(has_control_char("\xE2\x82\x1B"));  // a control byte inside a broken sequence
    EXPECT_FALSE(has_control_char("\x85"));         // a raw byte is not a character
    EXPECT_FALSE(has_control_char("caf\xC3\xA9 \xE2\x80\xAE"));
    EXPECT_FALSE(has_control_char(""));
}

TEST(Utf8, TrimsWhiteSpaceAtBothEndsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"abc", "abc"},
        {" \t abc \n", "abc"},
        {"\xE3\x80\x80"
         "a b"
         "\xC2\xA0\xE2\x80\xA8",
         "a b"},
        {" \xC2\x85 ", ""},
        {"a\xE3\x80", "a\xE3\x80"},         // a broken sequence at the end stays
        {"\x80 a ", "\x80 a"},              // and at the start
        {" \xE2\x80\x8B", "\xE2\x80\x8B"},  // a zero-width space is not White_Space
        {"\xE2\x80\x8A\xE2\x80\x8A", ""},
    };
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(StripControlChars, DropsControlsAndCountsKeptCharacters) {
    EXPECT_EQ(strip_control_chars("a\nb\x7f"
                                  "c\xc2\x85"
                                  "d\te",
                                  100),
              "abcde");
    EXPECT_EQ(strip_control_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(strip_control_chars("\r\n\r\nabc", 2), "ab");
    EXPECT_EQ(strip_control_chars("", 5), "");
}

}  // namespace
}  // namespace lorvane
