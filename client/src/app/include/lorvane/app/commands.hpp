// Carrying out one parsed command against the App: whether it may run now, what it changes and
// which requests it queues. Errors of this step begin with a capital letter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/commands/command.hpp"
#include "lorvane/common/result.hpp"

namespace lorvane::app {

struct App;
struct Effect;

inline constexpr std::string_view kRepliesCapability = "replies";

inline constexpr std::string_view kNotConnected = "Not connected; message was not sent";
inline constexpr std::string_view kNoConversationSelected = "No conversation selected";
inline constexpr std::string_view kRepliesUnsupported = "This server does not support replies";
inline constexpr std::string_view kCannotMessageYourself = "Cannot open a PM with yourself";
inline constexpr std::string_view kTypingEnabled = "Typing indicators enabled";
inline constexpr std::string_view kTypingDisabled = "Typing indicators disabled";

// "Message exceeds {} bytes".
std::string message_exceeds_text(std::size_t limit);

// Runs the command; the error text to show when it was refused (nothing changed then, except
// where a command handed over to another feature says otherwise).
Result<void> execute_command(App& app, std::vector<Effect>& effects, commands::Command command);

}  // namespace lorvane::app
