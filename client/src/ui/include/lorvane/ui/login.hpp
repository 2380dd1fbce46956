// The login and registration form, drawn over the whole screen until a sign-in succeeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/term/text.hpp"
#include "lorvane/ui/draw.hpp"

namespace lorvane::ui {

inline constexpr std::string_view kLoginTitle = " lorvane ";
inline constexpr std::string_view kLoginHints = " Tab next · Enter select ";
inline constexpr std::string_view kLoginEscHint = " Esc quit ";
inline constexpr std::string_view kLoginCompactEscHint = "Esc quit";
inline constexpr std::string_view kQuitTiny = "X";
inline constexpr std::string_view kQuitShort = "Quit";
inline constexpr std::string_view kQuitButton = "[ Quit ]";
inline constexpr std::string_view kLoginTab = " Login ";
inline constexpr std::string_view kRegisterTab = " Register ";
inline constexpr std::string_view kLoginButton = "[ Log in ]";
inline constexpr std::string_view kRegisterButton = "[ Register ]";
inline constexpr std::string_view kServerLabel = "Server";
inline constexpr std::string_view kUsernameLabel = "Username";
inline constexpr std::string_view kPasswordLabel = "Password";
inline constexpr std::string_view kInviteLabel = "Invite";

// "Server:" and the like, for the one-row-per-field layout.
std::string dense_label(std::string_view label);
// "○ offline · retry in 3s".
std::string retry_text(std::uint64_t seconds);
// "✗ " and the (already sanitised) error.
std::string error_text(std::string_view error);

// Whole seconds, rounded up, from `now` until the retry instant; 0 once it has passed.
std::uint64_t retry_seconds(app::Instant now, app::Instant at);

// "connect", "secure" and "sign in" with their marks: done before `done`, in progress at it,
// pending after it.
std::vector<term::Span> draw_connect_steps(std::size_t done);
// One red line per wrapped error line.
std::vector<term::Line> error_lines(const std::vector<std::string>& wrapped);

void draw_login_screen(const app::App& app, term::Frame& frame, term::Rect area, ClickSink& out);

}  // namespace lorvane::ui
