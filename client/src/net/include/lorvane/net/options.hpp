// Every time and size limit of the network task.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace lorvane::net {

using Duration = std::chrono::nanoseconds;

struct NetOptions {
    std::vector<Duration> reconnect_backoff;
    Duration connect_timeout;
    Duration tls_timeout;
    Duration welcome_timeout;
    Duration sign_in_timeout;
    Duration write_timeout;
    Duration partial_frame_timeout;
    Duration keepalive_interval;
    Duration pong_timeout;
    Duration event_timeout;
    std::uint64_t max_pending_replies = 0;

    // The values in force in the program.
    static NetOptions defaults();

    // True when the options may be used: no zero duration, a non-empty backoff list and
    // 1..4096 pending replies.
    bool validate() const;
};

// The fixed capacity of the request queue (not an option).
inline constexpr std::size_t kRequestQueueCapacity = 256;

// The partial-frame limit while the greeting and the sign-in reply are awaited.
inline constexpr Duration kHandshakePartialFrameLimit = std::chrono::seconds(60);

}  // namespace lorvane::net
