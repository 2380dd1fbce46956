// The values that cross the network task's two queues, and how a session ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

struct NetCommand : VariantAccess<NetCommand> {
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
struct SessionEnd : VariantAccess<SessionEnd> {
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
};

// Every text the network task reports itself: the fixed ones here, and one function for each
// text with a variable part (the I/O or protocol error's own text in place of the braces).
namespace text {
inline constexpr std::string_view kInvalidOptions = "Invalid network timeout or queue options";
inline constexpr std::string_view kNotConnected = "Not connected";
inline constexpr std::string_view kEndedBeforeSent =
    "Connection ended before this request was sent";
inline constexpr std::string_view kRegistrationUnknown =
    "Registration outcome unknown; the account may exist. Try logging in.";
inline constexpr std::string_view kConnectionChanged = "Connection changed";
inline constexpr std::string_view kInvalidHostname = "Invalid TLS server hostname";
inline constexpr std::string_view kConnectTimedOut = "Connection timed out";
inline constexpr std::string_view kTlsTimedOut = "TLS handshake timed out";
inline constexpr std::string_view kInvalidWelcome = "Invalid server Welcome";
inline constexpr std::string_view kInvalidAuthReply = "Invalid authentication reply";
inline constexpr std::string_view kIdsExhausted = "Request id space exhausted";
inline constexpr std::string_view kRequestExceedsFrame =
    "Request exceeds the server's frame-size limit";
inline constexpr std::string_view kWriteTimedOut = "Write timed out";
inline constexpr std::string_view kQueueFull = "Network request queue is full";
inline constexpr std::string_view kPartialTimedOut = "Incomplete server frame timed out";
inline constexpr std::string_view kServerDisconnected = "Server disconnected";
inline constexpr std::string_view kReplyTimedOut = "Server reply timed out";
inline constexpr std::string_view kUnexpectedReply = "Unexpected reply before authentication";
inline constexpr std::string_view kPongTimedOut = "Pong timed out";
inline constexpr std::string_view kInactiveConnection =
    "This request belongs to an inactive connection";
inline constexpr std::string_view kManagedByTask =
    "Connection and authentication requests are managed by the network task";
inline constexpr std::string_view kTooManyPending = "Too many requests awaiting replies";
// The reason given when no TLS session could be made for a connection.
inline constexpr std::string_view kNoTlsSession = "out of memory";
}  // namespace text

// "Connection failed: {}".
std::string connect_failed_text(std::string_view error);
// "Could not configure socket: {}".
std::string socket_config_failed_text(std::string_view error);
// "TLS handshake failed: {}".
std::string tls_failed_text(std::string_view error);
// "Write failed: {}".
std::string write_failed_text(std::string_view error);
// "Read failed: {}".
std::string read_failed_text(std::string_view error);
// "Malformed server frame: {}".
std::string malformed_frame_text(std::string_view error);
// "Could not configure TLS: {}".
std::string tls_configure_failed_text(std::string_view error);
// "Message exceeds the server's {}-byte limit".
std::string message_exceeds_limit_text(std::uint64_t limit);

}  // namespace lorvane::net
