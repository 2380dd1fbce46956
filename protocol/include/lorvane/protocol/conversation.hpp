// The conversation a request concerns, and the application's copy of a request: the network
// task carries both unchanged, and the application core keeps them in its pending table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lorvane/common/variant.hpp"
#include "lorvane/protocol/request.hpp"

namespace lorvane::protocol {

// A conversation: a room by its id, or a direct conversation by the peer's user name.
struct ConversationKey {
    struct Room {
        std::uint64_t room_id = 0;
        bool operator==(const Room&) const = default;
        auto operator<=>(const Room&) const = default;
    };
    struct Direct {
        std::string peer;
        bool operator==(const Direct&) const = default;
        auto operator<=>(const Direct&) const = default;
    };
    using Value = std::variant<Room, Direct>;

    Value value;

    template <AlternativeOf<Value> V>
    ConversationKey(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const ConversationKey&) const = default;
    auto operator<=>(const ConversationKey&) const = default;
};

// The request field naming the same conversation: a room by id, a peer by name.
inline ConversationTarget conversation_target(const ConversationKey& key) {
    if (const auto* room = std::get_if<ConversationKey::Room>(&key.value)) {
        return ConversationTarget::Room{room->room_id};
    }
    return ConversationTarget::Peer{std::get<ConversationKey::Direct>(key.value).peer};
}

// What the application keeps for a request until its reply or failure arrives.
struct PendingRequest {
    ClientRequest request;
    std::optional<ConversationKey> conversation;

    bool operator==(const PendingRequest&) const = default;
};

}  // namespace lorvane::protocol
