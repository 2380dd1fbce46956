// Small helpers for building raw (also malformed) field bytes in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "lorvane/protocol/field.hpp"
#include "lorvane/protocol/frame.hpp"

namespace lorvane::protocol::test {

// One field with a declared length equal to the value size.
inline Bytes field(std::uint8_t tag, std::uint8_t type, const Bytes& value) {
    Bytes out = {tag, type, static_cast<std::uint8_t>(value.size() >> 8),
                 static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// A frame's payload as plain bytes, and plain bytes as a frame's payload.
inline Bytes plain(const FrameBytes& payload) {
    return Bytes(payload.begin(), payload.end());
}
inline FrameBytes frame_bytes(const Bytes& payload) {
    return FrameBytes(payload.begin(), payload.end());
}

inline Bytes str_value(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes be(std::uint64_t value, int width) {
    Bytes out;
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

inline Bytes uint_field(std::uint8_t tag, std::uint64_t value, int width) {
    return field(tag, 1, be(value, width));
}
inline Bytes bool_field(std::uint8_t tag, bool value) {
    return field(tag, 2, Bytes{static_cast<std::uint8_t>(value ? 1 : 0)});
}
inline Bytes str_field(std::uint8_t tag, std::string_view s) {
    return field(tag, 3, str_value(s));
}
inline Bytes struct_field(std::uint8_t tag, const Bytes& nested) {
    return field(tag, 5, nested);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace lorvane::protocol::test
