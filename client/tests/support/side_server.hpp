// Helpers for tests of side connections against the scripted TLS server: driving the client's
// runtime in real time while the server's threads work, and the server's frames as bytes.
// Header-only; the test links the runtime and lorvane_test_support.
#pragma once

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

#include "lorvane/protocol/request.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "support/server_encoder.hpp"
#include "support/tls_server.hpp"

namespace lorvane::test {

// Runs the runtime's completions until `done` holds (real time: the server has its own threads).
template <class Done>
bool pump_until(runtime::Runtime& rt, Done done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        rt.io_context().restart();
        rt.io_context().run_one_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::vector<std::uint8_t> frame_bytes(const protocol::ServerMessage& message,
                                             std::uint32_t request_id) {
    return *protocol::testing::encode_server_message_bytes(message, request_id);
}

// A length prefix followed by `rest`.
inline std::vector<std::uint8_t> with_length(std::uint32_t length,
                                             std::vector<std::uint8_t> rest = {}) {
    std::vector<std::uint8_t> out = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The next frame the client sent must be exactly `request` with `request_id`.
inline bool read_request(ServerConnection& c, const protocol::ClientRequest& request,
                         std::uint32_t request_id) {
    const auto frame = c.read_frame();
    const auto expected = protocol::encode_request(request, request_id);
    EXPECT_TRUE(frame.has_value());
    EXPECT_TRUE(frame && *frame == *expected) << "the request frame differs";
    return frame && *frame == *expected;
}

}  // namespace lorvane::test
