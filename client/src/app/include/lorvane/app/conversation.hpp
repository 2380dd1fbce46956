// The rows of the conversation list: rooms and direct conversations with their lines and
// view state, and the composer kept for a conversation that is not the current one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/app/types.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/input/text_field.hpp"
#include "lorvane/protocol/records.hpp"

namespace lorvane::app {

struct ConversationLine : VariantAccess<ConversationLine> {
    // A server message; the messages of a conversation are kept in message-id order.
    struct Message {
        protocol::MessageRecord record;
        bool operator==(const Message&) const = default;
    };
    // A line the client adds itself; it has no message id.
    struct Local {
        std::string text;
        Instant added;
        std::uint64_t unix_ms = 0;
        bool operator==(const Local&) const = default;
    };
    using Value = std::variant<Message, Local>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, ConversationLine>>>
    ConversationLine(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const ConversationLine&) const = default;
};

// The view fields that every room and direct conversation carries.
struct ConversationView {
    std::optional<std::uint64_t> first_unread;
    std::optional<std::uint64_t> unread_marker;
    std::vector<ConversationLine> lines;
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
