// The built-in emoji database: every fully-qualified emoji of Unicode's emoji-test.txt in that
// file's order, with its name, its GitHub (gemoji) shortcodes and its skin-tone forms.
// All data is constant and generated (tools/gen-emoji); lookups never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace lorvane::protocol {

enum class SkinTone : std::uint8_t {
    None,     // an emoji without toned forms
    Default,  // an emoji with toned forms; `Emoji::variants` lists it and them
    Light,
    MediumLight,
    Medium,
    MediumDark,
    Dark,
    Mixed,  // two different tones, e.g. "handshake: light skin tone, dark skin tone"
};

namespace detail {

// Iterates a list by index; the list is held by value (lists are small handles).
template <class List, class Value>
class IndexIterator {
public:
    using value_type = Value;
    using reference = Value;
    using pointer = void;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;

    IndexIterator() = default;
    IndexIterator(List list, std::size_t index) noexcept : list_(list), index_(index) {}

    Value operator*() const noexcept { return list_[index_]; }
    IndexIterator& operator++() noexcept {
        ++index_;
        return *this;
    }
    IndexIterator operator++(int) noexcept {
        IndexIterator before = *this;
        ++index_;
        return before;
    }
    friend bool operator==(const IndexIterator& a, const IndexIterator& b) noexcept {
        return a.index_ == b.index_;
    }

private:
    List list_{};
    std::size_t index_ = 0;
};

}  // namespace detail

class Emoji;
struct EmojiAccess;

// A run of consecutive records in iteration order.
class EmojiList {
public:
    using iterator = detail::IndexIterator<EmojiList, Emoji>;

    EmojiList() = default;
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // Precondition: i < size().
    Emoji operator[](std::size_t i) const noexcept;
    iterator begin() const noexcept { return {*this, 0}; }
    iterator end() const noexcept { return {*this, count_}; }

private:
    friend struct EmojiAccess;
    constexpr EmojiList(std::uint16_t first, std::uint16_t count) noexcept
        : first_(first), count_(count) {}
    std::uint16_t first_ = 0;
    std::uint16_t count_ = 0;
};

// The shortcodes of one emoji (lower case, without colons), in gemoji's order.
class ShortcodeList {
public:
    using iterator = detail::IndexIterator<ShortcodeList, std::string_view>;

    ShortcodeList() = default;
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // Precondition: i < size().
    std::string_view operator[](std::size_t i) const noexcept;
    iterator begin() const noexcept { return {*this, 0}; }
    iterator end() const noexcept { return {*this, count_}; }

private:
    friend struct EmojiAccess;
    constexpr ShortcodeList(std::uint16_t first, std::uint8_t count) noexcept
        : first_(first), count_(count) {}
    std::uint16_t first_ = 0;
    std::uint8_t count_ = 0;
};

// One record of the database: a small handle, valid for the whole run.
class Emoji {
public:
    // The fully-qualified code points in UTF-8 (U+2764 U+FE0F, U+1F44D).
    std::string_view text() const noexcept;
    // The Unicode short name, e.g. "grinning face", "waving hand: light skin tone".
    std::string_view name() const noexcept;
    ShortcodeList shortcodes() const noexcept;
    SkinTone skin_tone() const noexcept;
    // For a `SkinTone::Default` record: itself followed by its toned forms; else empty.
    EmojiList variants() const noexcept;
    // Position in the iteration order (`all_emoji()[index()]` is this record).
    std::size_t index() const noexcept { return index_; }

    friend bool operator==(Emoji, Emoji) noexcept = default;

private:
    friend class EmojiList;
    friend struct EmojiAccess;
    explicit constexpr Emoji(std::uint16_t index) noexcept : index_(index) {}
    std::uint16_t index_;
};

// Every record in the database's iteration order (emoji-test.txt order).
EmojiList all_emoji() noexcept;

// The record whose text is exactly `text` (code points and variation selectors included).
std::optional<Emoji> emoji_by_text(std::string_view text) noexcept;

// The record with exactly this shortcode (shortcodes are lower case; no case folding here).
std::optional<Emoji> emoji_by_shortcode(std::string_view shortcode) noexcept;

}  // namespace lorvane::protocol
