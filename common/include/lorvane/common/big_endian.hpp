// Unsigned integers stored most significant byte first, as the wire formats and PNG store them.
// These only read: the caller has checked that the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lorvane {

// The first `width` bytes at p (at most 8) as one number; 0 for width 0.
constexpr std::uint64_t read_be(const std::uint8_t* p, std::size_t width) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

constexpr std::uint16_t read_be16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(read_be(p, 2));
}

constexpr std::uint32_t read_be32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(read_be(p, 4));
}

}  // namespace lorvane
