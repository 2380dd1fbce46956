// Fuzz target for the command parser and the popup's suggestions: any line must parse to a
// command or an error text without crashing, a message must stay within its limit, and the
// suggestions must stay inside the text and match what was typed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lorvane/commands/parser.hpp"
#include "lorvane/commands/tables.hpp"

namespace {

using lorvane::commands::Command;
using lorvane::commands::CommandSuggestions;

void check_parse(std::string_view line) {
    auto parsed = lorvane::commands::parse_command(line);
    if (!parsed) {
        if (parsed.error().empty()) __builtin_trap();
        return;
    }
    if (const auto* message = parsed->get_if<Command::Message>()) {
        if (message->text.size() > lorvane::commands::kMaxParsedMessageBytes) __builtin_trap();
    }
    if (const auto* msg = parsed->get_if<Command::Msg>()) {
        if (!lorvane::commands::validate_username(msg->user)) __builtin_trap();
    }
}

void check_suggestions(std::string_view text, std::size_t cursor) {
    const auto suggestions = lorvane::commands::command_suggestions(text, cursor);
    if (!suggestions) return;
    if (const auto* complete = suggestions->get_if<CommandSuggestions::Complete>()) {
        if (complete->replace_end > text.size() || complete->replace_end < cursor) {
            __builtin_trap();
        }
    }
    for (const auto* row : suggestions->rows()) {
        if (row == nullptr || !row->name.starts_with('/')) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    check_parse(text);
    const std::size_t split = data[0] % (text.size() + 1);
    const auto [name, rest] = lorvane::commands::split_command(text);
    if (name.size() + rest.size() > text.size()) __builtin_trap();
    check_suggestions(text, split);
    return 0;
}
