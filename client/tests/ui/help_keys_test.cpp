// The keys the help overlay names are keys the main screen binds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/key_bindings.hpp"
#include "lorvane/app/voice_state.hpp"
#include "lorvane/common/ascii.hpp"
#include "lorvane/ui/overlays.hpp"

namespace lorvane::ui {
namespace {

using app::KeyContext;
using term::KeyCode;

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        if (!word.empty()) out.push_back(word);
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return out;
}

// A key as the help writes it: "Ctrl-N", "PgUp", "r", "Tab". Ctrl with a letter arrives from the
// terminal as the lower-case letter.
std::optional<term::KeyEvent> parse_key(std::string_view word) {
    term::Modifiers mods;
    if (word.starts_with("Ctrl-")) {
        mods = term::kControl;
        word.remove_prefix(5);
    }
    struct Named {
        std::string_view name;
        KeyCode code;
    };
    constexpr Named kNamed[] = {{"Tab", KeyCode::Tab},     {"Esc", KeyCode::Esc},
                                {"Up", KeyCode::Up},       {"Down", KeyCode::Down},
                                {"PgUp", KeyCode::PageUp}, {"PgDn", KeyCode::PageDown},
                                {"Enter", KeyCode::Enter}};
    for (const Named& named : kNamed) {
        if (word == named.name) return term::key(named.code, mods);
    }
    if (word.size() != 1) return std::nullopt;
    char c = word.front();
    if (mods.control()) c = ascii_lower(c);
    if (c < 'a' || c > 'z') return std::nullopt;
    return term::char_key(static_cast<char32_t>(c), mods);
}

bool bound_on_main_screen(const term::KeyEvent& key) {
    constexpr KeyContext kMainScreen[] = {KeyContext::Global,    KeyContext::CommandPopup,
                                          KeyContext::Main,      KeyContext::Completion,
                                          KeyContext::Selection, KeyContext::Composer};
    for (KeyContext context : kMainScreen) {
        if (app::key_action(context, key)) return true;
    }
    return false;
}

TEST(HelpKeys, EveryKeyTheHelpNamesIsBoundOnTheMainScreen) {
    for (const HelpRow& row : kKeyHelpRows) {
        const std::vector<std::string_view> keys = words(row.label);
        ASSERT_FALSE(keys.empty()) << row.text;
        if (keys.size() == 2 && keys[1] == "(default)") {
            // The push-to-talk key: the voice worker reads it from the keyboard, so it is no
            // terminal binding; the help names the App's default.
            EXPECT_EQ(keys[0], app::kDefaultPushToTalkKey) << row.text;
            continue;
        }
        for (std::string_view word : keys) {
            if (word == "/") continue;
            const std::optional<term::KeyEvent> key = parse_key(word);
            ASSERT_TRUE(key) << "unreadable key \"" << word << "\" in \"" << row.label << "\"";
            EXPECT_TRUE(bound_on_main_screen(*key))
                << "\"" << word << "\" (" << row.text << ") is bound nowhere on the main screen";
        }
    }
}

}  // namespace
}  // namespace lorvane::ui
