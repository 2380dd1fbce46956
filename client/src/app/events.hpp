// The arms of handle_app_event, one per kind of input.
#pragma once

#include <string>

#include "lorvane/app/app.hpp"
#include "lorvane/app/effect.hpp"

namespace lorvane::app {

void handle_key(App& app, const term::KeyEvent& key, Effects& effects);
void handle_mouse(App& app, const term::MouseEvent& mouse, Effects& effects);
void handle_network(App& app, net::NetEvent event, Effects& effects);
void handle_radio(App& app, radio::RadioEvent event, Effects& effects);
void handle_attachment(App& app, attachments::AttachmentEvent event);
void handle_clipboard_image(App& app, AppEvent::ClipboardImage image, Effects& effects);
// True when it changed anything a frame shows.
bool handle_tick(App& app, Instant now, Effects& effects);

// The outcomes of carrying effects out.
// A status line the dispatcher reports; it replaces the current one as it is, without a local
// line.
void show_effect_status(App& app, AppEvent::EffectStatus status);
// The terminal did not switch mouse reporting: capture is off and the status says why.
void mouse_capture_failed(App& app, std::string status);
// A request the network task never took: each feature withdraws the intent it filed for it.
void discard_unsent(App& app, const protocol::ClientRequest& request);

// Stops voice and the radio and forgets their requests: participants, join intents, radio
// states and tune-in and stream intents.
void reset_voice_and_radio(App& app, Effects& effects);

}  // namespace lorvane::app
