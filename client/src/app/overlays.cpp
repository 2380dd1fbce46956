/*
 * Routes key presses and clicks to the overlay that is open and carries out what they choose. Keys
 * enter at handle_overlay_key, which picks a handler by the type held in app.overlay.current;
 * clicks enter at select_overlay_item, which for several overlays stores the clicked row as the
 * selection and replays Enter through the key path. Handlers change App directly and append
 * outside work, such as server requests and clipboard access, to effects. Overlays are replaced
 * through set_overlay, which destroys the old one, so references into it must not be used after
 * that call.
 */
#include "lorvane/app/overlays.hpp"

#include <algorithm>
#include <string>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/finder.hpp"
#include "lorvane/app/gif.hpp"
#include "lorvane/app/key_bindings.hpp"
#include "lorvane/app/main_keys.hpp"
#include "lorvane/app/previews.hpp"
#include "lorvane/app/reactions.hpp"
#include "lorvane/app/selection.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/emoji/search.hpp"
#include "lorvane/term/unicode.hpp"

namespace lorvane::app {

namespace {

using term::KeyCode;
using term::KeyEvent;

// Counted in UTF-8 bytes, not characters: 64 ASCII letters fill a query, and so do 16 four-byte
// characters.
constexpr std::size_t kMaxOverlayQuery = 64;
constexpr std::size_t kEmojiPage = 10;

// A key press without modifiers.
KeyEvent plain_key(KeyCode code, char32_t ch = 0) {
    KeyEvent key;
    key.code = code;
    key.ch = ch;
    return key;
}

// Gives 0 for an empty list too, so a selection clamped with it still has to be compared with the
// list size before it is used as an index.
std::size_t last_index(std::size_t count) {
    return count == 0 ? 0 : count - 1;
}

// At least one row, so that a page key still moves the list when the last frame had no message
// rows.
std::size_t page_of(const App& app) {
    return std::max<std::size_t>(app.frame.message_rows, 1);
}

// Stops at 0 instead of wrapping the unsigned value: 3 stepped down by 10 gives 0.
std::size_t step_down(std::size_t value, std::size_t by) {
    return value > by ? value - by : 0;
}

// Compares the distance left to max with the step before adding, so value + by cannot overflow.
// With max 12 and a step of 10, value 1 has 11 left and becomes 11, while value 7 has 5 left and
// becomes 12. A value already above max comes back as max.
std::size_t step_up(std::size_t value, std::size_t by, std::size_t max) {
    return std::min(max, max - std::min(max, value) > by ? value + by : max);
}

// Appends a typed character to a picker query when it is printable, typed without Ctrl or
// Alt, and the query stays within 64 bytes as a whole.
bool append_query_char(std::string& query, const KeyEvent& key) {
    if (key.code != KeyCode::Char || key.modifiers.control() || key.modifiers.alt()) return false;
    const char32_t ch = key.ch;
    // Keeps out the control characters (0 to 31 and 127 to 159) and code points that UTF-8 cannot
    // encode, such as surrogates. The query therefore stays valid UTF-8, which pop_char depends
    // on.
    if (ch < 32 || (ch >= 127 && ch <= 159) || !is_scalar_value(ch)) return false;
    std::string encoded;
    append_utf8(encoded, ch);
    // The encoded size is checked before anything is appended, so a character is taken whole or
    // not at all: a three-byte character typed after 62 bytes would make 65 and is refused.
    if (query.size() + encoded.size() > kMaxOverlayQuery) return false;
    query += encoded;
    return true;
}

// Removes the last character (code point) of a valid UTF-8 text.
void pop_char(std::string& text) {
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.back());
        text.pop_back();
        // Continuation bytes have the form 10xxxxxx and are dropped until the lead byte has gone
        // as well. For the bytes C3 A9, A9 masks to 80 and the loop goes on, then C3 masks to C0
        // and it stops.
        if ((byte & 0xC0) != 0x80) return;
    }
}

