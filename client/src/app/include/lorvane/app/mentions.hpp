// When a message names the signed-in user: the rule behind the unread mention marks and the
// highlighted words of a message.
#pragma once

#include <string_view>

namespace lorvane::app {

// Characters of a mention word: ASCII letters, digits, "_" and "@".
constexpr bool is_mention_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '@';
}

// Whether the text names the user: some maximal run of mention characters, with one leading
// "@" dropped, equals the name ignoring ASCII case. An empty name never matches.
bool mentions_user(std::string_view text, std::string_view name);

}  // namespace lorvane::app
