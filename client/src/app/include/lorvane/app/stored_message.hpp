// How a conversation keeps its messages: a received record in a compact form. A long history
// holds many of them, so each field costs one word unless it has something to hold: short
// texts sit inside the word, longer ones in one exact-sized block, and the rarely present
// reply preview and reactions behind one pointer each.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvane/protocol/records.hpp"

namespace lorvane::app {

// An immutable text in one word: up to seven bytes inline, else a pointer to a block that
// holds its length (a variable-length number) and its bytes, sized exactly.
class CompactText {
public:
    static constexpr std::size_t kInlineBytes = 7;

    CompactText() = default;
    CompactText(std::string_view text);  // NOLINT(google-explicit-constructor): a stored text
    CompactText(const std::string& text) : CompactText(std::string_view(text)) {}
    CompactText(const char* text) : CompactText(std::string_view(text)) {}
    CompactText(const CompactText& other) : CompactText(other.view()) {}
    CompactText(CompactText&& other) noexcept : word_(std::exchange(other.word_, 0)) {}
    CompactText& operator=(const CompactText& other);
    CompactText& operator=(CompactText&& other) noexcept;
    ~CompactText() { release(); }

    std::string_view view() const;
    operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
    std::string str() const { return std::string(view()); }
    const char* data() const { return view().data(); }
    std::size_t size() const { return view().size(); }
    bool empty() const { return word_ == 0 || size() == 0; }
    auto begin() const { return view().begin(); }
    auto end() const { return view().end(); }
    // True when the text lives in its own block.
    bool on_heap() const { return word_ != 0 && (word_ & 1U) == 0; }

    friend bool operator==(const CompactText& a, const CompactText& b) {
        return a.view() == b.view();
    }
    friend bool operator==(const CompactText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const CompactText& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const CompactText& a, const char* b) {
        return a.view() == std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const CompactText& a, const CompactText& b) {
        return a.view() <=> b.view();
    }

private:
    void release();

    // Inline: bit 0 set, the length in bits 1-3 and the bytes from the second byte on.
    // A block: its address (aligned, so bit 0 is clear). Zero: empty.
    std::uintptr_t word_ = 0;
};

// A text that is one line of printable ASCII bytes (a column each): its width, and whether it
// holds a colon (every link has one).
struct PlainLine {
    std::size_t width = 0;
    bool colon = false;

    bool operator==(const PlainLine&) const = default;
};

// A message body: a CompactText with what laying it out needs to know of it, worked out once
// when the text is stored, so that counting the rows of a long history reads none of its texts.
// The text is reached only through this class, so the two never part.
class StoredText : private CompactText {
public:
    using CompactText::begin;
    using CompactText::data;
    using CompactText::empty;
    using CompactText::end;
    using CompactText::on_heap;
    using CompactText::size;
    using CompactText::str;
    using CompactText::view;
    using CompactText::operator std::string_view;

    StoredText() = default;
    StoredText(std::string_view text)  // NOLINT(google-explicit-constructor): a stored text
        : CompactText(text), shape_(shape_of(text)) {}
    StoredText(const std::string& text) : StoredText(std::string_view(text)) {}  // NOLINT
    StoredText(const char* text) : StoredText(std::string_view(text)) {}         // NOLINT
    StoredText(const StoredText& other) = default;
    StoredText(StoredText&& other) noexcept
        : CompactText(std::move(other)), shape_(std::exchange(other.shape_, kEmptyShape)) {}
    StoredText& operator=(const StoredText& other) = default;
    StoredText& operator=(StoredText&& other) noexcept {
        if (this != &other) {
            CompactText::operator=(std::move(other));
            shape_ = std::exchange(other.shape_, kEmptyShape);
        }
        return *this;
    }
    ~StoredText() = default;

    // Known for a text of printable ASCII bytes alone, without a line break (texts of a
    // gigabyte or more aside); none for any other.
    std::optional<PlainLine> plain_line() const {
        if ((shape_ & kPlainBit) == 0) return std::nullopt;
        return PlainLine{shape_ & kWidthMask, (shape_ & kColonBit) != 0};
    }

