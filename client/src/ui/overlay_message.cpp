// Overlays that act on a message or insert an emoji: the message actions menu, the
// quick-reaction picker and the emoji picker.
#include <algorithm>

#include "lorvane/app/reactions.hpp"
#include "lorvane/app/selection.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/emoji/search.hpp"
#include "lorvane/protocol/emoji.hpp"
#include "lorvane/ui/overlays.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"
#include "overlay_bodies.hpp"

namespace lorvane::ui {

using term::Line;
using term::Span;

namespace {

// Names spelled out in the emoji picker's hint before the rest collapse into a number.
constexpr std::size_t kShownReactionUsers = 3;

// Whether your own name is among the users of this reaction. It is false as long as the own name
// is not known, so nothing is highlighted then.
bool gave(const app::App& app, const protocol::ReactionSummary& reaction) {
    return app.connection.own_name && std::find(reaction.users.begin(), reaction.users.end(),
                                                *app.connection.own_name) != reaction.users.end();
}

// The message's reaction stored under the same reaction key as `key`.
const protocol::ReactionSummary* reaction_like(const app::StoredMessage* message,
                                               std::string_view key) {
    // Null is accepted so that emoji_body can pass on the selected message without checking that
    // there is one.
    if (message == nullptr) return nullptr;
    for (const auto& reaction : message->reactions) {
        // The stored key is put through reaction_key as well, so two spellings that lead to the
        // same key match. A stored key for which reaction_key gives nothing is skipped.
        const auto other = protocol::reaction_key(reaction.key);
        if (other && *other == key) return &reaction;
    }
    return nullptr;
}

// Only the first shortcode is shown, between colons. An entry without shortcodes gives an empty
// text, which overlay_list_row treats as no suffix.
std::string shortcode_text(const emoji::EmojiRecord& entry) {
    if (entry.shortcodes.empty()) return {};
    return ":" + entry.shortcodes.front() + ":";
}

}  // namespace

Span row_marker(std::size_t index, std::size_t selected) {
    return Span(std::string(index == selected ? kSelectedMark : kUnselectedMark),
                term::fg(palette::kAccent));
}

std::string react_title(std::string_view author) {
    return " react · " + std::string(author) + " ";
}

// The count includes you: three users with you among them give "3 added", without you just "3".
std::string reaction_count_text(std::size_t users, bool added) {
    return std::to_string(users) + (added ? " added" : "");
}

// Five users ann, bob, cy, dan and eve become "ann, bob, cy +2". Names keep the order they are
// stored in, and an empty list gives an empty text.
std::string reaction_users_text(const std::vector<std::string>& users) {
    std::string out;
    for (std::size_t i = 0; i < users.size() && i < kShownReactionUsers; ++i) {
        if (i > 0) out += ", ";
        out += sanitized(users[i], false);
    }
    if (users.size() > kShownReactionUsers) {
        out += " +" + std::to_string(users.size() - kShownReactionUsers);
    }
    return out;
}

// Lays out marker, text, fill and a suffix at the right edge, giving up parts as the width
// shrinks: the marker below 6 columns, the suffix when it would squeeze the text. `highlighted`
// concerns only the text colour and is independent of the selection, which the marker shows.
Line overlay_list_row(std::size_t index, std::size_t selected, std::string_view text,
                      std::string_view suffix, bool highlighted, std::size_t width) {
    const std::string_view marker =
        width < 6 ? std::string_view() : (index == selected ? kSelectedMark : kUnselectedMark);
    const std::size_t marker_width = text_width(marker);
    // The suffix stays only if 8 columns remain beside it. With a 2-column marker and the 7-column
    // suffix "3 added", width 17 keeps it and width 16 drops it.
    if (width < marker_width + text_width(suffix) + 8) suffix = {};
    const std::size_t suffix_width = text_width(suffix);
    // One column is held back as a gap when there is a suffix. At width 17 in that example the
    // text gets 17 - (2 + 7 + 1) = 7 columns, and the fill is then at least 1.
    const std::size_t text_room =
        sat_sub(width, marker_width + suffix_width + (suffix.empty() ? 0 : 1));
    const std::string cut = truncate_to_width(text, text_room);
    const std::size_t fill = sat_sub(width, marker_width + text_width(cut) + suffix_width);
    Line line;
    line.spans.emplace_back(std::string(marker), term::fg(palette::kAccent));
    line.spans.emplace_back(
        cut, highlighted ? term::fg(palette::kAccent).with_bold() : term::fg(palette::kText));
    line.spans.emplace_back(std::string(fill, ' '));
    line.spans.emplace_back(std::string(suffix), term::fg(palette::kSecondary));
    return line;
}

// The selection is an index into kMessageActions. It is used both for the marker and for
// body.selected, so the two agree.
OverlayBody message_actions_body(const app::Overlay::MessageActions& menu) {
    OverlayBody body;
    body.title = std::string(kMessageTitle);
    body.hint = std::string(kEnterChoose);
    body.selectable = true;
    body.selected = menu.selection;
    for (std::size_t i = 0; i < kMessageActions.size(); ++i) {
        body.items.push_back(
            one_line(Line({row_marker(i, menu.selection),
                           Span(std::string(kMessageActions[i]), term::fg(palette::kText))})));
    }
    return body;
}

// Shows one row for each quick reaction, with the count the selected message already has for it.
// Without a selected message the rows still appear, but without counts and under the general
// title.
OverlayBody reactions_body(const app::App& app, const app::Overlay::Reactions& picker,
                           std::size_t width) {
    const app::StoredMessage* message = app::selected_message(app);
    OverlayBody body;
    for (std::size_t i = 0; i < kQuickReactions.size(); ++i) {
        const std::string_view key = kQuickReactions[i];
        const auto entry = protocol::lookup_shortcode(key);
        // Falls back to the key itself as the label when the lookup finds no entry for it.
        const std::string text =
            protocol::expand_shortcode(key) + " " + std::string(entry ? entry->name() : key);
        std::string suffix;
        bool highlighted = false;
        if (message != nullptr) {
            for (const auto& reaction : message->reactions) {
                if (reaction.key != key) continue;
                highlighted = gave(app, reaction);
                suffix = reaction_count_text(reaction.users.size(), highlighted);
                break;
            }
        }
        body.items.push_back(
            one_line(overlay_list_row(i, picker.selection, text, suffix, highlighted, width)));
    }
    // The extra row takes the index right after the last quick reaction, so a selection equal to
    // kQuickReactions.size() means "more emoji". It appears only when the connection has the emoji
    // reactions capability.
    if (app.connection.capabilities.contains(std::string(app::kEmojiReactionsCapability))) {
        body.items.push_back(one_line(overlay_list_row(kQuickReactions.size(), picker.selection,
                                                       kMoreEmoji, {}, false, width)));
    }
    body.title = message != nullptr ? react_title(sanitized(message->author, false))
                                    : std::string(kReactTitle);
    body.hint = std::string(kReactionsHint);
    body.selectable = true;
    body.selected = picker.selection;
    return body;
}

// Serves two uses, told apart by picker.react. When inserting, suffix and hint show the shortcode.
// When reacting, the suffix shows the count on the selected message and the hint says who reacted.
OverlayBody emoji_body(const app::App& app, const app::Overlay::Emoji& picker, std::size_t width) {
    const auto results = emoji::search_emoji(picker.query, emoji::kMaxSearchResults);
    // A longer query can shrink the results under an old selection. The index is clamped for
    // drawing: selection 9 with 4 results becomes 3. The picker's own value is left as it is, so
    // rows and hint below must use `selected`.
    const std::size_t selected =
        results.empty() ? 0 : std::min(picker.selection, results.size() - 1);
    const app::StoredMessage* message = picker.react ? app::selected_message(app) : nullptr;

    OverlayBody body;
    body.title = std::string(picker.react ? kReactWithEmojiTitle : kEmojiTitle);
    body.title_right = {
        Span(" " + std::to_string(results.size()) + " ", term::fg(palette::kSecondary))};
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& entry = *results[i];
        std::string suffix;
        bool highlighted = false;
        if (!picker.react) {
            suffix = shortcode_text(entry);
        } else if (const auto key = protocol::reaction_key(entry.text)) {
            // A result gets a count only if the message already carries that reaction; the others
            // have no suffix.
            if (const auto* reaction = reaction_like(message, *key)) {
                highlighted = gave(app, *reaction);
                suffix = reaction_count_text(reaction->users.size(), highlighted);
            }
        }
        body.items.push_back(one_line(overlay_list_row(i, selected, entry.text + "  " + entry.name,
                                                       suffix, highlighted, width)));
    }
    if (results.empty()) {
        body.items.push_back(
            dim_item(truncate_to_width(kNoMatchingEmoji, width), palette::kSecondary));
    } else {
        // Only real results can be selected; the "no match" line leaves the body unselectable.
        body.selectable = true;
        body.selected = selected;
    }

    std::string hint;
    if (!picker.react) {
        if (!results.empty()) hint = shortcode_text(*results[selected]);
    } else {
        // This text remains unless a reaction of the selected emoji is found on the message.
        hint = std::string(kNoReactions);
        // The empty case must be tested first, because `selected` is 0 then and results[0] would
        // not exist.
        const auto key =
            results.empty() ? std::nullopt : protocol::reaction_key(results[selected]->text);
        if (key) {
            if (const auto* reaction = reaction_like(app::selected_message(app), *key)) {
                hint = reaction_users_text(reaction->users);
            }
        }
    }
    // The two columns taken off are the spaces added on either side.
    body.hint = " " + truncate_to_width(hint, sat_sub<std::size_t>(width, 2)) + " ";
    return body;
}

}  // namespace lorvane::ui
