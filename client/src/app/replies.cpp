/*
 * Applies one server message to the app state. apply_reply takes the pending request with the
 * message's id out of the map, along with any voice or radio intent saved under that id, then lets
 * attachment and GIF intents claim the message before dispatch picks a handler by message kind.
 * Handlers change App directly and append further work to the effects list in order. Answers can
 * arrive after the user has moved on, so previews, drafts, voice joins and radio streams are
 * checked against current ids or generations first. The bool result tells the caller whether the
 * common tail applies.
 */
#include "lorvane/app/replies.hpp"

#include <algorithm>

#include "events.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/gif.hpp"
#include "lorvane/app/notices.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/radio.hpp"
#include "lorvane/app/requests.hpp"
#include "lorvane/app/voice.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/protocol/gif.hpp"
#include "pushes.hpp"
#include "server_messages.hpp"

namespace lorvane::app {
namespace {

using M = protocol::ServerMessage;
using R = protocol::ClientRequest;

// What the entry steps took out for a reply.
struct Matched {
    // Owned here and no longer in the pending map, so pointers from request_of stay valid while
    // handlers queue new requests or forget rooms.
    PendingRequest pending;
    std::optional<std::uint64_t> radio_generation;  // of a tune-in or stream intent
    // Empty for other requests and when no intent was saved under the id. apply_voice_joined then
    // drops the message, and apply_error ends early for a voice join.
    std::optional<VoiceJoinIntent> voice_join;
};

// Gives null both for an unmatched message and for a request of another kind, so one test tells a
// handler whether the answer belongs to what was asked. The pointer reaches into matched and lasts
// no longer than it.
template <class Kind>
const Kind* request_of(const Matched* matched) {
    return matched != nullptr ? matched->pending.request.get_if<Kind>() : nullptr;
}

// SetRadioListening with listening false is a tune-out and gives false, so apply_reply takes no
// tune intent for it.
bool is_tune_in(const protocol::ClientRequest& request) {
    const auto* listening = request.get_if<R::SetRadioListening>();
    return listening != nullptr && listening->listening;
}

// Reads the identity without a check, so callers must test app.connection.identity first. The
// certificate comes from the login form, which is why reset_login_form has to leave ca_cert alone.
config::ServerEndpoint transfer_endpoint(const App& app) {
    return config::ServerEndpoint{app.connection.identity->host, app.login.ca_cert,
                                  app.connection.identity->port};
}

// Merges instead of replacing: users missing from members keep their last known state, and a user
// listed twice ends with the later entry. Callers run it before they move the member list away.
void store_presence(App& app, const std::vector<protocol::RoomMember>& members) {
    for (const protocol::RoomMember& member : members)
        app.members.presence.insert_or_assign(member.user, member.online);
}

// ---- requests answered for attachments and GIF searches ----

void apply_attachment_reply(App& app, AttachmentIntent intent, M& message, Effects& effects) {
    // These three checks come before the visit, so both kinds of intent fail the same way: with
    // the server's text, on an unexpected message kind, or when the identity that
    // transfer_endpoint needs is gone.
    if (const auto* error = message.get_if<M::Error>()) {
        fail_attachment_intent(app, std::move(intent), error->message);
        return;
    }
    auto* ticket = std::get_if<M::AttachmentTicket>(&message.value);
    if (ticket == nullptr) {
        fail_attachment_intent(app, std::move(intent), kInvalidReservationResponse);
        return;
    }
    if (!app.connection.identity) {
        fail_attachment_intent(app, std::move(intent), kAttachmentConnectionGone);
        return;
    }
    std::visit(
        Overloaded{
            [&](AttachmentIntent::Download& d) {
                // The preview may have been dropped or asked for again while the ticket was on its
                // way. If it now loads under request 7, a ticket for request 4 does not match and
                // no download starts.
                const auto* state = app.images.previews.get(d.url);
                const auto* loading =
                    state != nullptr ? state->get_if<images::PreviewState::Loading>() : nullptr;
                if (loading == nullptr || loading->request_id != d.preview_request_id) return;
                app.attachments.work_started = true;
                app.attachments.downloads.insert_or_assign(
                    d.preview_request_id, std::make_pair(d.url, d.preview_request_id));
                effects.push_back(Effect::Attachment{attachments::AttachmentRequest::Download{
                    d.url, d.preview_request_id, transfer_endpoint(app), std::move(ticket->ticket),
                    app.connection.session, ticket->size}});
            },
            [&](AttachmentIntent::Reserve& r) {
                const auto found = app.attachments.drafts.find(r.conversation);
                if (found == app.attachments.drafts.end()) return;
                AttachmentDraft& draft = found->second;
                // The draft may have been replaced or have moved past Reserving since the
                // reservation was sent. Such a ticket is dropped and the draft stays as it is.
                if (draft.draft_id != r.draft_id || draft.state != DraftState::Reserving ||
                    !draft.prepared) {
                    return;
                }
                // The reserved size must equal the prepared size exactly: 5000 prepared bytes with
                // a ticket for 4096 mark the draft Failed. A ticket string of exactly
                // kMaxTicketBytes still passes.
                if (ticket->size != draft.prepared->size() ||
                    ticket->ticket.size() > kMaxTicketBytes) {
                    draft.state = DraftState::Failed;
                    draft.message = std::string(kInvalidAttachmentTicket);
                    return;
                }
                // Leaving Reserving makes a further ticket for this draft fail the state check
                // above, so one reservation starts one upload.
                draft.state = DraftState::Uploading;
                effects.push_back(Effect::Attachment{attachments::AttachmentRequest::Upload{
                    transfer_endpoint(app), std::move(ticket->ticket), draft.prepared,
                    app.connection.session, draft.draft_id, ticket->size}});
            },
        },
        intent.value);
}

void apply_gif_reply(App& app, const GifIntent& intent, M& message, Effects& effects) {
    // When this says no, nothing is staged or shown, whatever the reply holds.
    if (!gif_outcome_shown(app, intent)) return;
    if (auto* results = std::get_if<M::GifResults>(&message.value)) {
        std::vector<protocol::GifHit>& hits = results->hits;
        // One bad hit rejects the whole page: with five hits and one that fails validation, none
        // is staged. An empty list passes, since all_of is true for an empty range, and gets its
        // own message below.
        const bool valid = hits.size() <= kMaxGifHits &&
                           std::all_of(hits.begin(), hits.end(), [](const protocol::GifHit& hit) {
                               return protocol::validate_gif_hit(hit).ok();
                           });
        if (!valid) {
            show_gif_message(app, intent, kInvalidGifResults);
        } else if (hits.empty()) {
            show_gif_message(app, intent, no_gifs_text(intent.query));
        } else if (auto staged = stage_gif(app, hits.front(), 0, effects); !staged) {
            show_gif_message(app, intent, staged.error());
        } else if (app.gif.session) {
            // stage_gif has read hits.front() in the condition above, so the list can be moved
            // into the session only after it.
            GifSession& staged_session = *app.gif.session;
            staged_session.results = std::move(hits);
            staged_session.loading = false;
            staged_session.status.reset();
        }
    } else if (const auto* error = message.get_if<M::Error>()) {
        show_gif_message(app, intent, error->message);
    } else {
        show_gif_message(app, intent, kInvalidGifReply);
    }
}

// ---- the sign-in reply ----

bool has_conversation(const App& app, const ConversationKey& key) {
    return conversation_state(app, key) != nullptr;
}

// Replaces both lists with the server's, but keeps direct conversations that are current or have
// an entry in composer.saved. With directs A (current), B and C (saved) and peers B and C from the
// server, the result is B, C, A.
void rebuild_conversations(App& app, M::Authenticated& signed_in) {
    // The names are copied out first because clearing directs below would lose them.
    std::vector<std::string> kept;
    for (const DirectEntry& direct : app.conversations.directs) {
        const ConversationKey key = ConversationKey::Direct{direct.peer};
        if (app.conversations.current == key || app.composer.saved.contains(key)) {
            kept.push_back(direct.peer);
        }
    }
    app.conversations.rooms.clear();
    for (protocol::RoomInfo& info : signed_in.rooms) {
        // A fresh entry drops the member list of the earlier connection; apply_sign_in puts the
        // room ids in the queue to load them again.
        RoomEntry room;
        room.info = std::move(info);
        app.conversations.rooms.push_back(std::move(room));
    }
    app.conversations.directs.clear();
    for (protocol::DirectPeer& peer : signed_in.peers) {
        DirectEntry direct;
        direct.peer = std::move(peer.peer);
        app.conversations.directs.push_back(std::move(direct));
    }
    for (std::string& peer : kept) {
        // A kept peer that the server also sent is already in the list and must not appear twice.
        if (has_conversation(app, ConversationKey::Direct{peer})) continue;
        DirectEntry direct;
        direct.peer = std::move(peer);
        app.conversations.directs.push_back(std::move(direct));
    }
    recount_unread(app);
    // Runs after the kept peers are back, so their saved composer entries survive, while entries
    // for rooms the server no longer lists go. Attachment drafts follow the same rule, but a draft
    // alone does not keep a direct conversation in the list.
    std::erase_if(app.composer.saved,
                  [&](const auto& entry) { return !has_conversation(app, entry.first); });
    std::erase_if(app.attachments.drafts,
                  [&](const auto& entry) { return !has_conversation(app, entry.first); });
}

void reset_login_form(App& app, const std::string& username) {
    LoginForm& form = app.login;
    form.username.set_text(username);
    // Replacing a field releases its storage, which is wiped.
    form.password = input::TextField{};
    form.invite = input::TextField{};
    form.register_mode = false;
    form.error.reset();
}

void apply_sign_in(App& app, M::Authenticated& signed_in, Effects& effects) {
    // Only the sign-in of the connection being set up counts: a server cannot rename the user
    // or write another name into the settings once signed in.
    if (!app.connection.phase.is<ConnectionPhase::SigningIn>()) return;
    // Copied before the lists are rebuilt, then checked against the new lists when choosing what
    // to open.
    const std::optional<ConversationKey> remembered = app.conversations.current;
    reset_gif_session(app);
    reset_voice_and_radio(app, effects);
    // With the previews gone, a ticket for an earlier preview finds no Loading entry in
    // apply_attachment_reply and is dropped.
    app.images.previews.clear();
    rebuild_conversations(app, signed_in);
    // Drops presence, queued rooms and in-flight marks together, then queues each room of the new
    // list. This has to follow rebuild_conversations, or the queue would hold the old rooms.
    app.members = {};
    for (const RoomEntry& room : app.conversations.rooms)
        app.members.queue.push_back(room.info.room_id);
    // lists_own_session compares voice participants with this name, so it has to be the name the
    // server gave, not the one typed into the form.
    app.connection.own_name = signed_in.username;
    if (app.connection.identity) app.connection.identity->username = signed_in.username;
    reset_login_form(app, signed_in.username);
    // Leaving SigningIn makes the check at the top reject another Authenticated message on this
    // connection.
    app.connection.phase = ConnectionPhase::Connected{};
    // Capabilities of an earlier connection do not carry over. The set stays empty until
    // apply_capabilities handles the answer to the request queued below.
    app.connection.capabilities.clear();
    app.typing.others.clear();
    queue_request(app.connection.session, std::nullopt, R::GetCapabilities{}, effects);
    set_overlay(app, Overlay::None{});
    app.overlay.emoji_context.reset();
    std::optional<ConversationKey> open;
    // A remembered room that the server no longer lists is not reopened; the first listed
    // conversation takes its place. With no conversations at all, open stays empty and is passed
    // on like that.
    if (remembered && has_conversation(app, *remembered)) {
        open = remembered;
    } else if (const std::vector<ConversationKey> all = conversation_list(app); !all.empty()) {
        open = all.front();
    }
    open_conversation(app, std::move(open), effects);
    // Read before it is set to true, so the first sign-in stays silent and later ones report a
    // reconnect.
    if (app.connection.signed_in_before) {
        push_local_line(app, kReconnected);
        set_status(app, std::string(kReconnected));
    }
    app.connection.signed_in_before = true;
    if (app.connection.identity) {
        // Built after the identity took the server's user name, so the saved settings hold that
        // name.
        effects.push_back(Effect::SaveConfig{config::ClientConfig{
            app.connection.identity->host, app.connection.identity->port,
            app.connection.identity->username, app.login.ca_cert, app.options.mouse_capture}});
    }
}

// ---- the other replies ----

void apply_capabilities(App& app, const M::Capabilities& announced, const Matched* matched,
                        Effects& effects) {
    // An announcement that answers no GetCapabilities request is ignored, so the set cannot change
    // unasked.
    if (request_of<R::GetCapabilities>(matched) == nullptr) return;
    std::set<std::string> known;
    for (const std::string& name : announced.names) {
        // Names missing from kKnownCapabilities are dropped and the set removes repeats. If "a"
        // and "b" are known, an answer of "a", "x", "a" stores just "a".
        if (std::find(kKnownCapabilities.begin(), kKnownCapabilities.end(), name) !=
            kKnownCapabilities.end()) {
            known.insert(name);
        }
    }
    app.connection.capabilities = std::move(known);
    // Comes after the new set is stored, so whatever this call reads from the capabilities is
    // current.
    if (auto room = current_room(app)) radio_request_allowed(app, *room, false, effects);
}

// The ack's content is not read, so the matched request tells what was acknowledged, including
// which room was left. An ack for another request, or for none, changes nothing.
void apply_ack(App& app, const Matched* matched, Effects& effects) {
    if (const auto* leave = request_of<R::LeaveRoom>(matched)) {
        forget_room(app, leave->room_id, effects);
    } else if (request_of<R::AddRadioLink>(matched) != nullptr) {
        set_status(app, std::string(kRadioTrackQueued));
    }
}

// False when the arm ends without the common tail.
bool apply_error(App& app, const M::Error& error, Matched* matched, Effects& effects) {
    // Without a request there are no marks to clear and no action to name, so the server's text is
    // shown as it came.
    if (matched == nullptr) {
        set_status_error(app, error.message);
        return true;
    }
    const PendingRequest& pending = matched->pending;
    // Done before the early returns, so the marks of a matched request are cleared on each path
    // below.
    clear_request_marks(app, pending);
    // A join without an intent, or with one that is no longer current, belongs to an abandoned
    // attempt. It must not disturb the present voice state or show an error.
    if (pending.request.is<R::VoiceJoin>() &&
        (!matched->voice_join || !is_current_voice_join(app, *matched->voice_join))) {
        return false;
    }
    voice_request_failed(app, pending.request, matched->voice_join, effects);
    radio_request_failed(app, pending.request, matched->radio_generation, effects);
    // Failures of these two kinds do not reach the status line.
    if (pending.request.is<R::GetCapabilities>() || pending.request.is<R::SetTyping>()) {
        return false;
    }
    if (error.code == 8 || error.code == 9) {
        // A request tied to a room conversation makes that room go; one tied to a direct
        // conversation leaves it in place. The room pointer reaches into the matched request, not
        // into app, so forget_room cannot invalidate it.
        if (pending.conversation) {
            if (const auto* room =
                    std::get_if<ConversationKey::Room>(&pending.conversation->value)) {
                forget_room(app, room->room_id, effects);
            }
        }
    }
    set_status_error(app, could_not_text(pending.request, error.message));
    return true;
}

void apply_room_joined(App& app, M::RoomJoined& joined, std::uint32_t request_id,
                       Effects& effects) {
    store_presence(app, joined.members);
    // Copied because joined.room is moved away below while the id is still needed.
    const std::uint64_t room_id = joined.room.room_id;
    // If a member request is still on its way, members_loading stays true although the list is
    // filled here; apply_room_members clears it when that answer comes.
    const bool loading = app.members.in_flight.contains(room_id);
    RoomEntry* room = find_room(app, room_id);
    if (room == nullptr) {
        app.conversations.rooms.emplace_back();
        // Taken after emplace_back, because growing the vector can move its entries.
        room = &app.conversations.rooms.back();
    }
    room->info = std::move(joined.room);
    room->members = std::move(joined.members);
    room->members_loaded = true;
    room->members_loading = loading;
    // The member list has just arrived, so the room no longer needs its place in the loading
    // queue.
    std::erase(app.members.queue, room_id);
    radio_request_allowed(app, room_id, false, effects);
    // A join that answers a request opens the room. One with id 0 does so only when nothing is
    // open, so it does not pull the user out of the current conversation.
    if (request_id != 0 || !app.conversations.current) {
        open_conversation(app, ConversationKey::Room{room_id}, effects);
    }
}

void apply_room_members(App& app, M::RoomMembers& received, const Matched* matched) {
    const auto* asked = request_of<R::GetRoomMembers>(matched);
    // The room in the answer must be the room asked for, or its members and in-flight mark would
    // be applied to another room.
    if (asked == nullptr || asked->room_id != received.room_id) return;
    store_presence(app, received.members);
    app.members.in_flight.erase(received.room_id);
    // The room may have been forgotten in the meantime; presence and the in-flight mark are
    // updated even then.
    if (RoomEntry* room = find_room(app, received.room_id)) {
        // Counted before the list is moved away, and capped because the field holds 32 bits.
        room->info.member_count = static_cast<std::uint32_t>(std::min<std::size_t>(
            received.members.size(), std::numeric_limits<std::uint32_t>::max()));
        room->members = std::move(received.members);
        room->members_loaded = true;
        room->members_loading = false;
    }
}

void apply_history(App& app, M::History& page, const Matched* matched) {
    // The target conversation comes from the pending request, as nothing in the page is used to
    // find it.
    if (matched == nullptr || !matched->pending.conversation) return;
    const R& request = matched->pending.request;
    if (!request.is<R::GetRoomHistory>() && !request.is<R::GetDirectHistory>()) return;
    ConversationView* view = conversation_state(app, *matched->pending.conversation);
    if (view == nullptr) return;
    // An empty page ends the paging even if the server says there is more, since it brings no
    // older message to continue from.
    view->more_history = page.more && !page.messages.empty();
    // Each record goes right after the newest older message (before the local lines there),
    // a repeated id is left out, and the page goes in as one run: an older page costs the
    // page, not the history.
    std::vector<const protocol::MessageRecord*> sorted;
    sorted.reserve(page.messages.size());
    for (const protocol::MessageRecord& record : page.messages)
        sorted.push_back(&record);
    // Equal ids keep the page's order (the pointers are into one vector).
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return a->message_id != b->message_id ? a->message_id < b->message_id : a < b;
    });
    std::vector<std::pair<std::size_t, ConversationLine>> items;
    items.reserve(sorted.size());
    // A page older than every stored message (the usual one) goes before all lines: no
    // record needs looking up.
    std::optional<std::uint64_t> oldest_stored;
    for (const ConversationLine& line : view->lines) {
        if (const auto* message = line.get_if<ConversationLine::Message>()) {
            oldest_stored = message->record.message_id;
            break;
        }
    }
    // An equal id does not count as older. With 10 as the oldest stored id, a page of 5 to 9 takes
    // the short way, while 5 to 10 is looked up record by record so the repeated 10 is found.
    const bool all_older =
        !sorted.empty() && oldest_stored && sorted.back()->message_id < *oldest_stored;
    const protocol::MessageRecord* previous = nullptr;
    for (const protocol::MessageRecord* record : sorted) {
        // Sorting has put equal ids next to each other, so comparing with the previous record is
        // enough, and the first one in the page wins.
        if (previous != nullptr && previous->message_id == record->message_id) continue;
        previous = record;
        if (all_older) {
            items.emplace_back(0, ConversationLine::Message{*record});
            continue;
        }
        const LinePosition at = locate_message(view->lines, record->message_id);
        if (at.duplicate) continue;
        items.emplace_back(at.before_locals, ConversationLine::Message{*record});
    }
    // The indexes refer to the lines as they were before any insertion, so the loop above must not
    // insert as it goes.
    view->lines.insert_at(std::move(items));
    view->history_loaded = true;
    view->history_loading = false;
}

