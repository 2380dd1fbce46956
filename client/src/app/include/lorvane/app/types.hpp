// Small shared types of the application core: time, conversations, the connection phase, the
// status line, the identity of a connection and the reply target.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "lorvane/app/app_event.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/protocol/conversation.hpp"

namespace lorvane::app {

using runtime::Instant;
using Duration = std::chrono::steady_clock::duration;
using protocol::ConversationKey;
using protocol::PendingRequest;

// Where the connection stands. Most features act only when `Connected`; the login screen is
// shown while `Disconnected` (or before the own user name is known).
struct ConnectionPhase : VariantAccess<ConnectionPhase> {
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Securing {
        bool operator==(const Securing&) const = default;
    };
    struct SigningIn {
        bool operator==(const SigningIn&) const = default;
    };
    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    // The connection was lost; the network task retries at that instant.
    struct RetryAt {
        Instant at;
        bool operator==(const RetryAt&) const = default;
    };
    using Value = std::variant<Disconnected, Connecting, Securing, SigningIn, Connected, RetryAt>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, ConnectionPhase>>>
    ConnectionPhase(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const ConnectionPhase&) const = default;
};

struct StatusLine {
    std::string text;
    bool error = false;
    Instant expires;

    bool operator==(const StatusLine&) const = default;
};

// The account on a server: host (ASCII lower case), user name, port.
struct Identity {
    std::string host;
    std::string username;
    std::uint16_t port = 0;

    bool operator==(const Identity&) const = default;
};

// The message the next send answers.
struct ReplyTarget {
    std::string author;
    std::string text;
    std::uint64_t message_id = 0;

    bool operator==(const ReplyTarget&) const = default;
};

// (session, request id): the key of numbered requests.
struct RequestKey {
    std::uint64_t session = 0;
    std::uint32_t request_id = 0;

    bool operator==(const RequestKey&) const = default;
    auto operator<=>(const RequestKey&) const = default;
};

}  // namespace lorvane::app
