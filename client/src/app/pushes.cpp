/*
 * Applies messages pushed by the server to the client's state. apply_push picks a handler by
 * message type; chat messages from rooms and direct conversations meet in add_incoming_message,
 * which relies on locate_message to keep lines ordered by id and to drop repeats. Other handlers
 * update membership, presence, typing marks, reactions, voice and radio in App, and append to
 * effects what the voice and radio parts must do. Payloads are often moved out of the message, so
 * handlers read what they need first.
 */
#include "pushes.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "lorvane/app/conversations.hpp"
#include "lorvane/app/mentions.hpp"
#include "lorvane/app/notices.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/app/voice.hpp"
#include "lorvane/common/saturating.hpp"

namespace lorvane::app {
namespace {

using M = protocol::ServerMessage;

constexpr std::string_view kRadioCapability = "radio";

ConversationKey key_of(const protocol::ConversationTarget& target) {
    return std::visit(Overloaded{
                          [](const protocol::ConversationTarget::Room& r) -> ConversationKey {
                              return ConversationKey::Room{r.room_id};
                          },
                          [](const protocol::ConversationTarget::Peer& p) -> ConversationKey {
                              return ConversationKey::Direct{p.name};
                          },
                      },
                      target.value);
}

bool has_member(const RoomEntry& room, std::string_view user) {
    return std::any_of(room.members.begin(), room.members.end(),
                       [&](const protocol::RoomMember& m) { return m.user == user; });
}

void apply_direct_message(App& app, M::DirectMessage& pushed) {
    const auto it = std::find_if(app.conversations.directs.begin(), app.conversations.directs.end(),
                                 [&](const DirectEntry& d) { return d.peer == pushed.peer; });
    // Brings the conversation to the front and keeps the order of the rest: A, B, C with a message
    // from C becomes C, A, B. The entry is set up before the message is added, because
    // add_incoming_message drops messages without a view.
    if (it != app.conversations.directs.end()) {
        std::rotate(app.conversations.directs.begin(), it, std::next(it));
    } else {
        DirectEntry direct;
        direct.peer = pushed.peer;
        app.conversations.directs.insert(app.conversations.directs.begin(), std::move(direct));
    }
    add_incoming_message(app, ConversationKey::Direct{pushed.peer}, std::move(pushed.message));
}

// By user name in byte order; equal names keep their order.
void sort_by_name(std::vector<protocol::RoomMember>& members) {
    // The original index breaks ties, which gives std::sort a stable result. Byte order puts
    // capitals before small letters, so B comes before a.
    std::vector<std::pair<protocol::RoomMember, std::size_t>> ranked;
    ranked.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i)
        ranked.emplace_back(std::move(members[i]), i);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.user, a.second) < std::tie(b.first.user, b.second);
    });
    for (std::size_t i = 0; i < members.size(); ++i)
        members[i] = std::move(ranked[i].first);
}

void apply_member_joined(App& app, M::MemberJoined& joined) {
    RoomEntry* room = find_room(app, joined.room_id);
    // A repeated join is ignored, otherwise the member would be listed and counted twice.
    if (room == nullptr || has_member(*room, joined.user)) return;
    room->members.push_back(protocol::RoomMember{std::move(joined.user), true});
    sort_by_name(room->members);
    room->info.member_count = sat_add<std::uint32_t>(room->info.member_count, 1);
}

// Clears the leaver's typing mark, then either forgets the room, when the leaver is this user, or
// takes the member off the list and the count.
void apply_member_left(App& app, const M::MemberLeft& left, Effects& effects) {
    app.typing.others.erase(TypingKey{ConversationKey::Room{left.room_id}, left.user});
    if (app.connection.own_name == left.user) {
        forget_room(app, left.room_id, effects);
        return;
    }
    RoomEntry* room = find_room(app, left.room_id);
    if (room == nullptr) return;
    const bool listed = std::erase_if(room->members, [&](const protocol::RoomMember& m) {
                            return m.user == left.user;
                        }) > 0;
    // In a loaded list a missing name means the count needs no change. While the list is not
    // loaded, a missing name proves nothing, so the count still goes down.
    if (room->members_loaded && !listed) return;
    room->info.member_count = sat_sub<std::uint32_t>(room->info.member_count, 1);
}

void apply_presence(App& app, const M::PresenceChanged& changed) {
    // A user who went offline cannot be typing, so their marks go in all conversations at once.
    if (!changed.online) {
        std::erase_if(app.typing.others,
                      [&](const auto& mark) { return mark.first.user == changed.user; });
    }
    // Presence is kept both in this map and on the member entries of each room, so the two have to
    // change together.
    app.members.presence.insert_or_assign(changed.user, changed.online);
    for (RoomEntry& room : app.conversations.rooms) {
        for (protocol::RoomMember& member : room.members) {
            if (member.user == changed.user) member.online = changed.online;
        }
    }
}

