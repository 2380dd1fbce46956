/*
 * Works out which command table rows fit the text at the cursor. command_suggestions first asks
 * command_being_typed, then finds the command word and, for commands with a sub-command table, the
 * second word. A cursor within or at the end of such a word gives Complete with prefix matches; a
 * cursor past it gives Hint with the exact match.
 */
#include "lorvane/commands/tables.hpp"

#include <string>

#include "lorvane/commands/text.hpp"
#include "lorvane/common/utf8.hpp"

namespace lorvane::commands {
namespace {

using Rows = std::vector<const CommandEntry*>;

bool on_char_boundary(std::string_view text, std::size_t offset) {
    // The end of the text is a valid cursor position but starts no character, so it is tested
    // first.
    return offset == text.size() || char_start_at(text, offset) == offset;
}

Rows rows_named(std::span<const CommandEntry> table, std::string_view name) {
    Rows rows;
    for (const CommandEntry& entry : table) {
        if (entry.name == name) rows.push_back(&entry);
    }
    return rows;
}

Rows rows_starting(std::span<const CommandEntry> table, std::string_view prefix) {
    Rows rows;
    for (const CommandEntry& entry : table) {
        if (entry.name.starts_with(prefix)) rows.push_back(&entry);
    }
    return rows;
}

}  // namespace

std::span<const CommandEntry> subcommand_table(std::string_view command) {
    if (command == "/radio") return kRadioCommands;
    if (command == "/voice") return kVoiceCommands;
    if (command == "/mouse") return kMouseCommands;
    if (command == "/typing") return kTypingCommands;
    return {};
}

bool command_being_typed(std::string_view text, std::size_t cursor) {
    return text.starts_with('/') && !text.starts_with("//") && cursor > 0 &&
           cursor <= text.size() && on_char_boundary(text, cursor);
}

std::optional<CommandSuggestions> command_suggestions(std::string_view text, std::size_t cursor) {
    if (!command_being_typed(text, cursor)) return std::nullopt;
    const CharSpan ws = find_white_space(text);
    // Without white space `ws.pos` is the text size, so this branch is taken. For "/rad" with the
    // cursor at 2, the prefix "/r" finds "/radio", and replace_end 4 covers the whole word.
    if (cursor <= ws.pos) {
        return CommandSuggestions::Complete{ws.pos,
                                            rows_starting(kMainCommands, text.substr(0, cursor))};
    }
    const std::string_view cmd = text.substr(0, ws.pos);
    const std::span<const CommandEntry> table = subcommand_table(cmd);
    if (table.empty()) return CommandSuggestions::Hint{rows_named(kMainCommands, cmd)};
    const std::size_t word_start = ws.pos + ws.len;
    const std::size_t word_end = find_white_space(text, word_start).pos;
    std::string name = std::string(cmd) + " ";
    if (word_end < cursor) {
        name += text.substr(word_start, word_end - word_start);
        return CommandSuggestions::Hint{rows_named(table, name)};
    }
    // Cannot underflow: the cursor is past `ws.pos` and on a character boundary, hence at or after
    // `word_start` even when the white space is several bytes long.
    name += text.substr(word_start, cursor - word_start);
    return CommandSuggestions::Complete{word_end, rows_starting(table, name)};
}

}  // namespace lorvane::commands
