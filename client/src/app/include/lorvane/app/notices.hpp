// The end of a connection session, the loss of a room, and the delivery notices: requests that
// still awaited their reply when their session ended, kept for review with /notices.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/conversation.hpp"
#include "lorvane/app/types.hpp"
#include "lorvane/protocol/request.hpp"

namespace lorvane::app {

struct App;
struct Effect;

inline constexpr std::string_view kDeliveryUnknown = "delivery unknown";
inline constexpr std::string_view kOutcomeUnknown = "outcome unknown";

struct DeliveryNotice {
    protocol::ClientRequest request;  // as sent, for a retry
    std::optional<ConversationKey> conversation;
    std::string host;
    std::string username;
    std::uint16_t port = 0;
    std::string text;     // the message text or topic, else the request's label
    std::string outcome;  // kDeliveryUnknown or kOutcomeUnknown
    std::uint64_t id = 0;

    bool operator==(const DeliveryNotice&) const = default;
};

// The notice of a request left without reply, or none for kinds that are dropped silently.
std::optional<DeliveryNotice> delivery_notice_for(
    const protocol::ClientRequest& request, const std::optional<ConversationKey>& conversation,
    const Identity& identity, std::uint64_t id);

// Ends one connection session in the App: typing and capabilities go, the session's pending
// requests are dropped and those whose outcome is open become notices, in request-id order.
void on_disconnected(App& app, std::uint64_t session);

// Removes everything the App holds about a room the user no longer belongs to.
void forget_room(App& app, std::uint64_t room_id, std::vector<Effect>& effects);

// The index of the first key equal to `key`.
std::optional<std::size_t> position_of_conversation(const std::vector<ConversationKey>& keys,
                                                    const ConversationKey& key);

// The saved composer of a conversation, to change in place.
SavedComposer* saved_composer_for(std::map<ConversationKey, SavedComposer>& saved_composers,
                                  const ConversationKey& key);

}  // namespace lorvane::app
