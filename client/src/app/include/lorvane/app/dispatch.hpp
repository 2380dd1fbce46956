// The only door into the App: every input, worker event, tick and frame report passes
// handle_app_event, which changes the App and returns the effects it decided, in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/app/click_target.hpp"
#include "lorvane/app/effect.hpp"

namespace lorvane::app {

Effects handle_app_event(App& app, AppEvent event);

// Ends everything that belonged to a connection session: the GIF session, the drafts' transfers,
// voice and its bookkeeping, the radio and its requests.
void reset_session_state(App& app, Effects& effects);

// The event that reports a request the network task never took (its queue was full or closed),
// after each feature has withdrawn the intent it filed for it (the four unsent-request hooks):
// NetEvent::Failed with the pending copy (the request and its conversation, by which the App
// finds its marks), no request id, `error` and the request's own session.
net::NetEvent refused_request_event(App& app, net::OutgoingRequest outgoing, std::string error);

// "disconnected: {}": the status line of a lost connection.
std::string disconnected_text(std::string_view error);

// The target of the last region containing the cell (right and bottom edges saturate).
const ui::ClickTarget* hit_test(const std::vector<ui::ClickRegion>& regions, std::uint16_t column,
                                std::uint16_t row);

}  // namespace lorvane::app
