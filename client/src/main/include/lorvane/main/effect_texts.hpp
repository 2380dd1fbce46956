// The fixed texts with which the effect dispatcher reports an effect it could not carry out;
// the application core receives them inside the events the dispatcher feeds back.
#pragma once

#include <string_view>

namespace lorvane::main {

inline constexpr std::string_view kNetworkQueueFull =
    "Network queue is full; request was not sent.";
inline constexpr std::string_view kNetworkUnavailable =
    "Network task is unavailable; request was not sent.";
inline constexpr std::string_view kConnectNotQueued = "Connection could not be queued; try again.";
inline constexpr std::string_view kImageWorkerUnavailable = "Image worker is unavailable or busy";

}  // namespace lorvane::main
