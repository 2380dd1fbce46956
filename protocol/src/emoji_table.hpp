// Layout of the generated emoji table (emoji_table_generated.cpp, written by tools/gen-emoji).
// Plain constant data: strings are offsets into one blob, and the two index arrays hold the
// records and shortcodes sorted by their bytes, for binary search.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lorvane::protocol::emoji_table {

struct EmojiRow {
    std::uint32_t text;  // offset of the emoji text in the blob; the name follows it
    std::uint8_t text_size;
    std::uint8_t name_size;
    std::uint8_t shortcode_count;
    std::uint8_t skin_tone;         // a SkinTone value
    std::uint16_t first_shortcode;  // index into the shortcodes; an emoji's are contiguous
    std::uint8_t variant_count;     // default kind: itself and its toned forms; else 0
};

struct ShortcodeRow {
    std::uint32_t text;  // offset in the blob
    std::uint8_t size;
    std::uint16_t emoji;  // record index
};

struct EmojiTable {
    std::string_view blob;
    std::span<const EmojiRow> rows;  // in iteration order
    std::span<const ShortcodeRow> shortcodes;
    std::span<const std::uint16_t> by_text;       // record indices sorted by text bytes
    std::span<const std::uint16_t> by_shortcode;  // shortcode indices sorted by their bytes
};

const EmojiTable& table() noexcept;

}  // namespace lorvane::protocol::emoji_table
