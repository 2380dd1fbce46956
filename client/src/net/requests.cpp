/*
 * Hands out request ids and turns a request into wire bytes, refusing it when its text or its
 * frame is over the given limits. It also tells connection requests from the others and wipes
 * their credentials.
 */
#include "lorvane/net/requests.hpp"

#include <limits>

#include "lorvane/net/messages.hpp"
#include "lorvane/protocol/frame.hpp"

namespace lorvane::net {

using protocol::ClientRequest;

std::optional<std::uint32_t> RequestIds::next() {
    if (!next_) return std::nullopt;
    std::uint32_t id = *next_;
    // The last id is still returned, but the counter is emptied, so the next call gives none
    // instead of wrapping to 0.
    if (id == std::numeric_limits<std::uint32_t>::max()) {
        next_.reset();
    } else {
        next_ = id + 1;
    }
    return id;
}

Result<std::vector<std::uint8_t>> encode_request_frame(const ClientRequest& request,
                                                       std::uint32_t request_id,
                                                       std::uint64_t message_limit,
                                                       std::uint64_t frame_limit) {
    const std::string* text = nullptr;
    if (auto* m = request.get_if<ClientRequest::SendRoomMessage>()) text = &m->text;
    if (auto* m = request.get_if<ClientRequest::SendDirectMessage>()) text = &m->text;
    // Counts bytes, not characters: with a limit of 10, six two-byte letters are refused. A text
    // of exactly the limit passes.
    if (text != nullptr && text->size() > message_limit) {
        return err(message_exceeds_limit_text(message_limit));
    }
    auto frame = protocol::encode_request(request, request_id);
    if (!frame) return err(frame.error().message());
    auto wire = protocol::encode_frame(*frame);
    frame->payload = {};
    if (!wire) return err(wire.error().message());
    // The first 4 bytes do not count: with a limit of 1000, a wire of 1004 bytes passes and one of
    // 1005 is refused.
    if (wire->size() - 4 > frame_limit) return err(std::string(text::kRequestExceedsFrame));
    return std::move(*wire);
}

bool is_connection_request(const ClientRequest& request) {
    return request.is<ClientRequest::Hello>() || request.is<ClientRequest::Ping>() ||
           request.is<ClientRequest::Register>() || request.is<ClientRequest::Login>();
}

// Changes the caller's request in place, so call it only after encoding.
void wipe_request_secrets(ClientRequest& request) {
    if (auto* login = std::get_if<ClientRequest::Login>(&request.value)) {
        login->password.wipe();
    } else if (auto* reg = std::get_if<ClientRequest::Register>(&request.value)) {
        reg->password.wipe();
        reg->invite.wipe();
    }
}

}  // namespace lorvane::net
