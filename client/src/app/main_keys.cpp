/*
 * Handles keys on the main screen that are more than plain text editing: the command popup, Tab
 * completion, the selected message, and Enter in the composer. The popup gets its keys first, then
 * handle_main_key(); both return true when a key is used up, and false lets it travel on to the
 * composer. Completion state is shared through app.completion, where a cycle keeps a snapshot of
 * the text so that repeated Tabs swap one candidate for the next. Suggestions are computed afresh
 * from the composer's text and cursor on every use, so an index into them must be checked against
 * the current rows.
 */
#include "lorvane/app/main_keys.hpp"

#include <algorithm>
#include <string>

#include "lorvane/app/app.hpp"
#include "lorvane/app/commands.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/key_bindings.hpp"
#include "lorvane/app/notices.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/previews.hpp"
#include "lorvane/app/reactions.hpp"
#include "lorvane/app/selection.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/commands/parser.hpp"
#include "lorvane/commands/tables.hpp"
#include "lorvane/commands/text.hpp"
#include "lorvane/emoji/token.hpp"
#include "lorvane/protocol/emoji.hpp"

namespace lorvane::app {
namespace {

using commands::CommandSuggestions;
using term::KeyCode;

std::optional<CommandSuggestions> composer_suggestions(const App& app) {
    return commands::command_suggestions(app.composer.field.text(), app.composer.field.cursor());
}

// Everything but the suggestions themselves that the popup needs to show.
bool popup_allowed(const App& app) {
    // The popup gives way to an open overlay and to a selected message, both of which claim the
    // keys for themselves.
    return app.connection.own_name && !app.connection.phase.is<ConnectionPhase::Disconnected>() &&
           !app.completion.dismissed && !app.overlay.current.is_open() &&
           !app.conversations.selected_message_id;
}

// The popup's completion rows, while it shows and offers at least one.
std::optional<CommandSuggestions::Complete> popup_completion(const App& app) {
    if (!popup_allowed(app)) return std::nullopt;
    std::optional<CommandSuggestions> suggestions = composer_suggestions(app);
    if (!suggestions) return std::nullopt;
    auto* complete = std::get_if<CommandSuggestions::Complete>(&suggestions->value);
    if (complete == nullptr || complete->rows.empty()) return std::nullopt;
    // The suggestions are a local value, so the rows are moved out rather than copied or pointed
    // to.
    return std::move(*complete);
}

bool is_space_at(std::string_view text, std::size_t offset) {
    // False at the end of the text as well, which makes apply_cycle() add a space after a word
    // that ends the line.
    return offset < text.size() && commands::find_white_space(text, offset).pos == offset;
}

// The composer gets the completed text and the cursor, unless the text would pass the field's
// limit: then nothing of the user's text is cut and the status says why.
bool set_completed_text(App& app, std::string text, std::size_t cursor) {
    // Measured in bytes before the field is touched, so a refusal leaves text and cursor exactly
    // as they were.
    if (text.size() > input::kFieldByteLimit) {
        set_status(app, std::string(kCompletionTooLong));
        return false;
    }
    // The text goes in first, because the cursor position is an offset into the new text.
    app.composer.field.set_text(std::move(text));
    app.composer.field.set_cursor(cursor);
    return true;
}

// The composer as the cycle's snapshot with its current candidate in place of the word.
bool apply_cycle(App& app, const CompletionCycle& cycle) {
    // Relies on a non-empty candidate list and an index inside it; complete_name() makes sure of
    // both.
    const std::string& candidate = cycle.candidates[cycle.index];
    const std::string_view separator =
        is_space_at(cycle.snapshot, cycle.end) ? std::string_view{} : std::string_view{" "};
    // Built from the snapshot, not from the field, so candidates replace each other instead of
    // piling up. Snapshot "/msg al hello" with start 5, end 7 and candidate "alice" gives "/msg
    // alice hello" and cursor 10; "/msg al" gives "/msg alice " with the added space and cursor
    // 11.
    std::string text = cycle.snapshot.substr(0, cycle.start);
    text += candidate;
    text += separator;
    text += std::string_view(cycle.snapshot).substr(cycle.end);
    return set_completed_text(app, std::move(text),
                              cycle.start + candidate.size() + separator.size());
}

// The mark is put in front of each name because candidates are compared with the word as typed,
// its "#" included. An empty mark serves places where a bare name is expected.
std::vector<std::string> room_names(const App& app, std::string_view mark) {
    std::vector<std::string> names;
    for (const RoomEntry& room : app.conversations.rooms)
        names.push_back(std::string(mark) + room.info.name);
    return names;
}

// Peers of every direct conversation, then the members of the current room.
std::vector<std::string> user_names(const App& app, std::string_view mark) {
    std::vector<std::string> names;
    for (const DirectEntry& direct : app.conversations.directs)
        names.push_back(std::string(mark) + direct.peer);
    // Without a current room only the peers are offered. Someone who is both a peer and a member
    // appears twice here; complete_name() removes the repeat.
    if (const Result<std::uint64_t> room = current_room(app)) {
        if (const RoomEntry* entry = find_room(app, *room)) {
            for (const protocol::RoomMember& member : entry->members) {
                names.push_back(std::string(mark) + member.user);
            }
        }
    }
    return names;
}

std::vector<std::string> radio_words() {
    std::vector<std::string> words;
    for (const commands::CommandEntry& row : commands::kRadioCommands) {
        // Keeps what follows the first space, so a row named "/radio x" yields "x". For a name
        // without a space, npos + 1 wraps to 0 and the whole name is kept.
        words.emplace_back(row.name.substr(row.name.find(' ') + 1));
    }
    return words;
}

// What the word at `start` may become, by its place in the line and its first character.
std::vector<std::string> name_candidates(const App& app, std::string_view text, std::size_t start,
                                         std::string_view prefix) {
    const bool room_mark = prefix.starts_with('#');
    const bool user_mark = prefix.starts_with('@');
    // At the start of the line the first character alone decides, and a plain word gets no
    // candidates, so Tab leaves ordinary text alone.
    if (start == 0) {
        if (prefix.starts_with('/')) {
            std::vector<std::string> names;
            for (const commands::CommandEntry& row : commands::kMainCommands)
                names.emplace_back(row.name);
            return names;
        }
        if (room_mark) return room_names(app, "#");
        if (user_mark) return user_names(app, "@");
        return {};
    }
    const std::vector<std::string_view> before = commands::split_words(text.substr(0, start));
    // There may be no word before even though start is above 0, when the line begins with white
    // space.
    const std::string_view first = before.empty() ? std::string_view{} : before.front();
    // Tested before the marks: after "/radio" only the second word completes, and later words get
    // nothing, not even room or user names.
    if (first == "/radio") return before.size() == 1 ? radio_words() : std::vector<std::string>{};
    if (room_mark) return room_names(app, "#");
    if (before.size() == 1) {
        // Bare names are offered only as the first argument of these commands. "/join ge"
        // completes to a room without "#", while "/join #ge" was already answered above with the
        // mark kept.
        if (first == "/join" || first == "/create") return room_names(app, "");
        if (user_mark) return user_names(app, "@");
        if (first == "/msg" || first == "/kick" || first == "/ban" || first == "/unban") {
            return user_names(app, "");
        }
        return {};
    }
    if (before.size() > 1 && user_mark) return user_names(app, "@");
    return {};
}

// Tab or BackTab completes the word at the cursor with room, user or command names, cycling.
void complete_name(App& app, bool backwards) {
    if (app.completion.cycle) {
        // Works on a copy, so that if the longer text is refused, the stored cycle still has the
        // index of the candidate that is in the composer.
        CompletionCycle cycle = *app.completion.cycle;
        const std::size_t n = cycle.candidates.size();
        // Adding n before subtracting keeps the unsigned index from going below zero: with 3
        // candidates, going back from 0 gives (0 + 3 - 1) % 3 = 2.
        cycle.index = backwards ? (cycle.index + n - 1) % n : (cycle.index + 1) % n;
        if (apply_cycle(app, cycle)) app.completion.cycle = std::move(cycle);
        return;
    }
    const std::string_view text = app.composer.field.text();
    const std::size_t cursor = app.composer.field.cursor();
    std::size_t start = 0;
    // Each white space before the cursor pushes the start behind it, so the last one found marks
    // where the word begins. In "/msg al" with the cursor at 7, the space at 4 gives start 5 and
    // prefix "al".
    for (commands::CharSpan ws = commands::find_white_space(text); ws.len != 0 && ws.pos < cursor;
         ws = commands::find_white_space(text, ws.pos + ws.len)) {
        start = ws.pos + ws.len;
    }
    // The word is replaced up to the next white space, but only the part before the cursor filters
    // the names: with the cursor after "al" in "alex", names starting with "al" are offered and
    // the whole of "alex" is replaced.
    const std::size_t end = commands::find_white_space(text, cursor).pos;
    const std::string_view prefix = text.substr(start, cursor - start);
    std::vector<std::string> candidates = name_candidates(app, text, start, prefix);
    std::erase_if(candidates, [&](const std::string& c) { return !c.starts_with(prefix); });
    if (candidates.empty()) return;
    // Sorting gives the cycle a fixed order and also puts equal names side by side, which
    // std::unique needs to drop them.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const std::size_t n = candidates.size();
    // The snapshot must be a copy, because text views the field that apply_cycle() is about to
    // overwrite. The count was taken beforehand since the candidates are moved away here; BackTab
    // starts from the last one.
    CompletionCycle cycle{std::string(text), std::move(candidates), start, end,
                          backwards ? n - 1 : 0};
    if (apply_cycle(app, cycle)) app.completion.cycle = std::move(cycle);
}

void reply_to_selected(App& app) {
    // When the server lacks replies, the message stays selected and only the status line changes.
    if (!app.connection.capabilities.contains(std::string(kRepliesCapability))) {
        set_status(app, std::string(kRepliesUnsupported));
        return;
    }
    if (const StoredMessage* record = selected_message(app)) {
        // Author and text are stored in the target itself, next to the id, so the composer does
        // not depend on the message record.
        app.composer.reply_target =
            ReplyTarget{record->author.str(), record->text.str(), record->message_id};
    }
    app.conversations.selected_message_id.reset();
}

void image_key(App& app, std::string_view argument, Effects& effects) {
    if (auto done = run_image_command(app, argument, effects); !done) {
        set_status_error(app, std::move(done.error()));
    }
}

// A key while a message is selected: all are taken, the bound ones act.
void selection_key(App& app, const term::KeyEvent& key, Effects& effects) {
    const std::optional<KeyAction> action = key_action(KeyContext::Selection, key);
    // The key is dropped rather than passed on, so typing while a message is selected never
    // reaches the composer.
    if (!action) return;
    switch (*action) {
        case KeyAction::Reply:
            reply_to_selected(app);
            return;
        case KeyAction::SelectOlder:
        case KeyAction::SelectNewer:
            move_message_selection(app, *action == KeyAction::SelectOlder);
            return;
        case KeyAction::React:
            if (app.connection.capabilities.contains(std::string(kReactionsCapability))) {
                // The selection is kept under the overlay, unlike Reply, which ends it.
                set_overlay(app, Overlay::Reactions{0});
            } else {
                set_status(app, std::string(kReactionsUnsupported));
            }
            return;
        case KeyAction::ShowImage:
            image_key(app, "", effects);
            return;
        case KeyAction::TogglePause:
            image_key(app, "pause", effects);
            return;
        case KeyAction::EndSelection:
            app.conversations.selected_message_id.reset();
            return;
        default:
            return;
    }
}

// The typed command part with single spaces between its words.
std::string typed_command(std::string_view text, std::size_t end) {
    std::string joined;
    // Extra spaces between words vanish, so "/radio   x" equals a row named "/radio x" when Enter
    // compares the two.
    for (std::string_view word : commands::split_words(text.substr(0, end))) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

// Enter with an attachment draft: the text is its caption.
void submit_caption(App& app, std::string_view text, Effects& effects) {
    std::string caption;
    if (!text.empty()) {
        // The caption goes through the command parser and only a plain message is accepted. What
        // is sent is the parser's message text, not the raw line; an empty composer skips this and
        // sends an empty caption.
        Result<commands::Command> parsed = commands::parse_command(text);
        if (!parsed) {
            set_status_error(app, std::move(parsed.error()));
            return;
        }
        auto* message = std::get_if<commands::Command::Message>(&parsed->value);
        if (message == nullptr) {
            set_status_error(app, std::string(kInvalidAttachmentCaption));
            return;
        }
        caption = std::move(message->text);
    }
    if (auto sent = send_draft(app, std::move(caption), false, std::nullopt, effects); !sent) {
        set_status_error(app, std::move(sent.error()));
    }
}

}  // namespace

bool command_popup_active(const App& app) {
    return popup_allowed(app) &&
           commands::command_being_typed(app.composer.field.text(), app.composer.field.cursor());
}

// False hands the key on to handle_main_key() and then to the composer, so every refusal here
// decides what the key does next.
bool handle_command_popup_key(App& app, const term::KeyEvent& key, Effects& effects) {
    const std::optional<KeyAction> action = key_action(KeyContext::CommandPopup, key);
    if (!action) return false;
    if (*action == KeyAction::DismissPopup) {
        dismiss_completion(app);
        return true;
    }
    const std::optional<CommandSuggestions> suggestions = composer_suggestions(app);
    if (!suggestions) return false;
    const std::size_t n = suggestions->rows().size();
    if (const auto* hint = suggestions->get_if<CommandSuggestions::Hint>()) {
        // A hint has no rows to choose from, so only Tab and BackTab matter. Returning true for
        // the commands below swallows the key; for others it goes on to name completion, which is
        // how the argument of "/msg" gets completed.
        const bool tab = *action == KeyAction::Complete || *action == KeyAction::CompleteBack;
        if (!tab || n == 0) return false;
        const std::string_view name = hint->rows.front()->name;
        return name == "/image" || name == "/giphy" || name == "/attach" ||
               name.starts_with("/radio ");
    }
    const auto& complete = *suggestions->get_if<CommandSuggestions::Complete>();
    if (n == 0) return false;
    // Typing may have shortened the list since the selection was made, so a selection past the end
    // counts as the last row.
    const std::size_t row = std::min(n - 1, app.completion.selection);
    switch (*action) {
        case KeyAction::Previous:
        case KeyAction::Next:
            move_completion(app, *action == KeyAction::Previous);
            return true;
        case KeyAction::Complete:
            complete_command(app, row, effects);
            return true;
        case KeyAction::CompleteBack:
            // Moves up first and then reads the selection again, because row still holds the
            // position from before the move.
            move_completion(app, true);
            complete_command(app, std::min(n - 1, app.completion.selection), effects);
            return true;
        case KeyAction::Choose:
            // Enter on a command already typed in full is refused here, so that it reaches the
            // composer and submits the line. Otherwise Enter only fills in the selected row and a
            // second Enter is needed to run it.
            if (typed_command(app.composer.field.text(), complete.replace_end) ==
                complete.rows[row]->name) {
                return false;
            }
            complete_command(app, row, effects);
            return true;
        default:
            return false;
    }
}

void move_completion(App& app, bool up) {
    const std::optional<CommandSuggestions::Complete> complete = popup_completion(app);
    if (!complete) return;
    const std::size_t n = complete->rows.size();
    // Going up adds n - 1 instead of subtracting 1, so it wraps without going below zero: with 4
    // rows, up from 0 gives 3 and down from 3 gives 0.
    app.completion.selection = (std::min(n - 1, app.completion.selection) + (up ? n - 1 : 1)) % n;
    app.completion.cycle.reset();
    // The regions belong to the frame drawn before the move, so they are dropped along with it.
    app.frame.click_regions.clear();
}

void complete_command(App& app, std::size_t row, Effects&) {
    const std::optional<CommandSuggestions::Complete> complete = popup_completion(app);
    // The row is checked against suggestions computed just now, so an outdated row number does
    // nothing.
    if (!complete || row >= complete->rows.size()) return;
    const std::string_view text = app.composer.field.text();
    const std::string_view name = complete->rows[row]->name;
    const std::size_t end = complete->replace_end;
    // A space is added unless white space follows already; the cursor goes past that run.
    std::size_t run = 0;
    // Counts only white space that touches the command, each one having to start where the last
    // ended. For "/jo  x" completed to "/join", end is 3 and run is 2: the text becomes "/join  x"
    // and the cursor 5 + 2 = 7, just before the "x".
    for (commands::CharSpan ws = commands::find_white_space(text, end);
         ws.len != 0 && ws.pos == end + run;
         ws = commands::find_white_space(text, ws.pos + ws.len)) {
        run += ws.len;
    }
    const std::string_view separator = run == 0 ? std::string_view{" "} : std::string_view{};
    // Assembled in a string of its own, since text still views the field until the new text is
    // set.
    std::string completed(name);
    completed += separator;
    completed += text.substr(end);
    if (!set_completed_text(app, std::move(completed), name.size() + (run == 0 ? 1 : run))) {
        return;
    }
    app.completion.cycle.reset();
    // A fresh command starts at the first row again, and an earlier dismissal no longer hides the
    // popup.
    app.completion.selection = 0;
    app.completion.dismissed = false;
    app.frame.click_regions.clear();
}

namespace {

// Tab on a shortcode token: a known shortcode becomes its emoji, else the picker opens with the
// token as its query. False when the cursor is on no token.
bool complete_shortcode(App& app, Effects& effects) {
    const std::string_view text = app.composer.field.text();
    // Command lines are left to name completion, so a colon in an argument is not taken for a
    // shortcode.
    if (text.starts_with('/')) return false;
    const std::optional<emoji::EmojiToken> token =
        emoji::emoji_token_at_cursor(text, app.composer.field.cursor());
    if (!token) return false;
    if (const auto found = protocol::lookup_shortcode(token->query)) {
        insert_emoji(app, token->start, token->end, found->text(), effects);
    } else {
        // The token's range goes along so that the chosen emoji can replace the typed token
        // instead of landing beside it.
        open_emoji_picker(app, false, token->query, effects,
                          ReplacedRange{token->start, token->end});
    }
    return true;
}

}  // namespace

bool handle_main_key(App& app, const term::KeyEvent& key, Effects& effects) {
    const bool tab = key.code == KeyCode::Tab || key.code == KeyCode::BackTab;
    // Any key but Tab and BackTab ends the cycle, because its snapshot would no longer fit the
    // text once that key has edited it.
    if (!tab) app.completion.cycle.reset();
    if (const std::optional<KeyAction> action = key_action(KeyContext::Main, key)) {
        switch (*action) {
            case KeyAction::SelectOlder:
            case KeyAction::SelectNewer:
                // The keys now go to the message instead of the composer, so the typing
                // announcement is withdrawn first.
                stop_typing(app, effects);
                move_message_selection(app, *action == KeyAction::SelectOlder);
                return true;
            case KeyAction::FindConversation:
                stop_typing(app, effects);
                set_overlay(app, Overlay::Conversations{"", 0});
                return true;
            case KeyAction::EmojiPicker:
                open_emoji_picker(app, false, "", effects);
                return true;
            default:
                break;
        }
    }
    if (!app.conversations.selected_message_id) {
        const std::optional<KeyAction> action = key_action(KeyContext::Completion, key);
        // With no message selected only the completion keys are taken; everything else falls
        // through to the composer.
        if (!action) return false;
        // Shortcodes come first, so names are tried only when the cursor is on no emoji token.
        if (!complete_shortcode(app, effects)) {
            complete_name(app, *action == KeyAction::CompleteBack);
        }
        return true;
    }
    // From here the key counts as used, whatever the selection made of it.
    selection_key(app, key, effects);
    return true;
}

void submit_composer(App& app, Effects& effects) {
    // A copy, because the field may be cleared or swapped for another conversation's while the
    // line is still needed.
    const std::string text(app.composer.field.text());
    if (attach_if_image_path(app, text, effects)) {
        app.composer.field.clear();
        return;
    }
    // With a draft waiting, plain text, an empty line or one starting with "//" becomes its
    // caption. A line with a single leading slash still runs as a command, so commands stay usable
    // while a draft is open.
    if (current_draft(app) != nullptr &&
        (text.empty() || !text.starts_with('/') || text.starts_with("//"))) {
        submit_caption(app, text, effects);
        return;
    }
    // Remembered before the command runs, since that is the only way to tell afterwards whether it
    // changed the conversation.
    const std::optional<ConversationKey> before = app.conversations.current;
    Result<commands::Command> parsed = commands::parse_command(text);
    if (!parsed) {
        set_status_error(app, std::move(parsed.error()));
        return;
    }
    if (auto done = execute_command(app, effects, std::move(*parsed)); !done) {
        // Both failure paths leave the composer filled, so the line can be corrected and sent
        // again.
        set_status_error(app, std::move(done.error()));
        return;
    }
    if (before == app.conversations.current) {
        // The line has to enter the history before the field is cleared.
        app.composer.field.push_history();
        app.composer.field.clear();
    } else if (before) {
        // The command switched conversations: the line went away with the old composer.
        if (SavedComposer* saved = saved_composer_for(app.composer.saved, *before)) {
            // The same steps on the composer saved for the old conversation; otherwise the
            // finished command would be waiting there on return.
            saved->composer.push_history();
            saved->composer.clear();
            saved->reply_target.reset();
        }
    }
}

}  // namespace lorvane::app
