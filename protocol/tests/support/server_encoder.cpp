/*
 * Turns server messages into field sequences, frames and finally wire bytes.
 * encode_server_message_bytes calls encode_server_message, which calls encode_server_payload, and
 * that lets write_payload choose the fields by the type held in the message. A nested record is
 * first encoded into a buffer of its own and then embedded as one struct field. Tags are written
 * in rising order, with repeated ones side by side, and tags and widths must match the getters of
 * the reference decoder. The first error ends the whole encoding, and the partly filled buffer is
 * dropped.
 */
#include "server_encoder.hpp"

#include <utility>

namespace lorvane::protocol::testing {
namespace {

using M = ServerMessage;
using Void = Result<void, EncodeError>;

// For functions and lambdas that return Void: the failed result has the right type already and is
// returned as it is. The do/while makes it one statement, which lets it stand as the unbraced body
// of the loops below.
#define TRY(expr)                           \
    do {                                    \
        auto try_result = (expr);           \
        if (!try_result) return try_result; \
    } while (0)

// The counterpart for functions that return Result<Bytes, EncodeError>. A failed Void does not
// have that type, so only its error is moved out and rewrapped. Being one statement, it can also
// follow an unbraced if.
#define TRY_BYTES(expr)                                             \
    do {                                                            \
        auto try_result = (expr);                                   \
        if (!try_result) return err(std::move(try_result.error())); \
    } while (0)

// Encodes the record completely before touching out, so a record that fails to encode leaves no
// half-written field behind. The encoder is passed in because each record type has its own.
template <class T, class Encoder>
Void put_record(Bytes& out, std::uint8_t tag, const T& record, Encoder encode) {
    auto nested = encode(record);
    if (!nested) return err(std::move(nested.error()));
    return put_struct(out, tag, *nested);
}

// Writes one struct field per record, all under the same tag: three members at tag 2 become three
// fields with tag 2. An empty vector adds nothing and succeeds. On failure the earlier records
// remain in out, so the caller must discard it.
template <class T, class Encoder>
Void put_records(Bytes& out, std::uint8_t tag, const std::vector<T>& records, Encoder encode) {
    for (const T& record : records)
        TRY(put_record(out, tag, record, encode));
    return {};
}

// The string form of put_records: one field per text under a shared tag, in vector order, and no
// bytes at all for an empty list.
Void put_strs(Bytes& out, std::uint8_t tag, const std::vector<std::string>& texts) {
    for (const auto& text : texts)
        TRY(put_str(out, tag, text));
    return {};
}

// Takes the same two steps as put_record, with the encoder fixed to encode_conversation_target.
// TypingChanged and ReactionsChanged both place the target at tag 1.
Void put_target(Bytes& out, std::uint8_t tag, const ConversationTarget& target) {
    auto nested = encode_conversation_target(target);
    if (!nested) return err(std::move(nested.error()));
    return put_struct(out, tag, *nested);
}

// Overloaded joins the lambdas into one visitor, and std::visit calls the one that matches the
// held type. All must return the same type, hence the explicit Void on each. TRY inside a lambda
// returns from that lambda, and visit passes the result on. An alternative without a matching
// lambda does not compile. Pong and Ack write no fields, so their payload is empty.
Void write_payload(Bytes& out, const ServerMessage& message) {
    return std::visit(
        Overloaded{
            [&](const M::GifResults& m) -> Void {
                // No limit on the number of hits is applied here. A list longer than
                // MAX_GIF_RESULTS is written in full, and it is the decoder that refuses it with
                // kTooManyGifResults.
                return put_records(out, 1, m.hits, encode_gif_hit);
            },
            [&](const M::Welcome& m) -> Void {
                // The last argument of put_uint is the width in bytes and has to agree with the
                // getter on the other side: 2 here for get_u16, 4 below for get_u32.
                TRY(put_uint(out, 1, m.version, 2));
                TRY(put_str(out, 2, m.server_name));
                TRY(put_uint(out, 3, m.max_message_bytes, 4));
                return put_uint(out, 4, m.max_frame_length, 4);
            },
            [&](const M::Pong&) -> Void { return {}; },
            [&](const M::VoiceJoined& m) -> Void {
                TRY(put_uint(out, 1, m.room_id, 8));
                TRY(put_uint(out, 2, m.session_id, 8));
                // view() gives access to the text inside the secret string, which goes onto the
                // wire as an ordinary string field.
                TRY(put_str(out, 3, m.token.view()));
                TRY(put_uint(out, 4, m.port, 2));
                return put_records(out, 5, m.participants, encode_voice_participant);
            },
            [&](const M::VoiceParticipants& m) -> Void {
                TRY(put_uint(out, 1, m.room_id, 8));
                return put_records(out, 2, m.participants, encode_voice_participant);
            },
            [&](const M::VoiceAuthorized& m) -> Void { return put_uint(out, 1, m.confirm, 8); },
            [&](const M::Capabilities& m) -> Void { return put_strs(out, 1, m.names); },
            [&](const M::Ack&) -> Void { return {}; },
            [&](const M::Error& m) -> Void {
                TRY(put_uint(out, 1, m.code, 2));
                return put_str(out, 2, m.message);
            },
            [&](const M::Authenticated& m) -> Void {
                TRY(put_str(out, 1, m.username));
                TRY(put_records(out, 2, m.rooms, encode_room_info));
                return put_records(out, 3, m.peers, encode_direct_peer);
            },
            [&](const M::RoomList& m) -> Void {
                return put_records(out, 1, m.rooms, encode_room_info);
            },
            [&](const M::RoomJoined& m) -> Void {
                TRY(put_record(out, 1, m.room, encode_room_info));
                return put_records(out, 2, m.members, encode_room_member);
            },
            [&](const M::RoomMembers& m) -> Void {
                TRY(put_uint(out, 1, m.room_id, 8));
                return put_records(out, 2, m.members, encode_room_member);
            },
            [&](const M::MemberJoined& m) -> Void {
                TRY(put_uint(out, 1, m.room_id, 8));
                return put_str(out, 2, m.user);
            },
            [&](const M::MemberLeft& m) -> Void {
                TRY(put_uint(out, 1, m.room_id, 8));
                TRY(put_str(out, 2, m.user));
                // One byte wide, because the decoder reads the reason with get_u8.
                return put_uint(out, 3, m.reason, 1);
            },
            [&](const M::TopicChanged& m) -> Void {
                TRY(put_uint(out, 1, m.room_id, 8));
                TRY(put_str(out, 2, m.topic));
                return put_str(out, 3, m.aux_text);
            },
            [&](const M::RemovedFromRoom& m) -> Void {
                TRY(put_uint(out, 1, m.room_id, 8));
                TRY(put_str(out, 2, m.actor));
                return put_bool(out, 3, m.banned);
            },
            [&](const M::PresenceChanged& m) -> Void {
                TRY(put_str(out, 1, m.user));
                return put_bool(out, 2, m.online);
            },
            [&](const M::MessageAccepted& m) -> Void {
                TRY(put_uint(out, 1, m.first, 8));
                return put_uint(out, 2, m.second, 8);
            },
            [&](const M::History& m) -> Void {
                TRY(put_records(out, 1, m.messages, encode_message_record));
                return put_bool(out, 2, m.more);
            },
            [&](const M::RoomMessage& m) -> Void {
                TRY(put_uint(out, 1, m.room_id, 8));
                return put_record(out, 2, m.message, encode_message_record);
            },
            [&](const M::DirectMessage& m) -> Void {
                TRY(put_str(out, 1, m.peer));
                return put_record(out, 2, m.message, encode_message_record);
            },
            [&](const M::TypingChanged& m) -> Void {
                // The target is a nested struct, so its own tags 1 and 2 do not collide with tags
                // 1 and 2 of this message.
                TRY(put_target(out, 1, m.target));
                TRY(put_str(out, 2, m.user));
                return put_bool(out, 3, m.active);
            },
            [&](const M::ReactionsChanged& m) -> Void {
                TRY(put_target(out, 1, m.target));
                TRY(put_uint(out, 2, m.message_id, 8));
                return put_records(out, 3, m.reactions, encode_reaction_summary);
            },
            [&](const M::RadioQueue& m) -> Void {
                return put_record(out, 1, m.state, encode_radio_queue_state);
            },
            [&](const M::MediaTicket& m) -> Void {
                // The bytes are laid out exactly like those of AttachmentTicket below; only the
                // opcode added by encode_server_message tells the two apart.
                TRY(put_str(out, 1, m.ticket.view()));
                return put_uint(out, 2, m.size, 8);
            },
            [&](const M::MediaReady& m) -> Void { return put_uint(out, 1, m.confirm, 8); },
            [&](const M::AttachmentTicket& m) -> Void {
                TRY(put_str(out, 1, m.ticket.view()));
                return put_uint(out, 2, m.size, 8);
            },
            [&](const M::AttachmentReady& m) -> Void { return put_uint(out, 1, m.confirm, 8); },
            [&](const M::RadioAudio& m) -> Void {
                TRY(put_uint(out, 1, m.stream_key, 8));
                TRY(put_uint(out, 2, m.track_id, 8));
                TRY(put_uint(out, 3, m.position_ms, 8));
                TRY(put_uint(out, 4, m.sample_rate, 4));
                TRY(put_uint(out, 5, m.channels, 4));
                return put_bytes(out, 6, m.pcm);
            },
        },
        message.value);
}

}  // namespace

// As in the other record encoders, the buffer holds only the record's own fields. The tag under
// which it is embedded is chosen by the container: 1 in RoomJoined and RoomList, 2 in
// Authenticated.
Result<Bytes, EncodeError> encode_room_info(const RoomInfo& r) {
    Bytes out;
    TRY_BYTES(put_uint(out, 1, r.room_id, 8));
    TRY_BYTES(put_str(out, 2, r.name));
    TRY_BYTES(put_str(out, 3, r.topic));
    TRY_BYTES(put_str(out, 4, r.owner));
    TRY_BYTES(put_uint(out, 5, r.member_count, 4));
    return out;
}

Result<Bytes, EncodeError> encode_room_member(const RoomMember& r) {
    Bytes out;
    TRY_BYTES(put_str(out, 1, r.user));
    TRY_BYTES(put_bool(out, 2, r.online));
    return out;
}

Result<Bytes, EncodeError> encode_direct_peer(const DirectPeer& r) {
    Bytes out;
    TRY_BYTES(put_str(out, 1, r.peer));
    TRY_BYTES(put_uint(out, 2, r.aux_number, 8));
    return out;
}

Result<Bytes, EncodeError> encode_reply_preview(const ReplyPreview& r) {
    Bytes out;
    TRY_BYTES(put_uint(out, 1, r.message_id, 8));
    TRY_BYTES(put_str(out, 2, r.author));
    TRY_BYTES(put_str(out, 3, r.excerpt));
    return out;
}

// A reaction with two users gives three fields, tag 1 for the key and tag 2 twice. Without users
// only the key is written.
Result<Bytes, EncodeError> encode_reaction_summary(const ReactionSummary& r) {
    Bytes out;
    TRY_BYTES(put_str(out, 1, r.key));
    TRY_BYTES(put_strs(out, 2, r.users));
    return out;
}

// Used for History, RoomMessage and DirectMessage alike, so a change of layout here reaches all
// three.
Result<Bytes, EncodeError> encode_message_record(const MessageRecord& r) {
    Bytes out;
    TRY_BYTES(put_uint(out, 1, r.message_id, 8));
    TRY_BYTES(put_str(out, 2, r.author));
    TRY_BYTES(put_str(out, 3, r.text));
    TRY_BYTES(put_uint(out, 4, r.sent_at_ms, 8));
    // A missing reply writes no field at all, not an empty one. The decoder would take a field at
    // tag 5 as a reply and then look for the fields inside it.
    if (r.reply) TRY_BYTES(put_record(out, 5, *r.reply, encode_reply_preview));
    TRY_BYTES(put_records(out, 6, r.reactions, encode_reaction_summary));
    return out;
}

Result<Bytes, EncodeError> encode_voice_participant(const VoiceParticipant& r) {
    Bytes out;
    TRY_BYTES(put_uint(out, 1, r.session_id, 8));
    TRY_BYTES(put_str(out, 2, r.user));
    TRY_BYTES(put_bool(out, 3, r.muted));
    TRY_BYTES(put_bool(out, 4, r.deafened));
    return out;
}

Result<Bytes, EncodeError> encode_radio_track(const RadioTrack& r) {
    Bytes out;
    TRY_BYTES(put_uint(out, 1, r.track_id, 8));
    TRY_BYTES(put_str(out, 2, r.title));
    TRY_BYTES(put_str(out, 3, r.added_by));
    TRY_BYTES(put_uint(out, 4, r.duration_ms, 8));
    TRY_BYTES(put_uint(out, 5, r.aux_number, 8));
    return out;
}

// With nothing playing and two queued tracks the tags come out as 1, 3, 3, 4, 5, 6, 7, 8: tag 2 is
// skipped and tag 3 appears once per track.
Result<Bytes, EncodeError> encode_radio_queue_state(const RadioQueueState& r) {
    Bytes out;
    TRY_BYTES(put_uint(out, 1, r.room_id, 8));
    if (r.playing) TRY_BYTES(put_record(out, 2, *r.playing, encode_radio_track));
    TRY_BYTES(put_records(out, 3, r.queue, encode_radio_track));
    TRY_BYTES(put_uint(out, 4, r.position_ms, 8));
    TRY_BYTES(put_uint(out, 5, r.listeners, 4));
    TRY_BYTES(put_uint(out, 6, r.skip_votes, 4));
    TRY_BYTES(put_uint(out, 7, r.skip_needed, 4));
    TRY_BYTES(put_bool(out, 8, r.voted));
    return out;
}

// Writes the hit without calling validate_gif_hit, so a test can produce a hit that the decoder
// then refuses with kGifHit.
Result<Bytes, EncodeError> encode_gif_hit(const GifHit& r) {
    Bytes out;
    TRY_BYTES(put_str(out, 1, r.id));
    TRY_BYTES(put_str(out, 2, r.title));
    TRY_BYTES(put_str(out, 3, r.url));
    TRY_BYTES(put_uint(out, 4, r.width, 4));
    TRY_BYTES(put_uint(out, 5, r.height, 4));
    TRY_BYTES(put_uint(out, 6, r.size, 8));
    return out;
}

// Hands the buffer out only when every field was written; on failure the caller gets just the
// error and none of the bytes.
Result<Bytes, EncodeError> encode_server_payload(const ServerMessage& message) {
    Bytes out;
    TRY_BYTES(write_payload(out, message));
    return out;
}

// The opcode comes from the message itself, so it follows the held type and cannot be chosen
// separately. The payload is copied into the frame's own byte container.
Result<Frame, EncodeError> encode_server_message(const ServerMessage& message,
                                                 std::uint32_t request_id) {
    auto payload = encode_server_payload(message);
    if (!payload) return err(std::move(payload.error()));
    return Frame{FrameBytes(payload->begin(), payload->end()), request_id, message.opcode()};
}

Result<Bytes, EncodeError> encode_server_message_bytes(const ServerMessage& message,
                                                       std::uint32_t request_id) {
    auto frame = encode_server_message(message, request_id);
    if (!frame) return err(std::move(frame.error()));
    // Framing can fail too, and its result is returned directly because it already has the right
    // type.
    return encode_frame(*frame);
}

}  // namespace lorvane::protocol::testing