// Runs the Enter of an overlay after a click chose its row.
void enter_after_click(App& app, Overlay overlay, Effects& effects) {
    // The chosen row has to be in place first, because the Enter handler reads its selection from
    // the current overlay.
    set_overlay(app, std::move(overlay));
    handle_overlay_key(app, plain_key(KeyCode::Enter), effects);
}

// Edits the query or moves the selection, then fits the selection to the rows of the resulting
// query. A changed query starts again at the first row.
void finder_key(App& app, const KeyEvent& key, Effects& effects) {
    auto& finder = std::get<Overlay::Conversations>(app.overlay.current.value);
    std::vector<ConversationKey> rows = conversation_finder_rows(app, finder.query);
    const std::optional<KeyAction> action = key_action(KeyContext::Finder, key);
    if (action == KeyAction::QueryBackspace) {
        pop_char(finder.query);
        finder.selection = 0;
    } else if (action == KeyAction::Choose) {
        // With no matching row, Enter leaves the finder open. The rows are a local list, so the
        // chosen key does not depend on the overlay that is closed afterwards.
        if (finder.selection < rows.size()) {
            open_conversation(app, rows[finder.selection], effects);
            set_overlay(app, Overlay::None{});
        }
        return;
    } else if (action == KeyAction::Previous) {
        finder.selection = step_down(finder.selection, 1);
    } else if (action == KeyAction::Next) {
        // May run one past the end here; the clamp at the bottom of the function brings it back.
        finder.selection += 1;
    } else if (!action && append_query_char(finder.query, key)) {
        finder.selection = 0;
    }
    // The rows fetched at the top belong to the query before this key, so they are fetched again
    // before clamping.
    rows = conversation_finder_rows(app, finder.query);
    finder.selection = std::min(finder.selection, last_index(rows.size()));
}

// A line or a page up or down over a scrolled list.
void scroll_key(App& app, std::optional<KeyAction> action) {
    const std::size_t page = page_of(app);
    if (action == KeyAction::Previous) {
        app.overlay.scroll = step_down(app.overlay.scroll, 1);
    } else if (action == KeyAction::Next) {
        app.overlay.scroll = step_up(app.overlay.scroll, 1, app.overlay.scroll_max);
    } else if (action == KeyAction::PagePrevious) {
        app.overlay.scroll = step_down(app.overlay.scroll, page);
    } else if (action == KeyAction::PageNext) {
        app.overlay.scroll = step_up(app.overlay.scroll, page, app.overlay.scroll_max);
    }
}

// Pasting and choosing return at once; the other keys fall through to the clamp at the end. The
// picker reference points into the current overlay and would dangle once that is replaced.
void emoji_picker_key(App& app, const KeyEvent& key, Effects& effects) {
    auto& picker = std::get<Overlay::Emoji>(app.overlay.current.value);
    const std::optional<KeyAction> action = key_action(KeyContext::EmojiPicker, key);
    if (action == KeyAction::PasteQuery) {
        effects.push_back(Effect::PasteClipboardText{});
        return;
    }
    if (action == KeyAction::Choose) {
        pick_emoji(app, picker.selection, effects);
        return;
    }
    const std::size_t last = last_index(emoji::search_emoji(picker.query, kEmojiRows).size());
    if (action == KeyAction::QueryBackspace) {
        // Cuts back to the previous grapheme boundary, so a letter with a combining accent goes in
        // one press. The finder's pop_char would take off the accent alone.
        picker.query.resize(term::previous_grapheme_boundary(picker.query, picker.query.size()));
        picker.selection = 0;
    } else if (action == KeyAction::Previous) {
        picker.selection = step_down(picker.selection, 1);
    } else if (action == KeyAction::Next) {
        picker.selection = step_up(picker.selection, 1, last);
    } else if (action == KeyAction::First) {
        picker.selection = 0;
    } else if (action == KeyAction::Last) {
        picker.selection = last;
    } else if (action == KeyAction::PagePrevious) {
        picker.selection = step_down(picker.selection, kEmojiPage);
    } else if (action == KeyAction::PageNext) {
        picker.selection = step_up(picker.selection, kEmojiPage, last);
    } else if (!action && append_query_char(picker.query, key)) {
        picker.selection = 0;
    }
    // Searches again because typing or erasing may have shortened the list. If the selection was 8
    // and 3 results remain, it becomes 2.
    const std::size_t count = emoji::search_emoji(picker.query, kEmojiRows).size();
    picker.selection = std::min(picker.selection, last_index(count));
    // The click regions describe rows as they were last drawn, which may no longer match the
    // results.
    app.frame.click_regions.clear();
}

