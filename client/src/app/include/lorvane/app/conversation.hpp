// The rows of the conversation list: rooms and direct conversations with their lines and
// view state, and the composer kept for a conversation that is not the current one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/app/stored_message.hpp"
#include "lorvane/app/types.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/input/text_field.hpp"
#include "lorvane/protocol/records.hpp"

namespace lorvane::app {

struct ConversationLine : VariantAccess<ConversationLine> {
    // A server message; the messages of a conversation are kept in message-id order.
    struct Message {
        StoredMessage record;
        bool operator==(const Message&) const = default;
    };
    // A line the client adds itself. It has no message id: the App numbers it instead, and no
    // two local lines share a number (several may be added within one tick, at one `added`).
    struct Local {
        std::string text;
        Instant added;
        std::uint64_t unix_ms = 0;
        std::uint64_t number = 0;
        bool operator==(const Local&) const = default;
    };
    using Value = std::variant<Message, Local>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, ConversationLine>>>
    ConversationLine(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const ConversationLine&) const = default;
};

// The lines of a conversation, oldest first. Older history arrives at the front and new
// messages at the back, so both ends take a line without moving the others: the lines before
// the split are kept reversed in one vector, the rest in order in another.
class ConversationLines {
public:
    template <class Owner, class Line>
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = ConversationLine;
        using difference_type = std::ptrdiff_t;
        using pointer = Line*;
        using reference = Line&;

        Iterator() = default;
        Iterator(Owner* owner, std::size_t index) : owner_(owner), index_(index) {}
        reference operator*() const { return (*owner_)[index_]; }
        pointer operator->() const { return &(*owner_)[index_]; }
        reference operator[](difference_type n) const { return *(*this + n); }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) { return {owner_, index_++}; }
        Iterator& operator--() {
            --index_;
            return *this;
        }
        Iterator operator--(int) { return {owner_, index_--}; }
        Iterator& operator+=(difference_type n) {
            index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
            return *this;
        }
        Iterator& operator-=(difference_type n) { return *this += -n; }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.index_ == b.index_;
        }
        friend auto operator<=>(const Iterator& a, const Iterator& b) {
            return a.index_ <=> b.index_;
        }
        std::size_t index() const { return index_; }

    private:
        Owner* owner_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = Iterator<ConversationLines, ConversationLine>;
    using const_iterator = Iterator<const ConversationLines, const ConversationLine>;
    using value_type = ConversationLine;
    using size_type = std::size_t;

    ConversationLines() = default;
    ConversationLines(std::initializer_list<ConversationLine> lines) : back_(lines) {}

    std::size_t size() const { return front_.size() + back_.size(); }
    bool empty() const { return front_.empty() && back_.empty(); }
    const ConversationLine& operator[](std::size_t i) const {
        return i < front_.size() ? front_[front_.size() - 1 - i] : back_[i - front_.size()];
    }
    ConversationLine& operator[](std::size_t i) {
        return i < front_.size() ? front_[front_.size() - 1 - i] : back_[i - front_.size()];
    }
    const ConversationLine& at(std::size_t i) const;
    const ConversationLine& front() const { return (*this)[0]; }
    const ConversationLine& back() const { return (*this)[size() - 1]; }
    ConversationLine& front() { return (*this)[0]; }
    ConversationLine& back() { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size()}; }

    void push_back(ConversationLine line) { back_.push_back(std::move(line)); }
    void pop_back() {
        if (back_.empty()) {
            front_.erase(front_.begin());
        } else {
            back_.pop_back();
        }
    }
    // Puts a line before the line at `index` (at the end for size()).
    void insert(std::size_t index, ConversationLine line);
    void insert(const_iterator at, ConversationLine line) { insert(at.index(), std::move(line)); }
    void insert(iterator at, ConversationLine line) { insert(at.index(), std::move(line)); }
    // Takes out the lines from `first` up to `last`.
    void erase(iterator first, iterator last);
    // Puts lines before the lines at their indexes, in one pass over the lines between the
    // first and the last index and the nearer end. Each item's index is an index of the lines
    // as they are before the call, and the items come in order of it; lines sharing an index
    // keep their order.
    void insert_at(std::vector<std::pair<std::size_t, ConversationLine>> items);
    void clear() {
        front_.clear();
        back_.clear();
    }

    bool operator==(const ConversationLines& other) const;

private:
    // Moves every line into back_.
    void normalise();

    std::vector<ConversationLine> front_;  // the first lines, last one first
    std::vector<ConversationLine> back_;   // the remaining lines in order
};

// A conversation's lines as drawing reads them: size(), indexing and iteration, no changes.
class ConversationLinesView {
public:
    ConversationLinesView() = default;
    ConversationLinesView(const ConversationLines& lines) : lines_(&lines) {}  // NOLINT

    std::size_t size() const { return lines_ != nullptr ? lines_->size() : 0; }
    bool empty() const { return size() == 0; }
    const ConversationLine& operator[](std::size_t i) const { return (*lines_)[i]; }
    const ConversationLine& at(std::size_t i) const { return lines_->at(i); }
    const ConversationLine& front() const { return lines_->front(); }
    const ConversationLine& back() const { return lines_->back(); }
    ConversationLines::const_iterator begin() const { return {lines_, 0}; }
    ConversationLines::const_iterator end() const { return {lines_, size()}; }
    // The lines viewed; none for an empty view.
    const ConversationLines* lines() const { return lines_; }

private:
    const ConversationLines* lines_ = nullptr;
};

// The view fields that every room and direct conversation carries.
struct ConversationView {
    std::optional<std::uint64_t> first_unread;
    std::optional<std::uint64_t> unread_marker;
    ConversationLines lines;
    std::uint64_t scroll = 0;  // lines scrolled up from the newest
    std::uint32_t unread = 0;
    std::uint32_t new_below = 0;
    bool mentioned = false;
    bool more_history = false;
    bool history_loaded = false;
    bool history_loading = false;
    // Changes of a line in place (reactions) and the message id of the latest, so that the
    // drawing can follow them without comparing every line.
    std::uint64_t edits = 0;
    std::uint64_t last_edited = 0;
};

struct RoomEntry {
    protocol::RoomInfo info;
    std::vector<protocol::RoomMember> members;
    ConversationView view;
    bool members_loaded = false;
    bool members_loading = false;
};

struct DirectEntry {
    std::string peer;
    ConversationView view;
};

// The composer of a conversation that is not the current one.
struct SavedComposer {
    input::TextField composer;
    std::optional<ReplyTarget> reply_target;
};

// The running Tab name completion of the main keys.
struct CompletionCycle {
    std::string snapshot;                 // the composer text before the first Tab
    std::vector<std::string> candidates;  // sorted, no duplicates, never empty
    std::size_t start = 0;                // byte offsets of the completed word in snapshot
    std::size_t end = 0;
    std::size_t index = 0;  // the candidate shown now
};

// What the open emoji picker acts on.
struct EmojiContext : VariantAccess<EmojiContext> {
    struct React {
        ConversationKey conversation;
        std::uint64_t message_id = 0;
        std::uint64_t session = 0;
        bool operator==(const React&) const = default;
    };
    struct Insert {
        std::string text;  // the composer text when the picker opened
        std::optional<ConversationKey> conversation;
        std::size_t start = 0;
        std::size_t end = 0;
        bool operator==(const Insert&) const = default;
    };
    using Value = std::variant<React, Insert>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, EmojiContext>>>
    EmojiContext(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const EmojiContext&) const = default;
};

}  // namespace lorvane::app