    friend bool operator==(const StoredText& a, const StoredText& b) {
        return a.view() == b.view();
    }
    friend bool operator==(const StoredText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const StoredText& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const StoredText& a, const char* b) {
        return a.view() == std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const StoredText& a, const StoredText& b) {
        return a.view() <=> b.view();
    }

private:
    static constexpr std::uint32_t kPlainBit = 1U << 31;
    static constexpr std::uint32_t kColonBit = 1U << 30;
    static constexpr std::uint32_t kWidthMask = kColonBit - 1;
    static constexpr std::uint32_t kEmptyShape = kPlainBit;

    static std::uint32_t shape_of(std::string_view text);

    std::uint32_t shape_ = kEmptyShape;
};

// An optional value behind one pointer, with value semantics and std::optional's reading
// operations: for fields that are rarely present.
template <class T>
class Boxed {
public:
    Boxed() = default;
    Boxed(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
    Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT
    Boxed(std::optional<T> value) {                                    // NOLINT
        if (value) value_ = std::make_unique<T>(std::move(*value));
    }
    Boxed(const Boxed& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        if (this != &other) value_ = other ? std::make_unique<T>(*other) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const T& operator*() const { return *value_; }
    T& operator*() { return *value_; }
    const T* operator->() const { return value_.get(); }
    T* operator->() { return value_.get(); }
    const T& value() const { return *value_; }
    void reset() { value_.reset(); }
    std::optional<T> to_optional() const {
        return value_ ? std::optional<T>(*value_) : std::nullopt;
    }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        return a.has_value() == b.has_value() && (!a || *a == *b);
    }
    friend bool operator==(const Boxed& a, std::nullopt_t) { return !a; }
    friend bool operator==(const Boxed& a, const std::optional<T>& b) {
        return a.has_value() == b.has_value() && (!a || *a == *b);
    }

private:
    std::unique_ptr<T> value_;
};

// A list that is usually empty, behind one pointer (none while empty), sized exactly.
template <class T>
class BoxedList {
public:
    BoxedList() = default;
    BoxedList(std::vector<T> items) { assign(std::move(items)); }  // NOLINT
    BoxedList(const BoxedList& other) { assign(other.to_vector()); }
    BoxedList(BoxedList&&) noexcept = default;
    BoxedList& operator=(const BoxedList& other) {
        if (this != &other) assign(other.to_vector());
        return *this;
    }
    BoxedList& operator=(BoxedList&&) noexcept = default;
    BoxedList& operator=(std::vector<T> items) {
        assign(std::move(items));
        return *this;
    }
    BoxedList& operator=(std::initializer_list<T> items) {
        assign(std::vector<T>(items));
        return *this;
    }
    ~BoxedList() = default;

    const std::vector<T>& items() const { return items_ ? *items_ : empty_list(); }
    operator const std::vector<T>&() const { return items(); }  // NOLINT
    std::vector<T> to_vector() const { return items(); }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items_ == nullptr; }
    auto begin() const { return items().begin(); }
    auto end() const { return items().end(); }
    const T& operator[](std::size_t i) const { return items()[i]; }
    const T& front() const { return items().front(); }
    const T& back() const { return items().back(); }

    friend bool operator==(const BoxedList& a, const BoxedList& b) {
        return a.items() == b.items();
    }
    friend bool operator==(const BoxedList& a, const std::vector<T>& b) { return a.items() == b; }

private:
    static const std::vector<T>& empty_list() {
        static const std::vector<T> none;
        return none;
    }
    void assign(std::vector<T> items) {
        if (items.empty()) {
            items_.reset();
            return;
        }
        items.shrink_to_fit();
        items_ = std::make_unique<const std::vector<T>>(std::move(items));
    }

    std::unique_ptr<const std::vector<T>> items_;
};

// A received message as a conversation keeps it; the fields of protocol::MessageRecord.
struct StoredMessage {
    std::uint64_t message_id = 0;
    std::uint64_t sent_at_ms = 0;
    CompactText author;
    StoredText text;
    Boxed<protocol::ReplyPreview> reply;
    BoxedList<protocol::ReactionSummary> reactions;

    StoredMessage() = default;
    StoredMessage(const protocol::MessageRecord& record);  // NOLINT(google-explicit-constructor)
    protocol::MessageRecord to_record() const;

    bool operator==(const StoredMessage&) const = default;
    friend bool operator==(const StoredMessage& a, const protocol::MessageRecord& b);
};

}  // namespace lorvane::app