// Moves through a menu of three rows, numbered 0 to 2, or runs an action. The row number itself is
// passed on as the action number. run_message_action closes the overlay, so menu is not touched
// after it.
void message_actions_key(App& app, const KeyEvent& key, Effects& effects) {
    auto& menu = std::get<Overlay::MessageActions>(app.overlay.current.value);
    const std::optional<KeyAction> action = key_action(KeyContext::MessageActions, key);
    if (action == KeyAction::Choose) {
        run_message_action(app, static_cast<std::uint8_t>(menu.selection), effects);
    } else if (action == KeyAction::Previous) {
        // Adding 2 modulo 3 steps back by one without going below zero: row 0 wraps to 2, and row
        // 2 goes to (2 + 2) % 3 = 1.
        menu.selection = (menu.selection + 2) % 3;
    } else if (action == KeyAction::Next) {
        menu.selection = (menu.selection + 1) % 3;
    } else if (action == KeyAction::First) {
        menu.selection = 0;
    } else if (action == KeyAction::Last) {
        menu.selection = 2;
    } else if (action == KeyAction::Reply) {
        run_message_action(app, kReplyAction, effects);
    } else if (action == KeyAction::React) {
        run_message_action(app, kReactAction, effects);
    } else if (action == KeyAction::Copy) {
        run_message_action(app, kCopyAction, effects);
    }
}

void image_key(App& app, const KeyEvent& key, Effects& effects) {
    // Copied, because request_image_preview can replace the overlay that owns the original string.
    const std::string url = std::get<Overlay::Image>(app.overlay.current.value).url;
    const std::optional<KeyAction> action = key_action(KeyContext::ImageViewer, key);
    if (action == KeyAction::ShowImage) {
        if (auto done = request_image_preview(app, url, effects); !done) {
            set_status_error(app, std::move(done).error());
        }
    } else if (action == KeyAction::TogglePause) {
        toggle_preview_pause(app, url);
    }
}

void rooms_key(App& app, const KeyEvent& key, Effects& effects) {
    auto& rooms = std::get<Overlay::Rooms>(app.overlay.current.value);
    const std::optional<KeyAction> action = key_action(KeyContext::RoomList, key);
    if (action == KeyAction::Choose) {
        // Without a connection, or with an empty list, Enter does nothing and the list stays open.
        if (rooms.selection < rooms.rows.size() && app.connected()) {
            queue_request(app.connection.session, std::nullopt,
                          protocol::ClientRequest::JoinRoom{rooms.rows[rooms.selection].name},
                          effects);
            // Closed after the request is built, since the room name is read from the rows this
            // overlay owns.
            set_overlay(app, Overlay::None{});
        }
    } else if (action == KeyAction::Previous) {
        rooms.selection = step_down(rooms.selection, 1);
    } else if (action == KeyAction::Next) {
        rooms.selection = step_up(rooms.selection, 1, last_index(rooms.rows.size()));
    }
}

