// Moving the message selection with the keys.
#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/typing.hpp"

namespace lorvane::app {

void move_message_selection(App& app, bool older) {
    std::vector<std::uint64_t> ids;
    if (app.conversation) {
        if (const ConversationView* view = conversation_state(app, *app.conversation)) {
            for (const ConversationLine& line : view->lines) {
                if (const auto* m = line.get_if<ConversationLine::Message>()) {
                    ids.push_back(m->record.message_id);
                }
            }
        }
    }
    if (ids.empty()) {
        app.selected_message_id.reset();
        return;
    }
    const auto at = app.selected_message_id
                        ? std::find(ids.begin(), ids.end(), *app.selected_message_id)
                        : ids.end();
    if (at == ids.end()) {
        app.selected_message_id = ids.back();
    } else if (older) {
        app.selected_message_id = at == ids.begin() ? *at : *(at - 1);
    } else {
        app.selected_message_id = at + 1 == ids.end() ? *at : *(at + 1);
    }
}

}  // namespace lorvane::app
