// The only door into the App: every input, worker event, tick and frame report passes
// handle_app_event, which changes the App and returns the effects it decided, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/app/click_target.hpp"
#include "lorvane/app/effect.hpp"

namespace lorvane::app {

Effects handle_app_event(App& app, AppEvent event);

// The session of a connection-level network event that ends voice and resets the radio before
// the App takes it in: Progress, Disconnected or Closed of the App's session or a newer one.
std::optional<std::uint64_t> connection_reset_session(const AppEvent& event,
                                                      std::uint64_t app_session);

// The one input of a main loop's turn (terminal, network, the workers, the tick): for a
// connection-level event of the App's session or a newer one, the first effects are
// VoiceCommand::Leave and then RadioCommand::Reset with that event's session, decided before
// the event is handled; then handle_app_event. Events the effect dispatcher feeds back go to
// handle_app_event alone.
Effects handle_turn_input(App& app, AppEvent event);

// Ends everything that belonged to a connection session: the GIF session, the drafts' transfers,
// voice and its bookkeeping, the radio and its requests.
void reset_session_state(App& app, Effects& effects);

// The event that reports a request the network task never took (its queue was full or closed):
// NetEvent::Failed with the pending copy (the request and its conversation, by which the App
// finds its marks), no request id, `error` and the request's own session. The App has withdrawn
// the intents it filed for the request before (AppEvent::RequestUnsent).
net::NetEvent refused_request_event(net::OutgoingRequest outgoing, std::string error);

// "disconnected: {}": the status line of a lost connection.
std::string disconnected_text(std::string_view error);

// The target of the last region containing the cell (right and bottom edges saturate).
const ClickTarget* hit_test(const std::vector<ClickRegion>& regions, std::uint16_t column,
                            std::uint16_t row);

}  // namespace lorvane::app