// Sets or renews a typing mark when the push is plausible and clears it otherwise. A room mark
// needs a known room that lists the user; a direct mark needs the user to be the peer of that
// conversation.
void apply_typing(App& app, const M::TypingChanged& changed) {
    if (app.connection.own_name == changed.user) return;
    bool set = false;
    if (const auto* room = std::get_if<protocol::ConversationTarget::Room>(&changed.target.value)) {
        const RoomEntry* entry = find_room(app, room->room_id);
        set = entry != nullptr && has_member(*entry, changed.user) && changed.active;
    } else if (const auto* peer =
                   std::get_if<protocol::ConversationTarget::Peer>(&changed.target.value)) {
        set = peer->name == changed.user && changed.active;
    }
    TypingKey key{key_of(changed.target), changed.user};
    if (set) {
        // The stored time is when the mark expires, so each repeated push extends it.
        app.typing.others.insert_or_assign(std::move(key), app.now + kTypingMarkLifetime);
    } else {
        app.typing.others.erase(key);
    }
}

void apply_reactions(App& app, M::ReactionsChanged& changed) {
    ConversationView* view = conversation_state(app, key_of(changed.target));
    if (view == nullptr) return;
    const LinePosition at = locate_message(view->lines, changed.message_id);
    // Here duplicate means the message was found; it then sits just before before_locals, so the
    // index below cannot go under zero.
    if (!at.duplicate) return;
    auto& message = std::get<ConversationLine::Message>(view->lines[at.before_locals - 1].value);
    message.record.reactions = std::move(changed.reactions);
    // The counter and the id record that an existing line changed, which the number of lines would
    // not show.
    ++view->edits;
    view->last_edited = changed.message_id;
}

bool is_audible(const protocol::VoiceParticipant& p) {
    return !p.muted && !p.deafened;
}

void apply_voice_participants(App& app, M::VoiceParticipants& pushed, Effects& effects) {
    VoiceState& v = app.voice;
    v.participant_requests.erase(pushed.room_id);
    if (voice_available(app, pushed.room_id)) return;
    const auto& listed = pushed.participants;
    if (v.room == pushed.room_id) {
        // Drops talking marks of users who left, muted or deafened themselves, as they would
        // otherwise last until their time ran out.
        std::erase_if(v.talking_until, [&](const auto& mark) {
            return std::none_of(listed.begin(), listed.end(), [&](const auto& p) {
                return p.user == mark.first && is_audible(p);
            });
        });
        if (v.session_id) {
            // Looks for this client's session id rather than the user name, so another session of
            // the same user does not count as still being in the call.
            const bool still_in = std::any_of(listed.begin(), listed.end(), [&](const auto& p) {
                return p.session_id == *v.session_id;
            });
            if (!still_in) {
                stop_voice(app, effects);
                set_status(app, std::string(kVoiceSessionEnded));
            } else {
                effects.push_back(
                    Effect::Voice{voice::VoiceCommand::Participants{v.generation, listed}});
            }
        }
    }
    // Moved last, because listed is a reference to the same list and is read and copied above.
    v.participants.insert_or_assign(pushed.room_id, std::move(pushed.participants));
    update_radio_ducking(app, effects);
}

// Stores the radio state of a known room and passes it to the player if that room is the one being
// played. removed is the pending request that this push answers, or null.
void apply_radio_queue(App& app, M::RadioQueue& pushed, const PendingRequest* removed,
                       Effects& effects) {
    const std::uint64_t room_id = pushed.state.room_id;
    if (!app.connection.capabilities.contains(std::string(kRadioCapability)) ||
        find_room(app, room_id) == nullptr) {
        return;
    }
    if (removed != nullptr) {
        // The loading mark goes only when the push answers a queue request for this very room; an
        // unasked update leaves it.
        const auto* asked = removed->request.get_if<protocol::ClientRequest::GetRadioQueue>();
        if (asked != nullptr && asked->room_id == room_id)
            app.radio.session.queue_loading.erase(room_id);
    }
    if (app.radio.room == room_id) {
        // Takes a copy of the state, which is moved into the map just below.
        effects.push_back(Effect::Radio{radio::RadioCommand::NowPlaying{
            pushed.state, room_id, app.connection.session, app.radio.generation}});
    }
    app.radio.session.states.insert_or_assign(room_id,
                                              RadioStateEntry{std::move(pushed.state), app.now});
}

}  // namespace

