/*
 * Compares connect and request effects field by field, and wraps a client request in an effect
 * that also carries its pending record.
 */
#include "lorvane/app/effect.hpp"

namespace lorvane::app {

bool Effect::Connect::operator==(const Connect& other) const {
    const net::ConnectParams& a = params;
    const net::ConnectParams& b = other.params;
    return a.host == b.host && a.username == b.username && a.password == b.password &&
           a.invite == b.invite && a.ca_cert == b.ca_cert && a.port == b.port;
}

bool Effect::Request::operator==(const Request& other) const {
    return request.request == other.request.request && request.pending == other.request.pending &&
           request.session == other.request.session;
}

void queue_request(std::uint64_t session, std::optional<ConversationKey> conversation,
                   protocol::ClientRequest request, Effects& effects) {
    // The pending record copies `request` before the outgoing request moves from it; in the other
    // order it would keep a moved-from value.
    PendingRequest pending{request, std::move(conversation)};
    effects.push_back(
        Effect::Request{net::OutgoingRequest{std::move(pending), std::move(request), session}});
}

}  // namespace lorvane::app
