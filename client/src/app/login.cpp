/*
 * Runs the login screen: it fills the form from the settings, routes keys and pasted text into it,
 * and turns a valid submission into a connect effect. Enter leads from handle_login_key() to
 * submit(), which has connect_params_from() check the form before any application state is
 * touched. The connection phase is the shared switch: submit() sets it to Connecting, and from
 * then on the key handler uses the narrower set of bindings and accepts no second submission.
 */
#include "lorvane/app/login.hpp"

#include "lorvane/protocol/names.hpp"

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/key_bindings.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/requests.hpp"
#include "lorvane/app/voice.hpp"

namespace lorvane::app {
namespace {

// The checks of a submission, in order; the first failing one gives the form's error.
Result<net::ConnectParams> connect_params_from(const LoginForm& form) {
    auto address = config::parse_server_address(form.server.text(), config::kDefaultPort);
    if (!address) return err(std::move(address).error());
    if (!protocol::is_valid_username(form.username.text())) return err(std::string(kUsernameRule));
    // The length is counted in bytes, not characters, and both limits are inclusive: 8 and 128
    // pass, 7 and 129 do not.
    const std::size_t password_bytes = form.password.text().size();
    if (password_bytes < 8 || password_bytes > 128) return err(std::string(kPasswordRule));
    // The invite counts only when registering. Text left in that field after switching back to
    // login neither blocks the form nor, further down, reaches the parameters.
    if (form.register_mode && form.invite.text().size() != 16) {
        return err(std::string(kInviteRule));
    }
    net::ConnectParams params;
    params.host = std::move(address->host);
    params.username = std::string(form.username.text());
    params.password = protocol::SecretString(form.password.text());
    if (form.register_mode) params.invite = protocol::SecretString(form.invite.text());
    params.ca_cert = form.ca_cert;
    // Only the host was moved out of the address, so its port can still be read here.
    params.port = address->port;
    return params;
}

// Another account or server: nothing of the old account's conversations may remain.
void drop_account_state(App& app) {
    // Assigning an empty value also drops the current conversation and the selected message, which
    // must not point into another account's data.
    app.conversations = {};
    app.members.queue.clear();
    app.members.in_flight.clear();
    app.composer = {};
    app.typing.others.clear();
    app.images.previews.clear();
    app.attachments.drafts.clear();
    app.connection.signed_in_before = false;
}

void submit(App& app, Effects& effects) {
    // A rejected form changes nothing but the error text: voice, overlay and conversations stay as
    // they were.
    auto params = connect_params_from(app.login);
    if (!params) {
        app.login.error = std::move(params).error();
        return;
    }
    stop_voice(app, effects);
    forget_voice_connection(app);
    if (app.overlay.current.is<Overlay::VoiceMembers>() ||
        app.overlay.current.is<Overlay::VoiceDevices>()) {
        set_overlay(app, Overlay::None{});
    }
    // Taken from the parameters now, because the connect effect at the end moves them away.
    Identity identity = session_identity(*params);
    // Signing in again with the same identity keeps conversations and drafts. The comparison has
    // to come before the new identity is stored.
    if (!app.connection.identity || *app.connection.identity != identity) drop_account_state(app);
    app.connection.identity = std::move(identity);
    app.connection.own_name.reset();
    app.connection.phase = ConnectionPhase::Connecting{};
    app.login.error.reset();
    app.connection.max_message_bytes = kDefaultMaxMessageBytes;
    effects.push_back(Effect::Connect{std::move(*params)});
}

}  // namespace

input::TextField* LoginForm::field(std::size_t item) {
    switch (item) {
        case kFocusServer:
            return &server;
        case kFocusUsername:
            return &username;
        case kFocusPassword:
            return &password;
        case kFocusInvite:
            // Outside register mode the invite is no field at all, so keys and pasted text cannot
            // reach it.
            return register_mode ? &invite : nullptr;
        default:
            return nullptr;
    }
}

LoginForm login_form_from_settings(const config::ClientConfig& config) {
    LoginForm form;
    // A colon in the host marks an IPv6 literal, which needs brackets to keep its own colons apart
    // from the port's: host "::1" with port 7000 becomes "[::1]:7000".
    const bool bracket = config.server.find(':') != std::string::npos;
    std::string server = bracket ? "[" + config.server + "]" : config.server;
    server += ":" + std::to_string(config.port);
    form.server.set_text(std::move(server));
    form.username.set_text(config.username);
    form.ca_cert = config.ca_cert;
    form.focus = config.username.empty() ? kFocusUsername : kFocusPassword;
    return form;
}

void handle_login_key(App& app, const term::KeyEvent& key, Effects& effects) {
    LoginForm& form = app.login;
    const bool connecting = !app.connection.phase.is<ConnectionPhase::Disconnected>();
    // While a connection attempt runs only the way to the Quit button is open.
    const std::optional<KeyAction> action =
        key_action(connecting ? KeyContext::LoginConnecting : KeyContext::Login, key);
    if (!action) {
        if (connecting) return;
        if (input::TextField* field = form.field(form.focus)) {
            input::handle_field_key(*field, key);
        }
        return;
    }
    switch (*action) {
        case KeyAction::Quit:
            effects.push_back(Effect::Quit{});
            return;
        case KeyAction::LoginEnter:
            // Enter on the Quit item quits even while connecting; on every other item, text fields
            // included, it submits the form.
            if (form.focus == form.quit_item()) {
                effects.push_back(Effect::Quit{});
            } else if (!connecting) {
                submit(app, effects);
            }
            return;
        case KeyAction::FocusQuit:
            form.focus = form.quit_item();
            return;
        case KeyAction::LoginSideways:
            if (form.focus == kFocusModeSwitch) {
                form.register_mode = !form.register_mode;
                form.error.reset();
            } else if (input::TextField* field = form.field(form.focus)) {
                input::handle_field_key(*field, key);
            }
            return;
        case KeyAction::FocusNext:
            form.focus = (form.focus + 1) % form.item_count();
            return;
        case KeyAction::FocusPrevious:
            // The index is unsigned, so stepping back from 0 is handled apart instead of
            // subtracting.
            form.focus = form.focus == 0 ? form.item_count() - 1 : form.focus - 1;
            return;
        default:
            return;
    }
}

void paste_into_login_form(App& app, std::string& text) {
    if (input::TextField* field = app.login.field(app.login.focus)) field->insert(text);
    // Wiped even when no field took the text, since it may be a password.
    input::wipe_string(text);
}

}  // namespace lorvane::app
