// The command tables and the suggestions of the completion popup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lorvane/commands/tables.hpp"
#include "support/unread_bytes.hpp"

namespace lorvane::commands {
namespace {

using S = CommandSuggestions;

// Gives the rows' names in their order, so that a test compares order as well as content. The
// views point at the names' own characters and copy nothing.
std::vector<std::string_view> names(const std::vector<const CommandEntry*>& rows) {
    std::vector<std::string_view> out;
    for (const CommandEntry* row : rows)
        out.push_back(row->name);
    return out;
}

// The same for a whole table. Both overloads return one type, so a popup result can be compared
// directly with a full table.
std::vector<std::string_view> names(std::span<const CommandEntry> table) {
    std::vector<std::string_view> out;
    for (const CommandEntry& row : table)
        out.push_back(row.name);
    return out;
}

// Pins the order of the rows too, because suggestions come out in table order: `/m` offers `/msg`,
// `/members`, `/mouse`, which is not alphabetical.
TEST(CommandTables, RowsInOrderWithTheirTexts) {
    EXPECT_EQ(names(kMainCommands),
              (std::vector<std::string_view>{
                  "/join",   "/create", "/msg",     "/topic",  "/members", "/list",  "/kick",
                  "/ban",    "/unban",  "/notices", "/typing", "/mouse",   "/image", "/emoji",
                  "/attach", "/giphy",  "/radio",   "/voice",  "/leave",   "/help",  "/quit"}));
    EXPECT_EQ(kMainCommands[14],
              (CommandEntry{"/attach", "/attach <path|clipboard|preview|clear|retry>",
                            "Stage an image or GIF attachment"}));
    EXPECT_EQ(kRadioCommands[2].help, R"(Queue local audio, e.g. "C:\Music\A Song.mp3")");
    EXPECT_EQ(kVoiceCommands[10],
              (CommandEntry{"/voice test", "/voice test",
                            "Run a local five-second microphone level test while voice is off"}));
    EXPECT_EQ(names(kTypingCommands), (std::vector<std::string_view>{"/typing on", "/typing off"}));
    EXPECT_EQ(kMouseCommands[1].help, "Release mouse capture for terminal text selection");
    // Every sub-command row starts with its command and one space.
    for (std::string_view command : {"/radio", "/voice", "/typing", "/mouse"}) {
        // Typing a sub-command is matched against the full name, command and space included, so a
        // row without this prefix could not be found.
        for (const CommandEntry& row : subcommand_table(command)) {
            EXPECT_TRUE(row.name.starts_with(std::string(command) + " ")) << row.name;
            EXPECT_TRUE(row.usage.starts_with(row.name)) << row.usage;
        }
    }
    // A command without sub-commands gives an empty table, not an error.
    EXPECT_TRUE(subcommand_table("/join").empty());
}

// `cursor` and `replace_end` are byte offsets. `complete` is true for a completion and false for a
// hint, and `replace_end` is compared only for a completion.
struct Case {
    std::string text;
    std::size_t cursor;
    std::optional<bool> complete;  // none: no suggestions
    std::size_t replace_end;
    std::vector<std::string_view> rows;
};

TEST(CommandSuggestions, WhatThePopupOffers) {
    const std::vector<std::string_view> all_radio = names(kRadioCommands);
    const Case cases[] = {
        {"/jo", 3, true, 3, {"/join"}},
        {"/join lobby", 11, false, 0, {"/join"}},
        {"/join lobby", 3, true, 5, {"/join"}},
        {"/join lobby", 5, true, 5, {"/join"}},
        {"/", 1, true, 1, names(kMainCommands)},
        {"/m", 2, true, 2, {"/msg", "/members", "/mouse"}},
        {"/x", 2, true, 2, {}},
        {"/joinx y", 8, false, 0, {}},
        {"/radio vo", 9, true, 9, {"/radio volume"}},
        {"/radio vo 50", 9, true, 9, {"/radio volume"}},
        {"/radio vo 50", 8, true, 9, {"/radio volume"}},
        {"/radio volume 5", 15, false, 0, {"/radio volume"}},
        {"/radio volum 5", 14, false, 0, {}},
        {"/radio ", 7, true, 7, all_radio},
        {"/radio\u3000s", 10, true, 10, {"/radio skip", "/radio spectrum"}},
        {"/typing o", 9, true, 9, {"/typing on", "/typing off"}},
        {"/mouse off", 10, true, 10, {"/mouse off"}},
        {"/voice k", 8, true, 8, {"/voice key"}},
        {"//x", 3, std::nullopt, 0, {}},
        {"hello", 5, std::nullopt, 0, {}},
        {"/jo", 0, std::nullopt, 0, {}},
        {"/jo", 4, std::nullopt, 0, {}},
        // Inside a two-byte character.
        {"/\u00e9", 2, std::nullopt, 0, {}},
        {"/\u00e9", 3, true, 3, {}},
        // Broken UTF-8: bytes that no sequence takes are characters of their own.
        {"/\x80\x80", 2, true, 3, {}},
        {"/\xe2\x82", 2, true, 3, {}},
        {"/\xe2\x82\xac", 2, std::nullopt, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " at " + std::to_string(c.cursor));
        const std::optional<S> s = command_suggestions(c.text, c.cursor);
        // Fatal, because the lines below read `*c.complete` whenever `s` has a value. The two must
        // agree first.
        ASSERT_EQ(s.has_value(), c.complete.has_value());
        // The cheap test and the full lookup must give the same answer for each row.
        EXPECT_EQ(command_being_typed(c.text, c.cursor), s.has_value());
        if (!s) continue;
        EXPECT_EQ(names(s->rows()), c.rows);
        if (*c.complete) {
            // Fatal as well: `get_if` on the next line is dereferenced without a check.
            ASSERT_TRUE(s->is<S::Complete>());
            EXPECT_EQ(s->get_if<S::Complete>()->replace_end, c.replace_end);
        } else {
            EXPECT_TRUE(s->is<S::Hint>());
        }
    }
}

// Whether a command is being typed is read from the text's start and the cursor's character,
// never from the rest of a long text.
TEST(CommandSuggestions, ACommandIsToldFromTheTextsStart) {
    // The unread range can only be checked under AddressSanitizer; without it the test would prove
    // nothing, so it is skipped.
    if (!lorvane::testing::UnreadBytes::checked()) GTEST_SKIP() << "needs AddressSanitizer";
    for (const char lead : {'h', '/'}) {
        std::string text(16'000, 'x');
        text[0] = lead;
        const std::size_t cursor = 12'000;
        // Asked once while the whole text is readable, so the second call can be compared with a
        // normal answer.
        const bool expected = command_being_typed(text, cursor);
        EXPECT_EQ(expected, lead == '/');
        // Covers bytes 2 up to 11,992. The first two stay readable to tell `/` from `//`, and the
        // eight before the cursor to find the character it stands on. The guard is declared after
        // `text`, so it ends first.
        const lorvane::testing::UnreadBytes unread(text.data() + 2, text.data() + cursor - 8);
        EXPECT_EQ(command_being_typed(text, cursor), expected);
        // Plain text must be turned down here without reading the covered bytes. With a slash the
        // typed word itself runs through them, so that case is not asked.
        if (lead == 'h') EXPECT_FALSE(command_suggestions(text, cursor));
    }
}

}  // namespace
}  // namespace lorvane::commands
