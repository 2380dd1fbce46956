// A stateful chat server on 127.0.0.1 for tests and manual runs: the state of ChatState served
// over TLS to any number of clients at once (one thread per connection, on TlsTestServer), with
// scripted faults. Its waits use real time; the clients' deadlines stay on their own clocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/chat_server_state.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace lorvane::test {

// The accounts, invite and rooms of the demo world that manual runs and the end-to-end tests
// start from.
namespace demo {
inline constexpr std::string_view kPassword = "correct horse battery";
// Sixteen characters, as the client's form requires.
inline constexpr std::string_view kInvite = "welcome-invite-1";
inline constexpr std::string_view kLobby = "lobby";
inline constexpr std::string_view kLobbyTopic = "Say hello";
inline constexpr std::string_view kRandom = "random";
inline constexpr std::string_view kWelcomeText = "Welcome to the lobby";
// The bytes of a 1x1 PNG picture, to attach.
std::string one_pixel_png();
// alice, bob and carol, each with kPassword.
std::vector<std::string> users();
// The accounts, kInvite, lobby (alice's; everyone in it, with kWelcomeText from alice) and
// random (bob's; bob alone).
void seed(ChatState& state);
}  // namespace demo

// The tone a room's radio streams while a track plays: its pitch and its peak sample value.
inline constexpr double kRadioToneHz = 440.0;
inline constexpr std::int16_t kRadioTonePeak = 8000;

class ChatServer {
public:
    struct Options {
        ChatOptions chat;
        CertAndKey cert = test_pki().good;
        std::uint16_t port = 0;  // 0: any free port
    };

    ChatServer() : ChatServer(Options{}) {}
    explicit ChatServer(Options options);
    ~ChatServer();
    ChatServer(const ChatServer&) = delete;
    ChatServer& operator=(const ChatServer&) = delete;

    std::uint16_t port() const { return tls_.port(); }
    std::string host() const { return tls_.host(); }
    // Connections accepted so far, refused ones included.
    std::size_t accepted() const { return tls_.accepted(); }

    // Changes the state under the server's lock and delivers what the change returns.
    void update(const std::function<std::vector<Delivery>(ChatState&)>& change);
    // Reads the state under the server's lock.
    template <class F>
    auto read(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(static_cast<const ChatState&>(state_));
    }
    // Waits (real time) until `done` holds for the state; whether it did.
    bool wait_until(const std::function<bool(const ChatState&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Shorthands of update.
    void add_account(const std::string& user, const std::string& password);
    void add_invite(const std::string& code);
    std::uint64_t add_room(const std::string& name, const std::string& topic,
                           const std::string& owner, const std::vector<std::string>& members = {});
    std::uint64_t post(const protocol::ConversationTarget& target, const std::string& author,
                       const std::string& text);

    // ---- faults ----
    // Ends every connection of `user` (all connections when empty) with a FIN and no
    // close_notify, as a crashed server would.
    void drop(const std::string& user = {});
    // While stalled, connections neither read nor write: requests and pings go unanswered.
    void set_stalled(bool stalled);
    // Waits (real time) until a stalled connection has input that it is not reading.
    bool wait_unread_input(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // While refusing, new connections are reset before the TLS handshake.
    void set_refusing(bool refusing);

private:
    struct Link {
        int wake_fd = -1;
        std::vector<protocol::Bytes> outbox;
        bool drop = false;
        bool unread_input = false;  // while stalled
    };

    void serve(ServerConnection& c);
    // A connection whose first request is AuthorizeAttachmentTransfer (an attachment) or
    // MediaAuthorize (`media`: the radio) carries one transfer.
    void transfer(ServerConnection& c, std::uint32_t request_id, std::string_view ticket,
                  bool media);
    // Streams a room's radio in real time until the client goes or the server stops.
    void stream_radio(ServerConnection& c, std::uint64_t room_id);
    // Queues each delivery on its session's link and wakes it; the lock is held.
    void deliver(std::vector<Delivery> deliveries);
    void wake_all();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ChatState state_;
    std::map<SessionId, std::shared_ptr<Link>> links_;
    bool stalled_ = false;
    std::atomic<bool> refusing_{false};
    // Last: its threads use everything above and are joined in the destructor.
    TlsTestServer tls_;
};

}  // namespace lorvane::test
