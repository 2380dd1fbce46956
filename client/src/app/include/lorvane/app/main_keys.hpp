// The keys of the signed-in main screen, the command-completion popup and the composer's
// submission.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "lorvane/term/event.hpp"

namespace lorvane::app {

struct App;
struct Effect;

inline constexpr std::string_view kCompletionTooLong = "Command completion exceeds the input limit";
inline constexpr std::string_view kReactionsUnsupported = "This server does not support reactions";
inline constexpr std::string_view kInvalidAttachmentCaption = "Invalid attachment caption";

// Whether the command-completion popup shows (also what the drawing code tests).
bool command_popup_active(const App& app);
// A popup key (Esc, Up, Down, Tab, BackTab, Enter) while the popup shows; false for other
// keys.
bool handle_command_popup_key(App& app, const term::KeyEvent& key, std::vector<Effect>& effects);
void move_completion(App& app, bool up);
void complete_command(App& app, std::size_t row, std::vector<Effect>& effects);
// True when a main-screen binding took the key.
bool handle_main_key(App& app, const term::KeyEvent& key, std::vector<Effect>& effects);
// Enter in the composer.
void submit_composer(App& app, std::vector<Effect>& effects);

}  // namespace lorvane::app
