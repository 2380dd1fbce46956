// The login and registration form: shown until a sign-in succeeds. Enter validates the fields,
// prepares the App for the new connection and asks for it with Effect::Connect.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/commands/parser.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/input/text_field.hpp"
#include "lorvane/term/event.hpp"

namespace lorvane::app {

struct App;
struct Effect;

using commands::kUsernameRule;
inline constexpr std::string_view kPasswordRule = "Password must be 8-128 bytes";
inline constexpr std::string_view kInviteRule = "Invite code must be 16 characters";

// Items of the focus ring. After the password come, in log-in mode, the submit and Quit
// buttons; in register mode the invite field, then the two buttons.
inline constexpr std::size_t kFocusModeSwitch = 0;
inline constexpr std::size_t kFocusServer = 1;
inline constexpr std::size_t kFocusUsername = 2;
inline constexpr std::size_t kFocusPassword = 3;
inline constexpr std::size_t kFocusInvite = 4;  // register mode only

struct LoginForm {
    // Every field wipes the text it stops holding: the password and invite are secrets.
    input::TextField server;
    input::TextField username;
    input::TextField password;
    input::TextField invite;
    std::optional<std::string> error;
    std::optional<std::filesystem::path> ca_cert;  // from the settings; not shown
    std::size_t focus = kFocusUsername;
    bool register_mode = false;

    // 6 items in log-in mode, 7 in register mode.
    std::size_t item_count() const { return register_mode ? 7 : 6; }
    std::size_t submit_item() const { return register_mode ? 5 : 4; }
    std::size_t quit_item() const { return register_mode ? 6 : 5; }
    // The text field of a focus index, if that item is one in the current mode.
    input::TextField* field(std::size_t item);
};

// The form as the settings fill it: the server as "host:port" ("[host]:port" for a host with
// a colon), the user name, focus on the password when a name is known, else on the name.
LoginForm login_form_from_settings(const config::ClientConfig& config);

// Every key while the login screen is shown.
void handle_login_key(App& app, const term::KeyEvent& key, std::vector<Effect>& effects);

// Pasted text goes into the focused field while no connection attempt runs; the pasted copy
// is wiped afterwards, since it may be a password or an invite.
void paste_into_login_form(App& app, std::string& text);

}  // namespace lorvane::app
