/*
 * Decides when to tell the server that the user is typing, and words the line about others who
 * are. It also ranks conversations for the finder and moves the message selection.
 * typing_activity() announces and refreshes, stop_typing() withdraws, and both work from
 * typing_conversation, which holds the conversation last announced and when. The selection is kept
 * as a message id, not an index, so each use looks it up again in the current conversation's
 * lines.
 */
#include "lorvane/app/typing.hpp"

#include <algorithm>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/common/ascii.hpp"
#include "lorvane/common/utf8.hpp"
#include "pushes.hpp"

namespace lorvane::app {
namespace {

constexpr std::string_view kTypingCapability = "typing";

bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

// The current conversation's messages, in list order.
const ConversationView* current_view(const App& app) {
    return app.conversation ? conversation_state(app, *app.conversation) : nullptr;
}

// Every character of `query` occurs in `label`, in order.
bool scattered_match(std::string_view label, std::string_view query) {
    // `at` only moves forward, so each query character must come after the one matched before it:
    // "gnl" matches "general", "lg" does not. An empty query matches every label.
    std::size_t at = 0;
    for (std::size_t q = 0; q < query.size();) {
        const Utf8Char wanted = decode_utf8(query, q);
        q += wanted.len;
        bool found = false;
        while (at < label.size() && !found) {
            const Utf8Char ch = decode_utf8(label, at);
            at += ch.len;
            found = ch.cp == wanted.cp;
        }
        if (!found) return false;
    }
    return true;
}

// 0 exact, 1 prefix, 2 scattered; none when the query does not match.
std::optional<int> finder_match(std::string_view label, std::string_view query) {
    if (!scattered_match(label, query)) return std::nullopt;
    // Leading markers may be left out of a query: "gen" is a prefix of "#general" through the bare
    // form. For a label of markers alone the search gives npos, which min() cuts to the size,
    // leaving an empty bare name.
    const std::string_view bare =
        label.substr(std::min(label.find_first_not_of("#@"), label.size()));
    if (label == query || bare == query) return 0;
    if (label.starts_with(query) || bare.starts_with(query)) return 1;
    return 2;
}

bool may_send_typing(const App& app) {
    return app.connected() && app.capabilities.contains(std::string(kTypingCapability));
}

}  // namespace

void typing_activity(App& app, Effects& effects) {
    app.typing_since = app.now;
    const std::string_view text = app.composer.text();
    // Text that must not be announced also withdraws an earlier announcement, for example when the
    // user clears the line or starts a slash command.
    if (!app.share_typing || is_blank(text) || text.starts_with('/')) {
        stop_typing(app, effects);
        return;
    }
    if (!may_send_typing(app) || !app.conversation) return;
    // While the last announcement is fresh nothing is sent, so steady typing does not cost a
    // request per call.
    if (app.typing_conversation &&
        !typing_refresh_due(*app.conversation, app.now, *app.typing_conversation)) {
        return;
    }
    queue_request(
        app.session, app.conversation,
        protocol::ClientRequest::SetTyping{protocol::conversation_target(*app.conversation), true},
        effects);
    // Set only once a request is queued, since stop_typing() takes this mark as proof that there
    // is something to withdraw.
    app.typing_conversation.emplace(*app.conversation, app.now);
}

void stop_typing(App& app, Effects& effects) {
    // Taken out first, so a second call sends nothing, and the mark goes even when the withdrawal
    // cannot be sent. The withdrawal names the announced conversation, which may no longer be the
    // current one. Sharing is not checked here: switching it off must still end an earlier
    // announcement.
    auto announced = std::exchange(app.typing_conversation, std::nullopt);
    if (announced && may_send_typing(app)) {
        queue_request(app.session, announced->first,
                      protocol::ClientRequest::SetTyping{
                          protocol::conversation_target(announced->first), false},
                      effects);
    }
    app.typing_since.reset();
}

bool typing_refresh_due(const ConversationKey& current, Instant now,
                        const std::pair<ConversationKey, Instant>& announced) {
    // An announcement for another conversation says nothing about this one, whatever its age.
    if (announced.first != current) return true;
    using std::chrono::seconds;
    // Both sides are cut to whole seconds, so 2.9 s since the announcement counts as 2.
    return std::chrono::duration_cast<seconds>(now - announced.second) >=
           std::chrono::duration_cast<seconds>(kTypingRefresh);
}

std::optional<std::string> typing_text(const App& app) {
    if (!app.conversation) return std::nullopt;
    std::vector<std::string_view> names;
    for (const auto& [key, expires] : app.typing) {
        // Expired entries are only passed over, not erased, as the app is read-only here.
        if (key.conversation == *app.conversation && expires > app.now &&
            app.own_name != key.user) {
            names.push_back(key.user);
        }
    }
    // Sorted so that the wording does not depend on the order in which the typing entries are
    // stored.
    std::sort(names.begin(), names.end());
    std::string text;
    if (names.empty()) return std::nullopt;
    if (names.size() == 1) {
        text = names[0];
        text += " is typing...";
    } else if (names.size() == 2) {
        text = names[0];
        text += " and ";
        text += names[1];
        text += " are typing...";
    } else {
        text = std::to_string(names.size());
        text += " people are typing...";
    }
    return text;
}

std::string conversation_title(const App& app, const ConversationKey& key) {
    return std::visit(Overloaded{
                          [&](const ConversationKey::Room& r) {
                              // A room that is no longer listed still gets a title, made from its
                              // id.
                              const RoomEntry* room = find_room(app, r.room_id);
                              return room != nullptr ? "#" + room->info.name
                                                     : "room " + std::to_string(r.room_id);
                          },
                          [](const ConversationKey::Direct& d) { return "@" + d.peer; },
                      },
                      key.value);
}

std::vector<ConversationKey> conversation_finder_rows(const App& app, std::string_view query) {
    // Labels are lowered the same way below, because the match compares characters exactly.
    const std::string wanted = ascii_lowered(trim_white_space(query));
    std::vector<std::pair<int, ConversationKey>> ranked;
    for (ConversationKey& key : conversation_list(app)) {
        const std::string label = ascii_lowered(conversation_title(app, key));
        if (auto rank = finder_match(label, wanted)) ranked.emplace_back(*rank, std::move(key));
    }
    // By rank, keeping the sidebar order within a rank.
    std::vector<ConversationKey> rows;
    rows.reserve(ranked.size());
    // One pass per rank; a key has a single rank, so it is moved out only once.
    for (int rank = 0; rank <= 2; ++rank) {
        for (auto& [r, key] : ranked) {
            if (r == rank) rows.push_back(std::move(key));
        }
    }
    return rows;
}

// The pointer leads into the view's own lines, so use it before they change. Null when no
// conversation is open or the id is not among its messages.
const StoredMessage* current_message(const App& app, std::uint64_t message_id) {
    const ConversationView* view = current_view(app);
    if (view == nullptr) return nullptr;
    const LinePosition at = locate_message(view->lines, message_id);
    // `duplicate` says that the id is already in the list. Its line is then the one just before
    // `before_locals`, which is what makes the index and the std::get below valid.
    if (!at.duplicate) return nullptr;
    return &std::get<ConversationLine::Message>(view->lines[at.before_locals - 1].value).record;
}

const StoredMessage* selected_message(const App& app) {
    if (!app.selected_message_id) return nullptr;
    return current_message(app, *app.selected_message_id);
}

void move_message_selection(App& app, bool older) {
    const ConversationView* view = current_view(app);
    const ConversationLines* lines = view != nullptr ? &view->lines : nullptr;
    const auto message_id = [&](std::size_t i) -> std::optional<std::uint64_t> {
        if (const auto* message = (*lines)[i].get_if<ConversationLine::Message>())
            return message->record.message_id;
        return std::nullopt;
    };
    // The newest message, walking back over local lines.
    std::optional<std::uint64_t> newest;
    for (std::size_t i = lines != nullptr ? lines->size() : 0; i > 0 && !newest; --i)
        newest = message_id(i - 1);
    // This is also the way out when there is no view: everything below dereferences `lines`.
    if (!newest) {
        app.selected_message_id.reset();
        return;
    }
    const LinePosition at =
        app.selected_message_id ? locate_message(*lines, *app.selected_message_id) : LinePosition{};
    // With no selection, or one whose message has left the list, both directions start at the
    // newest message.
    if (!at.duplicate) {
        app.selected_message_id = newest;
        return;
    }
    // The selected message is the line before `before_locals`; its neighbours are the
    // nearest messages on either side, local lines skipped.
    const std::size_t selected = at.before_locals - 1;
    // With message 5, a local line and message 6 in the list, going older from index 2 passes
    // index 1 and selects 5. If no message is left on that side, the selection stays where it is.
    if (older) {
        for (std::size_t i = selected; i > 0; --i) {
            if (const auto id = message_id(i - 1)) {
                app.selected_message_id = id;
                return;
            }
        }
    } else {
        for (std::size_t i = selected + 1; i < lines->size(); ++i) {
            if (const auto id = message_id(i)) {
                app.selected_message_id = id;
                return;
            }
        }
    }
}

bool select_message(App& app, std::uint64_t message_id, Effects& effects) {
    // Checked before anything changes, so an unknown id leaves typing, completion and the old
    // selection alone.
    if (current_message(app, message_id) == nullptr) return false;
    stop_typing(app, effects);
    app.completion.reset();
    app.selected_message_id = message_id;
    return true;
}

}  // namespace lorvane::app
