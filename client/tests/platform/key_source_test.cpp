/*
 * Checks that the names F1 to F24 parse to virtual key codes, and that the X11 key source reports
 * an error when no display is set.
 */
#include "lorvane/platform/key_source.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace lorvane::platform {
namespace {

TEST(KeySource, FunctionKeysParseToTheirVirtualKeyCodes) {
    // The codes run on from F1 at 0x70, so F13 is 0x70 + 12 = 0x7C.
    const std::pair<const char*, int> good[] = {{"F1", 0x70},  {"F3", 0x72},  {"F9", 0x78},
                                                {"F12", 0x7B}, {"F13", 0x7C}, {"F24", 0x87}};
    for (auto [name, code] : good) {
        auto parsed = parse_keycode(name);
        ASSERT_TRUE(parsed) << name;
        EXPECT_EQ(*parsed, code) << name;
    }
    for (const char* name :
         {"", "F", "F0", "F25", "F09", "f9", "F9 ", " F9", "G9", "F1x", "F100"}) {
        auto parsed = parse_keycode(name);
        ASSERT_FALSE(parsed) << name;
        EXPECT_EQ(parsed.error(), "failed to parse keycode");
    }
}

// Wayland-only and headless sessions have no X key state to read.
TEST(KeySource, WithoutADisplayTheX11SourceCannotOpen) {
    const char* old = std::getenv("DISPLAY");
    // Copied because unsetenv() may invalidate the pointer. The variable is restored before the
    // assertions, so a failure cannot leave later tests without it.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("DISPLAY");
    auto source = open_x11_key_source();
    if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error(), kNoKeyDisplay);
}

}  // namespace
}  // namespace lorvane::platform
