// Instants of the network task: every one comes from the runtime's clock.
#pragma once

#include <chrono>
#include <optional>

#include "lorvane/net/options.hpp"
#include "lorvane/runtime/runtime.hpp"

namespace lorvane::net {

using TimePoint = runtime::Instant;

// t + d, or none when the sum cannot be represented (then there is no deadline).
inline std::optional<TimePoint> after(TimePoint t, Duration d) {
    if (d > TimePoint::max() - t) return std::nullopt;
    return t + std::chrono::duration_cast<TimePoint::duration>(d);
}

}  // namespace lorvane::net
