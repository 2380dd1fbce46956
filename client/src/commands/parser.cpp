/*
 * Turns one composer line into a Command value or into the error text to show. parse_command
 * settles blank lines and plain messages first, then splits off the command name and matches it,
 * passing the longer cases to helpers; radio and voice arguments are split once more to find a
 * sub-command. A failure travels up unchanged as the error of a Result, so the first check that
 * fails decides which text the user sees, and the order of checks is part of the behaviour. No
 * state is kept between calls.
 */
#include "lorvane/commands/parser.hpp"

#include "lorvane/protocol/names.hpp"

#include <limits>
#include <string>

#include "lorvane/commands/text.hpp"
#include "lorvane/common/ascii.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/protocol/gif.hpp"

namespace lorvane::commands {
namespace {

using C = Command;
using R = RadioSubcommand;
using V = VoiceSubcommand;

// Counted in bytes, which equals characters for an accepted name because is_name_char admits ASCII
// only.
constexpr std::size_t kMaxNameBytes = 32;

bool is_name_char(char c, bool hyphen) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (hyphen && c == '-');
}

// The length is tested before the loop, so an overlong name is refused without scanning it.
bool is_name(std::string_view name, std::size_t min, bool hyphen) {
    if (name.size() < min || name.size() > kMaxNameBytes) return false;
    for (char c : name) {
        if (!is_name_char(c, hyphen)) return false;
    }
    return true;
}

// Removes at most one leading `c`: "@bob" becomes "bob", but "@@bob" becomes "@bob" and then fails
// name validation.
std::string_view drop_one(std::string_view text, char c) {
    if (!text.empty() && text.front() == c) text.remove_prefix(1);
    return text;
}

// Keeps trailing white space, which trim_white_space would remove. The pointer difference is the
// number of leading bytes dropped, so this depends on the trimmed view pointing into the same
// buffer as `text`.
std::string_view trim_leading(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool has_white_space(std::string_view text) {
    return find_white_space(text).len != 0;
}

// The user word of /kick, /ban, /unban, /msg and /voice volume; one leading "@" is dropped.
Result<std::string> user_argument(std::string_view word) {
    // The "@" must go before validation, since the returned name is the bare one.
    word = drop_one(word, '@');
    if (auto valid = validate_username(word); !valid) return err(std::move(valid.error()));
    return std::string(word);
}

// A text that begins with a quote character must end with the same one after it; the text
// between is the value. Other texts are used unchanged.
Result<std::string_view> unquote(std::string_view text, std::string_view unmatched) {
    // Only the first character decides whether quoting applies, so a quote in the middle or only
    // at the end stays part of the value.
    if (text.empty() || (text.front() != '"' && text.front() != '\'')) return text;
    // The size test refuses a lone quote character, which would otherwise match itself as both
    // opening and closing quote and make the length below wrap around.
    if (text.size() < 2 || text.back() != text.front()) return err(std::string(unmatched));
    return text.substr(1, text.size() - 2);
}

// The limit of 255 given to parse_decimal keeps the narrowing cast lossless; `max` then sets the
// caller's own range. An empty text gives nullopt, so callers need no separate check for a missing
// number.
std::optional<std::uint8_t> parse_percent(std::string_view text, std::uint8_t max) {
    const std::optional<std::uint64_t> value = parse_decimal(text, 255);
    if (!value || *value > max) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

Result<Command> room_command(std::string_view name, std::string_view rest) {
    Result<std::string> word = single_word_argument(rest, kJoinUsage);
    if (!word) return err(std::move(word.error()));
    // `room` is a view into the string held by `word`, so `word` has to outlive it; the command
    // gets its own copy.
    const std::string_view room = drop_one(*word, '#');
    if (auto valid = validate_room_name(room); !valid) return err(std::move(valid.error()));
    if (name == "join") return Command{C::Join{std::string(room)}};
    // Any name other than "join" ends up here, so callers must pass only "join" or "create".
    return Command{C::Create{std::string(room)}};
}

Result<Command> member_command(std::string_view name, std::string_view rest) {
    Result<std::string> word = single_word_argument(rest, kMemberUsage);
    if (!word) return err(std::move(word.error()));
    Result<std::string> user = user_argument(*word);
    if (!user) return err(std::move(user.error()));
    if (name == "kick") return Command{C::Kick{std::move(*user)}};
    if (name == "ban") return Command{C::Ban{std::move(*user)}};
    // As in room_command, the last case is the fallback: the caller must have limited `name` to
    // "kick", "ban" and "unban".
    return Command{C::Unban{std::move(*user)}};
}

Result<Command> msg_command(std::string_view rest) {
    // Leading white space is skipped first, or split_command would return an empty user word for
    // "/msg  bob". After the user only one white space character is consumed, so further spaces
    // remain part of the message.
    const auto [word, message] = split_command(trim_leading(rest));
    const std::string_view user_word = drop_one(word, '@');
    // A missing user, or a lone "@", gets the usage text instead of the username rule.
    if (user_word.empty()) return err(std::string(kMsgUsage));
    // Takes `word`, not `user_word`, because user_argument drops the "@" itself; passing the
    // stripped word would let "@@bob" through.
    Result<std::string> user = user_argument(word);
    if (!user) return err(std::move(user.error()));
    // A blank message counts as none and is tested before the length, so a long run of spaces
    // still yields a plain Msg without text.
    if (trim_white_space(message).empty()) return Command{C::Msg{std::move(*user), std::nullopt}};
    if (message.size() > kMaxParsedMessageBytes) return err(std::string(kMessageTooLong));
    return Command{C::Msg{std::move(*user), std::string(message)}};
}

Result<Command> switch_command(std::string_view rest, std::string_view usage, bool typing) {
    const std::string_view word = trim_white_space(rest);
    // The match is exact and case-sensitive; after it, a word that is not "on" can only be "off".
    if (word != "on" && word != "off") return err(std::string(usage));
    if (typing) return Command{C::Typing{word == "on"}};
    return Command{C::Mouse{word == "on"}};
}

// The sub-command word and its trimmed rest.
std::pair<std::string_view, std::string_view> split_subcommand(std::string_view args) {
    // Trimming before the split keeps leading spaces from producing an empty word; trimming after
    // it lets callers test `rest.empty()` for "no argument".
    const auto [word, rest] = split_command(trim_white_space(args));
    return {word, trim_white_space(rest)};
}

Result<RadioSubcommand> radio_upload(std::string_view rest) {
    if (rest.empty()) return err(std::string(kRadioUploadUsage));
    Result<std::string_view> path = unquote(rest, kUploadUnmatchedQuote);
    if (!path) return err(std::move(path.error()));
    // Tested again after unquoting, since a pair of quotes with nothing between them passes the
    // first test but holds no path.
    if (path->empty()) return err(std::string(kRadioUploadUsage));
    return RadioSubcommand{R::Upload{std::string(*path)}};
}

Result<RadioSubcommand> radio_add(std::string_view rest) {
    Result<std::string_view> link = unquote(rest, kRadioLinkUnmatchedQuote);
    if (!link) return err(std::move(link.error()));
    // An empty `rest` passes through unquote unchanged and is caught here. The checks run on the
    // unquoted link, so quotes do not count towards the length and do not make white space
    // acceptable.
    if (link->empty() || link->size() > kMaxRadioLinkBytes || has_white_space(*link) ||
        has_control_char(*link)) {
        return err(std::string(kRadioAddUsage));
    }
    return RadioSubcommand{R::Add{std::string(*link)}};
}

Result<VoiceSubcommand> voice_key(std::string_view rest) {
    std::string key(rest);
    // Upper-casing first means "f9" is accepted and stored as "F9".
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (key.empty() || key.front() != 'F') return err(std::string(kVoiceKeyUsage));
    const std::optional<std::uint8_t> n = parse_percent(std::string_view(key).substr(1), 255);
    // parse_percent accepts "+9" and "09" as 9, so the whole key is compared with its canonical
    // spelling: "F09" parses to 9 but differs from "F9" and is refused.
    if (!n || !is_function_key_name(key, *n)) return err(std::string(kVoiceKeyUsage));
    return VoiceSubcommand{V::Key{std::move(key)}};
}

Result<VoiceSubcommand> voice_device(std::string_view word, std::string_view rest) {
    if (rest.empty()) return err(std::string(kVoiceDeviceUsage));
    Result<std::string_view> name = unquote(rest, kDeviceUnmatchedQuote);
    if (!name) return err(std::move(name.error()));
    if (name->empty() || name->size() > kMaxDeviceNameBytes || has_control_char(*name)) {
        return err(std::string(kVoiceDeviceUsage));
    }
    std::optional<std::string> device;
    // nullopt stands for the default device. The keyword is tested after unquoting, so quoting
    // "default" does not turn it into a literal device name.
    if (!(name->size() == 7 && is_default_keyword(*name))) device = std::string(*name);
    if (word == "input") return VoiceSubcommand{V::Input{std::move(device)}};
    return VoiceSubcommand{V::Output{std::move(device)}};
}

Result<VoiceSubcommand> voice_volume(std::string_view rest) {
    const auto [word, number] = split_command(rest);
    // The user is validated before the number, so when both are wrong the username rule is shown.
    Result<std::string> user = user_argument(word);
    if (!user) return err(std::move(user.error()));
    // split_command removes only one white space character, so "bob   50" leaves "  50", which
    // needs trimming before parse_decimal.
    const std::optional<std::uint8_t> percent = parse_percent(trim_white_space(number), 200);
    if (!percent) return err(std::string(kVoiceVolumeUsage));
    return VoiceSubcommand{V::Volume{std::move(*user), *percent}};
}

}  // namespace

std::string unknown_command_text(std::string_view name) {
    return "unknown command /" + std::string(name) + "; use /help";
}

std::string no_arguments_text(std::string_view name) {
    return "/" + std::string(name) + " takes no arguments";
}

std::pair<std::string_view, std::string_view> split_command(std::string_view text) {
    const CharSpan ws = find_white_space(text);
    if (ws.len == 0) return {text, {}};
    // Skips `ws.len` bytes, not one, because a white space character can take several bytes in
    // UTF-8.
    return {text.substr(0, ws.pos), text.substr(ws.pos + ws.len)};
}

Result<std::string> single_word_argument(std::string_view rest, std::string_view usage) {
    const std::vector<std::string_view> words = split_words(rest);
    if (words.size() != 1) return err(std::string(usage));
    return std::string(words.front());
}

Result<Command> parse_command(std::string_view line) {
    // Besides giving the prompt, this guarantees a non-empty line for the `line.front()` call
    // below.
    if (trim_white_space(line).empty()) return err(std::string(kEnterMessageOrCommand));
    // A doubled slash escapes a message that starts with "/": "//join" is sent as "/join". This
    // has to precede the command branch, and the length limit applies to the shortened text.
    if (line.starts_with("//")) {
        std::string text = "/" + std::string(line.substr(2));
        if (text.size() > kMaxParsedMessageBytes) return err(std::string(kMessageTooLong));
        if (trim_white_space(text).empty()) return err(std::string(kMessageBlank));
        return Command{C::Message{std::move(text)}};
    }
    // The line is not trimmed, so " /join x" with a leading space is a message and keeps that
    // space.
    if (line.front() != '/') {
        if (line.size() > kMaxParsedMessageBytes) return err(std::string(kMessageTooLong));
        return Command{C::Message{std::string(line)}};
    }
    const auto [name, rest] = split_command(line.substr(1));
    if (name == "join" || name == "create") return room_command(name, rest);
    if (name == "kick" || name == "ban" || name == "unban") return member_command(name, rest);
    if (name == "msg") return msg_command(rest);
    if (name == "topic") {
        // `rest` is kept as typed, so surrounding spaces count towards the limit, and an empty
        // topic is passed on.
        if (rest.size() > kMaxTopicBytes) return err(std::string(kTopicTooLong));
        return Command{C::Topic{std::string(rest)}};
    }
    if (name == "emoji") return Command{C::Emoji{std::string(trim_white_space(rest))}};
    if (name == "image") return Command{C::Image{std::string(trim_white_space(rest))}};
    if (name == "attach") return Command{C::Attach{std::string(trim_white_space(rest))}};
    if (name == "giphy") {
        Result<std::string> query = protocol::validate_gif_query(rest);
        if (!query) return err(std::move(query.error()));
        return Command{C::Giphy{std::move(*query)}};
    }
    if (name == "typing") return switch_command(rest, kTypingUsage, true);
    if (name == "mouse") return switch_command(rest, kMouseUsage, false);
    if (name == "radio") {
        Result<RadioSubcommand> sub = parse_radio_args(rest);
        if (!sub) return err(std::move(sub.error()));
        return Command{C::Radio{std::move(*sub)}};
    }
    if (name == "voice") {
        Result<VoiceSubcommand> sub = parse_voice_args(rest);
        if (!sub) return err(std::move(sub.error()));
        return Command{C::Voice{std::move(*sub)}};
    }
    const std::pair<std::string_view, Command> bare[] = {
        {"list", C::List{}},   {"help", C::Help{}},       {"quit", C::Quit{}},
        {"leave", C::Leave{}}, {"members", C::Members{}}, {"notices", C::Notices{}},
    };
    for (const auto& [word, command] : bare) {
        if (name != word) continue;
        // Trailing white space is tolerated; "/list x" is reported as taking no arguments, not as
        // unknown.
        if (!trim_white_space(rest).empty()) return err(no_arguments_text(name));
        return command;
    }
    return err(unknown_command_text(name));
}

Result<RadioSubcommand> parse_radio_args(std::string_view args) {
    const auto [word, rest] = split_subcommand(args);
    if (word.empty()) return RadioSubcommand{R::Queue{}};
    // These words match only without an argument; "on now" falls through all the cases to the
    // general usage text.
    if (rest.empty()) {
        if (word == "on") return RadioSubcommand{R::Listen{true}};
        if (word == "off") return RadioSubcommand{R::Listen{false}};
        if (word == "queue") return RadioSubcommand{R::Queue{}};
        if (word == "skip") return RadioSubcommand{R::Skip{}};
        if (word == "mute") return RadioSubcommand{R::Mute{}};
    }
    if (word == "spectrum") {
        if (rest.empty()) return RadioSubcommand{R::Spectrum{std::nullopt}};
        if (rest == "on") return RadioSubcommand{R::Spectrum{true}};
        if (rest == "off") return RadioSubcommand{R::Spectrum{false}};
        return err(std::string(kRadioSpectrumUsage));
    }
    if (word == "volume") {
        const std::optional<std::uint8_t> percent = parse_percent(rest, 100);
        if (!percent) return err(std::string(kRadioVolumeUsage));
        return RadioSubcommand{R::Volume{*percent}};
    }
    if (word == "remove") {
        const std::optional<std::uint64_t> id =
            parse_decimal(rest, std::numeric_limits<std::uint64_t>::max());
        // Zero is refused as a track id; all other 64-bit values pass.
        if (!id || *id == 0) return err(std::string(kRadioRemoveUsage));
        return RadioSubcommand{R::Remove{*id}};
    }
    if (word == "upload") return radio_upload(rest);
    if (word == "add") return radio_add(rest);
    return err(std::string(kRadioUsage));
}

Result<VoiceSubcommand> parse_voice_args(std::string_view args) {
    const auto [word, rest] = split_subcommand(args);
    // A bare "/voice" acts like "/voice members".
    if (word.empty()) return VoiceSubcommand{V::Members{}};
    if (rest.empty()) {
        if (word == "on") return VoiceSubcommand{V::Active{true}};
        if (word == "off") return VoiceSubcommand{V::Active{false}};
        if (word == "mute") return VoiceSubcommand{V::Mute{}};
        if (word == "deafen") return VoiceSubcommand{V::Deafen{}};
        if (word == "members") return VoiceSubcommand{V::Members{}};
        if (word == "devices") return VoiceSubcommand{V::Devices{}};
        if (word == "test") return VoiceSubcommand{V::Test{}};
    }
    if (word == "key") return voice_key(rest);
    if (word == "input" || word == "output") return voice_device(word, rest);
    if (word == "volume") return voice_volume(rest);
    return err(std::string(kVoiceUsage));
}

Result<void> validate_username(std::string_view name) {
    if (!protocol::is_valid_username(name)) return err(std::string(kUsernameRule));
    return {};
}

Result<void> validate_room_name(std::string_view name) {
    if (!is_name(name, 1, true)) return err(std::string(kRoomNameRule));
    return {};
}

bool is_default_keyword(std::string_view text) {
    return ascii_iequals(text, "default");
}

bool is_function_key_name(std::string_view text, std::uint8_t n) {
    if (n < 3 || n > 12) return false;
    // Comparing with the generated text rules out leading zeros, signs and a lower-case "f".
    return text == "F" + std::to_string(n);
}

}  // namespace lorvane::commands
