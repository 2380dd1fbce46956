/*
 * Turns typed text into an emoji or reaction key. Lookup tries the exact emoji text, then quick
 * reaction keys, then aliases and shortcodes, ignoring ASCII case for names.
 */
#include "lorvane/protocol/emoji.hpp"

#include <array>

#include "lorvane/common/ascii.hpp"
#include "lorvane/common/utf8.hpp"

namespace lorvane::protocol {

std::optional<Emoji> lookup_shortcode(std::string_view token) noexcept {
    if (token.empty() || token.size() > MAX_SHORTCODE_TOKEN_BYTES) return std::nullopt;
    if (has_control_char(token)) return std::nullopt;
    if (auto typed = emoji_by_text(token)) return typed;

    std::string_view name = token;
    // The size test keeps a lone ":" from counting as both colons, which would make size() - 2
    // wrap.
    if (name.size() > 1 && name.front() == ':' && name.back() == ':') {
        name = name.substr(1, name.size() - 2);
    }
    for (const auto& reaction : QUICK_REACTIONS) {
        if (ascii_iequals(name, reaction.key)) return emoji_by_text(reaction.emoji);
    }

    // name is never longer than token, whose size was checked above, so it fits.
    std::array<char, MAX_SHORTCODE_TOKEN_BYTES> buffer{};
    for (std::size_t i = 0; i < name.size(); ++i)
        buffer[i] = ascii_lower(name[i]);
    std::string_view lowered(buffer.data(), name.size());
    for (const auto& alias : SHORTCODE_ALIASES) {
        if (lowered == alias.from) {
            lowered = alias.to;
            break;
        }
    }
    return emoji_by_shortcode(lowered);
}

std::string expand_shortcode(std::string_view token) {
    auto emoji = lookup_shortcode(token);
    return std::string(emoji ? emoji->text() : token);
}

std::optional<std::string_view> reaction_key(std::string_view token) noexcept {
    auto emoji = lookup_shortcode(token);
    if (!emoji) return std::nullopt;
    // Views the emoji table's blob, not the local emoji, so returning it is valid.
    std::string_view text = emoji->text();
    for (const auto& reaction : QUICK_REACTIONS) {
        if (text == reaction.emoji) return reaction.key;
    }
    return text;
}

}  // namespace lorvane::protocol
