// Unsigned arithmetic that stops at the type's bounds instead of wrapping.
#pragma once

#include <concepts>
#include <limits>

namespace lorvane {

template <std::unsigned_integral T>
constexpr T sat_add(T a, T b) {
    T r = static_cast<T>(a + b);
    return r < a ? std::numeric_limits<T>::max() : r;
}

template <std::unsigned_integral T>
constexpr T sat_sub(T a, T b) {
    return a > b ? static_cast<T>(a - b) : T{0};
}

template <std::unsigned_integral T>
constexpr T sat_mul(T a, T b) {
    if (a != 0 && b > std::numeric_limits<T>::max() / a) return std::numeric_limits<T>::max();
    return static_cast<T>(a * b);
}

}  // namespace lorvane
