// The program's one clock vocabulary, without the runtime itself: threads that never touch the
// runtime (audio, devices, the mixer) and plain records name their instants with it too.
#pragma once

#include <chrono>

namespace lorvane::runtime {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

}  // namespace lorvane::runtime
