// What each key does where: the plain key bindings of every screen and overlay as one table,
// so "what does this key do here" has one answer in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lorvane/term/event.hpp"

namespace lorvane::app {

// Where a key is read. Which contexts apply to a key, and in which order, is the router's
// (handle_key); each context's keys are read by the handler of that screen or overlay.
enum class KeyContext : std::uint8_t {
    Global,           // every screen, first
    Login,            // the login form, no connection attempt running
    LoginConnecting,  // the login form while a connection attempt runs
    Gif,              // the GIF picker
    Overlay,          // every other overlay, before its own keys
    Finder,           // the conversation finder
    QuickReactions,
    EmojiPicker,
    MessageActions,
    ImageViewer,
    ScrolledList,  // the member, radio queue, voice member, voice device and help lists
    RoomList,
    NoticeList,
    RetryConfirm,
    CommandPopup,  // the command-completion popup, while it shows
    Main,          // the main screen, before the selection and the composer
    Completion,    // the main screen with no message selected
    Selection,     // the main screen with a message selected
    Composer,
};

enum class KeyMods : std::uint8_t {
    Any,      // the modifiers do not matter
    Control,  // Control held (Shift and Alt may be held too)
};

enum class KeyAction : std::uint8_t {
    ToggleMouse,
    Quit,
    LoginEnter,  // Quit on the Quit button, else submit the form (not while connecting)
    LoginSideways,
    FocusNext,
    FocusPrevious,
    FocusQuit,
    CloseOverlay,
    Choose,  // Enter on a list, menu or picker
    Cancel,
    Previous,
    Next,
    First,
    Last,
    PagePrevious,
    PageNext,
    Toggle,
    QueryBackspace,
    PasteQuery,
    Reply,
    React,
    Copy,
    ShowImage,
    TogglePause,
    Dismiss,
    Retry,
    RetryNo,
    RetryYes,
    DismissPopup,
    Complete,
    CompleteBack,
    SelectOlder,
    SelectNewer,
    FindConversation,
    EmojiPicker,
    EndSelection,
    PasteClipboard,
    NextConversation,
    PreviousConversation,
    Submit,
    HistoryOlder,
    HistoryNewer,
    EscapeComposer,  // drop the reply target, else jump to the newest line
};

struct KeyBinding {
    KeyContext context;
    term::KeyCode code;
    char32_t ch = 0;          // KeyCode::Char: the character, compared exactly
    std::uint8_t number = 0;  // KeyCode::F: the function key's number
    KeyMods mods = KeyMods::Any;
    KeyAction action = KeyAction::Quit;
};

// Every binding, grouped by context.
std::span<const KeyBinding> key_bindings();
// The action bound to the key in that context, or none.
std::optional<KeyAction> key_action(KeyContext context, const term::KeyEvent& key);

}  // namespace lorvane::app
