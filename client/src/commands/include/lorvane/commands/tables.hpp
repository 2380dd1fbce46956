// The command tables (their order is the order of suggestions) and `command_suggestions`, which
// tells the completion popup which rows match the text at the cursor.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/common/variant.hpp"

namespace lorvane::commands {

struct CommandEntry {
    std::string_view name;
    std::string_view usage;
    std::string_view help;

    bool operator==(const CommandEntry&) const = default;
};

inline constexpr std::array<CommandEntry, 21> kMainCommands{{
    {"/join", "/join <room>", "Join or switch to a room"},
    {"/create", "/create <room>", "Create a room and join it"},
    {"/msg", "/msg <user> [text]", "Open a DM, optionally sending a message"},
    {"/topic", "/topic [text]", "Set or clear the room topic; owner only"},
    {"/members", "/members", "Show room members and presence"},
    {"/list", "/list", "Browse available rooms"},
    {"/kick", "/kick <user>", "Remove a room member; owner only"},
    {"/ban", "/ban <user>", "Remove and block a room member; owner only"},
    {"/unban", "/unban <user>", "Lift a room ban; owner only"},
    {"/notices", "/notices", "Review requests with unknown outcomes"},
    {"/typing", "/typing <on|off>", "Control sharing of your typing activity"},
    {"/mouse", "/mouse <on|off>", "Control terminal mouse capture"},
    {"/image", "/image [url|pause|clear]", "Load an external image or clear cached previews"},
    {"/emoji", "/emoji [search]", "Choose an emoji for the composer"},
    {"/attach", "/attach <path|clipboard|preview|clear|retry>", "Stage an image or GIF attachment"},
    {"/giphy", "/giphy <query>", "Choose a GIF to send"},
    {"/radio", "/radio [command]", "Room radio; no command opens the queue"},
    {"/voice", "/voice [command]", "Push-to-talk voice; no command shows participants"},
    {"/leave", "/leave", "Leave the current room"},
    {"/help", "/help", "Show commands and controls"},
    {"/quit", "/quit", "Exit Lorvane"},
}};

inline constexpr std::array<CommandEntry, 10> kRadioCommands{{
    {"/radio on", "/radio on", "Tune in to the current room"},
    {"/radio off", "/radio off", "Stop listening to room radio"},
    {"/radio upload", "/radio upload <path>", "Queue local audio, e.g. \"C:\\Music\\A Song.mp3\""},
    {"/radio add", "/radio add <url>", "Queue a YouTube or Spotify track; links must be enabled"},
    {"/radio queue", "/radio queue", "Show this room's tracks and skip votes"},
    {"/radio skip", "/radio skip", "Vote to skip the track you are listening to"},
    {"/radio remove", "/radio remove <track id>",
     "Remove a track by queue id, e.g. 42; owner only"},
    {"/radio volume", "/radio volume <0-100>", "Set your local volume, e.g. 50"},
    {"/radio mute", "/radio mute", "Toggle your local audio mute"},
    {"/radio spectrum", "/radio spectrum [on|off]",
     "Show or hide the live frequency spectrum above the radio bar"},
}};

inline constexpr std::array<CommandEntry, 11> kVoiceCommands{{
    {"/voice on", "/voice on", "Join voice in the current room; hold F9 to talk by default"},
    {"/voice off", "/voice off", "Leave voice and stop the microphone"},
    {"/voice mute", "/voice mute", "Toggle your microphone mute"},
    {"/voice deafen", "/voice deafen",
     "Toggle all voice audio; deafening also blocks your microphone"},
    {"/voice members", "/voice members", "Show voice participants and their speaking state"},
    {"/voice devices", "/voice devices", "List and select local input and output devices"},
    {"/voice key", "/voice key <F3-F12>", "Choose the push-to-talk key for your next voice join"},
    {"/voice input", "/voice input <name|default>",
     "Choose the microphone for your next voice join"},
    {"/voice output", "/voice output <name|default>",
     "Choose the playback device for your next voice join"},
    {"/voice volume", "/voice volume <user> <0-200>",
     "Set one participant's local playback volume"},
    {"/voice test", "/voice test",
     "Run a local five-second microphone level test while voice is off"},
}};

inline constexpr std::array<CommandEntry, 2> kTypingCommands{{
    {"/typing on", "/typing on", "Share your typing activity"},
    {"/typing off", "/typing off", "Hide your typing activity"},
}};

inline constexpr std::array<CommandEntry, 2> kMouseCommands{{
    {"/mouse on", "/mouse on", "Enable mouse controls in Lorvane"},
    {"/mouse off", "/mouse off", "Release mouse capture for terminal text selection"},
}};

// The rows the completion popup offers. Rows point into the static tables.
struct CommandSuggestions : VariantAccess<CommandSuggestions> {
    // The command (and sub-command) word is finished: the row named exactly so, if any.
    struct Hint {
        std::vector<const CommandEntry*> rows;
        bool operator==(const Hint&) const = default;
    };
    // The cursor is in the word being typed: rows whose name begins with the text before it;
    // choosing one replaces bytes [0, replace_end).
    struct Complete {
        std::size_t replace_end = 0;
        std::vector<const CommandEntry*> rows;
        bool operator==(const Complete&) const = default;
    };
    using Value = std::variant<Hint, Complete>;

    Value value;

    template <AlternativeOf<Value> V>
    CommandSuggestions(V&& v) : value(std::forward<V>(v)) {}

    const std::vector<const CommandEntry*>& rows() const {
        return std::visit(
            [](const auto& v) -> const auto& { return v.rows; }, value);
    }

    bool operator==(const CommandSuggestions&) const = default;
};

// The sub-command table of "/radio", "/voice", "/typing" or "/mouse"; empty for other words.
std::span<const CommandEntry> subcommand_table(std::string_view command);

// Whether a command is being typed at the cursor (a byte offset into `text`): exactly when
// command_suggestions gives a result. Reads only the text's start and the cursor's character.
bool command_being_typed(std::string_view text, std::size_t cursor);
// None unless a command is being typed at the cursor.
std::optional<CommandSuggestions> command_suggestions(std::string_view text, std::size_t cursor);

}  // namespace lorvane::commands
