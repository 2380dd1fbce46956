// Emoji shortcodes and reaction keys: how a typed token becomes an emoji, and which text names
// a reaction on the wire, so that every client names the same reaction the same way.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lorvane/protocol/emoji_database.hpp"

namespace lorvane::protocol {

struct QuickReaction {
    std::string_view key;    // the reaction key sent for this emoji
    std::string_view emoji;  // its text (UTF-8)
};

// The six quick reactions, in picker order.
inline constexpr std::array<QuickReaction, 6> QUICK_REACTIONS{{
    {"like", "\xF0\x9F\x91\x8D"},          // U+1F44D
    {"love", "\xE2\x9D\xA4\xEF\xB8\x8F"},  // U+2764 U+FE0F
    {"laugh", "\xF0\x9F\x98\x82"},         // U+1F602
    {"wow", "\xF0\x9F\x98\xAE"},           // U+1F62E
    {"sad", "\xF0\x9F\x98\xA2"},           // U+1F622
    {"cat", "\xF0\x9F\x90\xB1"},           // U+1F431
}};

struct ShortcodeAlias {
    std::string_view from;
    std::string_view to;
};

// Spellings accepted in place of a shortcode, applied after lower-casing.
inline constexpr std::array<ShortcodeAlias, 3> SHORTCODE_ALIASES{{
    {"thumbs_up", "thumbsup"},
    {"red_heart", "heart"},
    {"thumbs_down", "thumbsdown"},
}};

// Longer tokens are never looked up.
inline constexpr std::size_t MAX_SHORTCODE_TOKEN_BYTES = 64;

// The emoji a token denotes: the emoji itself, a quick-reaction name (any ASCII case, with or
// without surrounding colons) or a shortcode (any ASCII case, with or without surrounding
// colons, aliases applied). Nothing for an empty or over-long token or one holding a control
// character.
std::optional<Emoji> lookup_shortcode(std::string_view token) noexcept;

// The emoji's text when `lookup_shortcode` finds one, else the token unchanged.
std::string expand_shortcode(std::string_view token);

// The reaction key of the emoji a token denotes: the quick-reaction name for one of the six
// (compared byte for byte, so U+2764 only with U+FE0F), else the emoji's text; nothing when the
// token denotes no emoji. The view refers to constant data.
std::optional<std::string_view> reaction_key(std::string_view token) noexcept;

}  // namespace lorvane::protocol
