// Server-side steps for tests and benchmarks that need a signed-in client before the part they
// are about: the sign-in exchange, and the largest frame whose decoded form is many times its
// size.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "lorvane/protocol/field.hpp"
#include "support/tls_server.hpp"

namespace lorvane::test {

// Handshake, Hello/Welcome and an Authenticated reply to the login; false when the client did
// not follow.
bool accept_sign_in(ServerConnection& c, const std::string& user = "alice");

// After the sign-in, sends `frame` up to `count` times, adding each one sent to `sent`, then
// waits until the client closes.
void sign_in_and_repeat(ServerConnection& c, protocol::ByteSpan frame, std::size_t count,
                        std::atomic<std::size_t>& sent);

// The wire bytes of a Capabilities frame of the largest payload whose every name is empty:
// 4 bytes each on the wire, each a std::string in a vector that grew by doubling once decoded
// (about 8 MiB for the 1 MiB frame).
protocol::Bytes amplifying_frame();

}  // namespace lorvane::test
