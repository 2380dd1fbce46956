// Small helpers shared by the tests of several modules. Header-only, with no dependency beyond
// the standard library (target lorvane_test_helpers).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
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

// Counts allocations and records, for each release, whether the block was all zeros: shows that
// a buffer holding a secret is wiped before it goes back.
class WatchingResource : public std::pmr::memory_resource {
public:
    std::vector<bool> released_zeroed;
    std::size_t allocated = 0;

private:
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        ++allocated;
        return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        const auto* b = static_cast<const std::uint8_t*>(p);
        released_zeroed.push_back(std::all_of(b, b + bytes, [](std::uint8_t x) { return x == 0; }));
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    bool do_is_equal(const memory_resource& other) const noexcept override {
        return this == &other;
    }
};

}  // namespace lorvane::test
