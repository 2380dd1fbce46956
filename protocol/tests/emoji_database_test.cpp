/*
 * Checks the emoji database through its public lookups and lists: totals, iteration order, lookup
 * by text and by shortcode, and the grouping of skin-tone forms under their base. Some tests pin
 * known emoji by value, while others walk all records and check that the lists and both lookups
 * agree with each other. An emoji's index ties these together, since it is both its position in
 * iteration order and the means of locating its toned forms directly after it.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/protocol/emoji_database.hpp"

namespace lorvane::protocol {
namespace {

// The figures tools/gen-emoji reported for emoji-test.txt 15.0 and gemoji 8.1.0 (also in the
// header of the generated table). A regenerated table with other inputs updates them.
constexpr std::size_t kEmojiCount = 3655;
// Bases that have toned forms. With the toned forms below they leave 3655 - 305 - 1785 = 1565
// emoji without any tone.
constexpr std::size_t kWithVariants = 305;
// More than 5 x 305 = 1525, because some bases, such as the handshake, have 25 toned forms instead
// of five.
constexpr std::size_t kTonedCount = 1785;
constexpr std::size_t kShortcodeCount = 1913;
// Lower than the number of shortcodes because an emoji may have several, as thumbs up does.
constexpr std::size_t kEmojiWithShortcodes = 1870;

// Later code walks the database with range algorithms.
static_assert(std::ranges::forward_range<EmojiList>);
// A forward range can be walked more than once with equal results; a change to the iterators that
// loses this stops the build here.
static_assert(std::ranges::forward_range<ShortcodeList>);

// A missing emoji is recorded as a failure, but the first emoji is returned so that the calling
// test can go on. The fallback is evaluated on a hit too, so the table must not be empty.
Emoji by_text(std::string_view text) {
    auto emoji = emoji_by_text(text);
    if (!emoji) ADD_FAILURE() << "missing emoji " << text;
    return emoji.value_or(all_emoji()[0]);
}

TEST(EmojiDatabase, CountsMatchTheGeneratorReport) {
    std::size_t defaults = 0, toned = 0, shortcodes = 0, with_shortcodes = 0;
    for (Emoji emoji : all_emoji()) {
        // Everything other than None and Default counts as toned, which includes Mixed.
        switch (emoji.skin_tone()) {
            case SkinTone::None:
                break;
            case SkinTone::Default:
                ++defaults;
                break;
            default:
                ++toned;
        }
        shortcodes += emoji.shortcodes().size();
        if (!emoji.shortcodes().empty()) ++with_shortcodes;
    }
    EXPECT_EQ(all_emoji().size(), kEmojiCount);
    EXPECT_EQ(defaults, kWithVariants);
    EXPECT_EQ(toned, kTonedCount);
    EXPECT_EQ(shortcodes, kShortcodeCount);
    EXPECT_EQ(with_shortcodes, kEmojiWithShortcodes);
}

TEST(EmojiDatabase, IteratesInEmojiTestOrder) {
    const std::vector<std::pair<std::string_view, std::string_view>> first = {
        {"\U0001F600", "grinning face"},
        {"\U0001F603", "grinning face with big eyes"},
        {"\U0001F604", "grinning face with smiling eyes"},
        {"\U0001F601", "beaming face with smiling eyes"},
        {"\U0001F606", "grinning squinting face"},
    };
    auto all = all_emoji();
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(all[i].text(), first[i].first) << i;
        EXPECT_EQ(all[i].name(), first[i].second) << i;
        // The index must equal the position in the list; the variant tests rely on this.
        EXPECT_EQ(all[i].index(), i);
    }
    Emoji last = all[all.size() - 1];
    EXPECT_EQ(last.name(), "flag: Wales");
    // A black flag followed by tag characters spelling "gbwls" and the closing U+E007F: seven code
    // points for one emoji.
    EXPECT_EQ(last.text(),
              "\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F");

    // Walks with iterators rather than subscripts, so that both ways of access are shown to give
    // the same order and the same length.
    std::size_t counted = 0;
    for (Emoji emoji : all)
        EXPECT_EQ(emoji.index(), counted++);
    EXPECT_EQ(counted, all.size());
}

TEST(EmojiDatabase, EveryTextAndShortcodeLeadsBackToItsRecord) {
    // The sets compare contents but store only views, so the texts and shortcodes must live in
    // storage that outlasts the Emoji values of the loop.
    std::set<std::string_view> texts;
    std::set<std::string_view> shortcodes;
    for (Emoji emoji : all_emoji()) {
        EXPECT_FALSE(emoji.name().empty()) << emoji.index();
        EXPECT_TRUE(texts.insert(emoji.text()).second) << "duplicate text " << emoji.name();
        auto found = emoji_by_text(emoji.text());
        // Stops the test on a miss, since the next line dereferences the result.
        ASSERT_TRUE(found) << emoji.name();
        EXPECT_EQ(*found, emoji) << emoji.name();
        for (std::string_view shortcode : emoji.shortcodes()) {
            EXPECT_TRUE(shortcodes.insert(shortcode).second) << "duplicate " << shortcode;
            // Shortcodes are stored without colons and in lower case, so a caller has to strip the
            // colons before looking one up.
            EXPECT_EQ(shortcode.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_+-"),
                      std::string_view::npos)
                << shortcode;
            auto owner = emoji_by_shortcode(shortcode);
            ASSERT_TRUE(owner) << shortcode;
            EXPECT_EQ(*owner, emoji) << shortcode;
        }
    }
}

TEST(EmojiDatabase, KnownShortcodesInGemojiOrder) {
    Emoji thumbs_up = by_text("\U0001F44D");
    // The size is asserted first because the subscripts below need both entries.
    ASSERT_EQ(thumbs_up.shortcodes().size(), 2u);
    EXPECT_EQ(thumbs_up.shortcodes()[0], "+1");
    EXPECT_EQ(thumbs_up.shortcodes()[1], "thumbsup");
    EXPECT_EQ(thumbs_up.name(), "thumbs up");

    struct Case {
        std::string_view shortcode;
        std::string_view text;
    };
    // "thumbsdown" and "-1" name the same emoji, and "heart" and "relaxed" lead to the
    // fully-qualified text with U+FE0F.
    for (const Case& c : std::vector<Case>{{"heart", "\u2764\uFE0F"},
                                           {"thumbsdown", "\U0001F44E"},
                                           {"-1", "\U0001F44E"},
                                           {"joy", "\U0001F602"},
                                           {"rocket", "\U0001F680"},
                                           {"100", "\U0001F4AF"},
                                           {"relaxed", "\u263A\uFE0F"}}) {
        auto emoji = emoji_by_shortcode(c.shortcode);
        ASSERT_TRUE(emoji) << c.shortcode;
        EXPECT_EQ(emoji->text(), c.text) << c.shortcode;
    }
}

TEST(EmojiDatabase, LookupsAreExact) {
    // Only the fully-qualified form is an emoji's text.
    for (std::string_view text : {
             // An empty text is a plain miss, not a match for the first record.
             std::string_view(""),
             std::string_view("\u2764"),                // red heart without U+FE0F
             std::string_view("\U0001F44D\uFE0F"),      // thumbs up with a needless U+FE0F
             std::string_view("\u263A"),                // smiling face, unqualified
             std::string_view("\U0001F3FB"),            // a bare skin-tone swatch
             std::string_view("\U0001F600\U0001F600"),  // two emoji
             std::string_view("\xF0\x9F\x98"),          // a truncated one
         }) {
        EXPECT_FALSE(emoji_by_text(text)) << text;
    }
    // No case folding, trimming or prefix matching: "thumbsu" and "thumbsupp" miss on either side
    // of "thumbsup", and an emoji's name with underscores is no shortcode.
    for (std::string_view shortcode :
         {"", "THUMBSUP", "Heart", "thumbsu", "thumbsupp", ":heart:", " heart", "thumbs_up"}) {
        EXPECT_FALSE(emoji_by_shortcode(shortcode)) << shortcode;
    }
}

TEST(EmojiDatabase, SkinToneVariantsFollowTheirBase) {
    Emoji wave = by_text("\U0001F44B");
    EXPECT_EQ(wave.skin_tone(), SkinTone::Default);
    auto variants = wave.variants();
    // The base itself comes first, followed by its five toned forms.
    ASSERT_EQ(variants.size(), 6u);
    EXPECT_EQ(variants[0], wave);
    const SkinTone tones[] = {SkinTone::Light, SkinTone::MediumLight, SkinTone::Medium,
                              SkinTone::MediumDark, SkinTone::Dark};
    const char32_t modifiers[] = {0x1F3FB, 0x1F3FC, 0x1F3FD, 0x1F3FE, 0x1F3FF};
    for (std::size_t i = 0; i < 5; ++i) {
        Emoji toned = variants[i + 1];
        EXPECT_EQ(toned.index(), wave.index() + 1 + i);
        EXPECT_EQ(toned.skin_tone(), tones[i]);
        EXPECT_TRUE(toned.variants().empty());
        // Shortcodes belong to the base alone, so a toned form cannot be reached through one.
        EXPECT_TRUE(toned.shortcodes().empty());
        // 👋 followed by the modifier U+1F3FB.. (F0 9F 8F BB..BF).
        std::string expected = "\U0001F44B\xF0\x9F\x8F";
        // Only the last byte differs between the modifiers: for i = 1 it is 0xBB + (0x1F3FC -
        // 0x1F3FB) = 0xBC.
        expected += static_cast<char>(0xBB + (modifiers[i] - 0x1F3FB));
        EXPECT_EQ(toned.text(), expected);
    }
    EXPECT_EQ(variants[1].name(), "waving hand: light skin tone");

    // Two-tone forms may use other code points than their base (U+1FAF1 U+1FAF2).
    Emoji handshake = by_text("\U0001F91D");
    // The base plus 25 forms, five tones for each of two hands.
    ASSERT_EQ(handshake.variants().size(), 26u);
    Emoji mixed = by_text("\U0001FAF1\U0001F3FB\u200D\U0001FAF2\U0001F3FF");
    EXPECT_EQ(mixed.skin_tone(), SkinTone::Mixed);
    // Position 0 of the group is the base, so a toned form lies strictly between the base's index
    // and that index plus 26.
    EXPECT_GT(mixed.index(), handshake.index());
    EXPECT_LT(mixed.index(), handshake.index() + 26);

    // A base whose name goes on after the tone in its forms.
    Emoji blond = by_text("\U0001F471");
    EXPECT_EQ(blond.skin_tone(), SkinTone::Default);
    EXPECT_EQ(blond.variants()[1].name(), "person: light skin tone, blond hair");

    EXPECT_TRUE(by_text("\U0001F600").variants().empty());
    EXPECT_EQ(by_text("\U0001F600").skin_tone(), SkinTone::None);
}

TEST(EmojiDatabase, EveryTonedFormBelongsToExactlyOneBase) {
    // One counter per emoji, addressed by index, for how many bases claim it as a variant.
    std::vector<int> owners(all_emoji().size(), 0);
    for (Emoji emoji : all_emoji()) {
        if (emoji.skin_tone() != SkinTone::Default) {
            EXPECT_TRUE(emoji.variants().empty()) << emoji.name();
            continue;
        }
        auto variants = emoji.variants();
        // A base marked Default has at least one toned form besides itself.
        ASSERT_GE(variants.size(), 2u) << emoji.name();
        EXPECT_EQ(variants[0], emoji);
        // Starts at 1 because the base is its own first variant and must not be counted as owned.
        for (std::size_t i = 1; i < variants.size(); ++i) {
            Emoji toned = variants[i];
            EXPECT_EQ(toned.index(), emoji.index() + i);
            EXPECT_NE(toned.skin_tone(), SkinTone::None) << toned.name();
            EXPECT_NE(toned.skin_tone(), SkinTone::Default) << toned.name();
            ++owners[toned.index()];
        }
    }
    // Needs a second pass, as the counters are complete only once all bases have been visited. A 0
    // on a toned form means an orphan and a 2 means overlapping groups.
    for (Emoji emoji : all_emoji()) {
        bool toned = emoji.skin_tone() != SkinTone::None && emoji.skin_tone() != SkinTone::Default;
        EXPECT_EQ(owners[emoji.index()], toned ? 1 : 0) << emoji.name();
    }
}

}  // namespace
}  // namespace lorvane::protocol
