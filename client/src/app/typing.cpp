#include "lorvane/app/typing.hpp"

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/common/utf8.hpp"

namespace lorvane::app {
namespace {

constexpr std::string_view kTypingCapability = "typing";

bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

protocol::ConversationTarget target_of(const ConversationKey& key) {
    return std::visit(Overloaded{
                          [](const ConversationKey::Room& r) -> protocol::ConversationTarget {
                              return protocol::ConversationTarget::Room{r.room_id};
                          },
                          [](const ConversationKey::Direct& d) -> protocol::ConversationTarget {
                              return protocol::ConversationTarget::Peer{d.peer};
                          },
                      },
                      key.value);
}

bool may_send_typing(const App& app) {
    return app.connected() && app.capabilities.contains(std::string(kTypingCapability));
}

}  // namespace

void typing_activity(App& app, Effects& effects) {
    app.typing_since = app.now;
    const std::string_view text = app.composer.text();
    if (!app.share_typing || is_blank(text) || text.starts_with('/')) {
        stop_typing(app, effects);
        return;
    }
    if (!may_send_typing(app) || !app.conversation) return;
    if (app.typing_conversation &&
        !typing_refresh_due(*app.conversation, app.now, *app.typing_conversation)) {
        return;
    }
    queue_request(app.session, app.conversation,
                  protocol::ClientRequest::SetTyping{target_of(*app.conversation), true}, effects);
    app.typing_conversation.emplace(*app.conversation, app.now);
}

void stop_typing(App& app, Effects& effects) {
    auto announced = std::exchange(app.typing_conversation, std::nullopt);
    if (announced && may_send_typing(app)) {
        queue_request(app.session, announced->first,
                      protocol::ClientRequest::SetTyping{target_of(announced->first), false},
                      effects);
    }
    app.typing_since.reset();
}

bool typing_refresh_due(const ConversationKey& current, Instant now,
                        const std::pair<ConversationKey, Instant>& announced) {
    if (announced.first != current) return true;
    using std::chrono::seconds;
    return std::chrono::duration_cast<seconds>(now - announced.second) >=
           std::chrono::duration_cast<seconds>(kTypingRefresh);
}

bool select_message(App& app, std::uint64_t message_id, Effects& effects) {
    if (!app.conversation) return false;
    const ConversationView* view = conversation_state(app, *app.conversation);
    if (view == nullptr) return false;
    bool found = false;
    for (const ConversationLine& line : view->lines) {
        const auto* message = line.get_if<ConversationLine::Message>();
        if (message != nullptr && message->record.message_id == message_id) {
            found = true;
            break;
        }
    }
    if (!found) return false;
    stop_typing(app, effects);
    app.completion.reset();
    app.selected_message_id = message_id;
    return true;
}

}  // namespace lorvane::app
