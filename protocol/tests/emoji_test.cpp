/*
 * Checks how a typed token, an emoji's own text or a shortcode with or without colons, resolves to
 * an emoji and to the key of its reaction. Most tests are tables of cases handed to one helper,
 * which puts each token through lookup, reaction key and expansion, so the three functions are
 * held to agree. The quick-reaction table is compared entry by entry with literal values and then
 * looked up in the emoji database. Expansion is the one call that gives a result for an unknown
 * token: it returns the token itself.
 */
#include "lorvane/protocol/emoji.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::protocol {
namespace {

constexpr std::string_view kThumbsUp = "\U0001F44D";
// Two code points: U+2764 and the variation selector U+FE0F. Both belong to the text that lookups
// compare, so dropping the second would break the heart cases.
constexpr std::string_view kHeart = "\u2764\uFE0F";
constexpr std::string_view kCat = "\U0001F431";
constexpr std::string_view kRocket = "\U0001F680";
constexpr std::string_view kThumbsDown = "\U0001F44E";

// One token and the answers expected for it. An empty emoji also says that expansion must return
// the token unchanged, so that third answer needs no field of its own.
struct Case {
    std::string token;
    std::optional<std::string_view> emoji;  // the text found, or nothing
    std::optional<std::string_view> key;    // reaction_key's answer
};

// A failed ASSERT here returns from this helper only: the remaining cases of the table are
// skipped, but the calling test goes on. The trace adds the token to each failure message, since
// the line number is the same for all cases.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("token \"" + c.token + "\"");
        auto found = lookup_shortcode(c.token);
        // Must stop the case on a mismatch, because the comparison below dereferences the expected
        // emoji whenever one was found.
        ASSERT_EQ(found.has_value(), c.emoji.has_value());
        if (found) {
            EXPECT_EQ(found->text(), *c.emoji);
        }
        EXPECT_EQ(reaction_key(c.token), c.key);
        EXPECT_EQ(expand_shortcode(c.token), c.emoji ? std::string(*c.emoji) : c.token);
    }
}

TEST(Shortcode, QuickReactionsTableIsAsSentOnTheWire) {
    const std::vector<std::pair<std::string_view, std::string_view>> expected = {
        {"like", kThumbsUp},   {"love", kHeart},      {"laugh", "\U0001F602"},
        {"wow", "\U0001F62E"}, {"sad", "\U0001F622"}, {"cat", kCat},
    };
    // The loop indexes the production table by the size of the expected one, so differing sizes
    // have to end the test first. Order counts too, as entries are compared by position.
    ASSERT_EQ(QUICK_REACTIONS.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(QUICK_REACTIONS[i].key, expected[i].first);
        EXPECT_EQ(QUICK_REACTIONS[i].emoji, expected[i].second);
        auto emoji = emoji_by_text(QUICK_REACTIONS[i].emoji);
        ASSERT_TRUE(emoji) << QUICK_REACTIONS[i].key << " is missing from the database";
        // Each quick reaction is the plain form of its emoji, never a toned variant.
        EXPECT_TRUE(emoji->skin_tone() == SkinTone::None ||
                    emoji->skin_tone() == SkinTone::Default);
        // Both halves of an entry lead back to its key: "like" and the thumbs up text each give
        // "like".
        EXPECT_EQ(reaction_key(QUICK_REACTIONS[i].key), QUICK_REACTIONS[i].key);
        EXPECT_EQ(reaction_key(QUICK_REACTIONS[i].emoji), QUICK_REACTIONS[i].key);
    }
}

// Letter case and a surrounding pair of colons make no difference, and several names share one
// emoji. Each spelling ends at the same key, "like".
TEST(Shortcode, ThumbsUpSpellings) {
    check({
        {"thumbsup", kThumbsUp, "like"},
        {":thumbsup:", kThumbsUp, "like"},
        {"THUMBSUP", kThumbsUp, "like"},
        {":ThumbsUp:", kThumbsUp, "like"},
        {"thumbs_up", kThumbsUp, "like"},
        {":THUMBS_UP:", kThumbsUp, "like"},
        {"+1", kThumbsUp, "like"},
        {"like", kThumbsUp, "like"},
        {":LiKe:", kThumbsUp, "like"},
        {std::string(kThumbsUp), kThumbsUp, "like"},
    });
}

TEST(Shortcode, HeartSpellings) {
    check({
        {"LOVE", kHeart, "love"},
        {":love:", kHeart, "love"},
        {"red_heart", kHeart, "love"},
        {":Red_Heart:", kHeart, "love"},
        {"heart", kHeart, "love"},
        {std::string(kHeart), kHeart, "love"},
        // Without its variation selector U+2764 is not the emoji's text.
        {"\u2764", std::nullopt, std::nullopt},
    });
}

