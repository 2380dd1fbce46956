/*
 * Turns a key press into an abstract action by looking it up in one constant table, so the
 * handlers switch on actions instead of on keys. Each row holds a context, a key, a modifier rule
 * and an action, and is built by one of five small helpers that fill the unused parts with zero. A
 * handler asks key_action() for the context it is responsible for; the first row of that context
 * that matches() accepts decides. An empty answer means only that the key is unbound there, and
 * the caller chooses whether to edit a field, try another context or swallow the key.
 */
#include "lorvane/app/key_bindings.hpp"

#include <array>

namespace lorvane::app {
namespace {

using A = KeyAction;
using C = KeyContext;
using term::KeyCode;

// For keys named by their code alone. KeyMods::Any means the modifiers are not looked at, not that
// none may be held: Ctrl+Enter meets the composer's Enter row just as Enter does.
constexpr KeyBinding key(C context, KeyCode code, A action) {
    return {context, code, 0, 0, KeyMods::Any, action};
}
// The character is compared exactly, without folding case, which is why letter commands have two
// rows, such as U'r' and U'R' for Reply. Held modifiers do not rule a row out.
constexpr KeyBinding chr(C context, char32_t ch, A action) {
    return {context, KeyCode::Char, ch, 0, KeyMods::Any, action};
}
// Matches only while Control is held. Other modifiers are not compared, so Ctrl+Alt+Up also meets
// the Ctrl+Up row.
constexpr KeyBinding ctrl(C context, KeyCode code, A action) {
    return {context, code, 0, 0, KeyMods::Control, action};
}
// Requires both Control and the exact character. Case counts here too: the emoji picker has one
// row for U'v' and one for U'V' so that paste works with either.
constexpr KeyBinding ctrl_chr(C context, char32_t ch, A action) {
    return {context, KeyCode::Char, ch, 0, KeyMods::Control, action};
}
// Function keys share the code KeyCode::F and are told apart by their number, so a row for F2
// needs the number 2 and leaves the character at zero.
constexpr KeyBinding fkey(C context, std::uint8_t number, A action) {
    return {context, KeyCode::F, 0, number, KeyMods::Any, action};
}

// The plain choices only. What stays as code, beside the handlers:
// - the router (handle_key): which contexts a key meets and in which order (the login screen,
//   an open overlay, the command popup only without Ctrl or Alt, a selected message);
// - unbound keys: they edit the focused text field (login form, composer), type into the
//   finder's and the emoji picker's query, or are swallowed (selection, overlays, connecting);
// - conditions inside an action: the popup's Hint and Complete modes and its Enter comparing the
//   typed command, Enter on the login form's Quit button, Left and Right on the mode tabs or a
//   field, the pickers' clamping after every key;
// - the push-to-talk key, which the voice worker reads from the keyboard itself.
constexpr std::array kBindings = {
    fkey(C::Global, 2, A::ToggleMouse),
    ctrl_chr(C::Global, U'c', A::Quit),

    key(C::Login, KeyCode::Esc, A::Quit),
    key(C::Login, KeyCode::Enter, A::LoginEnter),
    key(C::Login, KeyCode::Left, A::LoginSideways),
    key(C::Login, KeyCode::Right, A::LoginSideways),
    key(C::Login, KeyCode::Tab, A::FocusNext),
    key(C::Login, KeyCode::BackTab, A::FocusPrevious),

    key(C::LoginConnecting, KeyCode::Esc, A::Quit),
    key(C::LoginConnecting, KeyCode::Enter, A::LoginEnter),
    key(C::LoginConnecting, KeyCode::Tab, A::FocusQuit),
    key(C::LoginConnecting, KeyCode::BackTab, A::FocusQuit),

    key(C::Gif, KeyCode::Enter, A::Choose),
    key(C::Gif, KeyCode::Right, A::Next),
    key(C::Gif, KeyCode::Tab, A::Next),
    key(C::Gif, KeyCode::Left, A::Previous),
    key(C::Gif, KeyCode::BackTab, A::Previous),
    key(C::Gif, KeyCode::Esc, A::Cancel),
    chr(C::Gif, U' ', A::TogglePause),
    chr(C::Gif, U'p', A::TogglePause),
    chr(C::Gif, U'P', A::TogglePause),

    key(C::Overlay, KeyCode::Esc, A::CloseOverlay),

    key(C::Finder, KeyCode::Backspace, A::QueryBackspace),
    key(C::Finder, KeyCode::Enter, A::Choose),
    key(C::Finder, KeyCode::Up, A::Previous),
    key(C::Finder, KeyCode::Down, A::Next),

    key(C::QuickReactions, KeyCode::Right, A::Next),
    key(C::QuickReactions, KeyCode::Down, A::Next),
    key(C::QuickReactions, KeyCode::Tab, A::Next),
    key(C::QuickReactions, KeyCode::Left, A::Previous),
    key(C::QuickReactions, KeyCode::Up, A::Previous),
    key(C::QuickReactions, KeyCode::BackTab, A::Previous),
    key(C::QuickReactions, KeyCode::Enter, A::Choose),

    ctrl_chr(C::EmojiPicker, U'v', A::PasteQuery),
    ctrl_chr(C::EmojiPicker, U'V', A::PasteQuery),
    key(C::EmojiPicker, KeyCode::Enter, A::Choose),
    key(C::EmojiPicker, KeyCode::Backspace, A::QueryBackspace),
    key(C::EmojiPicker, KeyCode::Left, A::Previous),
    key(C::EmojiPicker, KeyCode::Up, A::Previous),
    key(C::EmojiPicker, KeyCode::BackTab, A::Previous),
    key(C::EmojiPicker, KeyCode::Right, A::Next),
    key(C::EmojiPicker, KeyCode::Down, A::Next),
    key(C::EmojiPicker, KeyCode::Tab, A::Next),
    key(C::EmojiPicker, KeyCode::Home, A::First),
    key(C::EmojiPicker, KeyCode::End, A::Last),
    key(C::EmojiPicker, KeyCode::PageUp, A::PagePrevious),
    key(C::EmojiPicker, KeyCode::PageDown, A::PageNext),

    key(C::MessageActions, KeyCode::Enter, A::Choose),
    key(C::MessageActions, KeyCode::Up, A::Previous),
    key(C::MessageActions, KeyCode::BackTab, A::Previous),
    key(C::MessageActions, KeyCode::Down, A::Next),
    key(C::MessageActions, KeyCode::Tab, A::Next),
    key(C::MessageActions, KeyCode::Home, A::First),
    key(C::MessageActions, KeyCode::End, A::Last),
    chr(C::MessageActions, U'r', A::Reply),
    chr(C::MessageActions, U'R', A::Reply),
    chr(C::MessageActions, U'e', A::React),
    chr(C::MessageActions, U'E', A::React),
    chr(C::MessageActions, U'c', A::Copy),
    chr(C::MessageActions, U'C', A::Copy),

    key(C::ImageViewer, KeyCode::Enter, A::ShowImage),
    chr(C::ImageViewer, U'i', A::ShowImage),
    chr(C::ImageViewer, U'I', A::ShowImage),
    chr(C::ImageViewer, U'r', A::ShowImage),
    chr(C::ImageViewer, U'R', A::ShowImage),
    chr(C::ImageViewer, U' ', A::TogglePause),
    chr(C::ImageViewer, U'p', A::TogglePause),
    chr(C::ImageViewer, U'P', A::TogglePause),

    key(C::ScrolledList, KeyCode::Up, A::Previous),
    key(C::ScrolledList, KeyCode::Down, A::Next),
    key(C::ScrolledList, KeyCode::PageUp, A::PagePrevious),
    key(C::ScrolledList, KeyCode::PageDown, A::PageNext),

    key(C::RoomList, KeyCode::Enter, A::Choose),
    key(C::RoomList, KeyCode::Up, A::Previous),
    key(C::RoomList, KeyCode::Down, A::Next),

    key(C::NoticeList, KeyCode::Up, A::Previous),
    key(C::NoticeList, KeyCode::Down, A::Next),
    key(C::NoticeList, KeyCode::PageUp, A::PagePrevious),
    key(C::NoticeList, KeyCode::PageDown, A::PageNext),
    key(C::NoticeList, KeyCode::Delete, A::Dismiss),
    chr(C::NoticeList, U'd', A::Dismiss),
    chr(C::NoticeList, U'D', A::Dismiss),
    chr(C::NoticeList, U'r', A::Retry),
    chr(C::NoticeList, U'R', A::Retry),

    key(C::RetryConfirm, KeyCode::Left, A::RetryNo),
    key(C::RetryConfirm, KeyCode::Right, A::RetryYes),
    key(C::RetryConfirm, KeyCode::Tab, A::Toggle),
    key(C::RetryConfirm, KeyCode::BackTab, A::Toggle),
    key(C::RetryConfirm, KeyCode::Enter, A::Choose),

    key(C::CommandPopup, KeyCode::Esc, A::DismissPopup),
    key(C::CommandPopup, KeyCode::Up, A::Previous),
    key(C::CommandPopup, KeyCode::Down, A::Next),
    key(C::CommandPopup, KeyCode::Tab, A::Complete),
    key(C::CommandPopup, KeyCode::BackTab, A::CompleteBack),
    key(C::CommandPopup, KeyCode::Enter, A::Choose),

    ctrl(C::Main, KeyCode::Up, A::SelectOlder),
    ctrl(C::Main, KeyCode::Down, A::SelectNewer),
    ctrl_chr(C::Main, U'k', A::FindConversation),
    ctrl_chr(C::Main, U'e', A::EmojiPicker),

    key(C::Completion, KeyCode::Tab, A::Complete),
    key(C::Completion, KeyCode::BackTab, A::CompleteBack),

    key(C::Selection, KeyCode::Enter, A::Reply),
    chr(C::Selection, U'r', A::Reply),
    chr(C::Selection, U'R', A::Reply),
    key(C::Selection, KeyCode::Up, A::SelectOlder),
    chr(C::Selection, U'k', A::SelectOlder),
    chr(C::Selection, U'K', A::SelectOlder),
    key(C::Selection, KeyCode::Down, A::SelectNewer),
    chr(C::Selection, U'j', A::SelectNewer),
    chr(C::Selection, U'J', A::SelectNewer),
    chr(C::Selection, U'e', A::React),
    chr(C::Selection, U'E', A::React),
    chr(C::Selection, U'i', A::ShowImage),
    chr(C::Selection, U'I', A::ShowImage),
    chr(C::Selection, U'p', A::TogglePause),
    chr(C::Selection, U'P', A::TogglePause),
    key(C::Selection, KeyCode::Esc, A::EndSelection),

    ctrl_chr(C::Composer, U'v', A::PasteClipboard),
    ctrl_chr(C::Composer, U'n', A::NextConversation),
    ctrl_chr(C::Composer, U'p', A::PreviousConversation),
    key(C::Composer, KeyCode::Enter, A::Submit),
    key(C::Composer, KeyCode::Up, A::HistoryOlder),
    key(C::Composer, KeyCode::Down, A::HistoryNewer),
    key(C::Composer, KeyCode::PageUp, A::PagePrevious),
    key(C::Composer, KeyCode::PageDown, A::PageNext),
    key(C::Composer, KeyCode::Esc, A::EscapeComposer),
};

// Compares the key with a row but not the context, which key_action() tests. The code comes first
// because it decides whether the character or the number means anything for this key.
bool matches(const KeyBinding& binding, const term::KeyEvent& key) {
    if (binding.code != key.code) return false;
    // Only rows that demand Control can fail here. A row with KeyMods::Any passes whether or not
    // Control is down, so it would also take the Ctrl form of its key if it stood before a Control
    // row in the same context.
    if (binding.mods == KeyMods::Control && !key.modifiers.control()) return false;
    // A character key is settled by its character: with Control held and U'k', the Main row for
    // FindConversation matches, while U'K' does not.
    if (key.code == KeyCode::Char) return binding.ch == key.ch;
    if (key.code == KeyCode::F) return binding.number == key.number;
    // For the other keys the code was enough, and the zeros the helpers put in ch and number are
    // never compared.
    return true;
}

}  // namespace

// The span views the constant table itself, which lives as long as the program, so callers may
// keep it. Rows come in table order, the same order in which key_action() tries them.
std::span<const KeyBinding> key_bindings() {
    return kBindings;
}

// A linear search in which the first match wins, so row order matters inside a context but not
// between contexts. When adding a Control row for a key that already has a KeyMods::Any row in
// that context, put it above that row, or it can never be reached.
std::optional<KeyAction> key_action(KeyContext context, const term::KeyEvent& key) {
    for (const KeyBinding& binding : kBindings) {
        // There is no fallback to a wider context: plain Up asked under Main finds nothing, since
        // Main binds Up with Control only, and it becomes HistoryOlder only when the caller asks
        // again under Composer.
        if (binding.context == context && matches(binding, key)) return binding.action;
    }
    return std::nullopt;
}

}  // namespace lorvane::app
