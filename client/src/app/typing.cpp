#include "lorvane/app/typing.hpp"

#include <algorithm>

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

bool may_send_typing(const App& app) {
    return app.connected() && app.connection.capabilities.contains(std::string(kTypingCapability));
}

}  // namespace

void typing_activity(App& app, Effects& effects) {
    app.typing.since = app.now;
    const std::string_view text = app.composer.field.text();
    if (!app.options.share_typing || is_blank(text) || text.starts_with('/')) {
        stop_typing(app, effects);
        return;
    }
    if (!may_send_typing(app) || !app.conversations.current) return;
    if (app.typing.conversation &&
        !typing_refresh_due(*app.conversations.current, app.now, *app.typing.conversation)) {
        return;
    }
    queue_request(app.connection.session, app.conversations.current,
                  protocol::ClientRequest::SetTyping{
                      protocol::conversation_target(*app.conversations.current), true},
                  effects);
    app.typing.conversation.emplace(*app.conversations.current, app.now);
}

void stop_typing(App& app, Effects& effects) {
    auto announced = std::exchange(app.typing.conversation, std::nullopt);
    if (announced && may_send_typing(app)) {
        queue_request(app.connection.session, announced->first,
                      protocol::ClientRequest::SetTyping{
                          protocol::conversation_target(announced->first), false},
                      effects);
    }
    app.typing.since.reset();
}

bool typing_refresh_due(const ConversationKey& current, Instant now,
                        const std::pair<ConversationKey, Instant>& announced) {
    if (announced.first != current) return true;
    using std::chrono::seconds;
    return std::chrono::duration_cast<seconds>(now - announced.second) >=
           std::chrono::duration_cast<seconds>(kTypingRefresh);
}

std::optional<std::string> typing_text(const App& app) {
    if (!app.conversations.current) return std::nullopt;
    std::vector<std::string_view> names;
    for (const auto& [key, expires] : app.typing.others) {
        if (key.conversation == *app.conversations.current && expires > app.now &&
            app.connection.own_name != key.user) {
            names.push_back(key.user);
        }
    }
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

}  // namespace lorvane::app
