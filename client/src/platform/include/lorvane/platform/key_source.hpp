// The global key state of the desktop session, whatever window has the focus: the stand-in for
// the console's asynchronous key state. Keys are named by their Windows virtual-key codes so that
// a key name means the same key everywhere.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lorvane/common/result.hpp"

namespace lorvane::platform {

using KeyCode = std::uint8_t;
// Bit k is set when the key with code k is held.
using HeldKeys = std::bitset<256>;

inline constexpr KeyCode VK_F1 = 0x70;
inline constexpr int MAX_FUNCTION_KEY = 24;  // F1 to F24: 0x70 to 0x87

inline constexpr std::string_view kParseKeycodeFailed = "failed to parse keycode";
inline constexpr std::string_view kNoKeyDisplay =
    "no X display to read the keyboard from (DISPLAY is unset or unreachable)";

// "F1" to "F24" (exact case) give 0x70 to 0x87; anything else fails with kParseKeycodeFailed.
Result<KeyCode> parse_keycode(std::string_view name);

// Answers which keys are held right now. One source belongs to one thread.
class KeySource {
public:
    virtual ~KeySource() = default;
    virtual HeldKeys held_keys() = 0;
};

// Makes a key source on the thread that will use it; the error text when none can be made.
using KeySourceFactory = std::function<Result<std::unique_ptr<KeySource>>()>;

// The X server named by DISPLAY, polled with XQueryKeymap; fails without a reachable display
// (Wayland-only and headless sessions).
Result<std::unique_ptr<KeySource>> open_x11_key_source();

}  // namespace lorvane::platform
