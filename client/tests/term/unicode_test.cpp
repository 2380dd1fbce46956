/*
 * Checks how text is split into grapheme clusters, how many columns it takes and how broken UTF-8
 * is decoded. Fixed examples come first; the later tests compare functions that start from an
 * arbitrary position, or judge a pair of code points alone, with a plain walk from the start of
 * the text. That walk is the reference, so an error in next_grapheme_boundary can show up as a
 * failure of the others. The list of difficult texts serves both as input and as prefixes.
 */
#include "lorvane/term/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace lorvane::term {
namespace {

// Copies each view into a string, so the result does not depend on the text staying alive.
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
    // Four regional indicators in a row must pair up from the left as two flags, not merge into
    // one cluster.
    EXPECT_EQ(clusters(flag + flag), (std::vector<std::string>{flag, flag}));
    EXPECT_EQ(clusters("\r\n!"), (std::vector<std::string>{"\r\n", "!"}));
}

TEST(Unicode, WidthsOfClustersAndStrings) {
    struct Case {
        std::string text;
        std::size_t width;
    };
    // Width belongs to the cluster, not to the sum of its code points: the family holds three wide
    // emoji but takes 2 columns, not 6.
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
    // E2 82 begins a three-byte sequence that the z cuts short; C0 AF is an overlong form.
    std::string s = "a\xe2\x82z\xc0\xaf";
    // Four bad bytes give four U+FFFD, one for each byte rather than one for each broken sequence.
    EXPECT_EQ(to_valid_utf8(s), "a\uFFFD\uFFFDz\uFFFD\uFFFD");
    // Incomplete means that more bytes could still finish the sequence. In the next check the z
    // has already broken it, so waiting for input would not help.
    EXPECT_TRUE(is_incomplete_utf8("\xe2\x82", 0));
    EXPECT_FALSE(is_incomplete_utf8("\xe2\x82z", 0));
    EXPECT_FALSE(is_incomplete_utf8("\xc0", 0));  // never valid
}

TEST(Unicode, BoundariesAroundAWideEmoji) {
    // Byte offsets: a is 0, the thumb 1 to 4, the skin tone 5 to 8 and b is 9. Offset 3 lies
    // inside a code point and still moves on to 9.
    const std::string s = "a\U0001F44D\U0001F3FDb";  // thumbs up with a skin tone
    EXPECT_EQ(next_grapheme_boundary(s, 1), 9u);
    EXPECT_EQ(previous_grapheme_boundary(s, 9), 1u);
    EXPECT_EQ(grapheme_boundary_at_or_after(s, 3), 9u);
    EXPECT_EQ(grapheme_boundary_at_or_after(s, 100), s.size());
    EXPECT_EQ(previous_grapheme_boundary(s, 0), 0u);
}

// Texts whose boundaries need context from the left (regional indicators, emoji sequences, an
// Indic conjunct, Hangul, prepended marks) and broken UTF-8.
const std::vector<std::string> kBoundaryTexts = {
    "",
    "plain ascii",
    "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1E9x\U0001F1EA\U0001F1EB\U0001F1E9",
    "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F468\u200D\U0001F469\u2764\uFE0F\u2764",
    "\U0001F600\u0301\u200D\U0001F600\u200D\u200D\U0001F600",
    "\u1100\u1161\u11A8\uD55C\u1161\u11A8\uAD6D\u11A8 \u0915\u094D\u0937\u094D\u200D\u0915",
    "\u0600\u0600a\u0D4E\u0D4E\u202E\u0903\r\n\r\r\n\n",
    "e\u0301\u0301\u0903\u0E33\u200B\u00AD",
    "a\xe2\x82z\xc0\xaf\x80\x80\xf0\x9f\x98\xff\xe2\x80\xae\xcc",
};

// Every boundary as a walk from the text's start finds it.
std::vector<std::size_t> boundaries(std::string_view s) {
    // The leading 0 is there even for an empty text, so a search in the list has an entry to find.
    std::vector<std::size_t> out = {0};
    for (std::size_t at = 0; at < s.size();)
        out.push_back(at = next_grapheme_boundary(s, at));
    return out;
}