// Session id and user name must match on the same participant; a match spread over two entries
// does not count.
bool lists_own_session(const App& app, const M::VoiceJoined& joined) {
    return app.connection.own_name && !joined.participants.empty() &&
           std::any_of(joined.participants.begin(), joined.participants.end(),
                       [&](const protocol::VoiceParticipant& p) {
                           return p.session_id == joined.session_id &&
                                  p.user == *app.connection.own_name;
                       });
}

void apply_voice_joined(App& app, M::VoiceJoined& joined, const Matched* matched,
                        Effects& effects) {
    if (matched == nullptr || !matched->voice_join) return;
    const VoiceJoinIntent& intent = *matched->voice_join;
    // The answer must be for the room asked for, and voice must still be on that room and that
    // attempt. If the generation has gone from 3 to 4, an answer to attempt 3 is dropped.
    if (intent.room != joined.room_id || intent.generation != app.voice.generation ||
        app.voice.room != joined.room_id) {
        return;
    }
    if (voice_available(app, joined.room_id)) return;
    // The server counts this client as joined although the list does not show it, so a leave is
    // queued along with the local stop.
    if (!lists_own_session(app, joined)) {
        queue_request(app.connection.session, std::nullopt, R::VoiceLeave{}, effects);
        stop_voice(app, effects);
        set_status_error(app, std::string(kVoiceJoinUnauthorized));
        return;
    }
    if (!app.connection.identity) {
        stop_voice(app, effects);
        return;
    }
    VoiceState& v = app.voice;
    // Goes ahead of Join in the effects, so the voice side has the endpoint before it has to
    // connect.
    effects.push_back(Effect::Voice{voice::VoiceCommand::SetServer{transfer_endpoint(app)}});
    v.session_id = joined.session_id;
    // Copied here because the Join command below moves the same list away.
    v.participants.insert_or_assign(joined.room_id, joined.participants);
    // The server and the Join command get the same mute and deafen values, so a user who muted
    // before joining starts out muted on both sides.
    queue_request(app.connection.session, std::nullopt, R::SetVoiceState{v.muted, v.deafened},
                  effects);
    effects.push_back(Effect::Voice{voice::VoiceCommand::Join{
        std::move(joined.token), v.push_to_talk_key, std::move(joined.participants), v.input_device,
        v.output_device, app.connection.session, v.generation, joined.room_id, joined.session_id,
        joined.port, v.muted, v.deafened}});
    for (const auto& [user, percent] : v.user_volumes) {
        effects.push_back(Effect::Voice{voice::VoiceCommand::SetUserVolume{user, percent}});
    }
}

