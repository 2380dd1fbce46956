// Reading one composer line: `parse_command` and its pieces, the name rules shared with the
// voice worker, and every error text of parsing (lower case, shown in the status line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lorvane/commands/command.hpp"
#include "lorvane/common/result.hpp"

namespace lorvane::commands {

inline constexpr std::size_t kMaxParsedMessageBytes = 4000;
inline constexpr std::size_t kMaxTopicBytes = 256;
inline constexpr std::size_t kMaxRadioLinkBytes = 2048;
inline constexpr std::size_t kMaxDeviceNameBytes = 512;

inline constexpr std::string_view kEnterMessageOrCommand = "enter a message or command";
inline constexpr std::string_view kMessageTooLong = "message must be at most 4000 bytes";
inline constexpr std::string_view kMessageBlank = "message cannot be blank";
inline constexpr std::string_view kJoinUsage = "usage: /join name or /create name";
inline constexpr std::string_view kMemberUsage = "usage: /kick user, /ban user, or /unban user";
inline constexpr std::string_view kUsernameRule =
    "username must be 2-32 lowercase ASCII letters, digits, or underscores";
inline constexpr std::string_view kRoomNameRule =
    "room name must be 1-32 lowercase ASCII letters, digits, underscores, or hyphens";
inline constexpr std::string_view kMsgUsage = "usage: /msg user [text]";
inline constexpr std::string_view kTopicTooLong = "topic must be at most 256 bytes";
inline constexpr std::string_view kTypingUsage = "usage: /typing on or /typing off";
inline constexpr std::string_view kMouseUsage = "usage: /mouse on or /mouse off";

inline constexpr std::string_view kRadioUsage =
    "usage: /radio on|off|queue|skip|mute|spectrum [on|off]|upload <path>|add <url>|remove "
    "<id>|volume <0-100>";
inline constexpr std::string_view kRadioSpectrumUsage = "usage: /radio spectrum [on|off]";
inline constexpr std::string_view kRadioVolumeUsage = "usage: /radio volume <0-100>";
inline constexpr std::string_view kRadioRemoveUsage = "usage: /radio remove <track id>";
inline constexpr std::string_view kRadioUploadUsage = "usage: /radio upload <path>";
inline constexpr std::string_view kUploadUnmatchedQuote = "upload path has an unmatched quote";
inline constexpr std::string_view kRadioAddUsage =
    "usage: /radio add <url>; link must be 1-2048 bytes without whitespace or control "
    "characters";
inline constexpr std::string_view kRadioLinkUnmatchedQuote = "radio link has an unmatched quote";

inline constexpr std::string_view kVoiceUsage =
    "usage: /voice on|off|mute|deafen|members|devices|key <F3-F12>|input <name|default>|output "
    "<name|default>|volume <user> <0-200>|test";
inline constexpr std::string_view kVoiceKeyUsage = "usage: /voice key <F3-F12>";
inline constexpr std::string_view kVoiceDeviceUsage =
    "usage: /voice input <name|default> or /voice output <name|default>";
inline constexpr std::string_view kDeviceUnmatchedQuote = "device name has an unmatched quote";
inline constexpr std::string_view kVoiceVolumeUsage = "usage: /voice volume <user> <0-200>";

// "unknown command /{}; use /help".
std::string unknown_command_text(std::string_view name);
// "/{} takes no arguments".
std::string no_arguments_text(std::string_view name);

// The line as a command or message, or the error text to show.
Result<Command> parse_command(std::string_view line);

// (text before the first white space character, everything after that one character). Without
// white space: (the whole text, "").
std::pair<std::string_view, std::string_view> split_command(std::string_view text);
// The one word of `rest` (white space around and between words ignored), else `usage`.
Result<std::string> single_word_argument(std::string_view rest, std::string_view usage);

Result<RadioSubcommand> parse_radio_args(std::string_view args);
Result<VoiceSubcommand> parse_voice_args(std::string_view args);

// 2 to 32 bytes of a-z, 0-9 and "_", else kUsernameRule.
Result<void> validate_username(std::string_view name);
// 1 to 32 bytes of a-z, 0-9, "_" and "-", else kRoomNameRule.
Result<void> validate_room_name(std::string_view name);

// "default" in any mix of ASCII case.
bool is_default_keyword(std::string_view text);
// Whether 3 <= n <= 12 and the text is "F" and n in decimal (no leading zeros).
bool is_function_key_name(std::string_view text, std::uint8_t n);

}  // namespace lorvane::commands
