/*
 * Turns a function-key name into its key code; every refused name gets the same error text.
 */
#include "lorvane/platform/key_source.hpp"

#include <charconv>

namespace lorvane::platform {

Result<KeyCode> parse_keycode(std::string_view name) {
    if (name.size() < 2 || name.size() > 3 || name[0] != 'F' || name[1] == '0') {
        return err(std::string(kParseKeycodeFailed));
    }
    int n = 0;
    const auto* end = name.data() + name.size();
    const auto [ptr, ec] = std::from_chars(name.data() + 1, end, n);
    // The ptr check refuses trailing characters: in "F1x" the number ends before the x.
    if (ec != std::errc{} || ptr != end || n < 1 || n > MAX_FUNCTION_KEY) {
        return err(std::string(kParseKeycodeFailed));
    }
    return static_cast<KeyCode>(VK_F1 + n - 1);
}

}  // namespace lorvane::platform
