// Kept apart from everything else: <X11/Xlib.h> defines macros (None, Bool, Status) that break
// other headers, GoogleTest's among them.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <memory>

#include "lorvane/platform/key_source.hpp"

namespace lorvane::platform {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

class X11KeySource final : public KeySource {
public:
    explicit X11KeySource(std::unique_ptr<Display, DisplayCloser> display)
        : display_(std::move(display)) {
        // Where each function key sits in the server's keymap; a key that has no keycode on
        // this server is never reported held.
        for (int n = 1; n <= MAX_FUNCTION_KEY; ++n) {
            keycodes_[static_cast<std::size_t>(n - 1)] =
                XKeysymToKeycode(display_.get(), static_cast<KeySym>(XK_F1 + n - 1));
        }
    }

    HeldKeys held_keys() override {
        std::array<char, 32> keymap{};
        XQueryKeymap(display_.get(), keymap.data());
        HeldKeys held;
        for (int n = 1; n <= MAX_FUNCTION_KEY; ++n) {
            const unsigned code = keycodes_[static_cast<std::size_t>(n - 1)];
            if (code == 0) continue;
            const auto byte = static_cast<unsigned char>(keymap[code / 8]);
            if ((byte >> (code % 8)) & 1U) held.set(static_cast<std::size_t>(VK_F1 + n - 1));
        }
        return held;
    }

private:
    std::unique_ptr<Display, DisplayCloser> display_;
    std::array<KeyCode, MAX_FUNCTION_KEY> keycodes_{};
};

}  // namespace

Result<std::unique_ptr<KeySource>> open_x11_key_source() {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) return err(std::string(kNoKeyDisplay));
    return std::unique_ptr<KeySource>(std::make_unique<X11KeySource>(std::move(display)));
}

}  // namespace lorvane::platform
