// Overlays: replacing the open panel, its keys and rows, the message-action menu.
#pragma once

#include <cstdint>
#include <vector>

#include "lorvane/app/notices.hpp"
#include "lorvane/app/overlay.hpp"
#include "lorvane/term/event.hpp"

namespace lorvane::app {

struct App;
struct Effect;

// The only writer of `overlay`: also empties the click regions, resets the overlay scroll and
// drops the emoji context unless the new overlay is the emoji picker.
void set_overlay(App& app, Overlay overlay);
// True when an overlay is open and took the key.
bool handle_overlay_key(App& app, const term::KeyEvent& key, std::vector<Effect>& effects);
void select_overlay_item(App& app, std::size_t row, std::vector<Effect>& effects);
// 0 Reply, 1 React, 2 Copy.
void run_message_action(App& app, std::uint8_t action, std::vector<Effect>& effects);
// Whether the notice was made on the current connection's account.
bool same_identity(const App& app, const DeliveryNotice& notice);

}  // namespace lorvane::app
