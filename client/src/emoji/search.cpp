/*
 * Turns emoji names and shortcodes into lower-case words and finds the emoji whose text holds each
 * word of a query. The EmojiIndex constructor takes the records and builds at most one entry per
 * distinct emoji text; search tries the exact lookup first, then scans the entries in order. Names
 * and queries share normalise_search_text, without which they would not match. Results point into
 * the index's own records and must not outlive it.
 */
#include "lorvane/emoji/search.hpp"

#include <utf8proc.h>

#include <array>
#include <set>

#include "lorvane/common/utf8.hpp"
#include "lorvane/protocol/emoji.hpp"

namespace lorvane::emoji {

namespace {

// Shown first for an empty query, in this order.
constexpr std::array<std::string_view, 14> kDefaultShortcodes{
    "+1",   "heart", "joy",      "fire", "tada",       "white_check_mark", "smile",
    "wave", "clap",  "sparkles", "cat",  "heart_eyes", "thinking",         "100",
};

constexpr char32_t kCapitalIWithDot = 0x130;
constexpr char32_t kCombiningDotAbove = 0x307;

// Goes by Unicode category, so letters and numbers of all scripts pass but combining marks do not;
// the U+0307 that lower_case adds becomes a space in search text.
bool is_alphanumeric(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

bool has_non_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

// Runs of spaces give no empty words. The views point into text, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] != ' ')
            ++pos;
        if (pos > start) words.push_back(text.substr(start, pos - start));
    }
    return words;
}

std::string search_text_of(const EmojiRecord& record) {
    std::string text = normalise_search_text(record.name);
    for (const std::string& code : record.shortcodes) {
        // Query words hold no spaces, so this space keeps one from matching across two names.
        text += ' ';
        text += normalise_search_text(code);
    }
    return text;
}

std::vector<EmojiRecord> builtin_records() {
    std::vector<EmojiRecord> records;
    const protocol::EmojiList all = protocol::all_emoji();
    records.reserve(all.size());
    for (const protocol::Emoji e : all) {
        EmojiRecord record{std::string(e.text()), std::string(e.name()), {}, e.skin_tone(), 0, 0};
        for (std::string_view code : e.shortcodes())
            record.shortcodes.emplace_back(code);
        const protocol::EmojiList variants = e.variants();
        if (!variants.empty()) {
            // Variants are stored as a start and a count, so their indexes must be consecutive. An
            // emoji's index also serves as its position in records, which must therefore keep that
            // order.
            record.first_variant = variants[0].index();
            record.variant_count = variants.size();
        }
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char c = decode_utf8(text, pos);
        if (!c.valid) {
            out.append(text.substr(pos, c.len));
        } else if (c.cp == kCapitalIWithDot) {
            // utf8proc_tolower returns a single code point, and this letter needs two.
            append_utf8(out, U'i');
            append_utf8(out, kCombiningDotAbove);
        } else {
            append_utf8(
                out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c.cp))));
        }
        pos += c.len;
    }
    return out;
}

std::string normalise_search_text(std::string_view text) {
    const std::string lowered = lower_case(text);
    std::string out;
    out.reserve(lowered.size());
    std::size_t pos = 0;
    while (pos < lowered.size()) {
        const Utf8Char c = decode_utf8(lowered, pos);
        if (c.valid && (c.cp == '+' || is_alphanumeric(c.cp))) {
            out.append(lowered, pos, c.len);
        } else {
            // One space per character, whatever its length in bytes: "Thumbs-Up" becomes "thumbs
            // up".
            out += ' ';
        }
        pos += c.len;
    }
    return out;
}

EmojiIndex::EmojiIndex(std::vector<EmojiRecord> records, Lookup lookup)
    : records_(std::move(records)), lookup_(std::move(lookup)) {
    std::set<std::string_view> indexed;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const EmojiRecord& record = records_[i];
        const bool plain = record.tone == protocol::SkinTone::None;
        const bool toned_default = record.tone == protocol::SkinTone::Default;
        // Toned forms are entered below through their Default record, so they follow it directly
        // in index order.
        if (!plain && !toned_default) continue;
        if (!indexed.insert(record.text).second) continue;
        const std::string own = search_text_of(record);
        entries_.push_back({own, i, false});
        if (!toned_default) continue;
        const std::size_t end =
            std::min(records_.size(), record.first_variant + record.variant_count);
        // The run holds the Default record too, whose text is already in indexed. For a run of 6
        // from position 10, only 11 to 15 are added here.
        for (std::size_t v = record.first_variant; v < end; ++v) {
            if (!indexed.insert(records_[v].text).second) continue;
            // The Default's text is appended, so a word that finds the Default finds its toned
            // forms as well.
            entries_.push_back({search_text_of(records_[v]) + ' ' + own, v, true});
        }
    }
}

const EmojiIndex& EmojiIndex::builtin() {
    static const EmojiIndex index(builtin_records(), [](std::string_view query) {
        const std::optional<protocol::Emoji> found = protocol::lookup_shortcode(query);
        return found ? std::optional<std::size_t>(found->index()) : std::nullopt;
    });
    return index;
}

std::vector<const EmojiRecord*> EmojiIndex::search(std::string_view query,
                                                   std::size_t limit) const {
    std::vector<const EmojiRecord*> results;
    // The length is in bytes, before trimming. A limit of 0 must leave here, since add tests the
    // limit only after adding.
    if (limit == 0 || query.size() > kMaxSearchQuery) return results;
    limit = std::min(limit, kMaxSearchResults);
    const std::string_view trimmed = trim_white_space(query);
    std::set<std::string_view> listed;
    // Returns true once the results are full, so callers stop. Emoji already listed and positions
    // beyond the records are passed over.
    const auto add = [&](std::size_t record) {
        if (record < records_.size() && listed.insert(records_[record].text).second) {
            results.push_back(&records_[record]);
        }
        return results.size() >= limit;
    };
    if (trimmed.empty()) {
        for (std::string_view code : kDefaultShortcodes) {
            if (const auto found = lookup_(code); found && add(*found)) return results;
        }
        for (const Entry& entry : entries_) {
            if (!entry.variant && add(entry.record)) return results;
        }
        return results;
    }
    std::optional<std::size_t> exact = lookup_(trimmed);
    if (!exact) exact = lookup_(lower_case(trimmed));
    if (exact) {
        if (add(*exact)) return results;
        const bool colons = trimmed.front() == ':' && trimmed.back() == ':';
        // After an exact hit these queries get no word search. "-1" would normalise to the word
        // "1" and match every text with that digit.
        if (has_non_ascii(trimmed) || colons || trimmed == "+1" || trimmed == "-1") return results;
    }
    const std::string normalised = normalise_search_text(trimmed);
    const std::vector<std::string_view> words = words_of(normalised);
    // A query such as "!!" normalises to spaces alone, and with no words the loop below would
    // accept every entry.
    if (words.empty()) return results;
    for (const Entry& entry : entries_) {
        bool all = true;
        for (std::string_view word : words) {
            // Words match in any order and inside longer ones: "ey heart" finds "heart eyes", and
            // so does "art".
            if (entry.text.find(word) == std::string::npos) {
                all = false;
                break;
            }
        }
        if (all && add(entry.record)) return results;
    }
    return results;
}

std::vector<const EmojiRecord*> search_emoji(std::string_view query, std::size_t limit) {
    return EmojiIndex::builtin().search(query, limit);
}

}  // namespace lorvane::emoji
