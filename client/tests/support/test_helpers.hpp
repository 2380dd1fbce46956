// Small helpers shared by the tests of several modules. Header-only, with no dependency beyond
// the standard library (target lorvane_test_helpers).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace lorvane::test {

// `count` samples of a sine wave of `hz` and peak `amplitude` at `rate` samples a second,
// from sample number `first` on (so that calls for consecutive stretches continue one tone).
inline std::vector<float> sine(std::uint32_t rate, double hz, double amplitude, std::size_t count,
                               std::size_t first = 0) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(first + i) /
                                 static_cast<double>(rate)));
    }
    return out;
}

// Sets a flag when destroyed: shows that a coroutine's frame unwound.
struct SetOnExit {
    bool* flag;
    ~SetOnExit() { *flag = true; }
};

}  // namespace lorvane::test
