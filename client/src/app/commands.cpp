/*
 * Carries out a command on the app state: execute_command first refuses the commands that need a
 * signed-in connection when there is none, then visits the command's variant and hands each kind
 * to a helper here or to another module. Server commands become a ClientRequest passed to
 * queue_request with the shared session and effects list; the rest change local state, such as the
 * overlay, status or options. A refusal travels back as an error text in Result<void>, and the
 * helpers here make their own checks before they change state or queue a request.
 */
#include "lorvane/app/commands.hpp"

#include <algorithm>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/gif.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/previews.hpp"
#include "lorvane/app/radio.hpp"
#include "lorvane/app/reactions.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/app/voice.hpp"

namespace lorvane::app {
namespace {

using C = commands::Command;
using R = protocol::ClientRequest;

// Commands that talk to the server and so need a signed-in connection.
bool needs_connection(const C& command) {
    // A Msg without text only opens the conversation, so it passes offline; with text it also
    // sends, and needs the connection.
    if (const auto* msg = command.get_if<C::Msg>()) return msg->text.has_value();
    return command.is<C::Message>() || command.is<C::Join>() || command.is<C::Create>() ||
           command.is<C::Leave>() || command.is<C::Topic>() || command.is<C::Kick>() ||
           command.is<C::Ban>() || command.is<C::Unban>() || command.is<C::List>();
}

// The limit counts bytes, not characters, and is inclusive: with a limit of 10, ten ASCII letters
// pass, while six two-byte UTF-8 letters (12 bytes) are refused. Empty text passes here.
Result<void> within_message_limit(const App& app, std::string_view text) {
    if (text.size() > app.connection.max_message_bytes)
        return err(message_exceeds_text(app.connection.max_message_bytes));
    return {};
}

// Sends text to the current conversation, as a reply if the composer has a reply target, otherwise
// as a room or direct message. The checks all come before the text is moved into the request.
Result<void> send_message(App& app, Effects& effects, std::string text) {
    if (auto limit = within_message_limit(app, text); !limit) return limit;
    if (!app.conversations.current) return err(std::string(kNoConversationSelected));
    const ConversationKey& key = *app.conversations.current;
    std::optional<R> request;
    if (app.composer.reply_target) {
        // A reply is refused outright when the server lacks the capability; it does not fall back
        // to a plain message, which would lose the link to the message answered.
        if (!app.connection.capabilities.contains(std::string(kRepliesCapability))) {
            return err(std::string(kRepliesUnsupported));
        }
        request = R::SendReply{protocol::conversation_target(key), std::move(text),
                               app.composer.reply_target->message_id};
    } else if (const auto* room = std::get_if<ConversationKey::Room>(&key.value)) {
        request = R::SendRoomMessage{room->room_id, std::move(text)};
    } else {
        // std::get throws on any other alternative, so this branch relies on a key being either
        // Room or Direct; a new kind of key needs a branch of its own above.
        request = R::SendDirectMessage{std::get<ConversationKey::Direct>(key.value).peer,
                                       std::move(text)};
    }
    queue_request(app.connection.session, key, std::move(*request), effects);
    // Reset only once the request is queued: after an error return above, the reply target is
    // still set for another try.
    app.composer.reply_target.reset();
    stop_typing(app, effects);
    return {};
}

// Opens the direct conversation with a user and, if text came along, sends it there. While
// own_name is not set, the check against messaging oneself is skipped.
Result<void> open_direct(App& app, Effects& effects, C::Msg msg) {
    if (app.connection.own_name && *app.connection.own_name == msg.user)
        return err(std::string(kCannotMessageYourself));
    if (msg.text) {
        // Checked before the list is touched, so a text that is too long neither adds an entry nor
        // switches the conversation.
        if (auto limit = within_message_limit(app, *msg.text); !limit) return limit;
    }
    const ConversationKey key = ConversationKey::Direct{msg.user};
    // An entry is added only when the conversation has no state yet, so repeating the command
    // makes no duplicate; a new one goes to the front of the list.
    if (conversation_state(app, key) == nullptr) {
        app.conversations.directs.insert(app.conversations.directs.begin(),
                                         DirectEntry{msg.user, {}});
    }
    open_conversation(app, key, effects);
    if (msg.text) {
        queue_request(app.connection.session, key,
                      R::SendDirectMessage{msg.user, std::move(*msg.text)}, effects);
    }
    return {};
}

Result<void> leave_room(App& app, Effects& effects) {
    const Result<std::uint64_t> room = current_room(app);
    if (!room) return err(room.error());
    // Voice is left first if it is in this same room; should that fail, the error is returned and
    // no LeaveRoom is queued. Voice in another room stays as it is.
    if (app.voice.room == *room) {
        if (auto left = run_voice_command(app, commands::VoiceSubcommand::Active{false}, effects);
            !left) {
            return left;
        }
    }
    queue_request(app.connection.session, ConversationKey::Room{*room}, R::LeaveRoom{*room},
                  effects);
    return {};
}

// A request about the current room, built from its id.
template <class Make>
Result<void> room_request(App& app, Effects& effects, Make make) {
    // make runs at most once, and before this function returns. That lets callers capture the
    // command by reference and move its text out, and without a current room nothing is moved.
    const Result<std::uint64_t> room = current_room(app);
    if (!room) return err(room.error());
    queue_request(app.connection.session, ConversationKey::Room{*room}, make(*room), effects);
    return {};
}

Result<void> show_members(App& app, Effects& effects) {
    const Result<std::uint64_t> room = current_room(app);
    if (!room) return err(room.error());
    set_overlay(app, Overlay::Members{});
    queue_members_first(app, *room);
    request_next_history(app, effects);
    return {};
}

void share_typing(App& app, Effects& effects, bool on) {
    app.options.share_typing = on;
    if (on) {
        set_status(app, std::string(kTypingEnabled));
        return;
    }
    // Runs after the option is already off, and even if it was off before.
    stop_typing(app, effects);
    set_status(app, std::string(kTypingDisabled));
}

}  // namespace

std::string message_exceeds_text(std::size_t limit) {
    return "Message exceeds " + std::to_string(limit) + " bytes";
}

Result<void> execute_command(App& app, Effects& effects, commands::Command command) {
    if (needs_connection(command) && !app.connected()) return err(std::string(kNotConnected));
    // The command is a by-value parameter, so the handlers take mutable references and may move
    // its strings out. std::visit needs one return type from them all, hence the explicit
    // Result<void> on lambdas that return {}; an alternative without a handler fails to compile.
    return std::visit(
        Overloaded{
            [&](C::Message& c) { return send_message(app, effects, std::move(c.text)); },
            [&](C::Join& c) -> Result<void> {
                // With nullopt the request is tied to no conversation, unlike the room commands
                // below, which pass the current room's key.
                queue_request(app.connection.session, std::nullopt, R::JoinRoom{std::move(c.room)},
                              effects);
                return {};
            },
            [&](C::Create& c) -> Result<void> {
                queue_request(app.connection.session, std::nullopt,
                              R::CreateRoom{std::move(c.room)}, effects);
                return {};
            },
            [&](C::Leave&) { return leave_room(app, effects); },
            [&](C::Topic& c) {
                return room_request(app, effects, [&](std::uint64_t room) {
                    return R::SetTopic{room, std::move(c.text)};
                });
            },
            [&](C::Kick& c) {
                return room_request(app, effects, [&](std::uint64_t room) {
                    return R::KickMember{room, std::move(c.user)};
                });
            },
            [&](C::Ban& c) {
                return room_request(app, effects, [&](std::uint64_t room) {
                    return R::BanMember{room, std::move(c.user)};
                });
            },
            [&](C::Unban& c) {
                return room_request(app, effects, [&](std::uint64_t room) {
                    return R::UnbanMember{room, std::move(c.user)};
                });
            },
            [&](C::List&) -> Result<void> {
                queue_request(app.connection.session, std::nullopt, R::ListRooms{}, effects);
                return {};
            },
            [&](C::Msg& c) { return open_direct(app, effects, std::move(c)); },
            [&](C::Members&) { return show_members(app, effects); },
            [&](C::Help&) -> Result<void> {
                set_overlay(app, Overlay::Help{});
                return {};
            },
            [&](C::Notices&) -> Result<void> {
                set_overlay(app, Overlay::Notices{0});
                return {};
            },
            [&](C::Typing& c) -> Result<void> {
                share_typing(app, effects, c.on);
                return {};
            },
            [&](C::Mouse& c) -> Result<void> {
                set_mouse_capture_state(app, c.on, effects);
                return {};
            },
            [&](C::Radio& c) { return run_radio_command(app, std::move(c.sub), effects); },
            [&](C::Voice& c) { return run_voice_command(app, std::move(c.sub), effects); },
            [&](C::Image& c) { return run_image_command(app, c.argument, effects); },
            [&](C::Attach& c) { return run_attach_command(app, c.argument, effects); },
            [&](C::Emoji& c) -> Result<void> {
                // Cleared first, so "/emoji" lines never reach the history.
                app.composer.field.clear();
                open_emoji_picker(app, false, c.search, effects);
                return {};
            },
            [&](C::Giphy& c) { return start_gif_search(app, std::move(c.query), effects); },
            [&](C::Quit&) -> Result<void> {
                effects.push_back(Effect::Quit{});
                return {};
            },
        },
        command.value);
}

}  // namespace lorvane::app
