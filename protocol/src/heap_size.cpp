/*
 * Measures how much heap memory a decoded server message, a client request or a conversation key
 * holds. The three public functions visit the variant inside their argument, and the overload
 * chosen for the held alternative unpacks that struct into its members and passes them together to
 * heap_bytes_of. Members that are records or lists of records lead back to the overloads for those
 * records, so the count follows the nesting down to strings and numbers. Nothing is modified or
 * cached: each call walks the value again.
 */
#include "lorvane/protocol/heap_size.hpp"

#include <variant>

namespace lorvane::protocol {

// Records and kinds, each before its first use: a count binds all of a record's members, so
// the binding stops compiling when a member is added.

static std::size_t heap_bytes(const RoomInfo& r) {
    const auto& [room_id, name, topic, owner, member_count] = r;
    return heap_bytes_of(room_id, name, topic, owner, member_count);
}
static std::size_t heap_bytes(const RoomMember& r) {
    const auto& [user, online] = r;
    return heap_bytes_of(user, online);
}
static std::size_t heap_bytes(const DirectPeer& r) {
    const auto& [peer, aux_number] = r;
    return heap_bytes_of(peer, aux_number);
}
static std::size_t heap_bytes(const ReplyPreview& r) {
    const auto& [message_id, author, excerpt] = r;
    return heap_bytes_of(message_id, author, excerpt);
}
static std::size_t heap_bytes(const ReactionSummary& r) {
    const auto& [key, users] = r;
    return heap_bytes_of(key, users);
}
// Room, direct and history messages all carry this record, so a member missed here would be missed
// in all three.
static std::size_t heap_bytes(const MessageRecord& r) {
    const auto& [message_id, author, text, sent_at_ms, reply, reactions] = r;
    return heap_bytes_of(message_id, author, text, sent_at_ms, reply, reactions);
}
static std::size_t heap_bytes(const VoiceParticipant& r) {
    const auto& [session_id, user, muted, deafened] = r;
    return heap_bytes_of(session_id, user, muted, deafened);
}
static std::size_t heap_bytes(const RadioTrack& r) {
    const auto& [track_id, title, added_by, duration_ms, aux_number] = r;
    return heap_bytes_of(track_id, title, added_by, duration_ms, aux_number);
}
// Binds by reference, as every binding here does, so measuring a long queue copies none of it.
static std::size_t heap_bytes(const RadioQueueState& r) {
    const auto& [room_id, playing, queue, position_ms, listeners, skip_votes, skip_needed, voted] =
        r;
    return heap_bytes_of(room_id, playing, queue, position_ms, listeners, skip_votes, skip_needed,
                         voted);
}
static std::size_t heap_bytes(const GifHit& r) {
    const auto& [id, title, url, width, height, size] = r;
    return heap_bytes_of(id, title, url, width, height, size);
}

static std::size_t heap_bytes(const ConversationTarget::Peer& r) {
    const auto& [name] = r;
    return heap_bytes_of(name);
}
// Takes the variant apart itself, so that a message with a target member, such as TypingChanged,
// can pass the target on like any other member.
static std::size_t heap_bytes(const ConversationTarget& target) {
    return std::visit([](const auto& v) { return heap_bytes(v); }, target.value);
}

static std::size_t heap_bytes(const ConversationKey::Direct& r) {
    const auto& [peer] = r;
    return heap_bytes_of(peer);
}
// Not static, unlike the record overloads around it, so it can be called from other files.
std::size_t heap_bytes(const ConversationKey& key) {
    return std::visit([](const auto& v) { return heap_bytes(v); }, key.value);
}

// ---- server message kinds (those that are trivially copyable count 0) ----

using M = ServerMessage;

static std::size_t heap_bytes(const M::GifResults& m) {
    const auto& [hits] = m;
    return heap_bytes_of(hits);
}
static std::size_t heap_bytes(const M::Welcome& m) {
    const auto& [version, server_name, max_message_bytes, max_frame_length] = m;
    return heap_bytes_of(version, server_name, max_message_bytes, max_frame_length);
}
// The token is a SecretString, not a std::string, so heap_bytes_of has to accept both.
static std::size_t heap_bytes(const M::VoiceJoined& m) {
    const auto& [room_id, session_id, token, port, participants] = m;
    return heap_bytes_of(room_id, session_id, token, port, participants);
}
static std::size_t heap_bytes(const M::VoiceParticipants& m) {
    const auto& [room_id, participants] = m;
    return heap_bytes_of(room_id, participants);
}
static std::size_t heap_bytes(const M::Capabilities& m) {
    const auto& [names] = m;
    return heap_bytes_of(names);
}
static std::size_t heap_bytes(const M::Error& m) {
    const auto& [code, message] = m;
    return heap_bytes_of(code, message);
}
static std::size_t heap_bytes(const M::Authenticated& m) {
    const auto& [username, rooms, peers] = m;
    return heap_bytes_of(username, rooms, peers);
}
static std::size_t heap_bytes(const M::RoomList& m) {
    const auto& [rooms] = m;
    return heap_bytes_of(rooms);
}
// room is a single RoomInfo stored in the message itself, so only what its strings own is on the
// heap, while members is a vector whose elements are on the heap as well.
static std::size_t heap_bytes(const M::RoomJoined& m) {
    const auto& [room, members] = m;
    return heap_bytes_of(room, members);
}
static std::size_t heap_bytes(const M::RoomMembers& m) {
    const auto& [room_id, members] = m;
    return heap_bytes_of(room_id, members);
}
static std::size_t heap_bytes(const M::MemberJoined& m) {
    const auto& [room_id, user] = m;
    return heap_bytes_of(room_id, user);
}
static std::size_t heap_bytes(const M::MemberLeft& m) {
    const auto& [room_id, user, reason] = m;
    return heap_bytes_of(room_id, user, reason);
}
static std::size_t heap_bytes(const M::TopicChanged& m) {
    const auto& [room_id, topic, aux_text] = m;
    return heap_bytes_of(room_id, topic, aux_text);
}
static std::size_t heap_bytes(const M::RemovedFromRoom& m) {
    const auto& [room_id, actor, banned] = m;
    return heap_bytes_of(room_id, actor, banned);
}
static std::size_t heap_bytes(const M::PresenceChanged& m) {
    const auto& [user, online] = m;
    return heap_bytes_of(user, online);
}
// The count goes several levels down: the vector holds MessageRecords, and each of those has
// strings and reactions of its own.
static std::size_t heap_bytes(const M::History& m) {
    const auto& [messages, more] = m;
    return heap_bytes_of(messages, more);
}
static std::size_t heap_bytes(const M::RoomMessage& m) {
    const auto& [room_id, message] = m;
    return heap_bytes_of(room_id, message);
}
static std::size_t heap_bytes(const M::DirectMessage& m) {
    const auto& [peer, message] = m;
    return heap_bytes_of(peer, message);
}
static std::size_t heap_bytes(const M::TypingChanged& m) {
    const auto& [target, user, active] = m;
    return heap_bytes_of(target, user, active);
}
static std::size_t heap_bytes(const M::ReactionsChanged& m) {
    const auto& [target, message_id, reactions] = m;
    return heap_bytes_of(target, message_id, reactions);
}
static std::size_t heap_bytes(const M::RadioQueue& m) {
    const auto& [state] = m;
    return heap_bytes_of(state);
}
static std::size_t heap_bytes(const M::MediaTicket& m) {
    const auto& [ticket, size] = m;
    return heap_bytes_of(ticket, size);
}
// Same two members as MediaTicket, but an unrelated type to overload resolution, so it needs its
// own function.
static std::size_t heap_bytes(const M::AttachmentTicket& m) {
    const auto& [ticket, size] = m;
    return heap_bytes_of(ticket, size);
}
// pcm is the message's own copy of the bytes, made when the payload was decoded, so it belongs in
// the count; a view into the frame would not.
static std::size_t heap_bytes(const M::RadioAudio& m) {
    const auto& [stream_key, track_id, position_ms, sample_rate, channels, pcm] = m;
    return heap_bytes_of(stream_key, track_id, position_ms, sample_rate, channels, pcm);
}

// Six kinds have no overload above: Pong, Ack, VoiceAuthorized, MessageAccepted, MediaReady and
// AttachmentReady. Their readers store nothing or plain numbers. If one of them gains a string or
// a list, it stops being trivially copyable and needs a count of its own here.
std::size_t heap_bytes(const ServerMessage& message) {
    return std::visit([](const auto& kind) { return heap_bytes(kind); }, message.value);
}

// ---- request kinds ----

using R = ClientRequest;

static std::size_t heap_bytes(const R::GifSearch& r) {
    const auto& [query] = r;
    return heap_bytes_of(query);
}
static std::size_t heap_bytes(const R::VoiceAuthorize& r) {
    const auto& [token] = r;
    return heap_bytes_of(token);
}
static std::size_t heap_bytes(const R::Register& r) {
    const auto& [username, password, invite] = r;
    return heap_bytes_of(username, password, invite);
}
static std::size_t heap_bytes(const R::Login& r) {
    const auto& [username, password] = r;
    return heap_bytes_of(username, password);
}
static std::size_t heap_bytes(const R::CreateRoom& r) {
    const auto& [name] = r;
    return heap_bytes_of(name);
}
static std::size_t heap_bytes(const R::JoinRoom& r) {
    const auto& [name] = r;
    return heap_bytes_of(name);
}
static std::size_t heap_bytes(const R::SetTopic& r) {
    const auto& [room_id, topic] = r;
    return heap_bytes_of(room_id, topic);
}
// Kick, ban and unban requests have the same two members but stay three functions, so a member
// added to one request stops only that one from compiling.
static std::size_t heap_bytes(const R::KickMember& r) {
    const auto& [room_id, user] = r;
    return heap_bytes_of(room_id, user);
}
static std::size_t heap_bytes(const R::BanMember& r) {
    const auto& [room_id, user] = r;
    return heap_bytes_of(room_id, user);
}
static std::size_t heap_bytes(const R::UnbanMember& r) {
    const auto& [room_id, user] = r;
    return heap_bytes_of(room_id, user);
}
static std::size_t heap_bytes(const R::SendRoomMessage& r) {
    const auto& [room_id, text] = r;
    return heap_bytes_of(room_id, text);
}
static std::size_t heap_bytes(const R::SendDirectMessage& r) {
    const auto& [peer, text] = r;
    return heap_bytes_of(peer, text);
}
// before and limit are passed on even if they hold no heap memory, so that the call mirrors the
// binding and a change of type is picked up without an edit here.
static std::size_t heap_bytes(const R::GetDirectHistory& r) {
    const auto& [peer, before, limit] = r;
    return heap_bytes_of(peer, before, limit);
}
static std::size_t heap_bytes(const R::SetTyping& r) {
    const auto& [target, active] = r;
    return heap_bytes_of(target, active);
}
static std::size_t heap_bytes(const R::SendReply& r) {
    const auto& [target, text, reply_to] = r;
    return heap_bytes_of(target, text, reply_to);
}
static std::size_t heap_bytes(const R::SetReaction& r) {
    const auto& [target, message_id, key, on] = r;
    return heap_bytes_of(target, message_id, key, on);
}
static std::size_t heap_bytes(const R::StartRadioUpload& r) {
    const auto& [room_id, file_name, size] = r;
    return heap_bytes_of(room_id, file_name, size);
}
static std::size_t heap_bytes(const R::MediaAuthorize& r) {
    const auto& [ticket] = r;
    return heap_bytes_of(ticket);
}
static std::size_t heap_bytes(const R::AddRadioLink& r) {
    const auto& [room_id, link] = r;
    return heap_bytes_of(room_id, link);
}
static std::size_t heap_bytes(const R::ReserveAttachment& r) {
    const auto& [target, file_name, size, caption, reply_to] = r;
    return heap_bytes_of(target, file_name, size, caption, reply_to);
}
static std::size_t heap_bytes(const R::DownloadAttachment& r) {
    const auto& [attachment_id] = r;
    return heap_bytes_of(attachment_id);
}
static std::size_t heap_bytes(const R::AuthorizeAttachmentTransfer& r) {
    const auto& [ticket] = r;
    return heap_bytes_of(ticket);
}

// std::visit instantiates the lambda for every request kind, not just the one held, so a new kind
// needs a heap_bytes it can resolve to before this compiles. A variant left without a value by an
// exception makes std::visit throw std::bad_variant_access.
std::size_t heap_bytes(const ClientRequest& request) {
    return std::visit([](const auto& kind) { return heap_bytes(kind); }, request.value);
}

}  // namespace lorvane::protocol
