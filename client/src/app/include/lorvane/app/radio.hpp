// The App side of the room radio: stopping it, the radio pane's clicks, the radio state
// requests, the undoing of radio requests that failed or could not be sent, and the worker's
// events.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lorvane/commands/command.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/protocol/request.hpp"
#include "lorvane/radio/messages.hpp"
#include "lorvane/term/event.hpp"
#include "lorvane/ui/click.hpp"

namespace lorvane::app {

struct App;
struct Effect;

// A status that stays while its add-radio-link request is pending.
inline constexpr std::string_view kAddingRadioLink = "Adding radio link";

// A /radio command; the error text to show, if any.
Result<void> run_radio_command(App& app, commands::RadioSubcommand command,
                               std::vector<Effect>& effects);
// Turns the radio off locally; a tuned radio advances its generation and the worker stops.
void stop_radio(App& app, std::vector<Effect>& effects);
// True when the target is one of the radio pane's.
bool radio_skip_vote(App& app, const ui::ClickTarget& target, const term::MouseEvent& mouse,
                     std::vector<Effect>& effects);
// Asks the server for a room's radio state (once, unless forced).
void radio_request_allowed(App& app, std::uint64_t room_id, bool force,
                           std::vector<Effect>& effects);
void radio_request_failed(App& app, const protocol::ClientRequest& request,
                          std::optional<std::uint64_t> generation, std::vector<Effect>& effects);
void discard_unsent_radio_request(App& app, const protocol::ClientRequest& request);
// A worker event of the current session (the dispatcher checks the session).
void apply_radio_event(App& app, radio::RadioEvent event, std::vector<Effect>& effects);

}  // namespace lorvane::app
