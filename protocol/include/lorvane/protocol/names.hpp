// User names as the server accepts them: the one rule the login form, the commands and the
// voice roster check.
#pragma once

#include <cstddef>
#include <string_view>

namespace lorvane::protocol {

inline constexpr std::size_t kMinUsernameBytes = 2;
inline constexpr std::size_t kMaxUsernameBytes = 32;

// 2 to 32 bytes of a-z, 0-9 and "_".
constexpr bool is_valid_username(std::string_view name) {
    if (name.size() < kMinUsernameBytes || name.size() > kMaxUsernameBytes) return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

}  // namespace lorvane::protocol
