/*
 * Answers emoji queries from one constant table. Emoji and list values are small index handles,
 * and their methods resolve the index to a row and then to a slice of the blob, so returned text
 * is a view and nothing is allocated. Lookups binary-search the sorted index arrays and return a
 * handle.
 */
#include "lorvane/protocol/emoji_database.hpp"

#include <algorithm>

#include "emoji_table.hpp"

namespace lorvane::protocol {

// Narrows table positions to the handles' integer widths, unchecked: row indices must fit 16 bits
// and a shortcode count 8 bits.
struct EmojiAccess {
    static Emoji emoji(std::size_t index) noexcept {
        return Emoji(static_cast<std::uint16_t>(index));
    }
    static EmojiList list(std::size_t first, std::size_t count) noexcept {
        return EmojiList(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count));
    }
    static ShortcodeList shortcodes(std::size_t first, std::size_t count) noexcept {
        return ShortcodeList(static_cast<std::uint16_t>(first), static_cast<std::uint8_t>(count));
    }
};

namespace {

const emoji_table::EmojiRow& row(std::size_t index) noexcept {
    return emoji_table::table().rows[index];
}

std::string_view row_text(const emoji_table::EmojiRow& r) noexcept {
    return emoji_table::table().blob.substr(r.text, r.text_size);
}

std::string_view shortcode_text(std::size_t index) noexcept {
    const auto& table = emoji_table::table();
    const auto& s = table.shortcodes[index];
    return table.blob.substr(s.text, s.size);
}

}  // namespace

// No bounds check; i must be below the list's count.
Emoji EmojiList::operator[](std::size_t i) const noexcept {
    return Emoji(static_cast<std::uint16_t>(first_ + i));
}

std::string_view ShortcodeList::operator[](std::size_t i) const noexcept {
    return shortcode_text(first_ + i);
}

std::string_view Emoji::text() const noexcept {
    return row_text(row(index_));
}

std::string_view Emoji::name() const noexcept {
    const auto& r = row(index_);
    // The name starts right where the text ends: text at 100 with size 4 puts it at 104.
    return emoji_table::table().blob.substr(r.text + r.text_size, r.name_size);
}

ShortcodeList Emoji::shortcodes() const noexcept {
    const auto& r = row(index_);
    return EmojiAccess::shortcodes(r.first_shortcode, r.shortcode_count);
}

SkinTone Emoji::skin_tone() const noexcept {
    return static_cast<SkinTone>(row(index_).skin_tone);
}

EmojiList Emoji::variants() const noexcept {
    // The list starts at this emoji itself, so toned forms must directly follow their default row.
    // A count of 0 gives an empty list.
    return EmojiAccess::list(index_, row(index_).variant_count);
}

EmojiList all_emoji() noexcept {
    return EmojiAccess::list(0, emoji_table::table().rows.size());
}

std::optional<Emoji> emoji_by_text(std::string_view text) noexcept {
    const auto& by_text = emoji_table::table().by_text;
    // The projection compares row text while the array holds indices, so by_text must be sorted by
    // those same bytes.
    auto it = std::ranges::lower_bound(by_text, text, {},
                                       [](std::uint16_t i) { return row_text(row(i)); });
    if (it == by_text.end() || row_text(row(*it)) != text) return std::nullopt;
    return EmojiAccess::emoji(*it);
}

std::optional<Emoji> emoji_by_shortcode(std::string_view shortcode) noexcept {
    const auto& table = emoji_table::table();
    auto it = std::ranges::lower_bound(table.by_shortcode, shortcode, {}, shortcode_text);
    if (it == table.by_shortcode.end() || shortcode_text(*it) != shortcode) return std::nullopt;
    // Two steps: *it indexes shortcodes, and that row names the emoji.
    return EmojiAccess::emoji(table.shortcodes[*it].emoji);
}

}  // namespace lorvane::protocol
