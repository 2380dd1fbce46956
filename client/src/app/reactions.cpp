/*
 * Lets the user react to a message or insert an emoji into the draft, through a short row of quick
 * reactions or a searchable picker. Opening the picker saves a context describing what the choice
 * is for, and pick_emoji compares it with the present state before acting, because the
 * conversation, session or draft can change in between. Both ways of reacting end in
 * send_reaction, which toggles the user's own reaction through a server request.
 */
#include "lorvane/app/reactions.hpp"

#include <algorithm>
#include <string>

#include "lorvane/app/app.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/key_bindings.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/selection.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/emoji/search.hpp"
#include "lorvane/input/text_field.hpp"
#include "lorvane/protocol/emoji.hpp"

namespace lorvane::app {

namespace {

bool has_capability(const App& app, std::string_view name) {
    return app.connection.capabilities.contains(std::string(name));
}

bool is_quick_key(std::string_view key) {
    return std::any_of(protocol::QUICK_REACTIONS.begin(), protocol::QUICK_REACTIONS.end(),
                       [&](const protocol::QuickReaction& r) { return r.key == key; });
}

// UTF-8 continuation bytes have the form 10xxxxxx, and a position on one lies inside a character.
// In "é", bytes C3 A9, positions 0 and 2 are boundaries and 1 is not. The position must not exceed
// the text size.
bool on_char_boundary(std::string_view text, std::size_t pos) {
    return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

// Opens the picker for a reaction or for the draft. Only reactions need the server capability and
// a selected message; without a selected message the call does nothing.
void open_emoji_picker(App& app, bool react, std::string_view query, Effects& effects,
                       std::optional<ReplacedRange> range) {
    if (!app.connection.own_name || app.connection.phase.is<ConnectionPhase::Disconnected>())
        return;
    std::optional<EmojiContext> context;
    if (react) {
        if (!has_capability(app, kEmojiReactionsCapability)) {
            set_status(app, std::string(kQuickReactionsOnly));
            return;
        }
        if (!app.conversations.current || selected_message(app) == nullptr) return;
        // Conversation, message and session are saved now, so a later pick cannot land on whatever
        // happens to be current by then.
        context =
            EmojiContext::React{*app.conversations.current, *app.conversations.selected_message_id,
                                app.connection.session};
    } else {
        app.conversations.selected_message_id.reset();
        const std::size_t cursor = app.composer.field.cursor();
        // Without a given range the emoji goes in at the cursor and replaces nothing: a cursor at
        // 5 gives the empty range 5 to 5.
        const ReplacedRange replaced = range.value_or(ReplacedRange{cursor, cursor});
        // Keeps a copy of the draft, since the byte offsets only make sense for exactly this text.
        context = EmojiContext::Insert{std::string(app.composer.field.text()),
                                       app.conversations.current, replaced.first, replaced.second};
    }
    stop_typing(app, effects);
    app.completion.cycle.reset();
    set_overlay(app, Overlay::Emoji{input::sanitize_paste(query), 0, react});
    app.overlay.emoji_context = std::move(context);
}

// Replaces the bytes from start up to end with the emoji. A reversed range, one past the end, or
// one that would split a character leaves the draft as it is, without a message.
void insert_emoji(App& app, std::size_t start, std::size_t end, std::string_view emoji,
                  Effects& effects) {
    const std::string_view text = app.composer.field.text();
    // The order matters: the range tests come first, so on_char_boundary never reads beyond the
    // text.
    if (start > end || end > text.size() || !on_char_boundary(text, start) ||
        !on_char_boundary(text, end)) {
        return;
    }
    // Counts the size after replacement, so the removed bytes make room. Replacing bytes 2 to 6 of
    // a 10-byte draft with a 4-byte emoji still gives 10.
    if (text.size() - (end - start) + emoji.size() > input::kFieldByteLimit) {
        set_status(app, std::string(kComposerFull));
        return;
    }
    // Built separately because text is a view into the field that set_text is about to change.
    std::string joined;
    joined.reserve(text.size() - (end - start) + emoji.size());
    joined.append(text.substr(0, start)).append(emoji).append(text.substr(end));
    app.composer.field.set_text(std::move(joined));
    // Puts the cursor just after the emoji: a start of 2 and 4 bytes give 6.
    app.composer.field.set_cursor(start + emoji.size());
    typing_activity(app, effects);
}

// Toggles the user's reaction on a message in the current conversation. Text that reaction_key
// does not accept is ignored silently.
void send_reaction(App& app, std::uint64_t message_id, std::string_view text, Effects& effects) {
    if (!app.connected() || !has_capability(app, kReactionsCapability)) {
        set_status(app, std::string(kReconnectBeforeReacting));
        return;
    }
    const std::optional<std::string_view> key = protocol::reaction_key(text);
    if (!key) return;
    // Quick reactions need only the basic capability; any other emoji needs the wider one as well.
    if (!is_quick_key(*key) && !has_capability(app, kEmojiReactionsCapability)) {
        set_status(app, std::string(kQuickReactionsOnly));
        return;
    }
    const StoredMessage* message = current_message(app, message_id);
    if (message == nullptr || !app.conversations.current) return;
    // Summary keys go through reaction_key too, so both sides are compared in the same form.
    const bool own =
        app.connection.own_name &&
        std::any_of(message->reactions.begin(), message->reactions.end(),
                    [&](const protocol::ReactionSummary& summary) {
                        const auto summary_key = protocol::reaction_key(summary.key);
                        return summary_key && *summary_key == *key &&
                               std::find(summary.users.begin(), summary.users.end(),
                                         *app.connection.own_name) != summary.users.end();
                    });
    // The last value is the wanted state: false when the user already has this reaction, true
    // otherwise. The stored summaries are not changed here.
    queue_request(app.connection.session, app.conversations.current,
                  protocol::ClientRequest::SetReaction{
                      protocol::conversation_target(*app.conversations.current), message_id,
                      std::string(*key), !own},
                  effects);
}

// Applies the chosen row. The search is run again with the picker's query and row limit, so row
// must index that same result; a row past its end leaves the picker open.
void pick_emoji(App& app, std::size_t row, Effects& effects) {
    const auto* picker = app.overlay.current.get_if<Overlay::Emoji>();
    if (picker == nullptr) return;
    const std::vector<const emoji::EmojiRecord*> rows =
        emoji::search_emoji(picker->query, kEmojiRows);
    if (row >= rows.size()) return;
    const std::string picked = rows[row]->text;
    // Taken out before the overlay is replaced, which also leaves no old context behind. The
    // picker pointer must not be used after that replacement.
    std::optional<EmojiContext> context = std::exchange(app.overlay.emoji_context, std::nullopt);
    set_overlay(app, Overlay::None{});
    if (!context) return;
    if (const auto* react = context->get_if<EmojiContext::React>()) {
        if (app.conversations.current == react->conversation &&
            app.connection.session == react->session) {
            send_reaction(app, react->message_id, picked, effects);
        }
        // The selection ends whether or not the reaction was sent.
        app.conversations.selected_message_id.reset();
    } else if (const auto* insert = context->get_if<EmojiContext::Insert>()) {
        // Any edit to the draft or change of conversation makes the saved offsets meaningless, so
        // the user is told instead of the emoji landing in the wrong place.
        if (app.conversations.current == insert->conversation &&
            app.composer.field.text() == insert->text) {
            insert_emoji(app, insert->start, insert->end, picked, effects);
        } else {
            set_status(app, std::string(kDraftChanged));
        }
    }
}

// With the wider capability there is one extra entry after the quick reactions, which opens the
// full picker.
std::size_t quick_reaction_count(const App& app) {
    return protocol::QUICK_REACTIONS.size() +
           (has_capability(app, kEmojiReactionsCapability) ? 1 : 0);
}

// The Reactions overlay must be the open one, as std::get throws otherwise.
void quick_reaction_key(App& app, const term::KeyEvent& key, Effects& effects) {
    auto& picker = std::get<Overlay::Reactions>(app.overlay.current.value);
    const std::size_t count = quick_reaction_count(app);
    const std::optional<KeyAction> action = key_action(KeyContext::QuickReactions, key);
    if (action == KeyAction::Next) {
        picker.selection = (picker.selection + 1) % count;
    } else if (action == KeyAction::Previous) {
        // Adding count first avoids unsigned wraparound at 0: with 7 entries, selection 0 becomes
        // 6.
        picker.selection = (picker.selection + count - 1) % count;
    } else if (action == KeyAction::Choose) {
        // Copied because opening another overlay replaces the object that picker refers to.
        const std::size_t selection = picker.selection;
        if (selection >= protocol::QUICK_REACTIONS.size() &&
            has_capability(app, kEmojiReactionsCapability)) {
            open_emoji_picker(app, true, "", effects);
            // Returning here keeps the new picker open and the message selected; the lines below
            // would close one and clear the other.
            return;
        }
        if (const StoredMessage* message = selected_message(app)) {
            // The remainder keeps the index in range if the extra entry was selected and its
            // capability has since gone; that position then maps to the first quick reaction.
            const std::string_view name =
                protocol::QUICK_REACTIONS[selection % protocol::QUICK_REACTIONS.size()].key;
            send_reaction(app, message->message_id, name, effects);
        }
        set_overlay(app, Overlay::None{});
        app.conversations.selected_message_id.reset();
    }
}

}  // namespace lorvane::app
