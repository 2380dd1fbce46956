// Joined and modified emoji in the real program in tmux. tmux 3.3 lays text out code point by
// code point (a skin-tone modifier takes columns of its own, U+FE0F none), joining only what
// follows a zero-width joiner, so it counts some clusters wider or narrower than the program
// does: the emoji picker must leave nothing behind, and emoji in messages must never move or
// overwrite a panel border.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lorvane/common/utf8.hpp"
#include "lorvane/term/unicode.hpp"
#include "lorvane_fixture.hpp"

namespace lorvane::e2e {
namespace {

std::vector<std::string> lines_of(const std::string& screen) {
    std::vector<std::string> out;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);)
        out.push_back(line);
    return out;
}

// The screen without its last row, which shows the clock.
std::vector<std::string> without_clock(const std::string& screen) {
    std::vector<std::string> rows = lines_of(screen);
    if (!rows.empty()) rows.pop_back();
    return rows;
}

bool is_vertical_border(char32_t cp) {
    switch (cp) {
        case U'\u2502':  // │
        case U'\u256D':  // ╭
        case U'\u256E':  // ╮
        case U'\u2570':  // ╰
        case U'\u256F':  // ╯
        case U'\u251C':  // ├
        case U'\u2524':  // ┤
            return true;
        default:
            return false;
    }
}

// For every row, the columns of the panels' vertical borders and corners, counted as tmux lays
// the captured text out: every code point its own width, none after a zero-width joiner.
std::vector<std::vector<int>> border_columns(const std::string& screen) {
    std::vector<std::vector<int>> out;
    for (const std::string& line : lines_of(screen)) {
        std::vector<int> columns;
        int col = 0;
        bool after_joiner = false;
        for (std::size_t at = 0; at < line.size();) {
            const Utf8Char c = decode_utf8(line, at);
            at += c.len;
            if (is_vertical_border(c.cp)) columns.push_back(col);
            if (!after_joiner) col += static_cast<int>(term::char_width(c.cp));
            after_joiner = c.cp == 0x200D;
        }
        out.push_back(std::move(columns));
    }
    return out;
}

class Emoji : public LorvaneTest {};

TEST_F(Emoji, PickerWaveThenEscLeavesTheMessagePaneAsItWas) {
    auto alice = start(server_args("alice"));
    sign_in(*alice);
    const std::vector<std::string> before = without_clock(alice->screen());

    alice->keys({"C-e"});
    ASSERT_TRUE(alice->wait_for("\u256D emoji")) << alice->screen();
    alice->type("wave");
    ASSERT_TRUE(alice->wait_for("waving hand: dark skin tone")) << alice->screen();
    // The selection walks over every skin tone down to the last row.
    for (int i = 0; i < 6; ++i)
        alice->keys({"Down"});
    ASSERT_TRUE(alice->wait_for("\u25B8 \U0001F30A")) << alice->screen();
    alice->keys({"Escape"});

    EXPECT_TRUE(poll_until([&] { return without_clock(alice->screen()) == before; }))
        << alice->screen();
    const std::string after = alice->screen();
    for (const char* picked : {"\U0001F44B", "\U0001F3FB", "\U0001F3FC", "\U0001F3FD", "\U0001F3FE",
                               "\U0001F3FF", "\U0001F30A", "waving"}) {
        EXPECT_EQ(after.find(picked), std::string::npos) << picked << "\n" << after;
    }
}

TEST_F(Emoji, MessagesWithJoinedEmojiFlagsAndHeartsKeepEveryBorderInItsColumn) {
    auto alice = start(server_args("alice"));
    sign_in(*alice);
    const auto reference = border_columns(alice->screen());

    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string flag = "\U0001F1EB\U0001F1F7";
    const std::string heart = "\u2764\uFE0F";
    std::string thumbs;  // a word long enough to fill whole lines up to the pane's border
    for (int i = 0; i < 40; ++i)
        thumbs += "\U0001F44D\U0001F3FD";
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"one " + family + " " + flag + " " + heart, "one"},
        {"two " + heart + heart + heart + " " + flag + flag + " " + family + family, "two"},
        {"three " + family + " " + flag + " " + heart + " " + thumbs, "three"},
        {"four " + heart + " " + thumbs, "four"},
    };
    for (const auto& [text, tag] : messages) {
        alice->type(text);
        alice->keys({"Enter"});
        ASSERT_TRUE(alice->wait_for("alice  " + tag)) << alice->screen();
    }
    EXPECT_TRUE(poll_until([&] { return border_columns(alice->screen()) == reference; }))
        << alice->screen();
}

}  // namespace
}  // namespace lorvane::e2e
