// The shortcode token at the cursor.
#include <gtest/gtest.h>

#include "lorvane/emoji/token.hpp"

namespace lorvane::emoji {
namespace {

// A token holds the byte offset of its colon, the offset just past its end and the name in lower
// case. In "hello :wav" the colon is at 6 and the end at 10.
struct Case {
    std::string_view text;
    std::size_t cursor;
    std::optional<EmojiToken> token;
};

TEST(EmojiToken, Table) {
    // These strings are named because `Case::text` is only a view, and a temporary would be gone
    // before the loop reads it.
    const std::string long_name(64, 'a');
    const std::string too_long = ":" + std::string(65, 'a');
    const std::string exactly = ":" + long_name;
    // A path or command blocks tokens on its own line only: in "/cmd\nnext :wa" the second line
    // starts at 5 and its colon at 10 is accepted. A cursor past the end or inside a multi-byte
    // character gives nothing. A name may have 64 characters but not 65.
    const Case cases[] = {
        {"hello :wav", 10, EmojiToken{6, 10, "wav"}},
        {"hello :wav", 5, std::nullopt},
        {":wave:", 6, EmojiToken{0, 6, "wave"}},
        {":wave: ok", 3, EmojiToken{0, 6, "wave"}},
        {":Smi", 4, EmojiToken{0, 4, "smi"}},
        {"a :", 3, EmojiToken{2, 3, ""}},
        {"a ::", 4, std::nullopt},
        {":wave!", 5, std::nullopt},
        {":wave :x", 8, EmojiToken{6, 8, "x"}},
        {"C:\\pics :wa", 11, std::nullopt},
        {"c:/x :wa", 8, std::nullopt},
        {"/msg bob :wa", 12, std::nullopt},
        {"  ./run :wa", 11, std::nullopt},
        {"x\n~/a :wa", 9, std::nullopt},
        {"/cmd\nnext :wa", 13, EmojiToken{10, 13, "wa"}},
        {"`code :wa", 9, std::nullopt},
        {"`code` :wa", 10, EmojiToken{7, 10, "wa"}},
        {"```\n:wa", 7, std::nullopt},
        {"``` x ``` :wa", 13, EmojiToken{10, 13, "wa"}},
        {"~~ :wa", 6, EmojiToken{3, 6, "wa"}},
        {"~~~ x ~~~~ :wa", 14, EmojiToken{11, 14, "wa"}},
        {"\\ :wa", 5, std::nullopt},  // a line starting with a backslash is a path
        {"x \\` :wa", 8, EmojiToken{5, 8, "wa"}},
        {"x \\\\` :wa", 9, std::nullopt},
        {"`` a ` :wa", 10, std::nullopt},
        {"hi:wa", 5, std::nullopt},
        {"", 0, std::nullopt},
        {":wa", 4, std::nullopt},
        {"\xC3\xA9 :wa", 1, std::nullopt},
        {"\xC3\xA9\xE2\x80\x83:wa", 8, EmojiToken{5, 8, "wa"}},  // em space is white space
        {exactly, exactly.size(), EmojiToken{0, 65, long_name}},
        {too_long, too_long.size(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(emoji_token_at_cursor(c.text, c.cursor), c.token) << c.text << " @" << c.cursor;
    }
}

}  // namespace
}  // namespace lorvane::emoji