// An emoji in the quick-reaction table answers with its short key, whichever name was typed: "joy"
// gives "laugh". Any other emoji here answers with its own text, so "rocket" gives the rocket
// character.
TEST(Shortcode, OtherEmojiAreTheirOwnKey) {
    check({
        {std::string(kCat), kCat, "cat"},
        {":cat:", kCat, "cat"},
        {"CAT", kCat, "cat"},
        {"joy", "\U0001F602", "laugh"},
        {"Laugh", "\U0001F602", "laugh"},
        {"open_mouth", "\U0001F62E", "wow"},
        {"cry", "\U0001F622", "sad"},
        {"rocket", kRocket, kRocket},
        {":ROCKET:", kRocket, kRocket},
        {"thumbs_down", kThumbsDown, kThumbsDown},
        {":-1:", kThumbsDown, kThumbsDown},
        {"\U0001F600", "\U0001F600", "\U0001F600"},
        // A toned thumbs up is not the "like" reaction.
        {"\U0001F44D\U0001F3FD", "\U0001F44D\U0001F3FD", "\U0001F44D\U0001F3FD"},
        {"\U0001F44D\uFE0F", std::nullopt, std::nullopt},
    });
}

// Colons count only as one pair, at both ends. A lone ":" must not serve as opening and closing
// colon at once, and "::" holds an empty name. The last row shows that "smile" is a known name, so
// the rows above fail because of their colons.
TEST(Shortcode, ColonsMustSurroundTheName) {
    check({
        {":smile", std::nullopt, std::nullopt},
        {"smile:", std::nullopt, std::nullopt},
        {":like", std::nullopt, std::nullopt},
        {":", std::nullopt, std::nullopt},
        {"::", std::nullopt, std::nullopt},
        {":::", std::nullopt, std::nullopt},
        {"::smile::", std::nullopt, std::nullopt},
        {":smile:", "\U0001F604", "\U0001F604"},
    });
}

TEST(Shortcode, RefusedTokens) {
    std::string longest;
    for (Emoji emoji : all_emoji()) {
        for (std::string_view s : emoji.shortcodes()) {
            if (s.size() > longest.size()) longest = std::string(s);
        }
    }
    // The 2 is for the surrounding colons. A database name too long for this would be found bare
    // but refused in its colon form.
    ASSERT_LE(longest.size() + 2, MAX_SHORTCODE_TOKEN_BYTES);
    // The two long tokens are both 65 bytes, the second one counting its colons. The NUL case
    // passes its length, 9, explicitly, because a string built from the bare literal would end
    // before the NUL.
    check({
        {"", std::nullopt, std::nullopt},
        {std::string(65, 'a'), std::nullopt, std::nullopt},
        {":" + std::string(63, 'a') + ":", std::nullopt, std::nullopt},
        {"thumbs\tup", std::nullopt, std::nullopt},
        {"\tthumbsup", std::nullopt, std::nullopt},
        {"thumbsup\n", std::nullopt, std::nullopt},
        {"thumbsup\x7F", std::nullopt, std::nullopt},
        {"\xC2\x85thumbsup", std::nullopt, std::nullopt},  // U+0085, a C1 control
        {std::string("thumbsup\0", 9), std::nullopt, std::nullopt},
        {" thumbsup", std::nullopt, std::nullopt},  // spaces are not refused, but match nothing
        {"nosuchemoji", std::nullopt, std::nullopt},
        {":nosuchemoji:", std::nullopt, std::nullopt},
        {"\xFF\xFE", std::nullopt, std::nullopt},
        {":" + longest + ":", emoji_by_shortcode(longest)->text(),
         emoji_by_shortcode(longest)->text()},
    });
    // U+00A0 is not a control character (its lead byte is 0xC2 too).
    EXPECT_FALSE(lookup_shortcode("\xC2\xA0"));
    // An unknown token comes back with its colons still on, not as the bare name between them.
    EXPECT_EQ(expand_shortcode(":\xC2\xA0:"), ":\xC2\xA0:");
}

// Colons disappear only when the name is found: ":rocket:" becomes the emoji, while ":smile",
// which lacks its closing colon, stays as typed.
TEST(Shortcode, ExpandLeavesUnknownTokensAlone) {
    EXPECT_EQ(expand_shortcode(":nosuchemoji:"), ":nosuchemoji:");
    EXPECT_EQ(expand_shortcode(":smile"), ":smile");
    EXPECT_EQ(expand_shortcode(":rocket:"), kRocket);
    EXPECT_EQ(expand_shortcode("like"), kThumbsUp);
}

}  // namespace
}  // namespace lorvane::protocol