// The scroll offset here goes with the selected notice, so it returns to 0 whenever the selection
// moves or the notice is dismissed. Page keys change the offset and leave the selection alone.
void notices_key(App& app, const KeyEvent& key) {
    auto& list = std::get<Overlay::Notices>(app.overlay.current.value);
    const std::size_t count = app.notices.delivery.size();
    const std::optional<KeyAction> action = key_action(KeyContext::NoticeList, key);
    if (action == KeyAction::Previous) {
        app.overlay.scroll = 0;
        list.selection = step_down(list.selection, 1);
    } else if (action == KeyAction::Next) {
        app.overlay.scroll = 0;
        list.selection = step_up(list.selection, 1, last_index(count));
    } else if (action == KeyAction::PagePrevious || action == KeyAction::PageNext) {
        scroll_key(app, action);
    } else if (action == KeyAction::Dismiss) {
        if (list.selection >= count) return;
        app.notices.delivery.erase(app.notices.delivery.begin() +
                                   static_cast<std::ptrdiff_t>(list.selection));
        app.overlay.scroll = 0;
        // Uses the size after the erase. Dismissing the last of three notices leaves two, and
        // selection 2 becomes 1; dismissing the sole notice leaves selection 0.
        list.selection = std::min(list.selection, last_index(app.notices.delivery.size()));
    } else if (action == KeyAction::Retry) {
        if (list.selection >= count) return;
        const DeliveryNotice& notice = app.notices.delivery[list.selection];
        // A failed request may be repeated only on the server and under the user name it was meant
        // for; otherwise the user is told to reconnect and the notice stays.
        if (same_identity(app, notice)) {
            // Passes the id rather than the row, because the notice list can change while the
            // question is open. The answer starts at no, so pressing Enter straight away sends
            // nothing.
            set_overlay(app, Overlay::RetryConfirm{notice.id, false});
        } else {
            set_status(app, std::string(kReconnectBeforeRetry));
        }
    }
}

// Takes the notice with that id out of the list.
std::optional<DeliveryNotice> take_notice(App& app, std::uint64_t id) {
    auto it = std::find_if(app.notices.delivery.begin(), app.notices.delivery.end(),
                           [&](const DeliveryNotice& n) { return n.id == id; });
    if (it == app.notices.delivery.end()) return std::nullopt;
    DeliveryNotice notice = std::move(*it);
    app.notices.delivery.erase(it);
    return notice;
}

// Sets the yes or no answer, and on Choose acts on it and returns to the notice list. The notice
// stays in that list unless its request is queued again.
void retry_confirm_key(App& app, const KeyEvent& key, Effects& effects) {
    auto& confirm = std::get<Overlay::RetryConfirm>(app.overlay.current.value);
    const std::optional<KeyAction> action = key_action(KeyContext::RetryConfirm, key);
    if (action == KeyAction::RetryNo) {
        confirm.retry = false;
    } else if (action == KeyAction::RetryYes) {
        confirm.retry = true;
    } else if (action == KeyAction::Toggle) {
        confirm.retry = !confirm.retry;
    } else if (action == KeyAction::Choose) {
        const auto found =
            std::find_if(app.notices.delivery.begin(), app.notices.delivery.end(),
                         [&](const DeliveryNotice& n) { return n.id == confirm.notice_id; });
        if (confirm.retry && found != app.notices.delivery.end()) {
            // Checked a second time because the connection may have changed since the question was
            // opened.
            if (same_identity(app, *found)) {
                // The notice leaves the list before its request is queued, so the same notice
                // cannot be retried twice.
                if (auto notice = take_notice(app, confirm.notice_id)) {
                    queue_request(app.connection.session, notice->conversation,
                                  std::move(notice->request), effects);
                }
            } else {
                set_status(app, std::string(kRetryNeedsIdentity));
            }
        }
        set_overlay(app, Overlay::Notices{0});
    }
}

}  // namespace