TEST(Unicode, BoundariesNearAPositionAreTheBoundariesFromTheStart) {
    std::vector<std::string> texts = kBoundaryTexts;
    std::string flags;
    // Nine indicators of 4 bytes each break at 0, 8, 16, 24, 32 and 36. Whether a break falls
    // between two of them depends on how many stand to the left.
    for (int i = 0; i < 9; ++i)
        flags += "\U0001F1E9";
    texts.push_back(flags);
    for (const std::string& s : texts) {
        SCOPED_TRACE(s);
        const std::vector<std::size_t> all = boundaries(s);
        // Tries every byte offset, including those inside a code point, and one past the end.
        for (std::size_t pos = 0; pos <= s.size() + 1; ++pos) {
            SCOPED_TRACE(pos);
            const std::size_t clamped = std::min(pos, s.size());
            // Never the end iterator, because the last boundary is the text's size and the
            // position was clamped to it.
            const auto after = std::lower_bound(all.begin(), all.end(), clamped);
            EXPECT_EQ(grapheme_boundary_at_or_after(s, pos), *after);
            const auto before = std::lower_bound(all.begin(), all.end(), clamped);
            // The previous boundary lies strictly before the position, hence the step back even
            // when the position is itself a boundary; at the start it stays 0.
            EXPECT_EQ(previous_grapheme_boundary(s, pos),
                      before == all.begin() ? 0 : *std::prev(before));
            // May lie further back than the nearest boundary, so only its being a real one, not
            // after the position, is checked.
            const std::size_t free = context_free_boundary_at_or_before(s, pos);
            EXPECT_LE(free, clamped);
            EXPECT_TRUE(std::binary_search(all.begin(), all.end(), free)) << free;
        }
    }
}

// A break that holds in any context holds after every prefix: the pair's code points put at
// the end of texts of each kind still break.
TEST(Unicode, BreaksInAnyContextHoldAfterAnyPrefix) {
    const std::vector<std::string> chars = {
        "a",          " ",      "\u0301", "\u0903", "\u200D", "\uFE0F", "\U0001F600",
        "\U0001F1E9", "\u1100", "\u1161", "\u11A8", "\uD55C", "\u0915", "\u094D",
        "\u0600",     "\u202E", "\r",     "\n",     "\u65E5", "\u2764"};
    // Guards against an empty test: a function that always answered no would skip all the pairs
    // below.
    std::size_t breaking = 0;
    for (const std::string& a : chars) {
        for (const std::string& b : chars) {
            // Only a yes is put to the test; a no makes no claim, even if the pair breaks in some
            // texts.
            if (!breaks_in_any_context(decode_utf8(a, 0).cp, decode_utf8(b, 0).cp)) continue;
            ++breaking;
            for (const std::string& prefix : kBoundaryTexts) {
                for (const std::string& c : chars) {
                    const std::string s = prefix + c + a + b + "z";
                    const std::vector<std::size_t> all = boundaries(s);
                    // The break sits before b and the one-byte z: with a three-byte b that is 4
                    // bytes from the end.
                    EXPECT_TRUE(std::binary_search(all.begin(), all.end(), s.size() - b.size() - 1))
                        << "prefix " << prefix << c << " then " << a << " | " << b;
                }
            }
        }
    }
    EXPECT_GT(breaking, chars.size());
}

TEST(Unicode, ControlClustersAreRecognised) {
    for (const char* c :
         {"\x01", "\x7f", "\xc2\x85", "\u202E", "\u2066", "\u200E", "\r\n", "\u2028"}) {
        EXPECT_TRUE(is_control_cluster(c)) << c;
    }
    // U+200D has no width of its own, but it joins emoji and must not be treated as a control.
    for (const char* c : {"a", "\u00e9", "\u200D"})
        EXPECT_FALSE(is_control_cluster(c)) << c;
}

}  // namespace
}  // namespace lorvane::term
