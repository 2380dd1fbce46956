/*
 * Settles what is left over when a session ends or a room goes away. At a session's end
 * on_disconnected takes that session's requests out of the pending map and turns the ones with an
 * uncertain outcome into delivery notices, using delivery_notice_for for the content. forget_room
 * removes one room from the voice, radio, conversation, draft and typing state, and opens another
 * conversation if that room was on screen. Both work on the shared App state, and forget_room also
 * queues effects for the caller. The remaining functions are plain lookups by conversation key.
 */
#include "lorvane/app/notices.hpp"

#include <algorithm>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/requests.hpp"
#include "lorvane/app/voice.hpp"
#include "lorvane/common/saturating.hpp"

namespace lorvane::app {
namespace {

using R = protocol::ClientRequest;

// The outcome is only a view, filled from named constants; delivery_notice_for copies it into the
// notice.
struct NoticeText {
    std::string text;
    std::string_view outcome;
};

// The text and outcome of the twelve kinds that become notices.
std::optional<NoticeText> notice_text(const protocol::ClientRequest& request) {
    const auto labelled = [&]() -> std::optional<NoticeText> {
        return NoticeText{request_label(request), kOutcomeUnknown};
    };
    // Messages and topics keep the text the user wrote, so it can still be read in the notice; the
    // other kinds get a label. Requests not listed reach the generic lambda and yield nothing.
    return std::visit(Overloaded{
                          [](const R::SendRoomMessage& r) -> std::optional<NoticeText> {
                              return NoticeText{r.text, kDeliveryUnknown};
                          },
                          [](const R::SendDirectMessage& r) -> std::optional<NoticeText> {
                              return NoticeText{r.text, kDeliveryUnknown};
                          },
                          [](const R::SendReply& r) -> std::optional<NoticeText> {
                              return NoticeText{r.text, kDeliveryUnknown};
                          },
                          [](const R::SetTopic& r) -> std::optional<NoticeText> {
                              return NoticeText{r.topic, kOutcomeUnknown};
                          },
                          [&](const R::CreateRoom&) { return labelled(); },
                          [&](const R::JoinRoom&) { return labelled(); },
                          [&](const R::LeaveRoom&) { return labelled(); },
                          [&](const R::KickMember&) { return labelled(); },
                          [&](const R::BanMember&) { return labelled(); },
                          [&](const R::UnbanMember&) { return labelled(); },
                          [&](const R::SetReaction&) { return labelled(); },
                          [&](const R::AddRadioLink&) { return labelled(); },
                          [](const auto&) -> std::optional<NoticeText> { return std::nullopt; },
                      },
                      request.value);
}

// Compares the whole key value, so the kind must match as well as the number. An empty key is no
// room.
bool is_room(const std::optional<ConversationKey>& key, std::uint64_t room_id) {
    return key && key->value == ConversationKey::Value(ConversationKey::Room{room_id});
}

}  // namespace

// Returns nothing for requests that need no notice. Host, user name and port are taken from the
// identity passed in, so the notice records which account the request belonged to.
std::optional<DeliveryNotice> delivery_notice_for(
    const protocol::ClientRequest& request, const std::optional<ConversationKey>& conversation,
    const Identity& identity, std::uint64_t id) {
    auto text = notice_text(request);
    if (!text) return std::nullopt;
    return DeliveryNotice{request,
                          conversation,
                          identity.host,
                          identity.username,
                          identity.port,
                          std::move(text->text),
                          std::string(text->outcome),
                          id};
}

// Safe to repeat for a session: its entries are erased as they are visited, so a second call
// creates no second notice.
void on_disconnected(App& app, std::uint64_t session) {
    app.typing = {};
    app.connection.capabilities.clear();
    // `pending` is ordered by (session, request id): the session's entries are one range in
    // increasing request-id order.
    auto it = app.requests.pending.lower_bound(RequestKey{session, 0});
    while (it != app.requests.pending.end() && it->first.session == session) {
        PendingRequest pending = std::move(it->second);
        // erase returns the following entry, which keeps the loop valid. With entries (4,2), (4,7)
        // and (5,1), session 4 handles the first two and stops at the third.
        it = app.requests.pending.erase(it);
        clear_request_marks(app, pending);
        // The marks are cleared in any case, but without a known identity there is no account to
        // name in a notice, so the request is dropped.
        if (!app.connection.identity) continue;
        auto notice = delivery_notice_for(pending.request, pending.conversation,
                                          *app.connection.identity, app.notices.next_id);
        if (!notice) continue;
        app.notices.delivery.push_back(std::move(*notice));
        // Only a stored notice uses up an id. The addition stops at the largest value instead of
        // wrapping to 0.
        app.notices.next_id = sat_add<std::uint64_t>(app.notices.next_id, 1);
    }
    app.members.queue.clear();
    app.members.in_flight.clear();
}

// Each part is guarded by its own room check, so calling this for a room that is not in use
// anywhere changes little beyond recounting the unread messages.
void forget_room(App& app, std::uint64_t room_id, Effects& effects) {
    app.voice.participants.erase(room_id);
    if (app.voice.room == room_id) stop_voice(app, effects);
    if (const auto* members = app.overlay.current.get_if<Overlay::VoiceMembers>();
        members != nullptr && members->room == room_id) {
        set_overlay(app, Overlay::None{});
    }
    app.radio.session.states.erase(room_id);
    app.radio.session.queue_loading.erase(room_id);
    if (app.radio.room == room_id) {
        app.radio.spectrum.reset();
        app.radio.room.reset();
        // The generation moves on so that anything tagged with the old number can be told apart
        // from later playback.
        app.radio.generation = sat_add<std::uint64_t>(app.radio.generation, 1);
        effects.push_back(Effect::Radio{radio::RadioCommand::Stop{}});
    }
    if (const auto* queue = app.overlay.current.get_if<Overlay::RadioQueue>();
        queue != nullptr && queue->room_id == room_id) {
        set_overlay(app, Overlay::None{});
    }
    // The room leaves the list before conversation_list is called below, so that it is not picked
    // as its own successor.
    std::erase_if(app.conversations.rooms,
                  [&](const RoomEntry& room) { return room.info.room_id == room_id; });
    recount_unread(app);
    const ConversationKey key = ConversationKey::Room{room_id};
    app.attachments.drafts.erase(key);
    std::erase(app.members.queue, room_id);
    if (is_room(app.conversations.current, room_id)) {
        const std::vector<ConversationKey> remaining = conversation_list(app);
        std::optional<ConversationKey> next;
        // With no conversation left, next stays empty and open_conversation receives no key.
        if (!remaining.empty()) next = remaining.front();
        open_conversation(app, std::move(next), effects);
        if (app.overlay.current.is<Overlay::Members>()) set_overlay(app, Overlay::None{});
    }
    // Comes after the switch above, so a composer saved under this key while leaving the room is
    // removed as well.
    app.composer.saved.erase(key);
    std::erase_if(app.typing.others,
                  [&](const auto& entry) { return entry.first.conversation == key; });
}

// Returns a zero-based index: the third key of a list gives 2, and a missing key gives no value.
std::optional<std::size_t> position_of_conversation(const std::vector<ConversationKey>& keys,
                                                    const ConversationKey& key) {
    const auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) return std::nullopt;
    return static_cast<std::size_t>(it - keys.begin());
}

// The pointer refers into the map, so it stays valid until that entry is erased; null means
// nothing is saved for the key.
SavedComposer* saved_composer_for(std::map<ConversationKey, SavedComposer>& saved_composers,
                                  const ConversationKey& key) {
    const auto it = saved_composers.find(key);
    return it == saved_composers.end() ? nullptr : &it->second;
}

}  // namespace lorvane::app
