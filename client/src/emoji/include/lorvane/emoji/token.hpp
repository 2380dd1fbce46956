// The shortcode being typed after a colon at the composer's cursor, for Tab completion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lorvane::emoji {

inline constexpr std::size_t kMaxShortcodeName = 64;

struct EmojiToken {
    std::size_t start = 0;  // the colon
    std::size_t end = 0;    // after the token, a closing colon included
    std::string query;      // the name, ASCII lower case, without colons

    bool operator==(const EmojiToken&) const = default;
};

// The token that ends at the cursor's word: a colon, shortcode characters and an optional
// closing colon. None inside a code span, on a command or path line, or when the cursor lies
// beyond the token or the token does not end the word.
std::optional<EmojiToken> emoji_token_at_cursor(std::string_view text, std::size_t cursor);

}  // namespace lorvane::emoji
