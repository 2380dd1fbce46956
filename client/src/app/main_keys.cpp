#include "lorvane/app/main_keys.hpp"

#include "lorvane/app/app.hpp"
#include "lorvane/app/effect.hpp"

namespace lorvane::app {
namespace {

// The command tables come with the command parser; until then no line has suggestions.
bool has_command_suggestions(const App&) {
    return false;
}

}  // namespace

bool command_popup_active(const App& app) {
    return app.own_name && !app.phase.is<ConnectionPhase::Disconnected>() &&
           !app.completion_dismissed && !app.overlay.is_open() && !app.selected_message_id &&
           has_command_suggestions(app);
}

bool handle_command_popup_key(App&, const term::KeyEvent&, Effects&) {
    return false;
}

void move_completion(App&, bool) {}

void complete_command(App&, std::size_t, Effects&) {}

bool handle_main_key(App&, const term::KeyEvent&, Effects&) {
    return false;
}

void submit_composer(App&, Effects&) {}

}  // namespace lorvane::app