void apply_media_ticket(App& app, M::MediaTicket& ticket, const Matched* matched,
                        Effects& effects) {
    if (matched == nullptr || !app.connected()) return;
    std::uint64_t room_id = 0;
    std::optional<std::uint64_t> generation;  // set for a stream ticket
    if (const auto* upload = request_of<R::StartRadioUpload>(matched)) {
        room_id = upload->room_id;
    } else if (const auto* stream = request_of<R::OpenRadioStream>(matched)) {
        // A missing generation compares unequal to any number, so a stream ticket whose intent was
        // not found is dropped as well.
        if (app.radio.room != stream->room_id ||
            matched->radio_generation != app.radio.generation) {
            return;
        }
        room_id = stream->room_id;
        generation = matched->radio_generation;
    } else {
        return;
    }
    // The room can be gone by the time the ticket arrives. An upload is then cancelled explicitly,
    // while a stream ticket is simply dropped.
    if (find_room(app, room_id) != nullptr) {
        effects.push_back(Effect::Radio{radio::RadioCommand::MediaTicket{
            generation, std::move(ticket.ticket), app.connection.session, room_id, ticket.size}});
    } else if (!generation) {
        effects.push_back(Effect::Radio{radio::RadioCommand::CancelUpload{}});
    }
}

// The arm of the message's kind; false when it ends without the common tail.
bool dispatch(App& app, std::uint32_t request_id, M& message, Matched* matched, Effects& effects) {
    // An exact arm wins over the auto& arm. Arms get the message by non-const reference and may
    // move strings and lists out of it, so it should not be read again afterwards.
    return std::visit(
        Overloaded{
            [&](M::Welcome& m) {
                app.connection.server_name = std::move(m.server_name);
                // The server can lower the limit but not raise it above kDefaultMaxMessageBytes.
                app.connection.max_message_bytes =
                    std::min<std::size_t>(m.max_message_bytes, kDefaultMaxMessageBytes);
                return true;
            },
            [&](M::Authenticated& m) {
                apply_sign_in(app, m, effects);
                return true;
            },
            [&](M::Capabilities& m) {
                apply_capabilities(app, m, matched, effects);
                return true;
            },
            [&](M::Ack&) {
                apply_ack(app, matched, effects);
                return true;
            },
            [&](M::Error& m) { return apply_error(app, m, matched, effects); },
            [&](M::RoomList& m) {
                // A room list nobody asked for must not open an overlay over what the user is
                // doing.
                if (request_of<R::ListRooms>(matched) != nullptr) {
                    set_overlay(app, Overlay::Rooms{std::move(m.rooms), 0});
                }
                return true;
            },
            [&](M::RoomJoined& m) {
                apply_room_joined(app, m, request_id, effects);
                return true;
            },
            [&](M::RoomMembers& m) {
                apply_room_members(app, m, matched);
                return true;
            },
            [&](M::History& m) {
                apply_history(app, m, matched);
                return true;
            },
            [&](M::VoiceJoined& m) {
                apply_voice_joined(app, m, matched, effects);
                return true;
            },
            [&](M::MediaTicket& m) {
                apply_media_ticket(app, m, matched, effects);
                return true;
            },
            [&](auto&) {
                // Pushed kinds answering a request have their own arms; the rest is ignored.
                apply_push(app, message, matched != nullptr ? &matched->pending : nullptr, effects);
                return true;
            },
        },
        message.value);
}

}  // namespace

