// Finding emoji by name: an index of every emoji's name and shortcodes, searched by words.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/protocol/emoji_database.hpp"

namespace lorvane::emoji {

// Results are capped at this many, whatever the caller asks.
inline constexpr std::size_t kMaxSearchResults = 128;
inline constexpr std::size_t kMaxSearchQuery = 64;

// One emoji as the index sees it. `variants` (for a Default record) are positions in the
// record list: the record itself and its toned forms.
struct EmojiRecord {
    std::string text;
    std::string name;
    std::vector<std::string> shortcodes;
    protocol::SkinTone tone = protocol::SkinTone::None;
    std::size_t first_variant = 0;
    std::size_t variant_count = 0;
};

// Unicode lower case, character by character; U+0130 becomes "i" and U+0307.
std::string lower_case(std::string_view text);
// Lower-cases (U+0130 becomes two characters) and keeps letters, digits and "+"; every other
// character becomes a space. Names and queries both go through it.
std::string normalise_search_text(std::string_view text);

class EmojiIndex {
public:
    struct Entry {
        std::string text;    // normalised name and shortcodes
        std::size_t record;  // position in the record list
        bool variant = false;
    };
    // The record that a query names exactly, if any.
    using Lookup = std::function<std::optional<std::size_t>(std::string_view)>;

    EmojiIndex(std::vector<EmojiRecord> records, Lookup lookup);

    // Over the built-in database with its shortcode lookup, built on first use.
    static const EmojiIndex& builtin();

    const std::vector<EmojiRecord>& records() const { return records_; }
    const std::vector<Entry>& entries() const { return entries_; }

    // At most min(limit, 128) records: the exact shortcode first, then entries in index order
    // holding every word of the query; for an empty query the defaults, then the plain entries.
    std::vector<const EmojiRecord*> search(std::string_view query, std::size_t limit) const;

private:
    std::vector<EmojiRecord> records_;
    std::vector<Entry> entries_;
    Lookup lookup_;
};

// The built-in index's search.
std::vector<const EmojiRecord*> search_emoji(std::string_view query, std::size_t limit);

}  // namespace lorvane::emoji