std::string removed_from_room_text(bool banned, std::string_view actor) {
    std::string text = banned ? "banned" : "kicked";
    text += " by ";
    text += actor;
    return text;
}

// Finds where an id belongs among lines whose messages ascend by id, with local lines between
// them. For messages 5 and 8, two local lines, then message 12, id 10 gives before_locals 2 and
// next_message 4. Id 8 gives the same positions with duplicate set. An empty list gives 0 for both
// and no duplicate.
LinePosition locate_message(const ConversationLines& lines, std::uint64_t message_id) {
    // The id of the first message at or after an index never decreases with the index, so
    // the first index whose next message is newer can be bisected; only runs of local lines
    // are walked.
    const auto next_message = [&](std::size_t i) {
        while (i < lines.size() && !lines[i].is<ConversationLine::Message>())
            ++i;
        return i;
    };
    const auto newer_from = [&](std::size_t i) {
        const std::size_t m = next_message(i);
        // Running out of messages counts as newer, so an id above all others ends up after the
        // last message.
        return m == lines.size() ||
               std::get<ConversationLine::Message>(lines[m].value).record.message_id > message_id;
    };
    std::size_t low = 0;
    std::size_t high = lines.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (newer_from(mid)) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    LinePosition at;
    at.before_locals = low;
    at.next_message = next_message(low);
    // The line before is a message no newer than the id (a local line there would share the
    // same next message).
    at.duplicate =
        low > 0 &&
        std::get<ConversationLine::Message>(lines[low - 1].value).record.message_id == message_id;
    return at;
}

// Adds a chat message to its conversation and updates the unread marks, or the count of new
// messages below the view. Without a view for the key, or with an id already present, just the
// typing mark is cleared.
void add_incoming_message(App& app, const ConversationKey& key, protocol::MessageRecord record) {
    app.typing.others.erase(TypingKey{key, record.author});
    const bool current = app.conversations.current == key;
    // The user's own messages do not count as mentions, even when they contain the name.
    const bool mentions = app.connection.own_name && record.author != *app.connection.own_name &&
                          mentions_user(record.text, *app.connection.own_name);
    ConversationView* view = conversation_state(app, key);
    if (view == nullptr) return;
    const LinePosition at = locate_message(view->lines, record.message_id);
    if (at.duplicate) return;
    const std::uint64_t id = record.message_id;
    // Inserted after local lines and before the next newer message, so a message arriving late
    // still lands in id order.
    view->lines.insert(at.next_message, ConversationLine::Message{record});
    if (!current) {
        set_unread(app, *view, sat_add<std::uint32_t>(view->unread, 1),
                   view->mentioned || mentions);
        // Set by the first unread message and kept, so it marks where the unread part begins.
        if (!view->first_unread) view->first_unread = id;
    } else if (app.conversations.selected_message_id || view->scroll != 0) {
        view->new_below = sat_add<std::uint32_t>(view->new_below, 1);
        app.frame.message_anchored = true;
    }
}

bool apply_push(App& app, protocol::ServerMessage& message, const PendingRequest* removed,
                Effects& effects) {
    return std::visit(Overloaded{
                          [&](M::RoomMessage& m) {
                              add_incoming_message(app, ConversationKey::Room{m.room_id},
                                                   std::move(m.message));
                              return true;
                          },
                          [&](M::DirectMessage& m) {
                              apply_direct_message(app, m);
                              return true;
                          },
                          [&](M::MemberJoined& m) {
                              apply_member_joined(app, m);
                              return true;
                          },
                          [&](M::MemberLeft& m) {
                              apply_member_left(app, m, effects);
                              return true;
                          },
                          [&](M::TopicChanged& m) {
                              if (RoomEntry* room = find_room(app, m.room_id))
                                  room->info.topic = std::move(m.topic);
                              return true;
                          },
                          [&](M::RemovedFromRoom& m) {
                              forget_room(app, m.room_id, effects);
                              set_status(app, removed_from_room_text(m.banned, m.actor));
                              return true;
                          },
                          [&](M::PresenceChanged& m) {
                              apply_presence(app, m);
                              return true;
                          },
                          [&](M::TypingChanged& m) {
                              apply_typing(app, m);
                              return true;
                          },
                          [&](M::ReactionsChanged& m) {
                              apply_reactions(app, m);
                              return true;
                          },
                          [&](M::VoiceParticipants& m) {
                              apply_voice_participants(app, m, effects);
                              return true;
                          },
                          [&](M::RadioQueue& m) {
                              apply_radio_queue(app, m, removed, effects);
                              return true;
                          },
                          [](auto&) { return false; },
                      },
                      message.value);
}

}  // namespace lorvane::app
