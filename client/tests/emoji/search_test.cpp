// The emoji search index: a small hand-made record set for the rules, the built-in table for
// smoke checks.
#include <gtest/gtest.h>

#include "lorvane/emoji/search.hpp"
#include "lorvane/protocol/emoji.hpp"

namespace lorvane::emoji {
namespace {

using protocol::SkinTone;

// Looks a shortcode up, with or without one pair of colons.
EmojiIndex small_index() {
    // The positions in this list are the record numbers that the lookup returns and that the
    // entries test expects, so inserting a record in the middle shifts both.
    std::vector<EmojiRecord> records = {
        {"G", "grinning face", {"grinning"}, SkinTone::None, 0, 0},
        {"W", "waving hand", {"wave"}, SkinTone::Default, 1, 3},
        {"W1", "waving hand: light skin tone", {}, SkinTone::Light, 0, 0},
        {"W5", "waving hand: dark skin tone", {}, SkinTone::Dark, 0, 0},
        {"H", "red heart", {"heart"}, SkinTone::None, 0, 0},
        {"HE", "smiling face with heart-eyes", {"heart_eyes"}, SkinTone::None, 0, 0},
        {"T", "thumbs up", {"+1", "thumbsup"}, SkinTone::None, 0, 0},
        {"GB", "grinning face with big eyes", {"smiley"}, SkinTone::None, 0, 0},
        {"I", "\xC4\xB0stanbul sign", {}, SkinTone::None, 0, 0},
        {"H", "heavy heart", {"heavy"}, SkinTone::None, 0, 0},  // same text as "red heart"
    };
    // Taken before the move below empties `records`. The lookup then searches its own copy and
    // does not depend on anything local to this function.
    std::vector<EmojiRecord> copy = records;
    return EmojiIndex(std::move(records),
                      [copy](std::string_view query) -> std::optional<std::size_t> {
                          // The length check comes first because a lone ":" is both the front and
                          // the back, and taking 2 from a length of 1 would wrap. ":heart:" has 7
                          // characters and is cut to the 5 of "heart".
                          if (query.size() >= 2 && query.front() == ':' && query.back() == ':') {
                              query = query.substr(1, query.size() - 2);
                          }
                          // The first record holding the code wins, and its position also fits the
                          // index because both lists have the same order.
                          for (std::size_t i = 0; i < copy.size(); ++i) {
                              for (const std::string& code : copy[i].shortcodes) {
                                  if (code == query) return i;
                              }
                          }
                          return std::nullopt;
                      });
}

// Keeps the order of the results, so comparing two lists checks ranking as well as membership.
std::vector<std::string> texts(const std::vector<const EmojiRecord*>& found) {
    std::vector<std::string> out;
    for (const EmojiRecord* record : found)
        out.push_back(record->text);
    return out;
}

using Texts = std::vector<std::string>;

TEST(NormaliseSearchText, CaseAndSeparators) {
    // The colon and the space after it each become a space and runs are not collapsed, hence the
    // two spaces. The plus sign is kept, so that "+1" remains searchable.
    EXPECT_EQ(normalise_search_text("Waving Hand: light-skin +1"), "waving hand  light skin +1");
    EXPECT_EQ(normalise_search_text("\xC3\x89t\xC3\xA9_2"), "\xC3\xA9t\xC3\xA9 2");
    // U+0130 lower-cases to "i" and a combining dot, which is not alphanumeric.
    EXPECT_EQ(lower_case("\xC4\xB0X"), "i\xCC\x87x");
    // The combining dot takes two bytes but gives a single space, so replacement goes by character
    // and not by byte.
    EXPECT_EQ(normalise_search_text("\xC4\xB0X"), "i x");
}

TEST(EmojiIndex, EntriesSkipTonedRecordsAndRepeatedTexts) {
    const EmojiIndex index = small_index();
    struct Expected {
        std::string text;
        std::size_t record;
        bool variant;
    };
    // A toned entry carries its own name followed by the name and shortcodes of the plain emoji,
    // which lets "wave" find it. Ten records give nine entries, because the last one repeats the
    // text "H".
    const Expected expected[] = {
        {"grinning face grinning", 0, false},
        {"waving hand wave", 1, false},
        {"waving hand  light skin tone waving hand wave", 2, true},
        {"waving hand  dark skin tone waving hand wave", 3, true},
        {"red heart heart", 4, false},
        {"smiling face with heart eyes heart eyes", 5, false},
        {"thumbs up +1 thumbsup", 6, false},
        {"grinning face with big eyes smiley", 7, false},
        {"i stanbul sign", 8, false},
    };
    // Stops the test on a wrong count, since the loop below indexes `entries()` by the expected
    // length.
    ASSERT_EQ(index.entries().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(index.entries()[i].text, expected[i].text) << i;
        EXPECT_EQ(index.entries()[i].record, expected[i].record) << i;
        EXPECT_EQ(index.entries()[i].variant, expected[i].variant) << i;
    }
}

TEST(EmojiIndex, SearchTable) {
    const EmojiIndex index = small_index();
    struct Case {
        std::string query;
        std::size_t limit;
        Texts found;
    };
    // "istanbul" finds nothing because the stored name is normalised to "i stanbul sign", while
    // the query with U+0130 is split in the same way and matches. The two padded queries are 64
    // and 65 bytes long with the same word at the end, so the length limit applies before the
    // blanks are dropped.
    const Case cases[] = {
        {"heart", 128, {"H", "HE"}},
        {"Heart", 128, {"H", "HE"}},  // exact through the lower-cased form, then words
        {"heart", 1, {"H"}},          // limit 1 stops after the exact match
        {":heart:", 128, {"H"}},      // between colons: exact only
        {"+1", 128, {"T"}},           // exactly "+1": exact only
        {"thumbsup", 128, {"T"}},
        {"grinning face", 128, {"G", "GB"}},
        {"face grinning", 128, {"G", "GB"}},
        {"wave", 128, {"W", "W1", "W5"}},  // toned forms after the plain one
        {"dark", 128, {"W5"}},
        {"  smiley  ", 128, {"GB"}},
        {"\xC4\xB0stanbul", 128, {"I"}},
        {"istanbul", 128, {}},
        {"-", 128, {}},  // no words
        {"heart", 0, {}},
        {"", 3, {"T", "H", "W"}},                            // the defaults the set has
        {"   ", 20, {"T", "H", "W", "HE", "G", "GB", "I"}},  // then plain entries, no variants
        {std::string(64 - 8, ' ') + "grinning", 128, {"G", "GB"}},
        {std::string(65 - 8, ' ') + "grinning", 128, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts(index.search(c.query, c.limit)), c.found)
            << '"' << c.query << "\" " << c.limit;
    }
}

TEST(BuiltinSearch, QuickReactionsDefaultsAndTones) {
    // Both the key between colons and the emoji itself must give exactly one result, with no word
    // matches added.
    for (const protocol::QuickReaction& quick : protocol::QUICK_REACTIONS) {
        const std::string named = ":" + std::string(quick.key) + ":";
        EXPECT_EQ(texts(search_emoji(named, 128)), Texts{std::string(quick.emoji)}) << named;
        EXPECT_EQ(texts(search_emoji(quick.emoji, 128)), Texts{std::string(quick.emoji)});
    }
    EXPECT_EQ(texts(search_emoji("+1", 128)), Texts{"\xF0\x9F\x91\x8D"});
    EXPECT_EQ(texts(search_emoji(":like:", 128)), Texts{"\xF0\x9F\x91\x8D"});

    // The order matters here: an empty query must list these 14 first, in this sequence. Their
    // texts come from the shortcode table, so no emoji bytes are repeated in the test.
    const char* defaults[] = {"+1",       "heart", "joy",  "fire",     "tada", "white_check_mark",
                              "smile",    "wave",  "clap", "sparkles", "cat",  "heart_eyes",
                              "thinking", "100"};
    Texts expected;
    for (const char* code : defaults) {
        const auto found = protocol::lookup_shortcode(code);
        ASSERT_TRUE(found.has_value()) << code;
        expected.emplace_back(found->text());
    }
    EXPECT_EQ(texts(search_emoji("", 14)), expected);
    // A limit above the maximum is cut down to `kMaxSearchResults`.
    EXPECT_EQ(search_emoji("", 1000).size(), kMaxSearchResults);

    const Texts waves = texts(search_emoji("wave", 128));
    ASSERT_GE(waves.size(), 2u);
    EXPECT_EQ(waves[0], "\xF0\x9F\x91\x8B");
    // The waving hand followed by the light skin tone modifier, U+1F44B and U+1F3FB. Its place is
    // left open, and only its presence is required.
    const auto toned = std::find(waves.begin(), waves.end(), "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBB");
    EXPECT_NE(toned, waves.end());
    // The plain wave matches both as an exact shortcode and by its words, yet may be listed only
    // once.
    EXPECT_EQ(std::count(waves.begin(), waves.end(), "\xF0\x9F\x91\x8B"), 1);
}

}  // namespace
}  // namespace lorvane::emoji
