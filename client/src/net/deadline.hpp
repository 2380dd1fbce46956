// Instants of the network task: every one comes from the runtime's clock.
#pragma once

#include <chrono>
#include <optional>

#include "lorvane/net/options.hpp"
#include "lorvane/runtime/runtime.hpp"

namespace lorvane::net {

using runtime::Instant;

// t + d, or none when the sum cannot be represented (then there is no deadline).
inline std::optional<Instant> after(Instant t, Duration d) {
    if (d > Instant::max() - t) return std::nullopt;
    return t + std::chrono::duration_cast<Instant::duration>(d);
}

}  // namespace lorvane::net
