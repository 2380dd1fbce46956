// Request ids and the encoding of the application's requests under the server's limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/protocol/request.hpp"

namespace lorvane::net {

// The request-id counter of one session: 1, 2, ... 4,294,967,295, then exhausted.
class RequestIds {
public:
    RequestIds() = default;
    explicit RequestIds(std::optional<std::uint32_t> next) : next_(next) {}

    // The next id, or none once the space is used up (never 0).
    std::optional<std::uint32_t> next();

private:
    std::optional<std::uint32_t> next_ = 1;
};

// The whole wire frame of an application request, checked against the Welcome's limits;
// the error text otherwise.
Result<std::vector<std::uint8_t>> encode_request_frame(const protocol::ClientRequest& request,
                                                       std::uint32_t request_id,
                                                       std::uint64_t message_limit,
                                                       std::uint64_t frame_limit);

// True for the requests that only the network task itself sends.
bool is_connection_request(const protocol::ClientRequest& request);

// Overwrites the password and invite of a Login or Register; other requests hold no secrets
// of the connection.
void wipe_request_secrets(protocol::ClientRequest& request);

}  // namespace lorvane::net