// A refused join of room "lobby" with the server text "full" reads "could not join #lobby: full".
std::string could_not_text(const protocol::ClientRequest& request, std::string_view server_text) {
    std::string text = "could not ";
    text += request_label(request);
    text += ": ";
    text += server_text;
    return text;
}

std::string no_gifs_text(std::string_view query) {
    std::string text = "No GIFs found for '";
    text += query;
    text += "'";
    return text;
}

bool apply_reply(App& app, std::uint32_t request_id, protocol::ServerMessage& message,
                 Effects& effects) {
    std::optional<Matched> matched;
    // Id 0 answers no request, so it is not looked up and goes to dispatch unmatched.
    if (request_id != 0) {
        // Extracting removes the entry, so a second message with the same id is handled as
        // unmatched. The session in the key keeps equal ids from different connections apart.
        if (auto node =
                app.requests.pending.extract(RequestKey{app.connection.session, request_id});
            !node.empty()) {
            matched.emplace(Matched{std::move(node.mapped()), std::nullopt, std::nullopt});
        }
    }
    if (matched) {
        const R& request = matched->pending.request;
        // Intents are taken whatever kind of message came, so apply_error can pass them to the
        // voice and radio failure handlers and none stays behind under a used id.
        if (is_tune_in(request)) {
            matched->radio_generation = app.radio.session.tune_intents.take_by_id(request_id);
        } else if (request.is<R::OpenRadioStream>()) {
            matched->radio_generation = app.radio.session.stream_intents.take_by_id(request_id);
        }
        if (request.is<R::VoiceJoin>()) {
            matched->voice_join = app.voice.join_intents.take_by_id(request_id);
        }
        // An attachment or GIF intent claims the whole message, errors included, and reports
        // through its own draft, preview or GIF display. dispatch is skipped, so the error does
        // not also reach the status line from there.
        if (auto intent = app.attachments.intents.take_by_id(request_id)) {
            apply_attachment_reply(app, std::move(*intent), message, effects);
            return false;
        }
        if (auto intent = app.gif.intents.take_by_id(request_id)) {
            apply_gif_reply(app, *intent, message, effects);
            return false;
        }
    }
    return dispatch(app, request_id, message, matched ? &*matched : nullptr, effects);
}

}  // namespace lorvane::app
