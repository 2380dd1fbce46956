// The key binding table: one binding per key and context, and a lookup that finds each binding
// by the key it names, with Control required only where the binding asks for it.
#include <gtest/gtest.h>

#include <string>

#include "lorvane/app/key_bindings.hpp"

namespace lorvane::app {
namespace {

using term::KeyCode;

// The key a binding names, pressed with the modifiers given.
term::KeyEvent key_of(const KeyBinding& binding, term::Modifiers modifiers) {
    // All three fields are copied whatever the code is. A character key is told apart by `ch` and
    // a function key by `number`, as same_key shows, so one helper serves each kind of row.
    term::KeyEvent key;
    key.code = binding.code;
    key.ch = binding.ch;
    key.number = binding.number;
    key.modifiers = modifiers;
    return key;
}

std::string describe(const KeyBinding& binding) {
    const term::Modifiers mods =
        binding.mods == KeyMods::Control ? term::kControl : term::kNoModifiers;
    return "context " + std::to_string(static_cast<int>(binding.context)) + " key " +
           term::describe(key_of(binding, mods));
}

// Two bindings that one key press could both match.
bool same_key(const KeyBinding& a, const KeyBinding& b) {
    // `mods` is left out on purpose. A plain binding also answers when Control is held, so a plain
    // row and a Control row on the same key would both match Ctrl plus that key.
    if (a.context != b.context || a.code != b.code) return false;
    // Characters compare exactly: 'c' and 'C' count as two keys and may both be bound in one
    // context.
    if (a.code == KeyCode::Char) return a.ch == b.ch;
    if (a.code == KeyCode::F) return a.number == b.number;
    // The other codes, such as Tab, name a key by themselves, so equal codes already mean the same
    // key.
    return true;
}

TEST(KeyBindings, EachKeyHasAtMostOneBindingPerContext) {
    const auto bindings = key_bindings();
    // An empty table would pass the loops below without a single comparison.
    ASSERT_FALSE(bindings.empty());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        // Starting at i + 1 compares a pair once and no row with itself: three rows give (0,1),
        // (0,2) and (1,2).
        for (std::size_t j = i + 1; j < bindings.size(); ++j) {
            EXPECT_FALSE(same_key(bindings[i], bindings[j]))
                << "bound twice: " << describe(bindings[i]) << " (rows " << i << " and " << j
                << ")";
        }
    }
}

TEST(KeyBindings, BindingsOfAContextAreTogether) {
    // The table reads context by context; a stray row far from its group is easy to miss.
    const auto bindings = key_bindings();
    for (std::size_t i = 1; i < bindings.size(); ++i) {
        if (bindings[i].context == bindings[i - 1].context) continue;
        // Reached where row i starts a new group, whose context must not occur earlier. Row i - 1
        // is known to differ, so the scan stops before it. With contexts A, A, B, A the last row
        // fails against rows 0 and 1.
        for (std::size_t j = 0; j + 1 < i; ++j) {
            EXPECT_NE(bindings[j].context, bindings[i].context)
                << "context split: " << describe(bindings[i]);
        }
    }
}

TEST(KeyBindings, LookupFindsEveryBindingByItsKey) {
    for (const KeyBinding& binding : key_bindings()) {
        const term::Modifiers held =
            binding.mods == KeyMods::Control ? term::kControl : term::kNoModifiers;
        EXPECT_EQ(key_action(binding.context, key_of(binding, held)), binding.action)
            << describe(binding);
    }
}

TEST(KeyBindings, ControlBindingsNeedControlAndOtherModifiersDoNotMatter) {
    const term::Modifiers extra[] = {term::kShift, term::kAlt, term::kShift | term::kAlt};
    for (const KeyBinding& binding : key_bindings()) {
        if (binding.mods == KeyMods::Control) {
            // This also fails if a plain row in the same context claims the key, because the
            // lookup would then return that row's action.
            EXPECT_EQ(key_action(binding.context, key_of(binding, term::kNoModifiers)),
                      std::nullopt)
                << describe(binding);
            for (term::Modifiers mods : extra) {
                EXPECT_EQ(key_action(binding.context, key_of(binding, term::kControl | mods)),
                          binding.action)
                    << describe(binding);
            }
        } else {
            for (term::Modifiers mods : extra) {
                EXPECT_EQ(key_action(binding.context, key_of(binding, mods)), binding.action)
                    << describe(binding);
            }
            // A plain binding tolerates Control too, which is why same_key must not treat the
            // modifier as a difference.
            EXPECT_EQ(key_action(binding.context, key_of(binding, term::kControl)), binding.action)
                << describe(binding);
        }
    }
}

// An `action` of nullopt means that the lookup must find nothing in that context; `what` is
// printed when the row fails.
struct LookupCase {
    const char* what;
    KeyContext context;
    term::KeyEvent key;
    std::optional<KeyAction> action;
};

TEST(KeyBindings, CharactersAndFunctionKeysCompareExactly) {
    const LookupCase cases[] = {
        {"F2 toggles the mouse", KeyContext::Global, term::f_key(2), KeyAction::ToggleMouse},
        {"F3 is not F2", KeyContext::Global, term::f_key(3), std::nullopt},
        {"Ctrl+Shift+C does not quit", KeyContext::Global, term::char_key(U'C', term::kControl),
         std::nullopt},
        {"Ctrl+c quits", KeyContext::Global, term::char_key(U'c', term::kControl), KeyAction::Quit},
        {"Ctrl+K is not Ctrl+k", KeyContext::Main, term::char_key(U'K', term::kControl),
         std::nullopt},
        {"x is unbound in the selection", KeyContext::Selection, term::char_key(U'x'),
         std::nullopt},
        {"a key bound elsewhere is not bound here", KeyContext::Finder, term::key(KeyCode::Tab),
         std::nullopt},
        {"a character is typed into the finder", KeyContext::Finder, term::char_key(U'r'),
         std::nullopt},
    };
    for (const LookupCase& c : cases) {
        EXPECT_EQ(key_action(c.context, c.key), c.action) << c.what;
    }
}

}  // namespace
}  // namespace lorvane::app
