// The values that cross the network task's two queues, and how a session ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "lorvane/common/variant.hpp"
#include "lorvane/net/options.hpp"
#include "lorvane/net/tls.hpp"
#include "lorvane/protocol/conversation.hpp"
#include "lorvane/protocol/message.hpp"
#include "lorvane/protocol/request.hpp"
#include "lorvane/protocol/secret_string.hpp"

namespace lorvane::net {

enum class ConnectStep : std::uint8_t {
    Connecting = 0,  // before the TCP connect
    Securing = 1,    // before the TLS handshake
    SigningIn = 2,   // after the Welcome, before the login or registration
};

// What the login form produces. The password and the invite wipe themselves.
struct ConnectParams {
    std::string host;
    std::string username;
    protocol::SecretString password;
    std::optional<protocol::SecretString> invite;  // present: register instead of logging in
    std::optional<std::filesystem::path> ca_cert;
    std::uint16_t port = 0;
};

// The TLS configuration for a connection with these parameters (only ca_cert is used).
Result<SharedTlsConfig> tls_client_config_from_settings(const ConnectParams& params);

// One request of the application on its way to the server.
struct OutgoingRequest {
    protocol::PendingRequest pending;  // handed back unchanged in Sent and Failed
    protocol::ClientRequest request;
    std::uint64_t session = 0;  // the session the application made it for
};

struct NetCommand {
    struct Connect {
        ConnectParams params;
    };
    struct Request {
        OutgoingRequest request;
    };
    struct Shutdown {};
    using Value = std::variant<Connect, Request, Shutdown>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, NetCommand>>>
    NetCommand(V&& v) : value(std::forward<V>(v)) {}
};

struct NetEvent : VariantAccess<NetEvent> {
    struct Progress {
        std::uint64_t session = 0;
        ConnectStep step = ConnectStep::Connecting;
        bool operator==(const Progress&) const = default;
    };
    struct Message {
        protocol::ServerMessage message;
        std::uint64_t session = 0;
        std::uint32_t request_id = 0;  // 0 for messages the server pushes
        bool operator==(const Message&) const = default;
    };
    struct Sent {
        protocol::ClientRequest request;
        std::optional<protocol::ConversationKey> conversation;
        std::uint64_t session = 0;
        std::uint32_t request_id = 0;
        bool operator==(const Sent&) const = default;
    };
    struct Failed {
        protocol::ClientRequest request;
        std::optional<protocol::ConversationKey> conversation;
        std::string error;
        std::optional<std::uint32_t> request_id;
        std::uint64_t session = 0;  // the request's own session
        bool operator==(const Failed&) const = default;
    };
    struct Disconnected {
        std::string error;
        Duration retry_delay{};
        std::uint64_t session = 0;
        bool operator==(const Disconnected&) const = default;
    };
    struct Closed {
        std::string error;
        std::uint64_t session = 0;
        bool registering = false;
        bool operator==(const Closed&) const = default;
    };
    using Value = std::variant<Progress, Message, Sent, Failed, Disconnected, Closed>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, NetEvent>>>
    NetEvent(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const NetEvent&) const = default;
};

// How a connection session, or one of its waiting steps, ends.
// Not a VariantAccess: with that base, g++ 12 crashes compiling the coroutines returning it.
struct SessionEnd {
    struct Stop {};
    struct Reconnect {
        ConnectParams params;
    };
    struct Retry {
        std::string text;
    };
    struct Fatal {
        std::string text;
    };
    using Value = std::variant<Stop, Reconnect, Retry, Fatal>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, SessionEnd>>>
    SessionEnd(V&& v) : value(std::forward<V>(v)) {}

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
};

// Every text the network task reports itself.
namespace text {
inline constexpr const char* kInvalidOptions = "Invalid network timeout or queue options";
inline constexpr const char* kNotConnected = "Not connected";
inline constexpr const char* kEndedBeforeSent = "Connection ended before this request was sent";
inline constexpr const char* kRegistrationUnknown =
    "Registration outcome unknown; the account may exist. Try logging in.";
inline constexpr const char* kConnectionChanged = "Connection changed";
inline constexpr const char* kInvalidHostname = "Invalid TLS server hostname";
inline constexpr const char* kConnectTimedOut = "Connection timed out";
inline constexpr const char* kConnectFailed = "Connection failed: ";
inline constexpr const char* kSocketConfig = "Could not configure socket: ";
inline constexpr const char* kTlsTimedOut = "TLS handshake timed out";
inline constexpr const char* kTlsFailed = "TLS handshake failed: ";
inline constexpr const char* kInvalidWelcome = "Invalid server Welcome";
inline constexpr const char* kInvalidAuthReply = "Invalid authentication reply";
inline constexpr const char* kIdsExhausted = "Request id space exhausted";
inline constexpr const char* kRequestExceedsFrame = "Request exceeds the server's frame-size limit";
inline constexpr const char* kWriteFailed = "Write failed: ";
inline constexpr const char* kWriteTimedOut = "Write timed out";
inline constexpr const char* kQueueFull = "Network request queue is full";
inline constexpr const char* kPartialTimedOut = "Incomplete server frame timed out";
inline constexpr const char* kReadFailed = "Read failed: ";
inline constexpr const char* kServerDisconnected = "Server disconnected";
inline constexpr const char* kMalformedFrame = "Malformed server frame: ";
inline constexpr const char* kReplyTimedOut = "Server reply timed out";
inline constexpr const char* kUnexpectedReply = "Unexpected reply before authentication";
inline constexpr const char* kPongTimedOut = "Pong timed out";
inline constexpr const char* kInactiveConnection = "This request belongs to an inactive connection";
inline constexpr const char* kManagedByTask =
    "Connection and authentication requests are managed by the network task";
inline constexpr const char* kTooManyPending = "Too many requests awaiting replies";
}  // namespace text

// "Message exceeds the server's {}-byte limit".
std::string message_exceeds_limit_text(std::uint64_t limit);

}  // namespace lorvane::net
