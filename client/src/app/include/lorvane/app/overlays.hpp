// Overlays: replacing the open panel, its keys and rows, the message-action menu and the
// review of delivery notices with their retry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/notices.hpp"
#include "lorvane/app/overlay.hpp"
#include "lorvane/term/event.hpp"

namespace lorvane::app {

struct App;
struct Effect;

inline constexpr std::string_view kReconnectBeforeRetry =
    "Reconnect to the original server and account before retrying";
inline constexpr std::string_view kRetryNeedsIdentity =
    "Retry requires the original server and account";

// The entries of the message-action menu.
inline constexpr std::uint8_t kReplyAction = 0;
inline constexpr std::uint8_t kReactAction = 1;
inline constexpr std::uint8_t kCopyAction = 2;

// The only writer of `overlay`: also empties the click regions, resets the overlay scroll and
// drops the emoji context unless the new overlay is the emoji picker.
void set_overlay(App& app, Overlay overlay);
// True when an overlay is open and took the key (every key while one is open).
bool handle_overlay_key(App& app, const term::KeyEvent& key, std::vector<Effect>& effects);
// The keys of the conversation finder and the quick-reaction picker; false for other overlays.
bool handle_picker_key(App& app, const term::KeyEvent& key, std::vector<Effect>& effects);
// A click on an overlay row.
void select_overlay_item(App& app, std::size_t row, std::vector<Effect>& effects);
// kReplyAction, kReactAction or kCopyAction on the menu's message.
void run_message_action(App& app, std::uint8_t action, std::vector<Effect>& effects);
// Whether the notice was made on the current connection's account.
bool same_identity(const App& app, const DeliveryNotice& notice);
// A message text as it goes to the clipboard: line feeds kept, tabs and carriage returns as
// spaces, control and direction-override characters as "?", broken bytes as U+FFFD.
std::string copyable_text(std::string_view text);

}  // namespace lorvane::app