// Switches the overlay and clears what belonged to the old one: click regions, scroll offset and
// scroll limit. The new overlay is passed by value, so a caller may build it from parts of the
// current one, which is intact until the assignment.
void set_overlay(App& app, Overlay overlay) {
    // The emoji context survives only a switch to an emoji overlay, so a later picker cannot pick
    // up a stale one.
    if (!overlay.is<Overlay::Emoji>()) app.overlay.emoji_context.reset();
    app.frame.click_regions.clear();
    app.overlay.current = std::move(overlay);
    app.overlay.scroll = 0;
    app.overlay.scroll_max = 0;
}

namespace {

// Keys that mean nothing to the GIF overlay give an empty result, and handle_overlay_key then
// swallows them.
std::optional<GifAction> gif_action_for(const KeyEvent& key) {
    const std::optional<KeyAction> action = key_action(KeyContext::Gif, key);
    if (!action) return std::nullopt;
    switch (*action) {
        case KeyAction::Choose:
            return GifAction::Send;
        case KeyAction::Next:
            return GifAction::Next;
        case KeyAction::Previous:
            return GifAction::Previous;
        case KeyAction::Cancel:
            return GifAction::Cancel;
        case KeyAction::TogglePause:
            return GifAction::TogglePause;
        default:
            return std::nullopt;
    }
}

}  // namespace

// True means that one of the two pickers was open and has taken the key, even if the key changed
// nothing.
bool handle_picker_key(App& app, const KeyEvent& key, Effects& effects) {
    if (app.overlay.current.is<Overlay::Conversations>()) {
        finder_key(app, key, effects);
        return true;
    }
    if (app.overlay.current.is<Overlay::Reactions>()) {
        quick_reaction_key(app, key, effects);
        return true;
    }
    return false;
}

// Returns false only when no overlay is open. While one is open it takes each key, bound or not,
// so nothing typed there reaches the view below.
bool handle_overlay_key(App& app, const KeyEvent& key, Effects& effects) {
    if (!app.overlay.current.is_open()) return false;
    // Comes before the general close key, so that cancelling goes through choose_gif instead of
    // just dropping the overlay.
    if (app.overlay.current.is<Overlay::Gif>()) {
        if (auto action = gif_action_for(key)) {
            if (auto done = choose_gif(app, *action, effects); !done) {
                set_status(app, std::move(done).error());
            }
        }
        return true;
    }
    if (key_action(KeyContext::Overlay, key) == KeyAction::CloseOverlay) {
        set_overlay(app, Overlay::None{});
        return true;
    }
    if (!app.overlay.current.is<Overlay::MessageActions>() &&
        handle_picker_key(app, key, effects)) {
        return true;
    }
    // Looked up once for the five plain lists, which scroll and have no selection of their own.
    const std::optional<KeyAction> scrolled = key_action(KeyContext::ScrolledList, key);
    std::visit(Overloaded{
                   [&](Overlay::Emoji&) { emoji_picker_key(app, key, effects); },
                   [&](Overlay::MessageActions&) { message_actions_key(app, key, effects); },
                   [&](Overlay::Image&) { image_key(app, key, effects); },
                   [&](Overlay::Members&) { scroll_key(app, scrolled); },
                   [&](Overlay::RadioQueue&) { scroll_key(app, scrolled); },
                   [&](Overlay::VoiceMembers&) { scroll_key(app, scrolled); },
                   [&](Overlay::VoiceDevices&) { scroll_key(app, scrolled); },
                   [&](Overlay::Help&) { scroll_key(app, scrolled); },
                   [&](Overlay::Rooms&) { rooms_key(app, key, effects); },
                   [&](Overlay::Notices&) { notices_key(app, key); },
                   [&](Overlay::RetryConfirm&) { retry_confirm_key(app, key, effects); },
                   [](auto&) {},
               },
               app.overlay.current.value);
    return true;
}

