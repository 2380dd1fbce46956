/*
 * Finds and moves the selected message of the current conversation. The selection is stored as a
 * message id, not an index, so it still holds when lines are inserted before it. Each lookup goes
 * through locate_message, and local lines cannot be selected.
 */
#include "lorvane/app/selection.hpp"

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/typing.hpp"
#include "pushes.hpp"

namespace lorvane::app {
namespace {

// The current conversation's messages, in list order.
const ConversationView* current_view(const App& app) {
    // Null when nothing is open or the open conversation is no longer listed.
    return app.conversations.current ? conversation_state(app, *app.conversations.current)
                                     : nullptr;
}

}  // namespace

const StoredMessage* current_message(const App& app, std::uint64_t message_id) {
    const ConversationView* view = current_view(app);
    if (view == nullptr) return nullptr;
    const LinePosition at = locate_message(view->lines, message_id);
    if (!at.duplicate) return nullptr;
    // For a message that is in the list, before_locals is the index just after it, so it is at
    // least 1 here. The pointer leads into the stored lines and should not be kept across changes
    // to them.
    return &std::get<ConversationLine::Message>(view->lines[at.before_locals - 1].value).record;
}

const StoredMessage* selected_message(const App& app) {
    if (!app.conversations.selected_message_id) return nullptr;
    return current_message(app, *app.conversations.selected_message_id);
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
    if (!newest) {
        app.conversations.selected_message_id.reset();
        return;
    }
    const LinePosition at = app.conversations.selected_message_id
                                ? locate_message(*lines, *app.conversations.selected_message_id)
                                : LinePosition{};
    // With nothing selected, or a selected id that is not in the list, either direction starts at
    // the newest message.
    if (!at.duplicate) {
        app.conversations.selected_message_id = newest;
        return;
    }
    // The selected message is the line before `before_locals`; its neighbours are the
    // nearest messages on either side, local lines skipped.
    const std::size_t selected = at.before_locals - 1;
    if (older) {
        for (std::size_t i = selected; i > 0; --i) {
            if (const auto id = message_id(i - 1)) {
                app.conversations.selected_message_id = id;
                return;
            }
        }
    } else {
        for (std::size_t i = selected + 1; i < lines->size(); ++i) {
            if (const auto id = message_id(i)) {
                app.conversations.selected_message_id = id;
                return;
            }
        }
    }
}

bool select_message(App& app, std::uint64_t message_id, Effects& effects) {
    // Checked first, so an unknown id leaves typing, completion and selection untouched.
    if (current_message(app, message_id) == nullptr) return false;
    stop_typing(app, effects);
    app.completion.cycle.reset();
    app.conversations.selected_message_id = message_id;
    return true;
}

}  // namespace lorvane::app
