/*
 * Plays the server's half of a sign-in, then can flood the signed-in client with one repeated
 * frame, such as the one amplifying_frame() builds. Each reply carries the request id of the frame
 * it answers.
 */
#include "support/sign_in_server.hpp"

#include "support/server_messages.hpp"

namespace lorvane::test {

bool accept_sign_in(ServerConnection& c, const std::string& user) {
    if (!c.handshake()) return false;
    auto hello = c.read_frame();
    if (!hello || !c.send(welcome(), hello->request_id)) return false;
    auto login = c.read_frame();
    return login && c.send(protocol::ServerMessage::Authenticated{user, {}, {}}, login->request_id);
}

void sign_in_and_repeat(ServerConnection& c, protocol::ByteSpan frame, std::size_t count,
                        std::atomic<std::size_t>& sent) {
    if (!accept_sign_in(c)) return;
    // The loop counts from the caller's value: with `sent` at 3 and `count` at 10, at most 7
    // frames go out. A failed send ends it uncounted.
    while (sent < count && c.send_raw(frame))
        ++sent;
    c.wait_closed();
}

protocol::Bytes amplifying_frame() {
    // Whole fields only: the division drops any remainder.
    constexpr std::size_t kNames = protocol::MAX_PAYLOAD_LEN / protocol::FIELD_HEADER_LEN;
    protocol::Bytes payload;
    payload.reserve(kNames * protocol::FIELD_HEADER_LEN);
    const auto str = static_cast<std::uint8_t>(protocol::FieldType::Str);
    for (std::size_t i = 0; i < kNames; ++i)
        payload.insert(payload.end(), {1, str, 0, 0});  // tag 1, length 0
    return raw_frame(protocol::ServerMessage(protocol::ServerMessage::Capabilities{}).opcode(), 0,
                     payload);
}

}  // namespace lorvane::test