// Acts on a clicked row. Emoji and message actions run at once, a notice is just selected, and the
// other handled kinds go through enter_after_click. That call replaces the overlay being visited,
// so its replacement is built first and the visited reference is not used afterwards.
void select_overlay_item(App& app, std::size_t row, Effects& effects) {
    std::visit(
        Overloaded{
            [&](Overlay::Emoji&) { pick_emoji(app, row, effects); },
            [&](Overlay::MessageActions&) {
                // Tested before the narrowing cast, which would otherwise turn row 256 into action
                // 0.
                if (row < 3) run_message_action(app, static_cast<std::uint8_t>(row), effects);
            },
            [&](Overlay::Conversations& finder) {
                if (row >= conversation_finder_rows(app, finder.query).size()) return;
                Overlay chosen = Overlay::Conversations{finder.query, row};
                enter_after_click(app, std::move(chosen), effects);
            },
            [&](Overlay::Reactions&) {
                if (row >= quick_reaction_count(app)) return;
                enter_after_click(app, Overlay::Reactions{row}, effects);
            },
            [&](Overlay::Rooms& rooms) {
                if (row >= rooms.rows.size()) return;
                // The rows can be moved out because this overlay is about to be replaced; the
                // bounds check above still needed them in place.
                Overlay chosen = Overlay::Rooms{std::move(rooms.rows), row};
                enter_after_click(app, std::move(chosen), effects);
            },
            [&](Overlay::Notices& list) {
                if (row >= app.notices.delivery.size()) return;
                list.selection = row;
                app.overlay.scroll = 0;
            },
            [&](Overlay::RetryConfirm& confirm) {
                if (row >= 2) return;
                // Row 0 answers no and row 1 answers yes.
                enter_after_click(app, Overlay::RetryConfirm{confirm.notice_id, row == 1}, effects);
            },
            [](auto&) {},
        },
        app.overlay.current.value);
}

// Closes the menu, makes sure its message is still the selected one, then runs the action on it.
// Does nothing when the open overlay is not a message menu.
void run_message_action(App& app, std::uint8_t action, Effects& effects) {
    const auto* menu = app.overlay.current.get_if<Overlay::MessageActions>();
    if (menu == nullptr) return;
    // Copied because menu points into the overlay that set_overlay destroys below.
    const std::uint64_t id = menu->message_id;
    // If the selection has moved to another message since the menu opened, both menu and selection
    // are dropped, so the action cannot hit the wrong message.
    if (!app.conversations.selected_message_id || *app.conversations.selected_message_id != id) {
        set_overlay(app, Overlay::None{});
        app.conversations.selected_message_id.reset();
        return;
    }
    set_overlay(app, Overlay::None{});
    if (!select_message(app, id, effects)) {
        app.conversations.selected_message_id.reset();
        return;
    }
    if (action == kReplyAction) {
        // Reply and react replay the main view's own keys, which need the menu closed and the
        // message selected; both were done above.
        handle_main_key(app, plain_key(KeyCode::Char, U'r'), effects);
    } else if (action == kReactAction) {
        handle_main_key(app, plain_key(KeyCode::Char, U'e'), effects);
    } else if (action == kCopyAction) {
        if (const StoredMessage* message = selected_message(app)) {
            effects.push_back(Effect::CopyText{copyable_text(message->text)});
        }
        // Copying is finished here, so the selection ends. It is cleared after the text has been
        // read through it.
        app.conversations.selected_message_id.reset();
    }
    app.frame.click_regions.clear();
}

// Host, port and user name must all match a live connection: the same user on the same host but
// another port is a different identity.
bool same_identity(const App& app, const DeliveryNotice& notice) {
    return app.connected() && app.connection.identity &&
           app.connection.identity->port == notice.port &&
           app.connection.identity->host == notice.host &&
           app.connection.identity->username == notice.username;
}

std::string copyable_text(std::string_view text) {
    return sanitized(text, true);
}

}  // namespace lorvane::app
