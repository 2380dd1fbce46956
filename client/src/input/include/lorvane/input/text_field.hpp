// `TextField`: the program's one-line text editor. It edits by grapheme clusters, removes
// control characters from everything that enters it and, because it may hold a password,
// keeps its text in a wiping buffer reserved at the full field size (it never reallocates)
// and wipes every text it stops needing: replaced or cleared text, dropped history entries,
// the saved draft, and its temporary copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "lorvane/common/secret_buffer.hpp"
#include "lorvane/term/event.hpp"

namespace lorvane::input {

inline constexpr std::size_t kFieldByteLimit = 16384;
inline constexpr std::size_t kHistoryLimit = 100;
inline constexpr std::size_t kPasteQueryLimit = 64;

// Tab, line feed and carriage return become a space; other C0 controls and DEL to U+009F are
// dropped; invalid UTF-8 becomes U+FFFD. The result is cut to the longest prefix of whole
// grapheme clusters within `byte_limit` bytes.
std::string clean_input_text(std::string_view text, std::size_t byte_limit);

// For the emoji picker's query: clusters holding a control character are skipped, the rest
// kept while the result stays within 64 bytes.
std::string sanitize_paste(std::string_view text);

// Overwrites a string's whole storage with zeros and empties it.
using lorvane::wipe_string;

class TextField {
public:
    TextField() = default;
    TextField(TextField&&) noexcept = default;
    TextField& operator=(TextField&&) noexcept = default;
    TextField(const TextField&) = delete;
    TextField& operator=(const TextField&) = delete;

    std::string_view text() const { return text_.view(); }
    std::size_t cursor() const { return cursor_; }
    bool empty() const { return text_.empty(); }
    // Changes whenever the text does (and only then), so that a caller can tell an edit without
    // keeping a copy of the text.
    std::uint64_t text_version() const { return text_version_; }

    std::size_t history_size() const { return history_.size(); }
    std::string_view history_entry(std::size_t i) const { return history_[i].view(); }
    std::optional<std::size_t> history_index() const { return history_index_; }
    bool has_saved_draft() const { return saved_draft_.has_value(); }

    void insert(std::string_view text);
    // Replaces the whole text (cleaned, cut to 16,384 bytes); cursor at the end.
    void set_text(std::string_view text);
    // The same, consuming the string and wiping it.
    void set_text(std::string&& text);
    void set_text(const char* text) { set_text(std::string_view(text)); }
    void clear();

    void backspace();
    // Removes the cluster after the cursor (the Delete key).
    void delete_next();
    void move_left();
    void move_right();
    void move_home() { cursor_ = 0; }
    void move_end() { cursor_ = text_.size(); }
    // The first cluster boundary at or after `offset` (limited to the text length).
    void set_cursor(std::size_t offset);

    void push_history();
    void history_older();  // Up
    void history_newer();  // Down

private:
    // The text buffer is allocated at its full size when it first needs to hold text.
    void ensure_storage();
    void replace_text(std::string_view cleaned);
    void end_browsing();
    void realign_cursor();

    SecretBuffer text_{0};
    std::size_t cursor_ = 0;
    std::uint64_t text_version_ = 0;
    std::deque<SecretBuffer> history_;
    std::optional<std::size_t> history_index_;
    std::optional<SecretBuffer> saved_draft_;
};

// Applies one editing key (Backspace, Delete, Left, Right, Home, End, or a character typed
// without Ctrl and Alt). Returns false, changing nothing, for any other key.
bool handle_field_key(TextField& field, const term::KeyEvent& key);

}  // namespace lorvane::input
