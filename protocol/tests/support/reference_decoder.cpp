// The server-message decoder in its plainest form, built from the public field getters: every
// sequence validated on its own, split into views and read tag by tag. The production decoder
// reads in place; the two must agree on every input, value and error alike.
#include "support/reference_decoder.hpp"

#include "lorvane/protocol/field.hpp"

namespace lorvane::protocol::testing {
namespace {

using M = ServerMessage;
using MessageResult = Result<ServerMessage, ProtocolError>;

// Evaluates the expression once, leaves the enclosing function on error, and otherwise binds var
// as a reference to the value inside var_result. A later std::move(var) therefore moves straight
// out of that result. The error is rewrapped with err, so the two result types may differ. It
// expands to several statements that declare names, so it needs a braced scope, and one name can
// be read only once per scope.
#define LORVANE_READ(var, expr)                                     \
    auto var##_result = (expr);                                     \
    if (!var##_result) return err(std::move(var##_result.error())); \
    auto& var = *var##_result

// Leaves the enclosing function when the bytes are not a well-formed field sequence. It has to run
// before split_fields, whose return is used unchecked below, so this is the step that reports
// malformed input. The do/while keeps lorvane_valid local and makes the macro a single statement.
#define LORVANE_VALIDATE(bytes)                                           \
    do {                                                                  \
        auto lorvane_valid = validate_fields(bytes);                      \
        if (!lorvane_valid) return err(std::move(lorvane_valid.error())); \
    } while (0)

// The ref_ functions share one shape, bytes in and record or error out, so that they can be handed
// to get_struct, get_optional_struct and get_repeated_struct as callbacks. Each validates its own
// bytes before splitting them. Getters run in tag order and the first failure wins: if tags 2 and
// 5 are both bad, the error is that of tag 2. Reordering the reads would change which error is
// reported.
Result<GifHit, ProtocolError> ref_gif_hit(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(id, get_str(f, 1));
    LORVANE_READ(title, get_str(f, 2));
    LORVANE_READ(link, get_str(f, 3));
    LORVANE_READ(width, get_u32(f, 4));
    LORVANE_READ(height, get_u32(f, 5));
    LORVANE_READ(size, get_u64(f, 6));
    GifHit hit{std::move(id), std::move(title), std::move(link), width, height, size};
    // The value check needs the complete hit, so it runs after all six reads. A getter error takes
    // precedence over it, and whatever the check objects to is reported as the same kGifHit.
    if (!validate_gif_hit(hit)) return err(ProtocolError::InvalidValue{invalid::kGifHit});
    return hit;
}

// A target is either a room (tag 1) or a peer (tag 2), and exactly one of the two must be present.
Result<ConversationTarget, ProtocolError> ref_conversation_target(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto fields = split_fields(bytes);
    // get_u64 yields a number or an error, so presence is looked up separately first. A null
    // pointer here means that tag 1 is absent, which is not an error at this point.
    auto room_field = detail::find_single(fields, 1, FieldType::Uint, false);
    if (!room_field) return err(std::move(room_field.error()));
    std::optional<std::uint64_t> room_id;
    if (*room_field != nullptr) {
        LORVANE_READ(id, get_u64(fields, 1));
        room_id = id;
    }
    LORVANE_READ(peer, get_optional_str(fields, 2));
    // Equal flags mean both or neither. Room 7 without a peer compares true with false and passes;
    // room 7 with a peer compares true with true and is refused, as is an empty sequence with
    // false and false.
    if (room_id.has_value() == peer.has_value()) {
        return err(ProtocolError::InvalidValue{invalid::kChatTarget});
    }
    // This tests whether the optional is filled, not the number in it, so a room id of 0 still
    // selects Room. Past this line the check above guarantees that peer has a value, so it can be
    // dereferenced.
    if (room_id) return ConversationTarget(ConversationTarget::Room{*room_id});
    return ConversationTarget(ConversationTarget::Peer{std::move(*peer)});
}

Result<RoomInfo, ProtocolError> ref_room_info(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(name, get_str(f, 2));
    LORVANE_READ(topic, get_str(f, 3));
    LORVANE_READ(owner, get_str(f, 4));
    LORVANE_READ(member_count, get_u32(f, 5));
    return RoomInfo{room_id, std::move(name), std::move(topic), std::move(owner), member_count};
}

// The shortest shape of a record reader. The string is moved out of its result, while online is a
// reference into online_result and is copied into the record.
Result<RoomMember, ProtocolError> ref_room_member(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(user, get_str(f, 1));
    LORVANE_READ(online, get_bool(f, 2));
    return RoomMember{std::move(user), online};
}

Result<DirectPeer, ProtocolError> ref_direct_peer(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(peer, get_str(f, 1));
    LORVANE_READ(aux_number, get_u64(f, 2));
    return DirectPeer{std::move(peer), aux_number};
}

Result<ReplyPreview, ProtocolError> ref_reply_preview(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(message_id, get_u64(f, 1));
    LORVANE_READ(author, get_str(f, 2));
    LORVANE_READ(excerpt, get_str(f, 3));
    return ReplyPreview{message_id, std::move(author), std::move(excerpt)};
}

// Tag 2 may occur many times, once for each user, and the occurrences are gathered into one
// vector.
Result<ReactionSummary, ProtocolError> ref_reaction_summary(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(key, get_str(f, 1));
    LORVANE_READ(users, get_repeated_str(f, 2));
    return ReactionSummary{std::move(key), std::move(users)};
}

// Nests two levels deep: the reply and each reaction arrive as byte strings of their own and go
// back through a ref_ function, which validates and splits them again. A fault inside the reply at
// tag 5 is reported before one inside the reactions at tag 6.
Result<MessageRecord, ProtocolError> ref_message_record(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(message_id, get_u64(f, 1));
    LORVANE_READ(author, get_str(f, 2));
    LORVANE_READ(text, get_str(f, 3));
    LORVANE_READ(sent_at_ms, get_u64(f, 4));
    // The reply is optional, so this result holds an optional record: absent is a success with no
    // value, while a reply that is present but broken fails the whole message record.
    LORVANE_READ(reply, get_optional_struct<ReplyPreview>(f, 5, ref_reply_preview));
    LORVANE_READ(reactions, get_repeated_struct<ReactionSummary>(f, 6, ref_reaction_summary));
    return MessageRecord{message_id, std::move(author), std::move(text),
                         sent_at_ms, std::move(reply),  std::move(reactions)};
}

Result<VoiceParticipant, ProtocolError> ref_voice_participant(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(session_id, get_u64(f, 1));
    LORVANE_READ(user, get_str(f, 2));
    LORVANE_READ(muted, get_bool(f, 3));
    LORVANE_READ(deafened, get_bool(f, 4));
    return VoiceParticipant{session_id, std::move(user), muted, deafened};
}

// Used for both the playing track and the queued ones, so a change of layout here affects tags 2
// and 3 of the radio queue state alike.
Result<RadioTrack, ProtocolError> ref_radio_track(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(track_id, get_u64(f, 1));
    LORVANE_READ(title, get_str(f, 2));
    LORVANE_READ(added_by, get_str(f, 3));
    LORVANE_READ(duration_ms, get_u64(f, 4));
    LORVANE_READ(aux_number, get_u64(f, 5));
    return RadioTrack{track_id, std::move(title), std::move(added_by), duration_ms, aux_number};
}

// Reads the same track layout in two ways: tag 2 at most once, as the optional playing track, and
// tag 3 as a list. An absent playing track leaves an empty optional and does not stop the
// remaining reads.
Result<RadioQueueState, ProtocolError> ref_radio_queue_state(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(playing, get_optional_struct<RadioTrack>(f, 2, ref_radio_track));
    LORVANE_READ(queue, get_repeated_struct<RadioTrack>(f, 3, ref_radio_track));
    LORVANE_READ(position_ms, get_u64(f, 4));
    LORVANE_READ(listeners, get_u32(f, 5));
    LORVANE_READ(skip_votes, get_u32(f, 6));
    LORVANE_READ(skip_needed, get_u32(f, 7));
    LORVANE_READ(voted, get_bool(f, 8));
    return RadioQueueState{room_id,   std::move(playing), std::move(queue), position_ms,
                           listeners, skip_votes,         skip_needed,      voted};
}

// The decode_ functions take fields that are already validated and split, unlike the ref_
// functions, so they must be reached through reference_decode_server_message or a caller that does
// the same. Each wraps its result in ServerMessage.
MessageResult decode_gif_results(Fields f) {
    LORVANE_READ(hits, get_repeated_struct<GifHit>(f, 1, ref_gif_hit));
    // Counted after every hit has been decoded, so a malformed hit is reported ahead of an
    // excessive count. Exactly MAX_GIF_RESULTS hits pass; one more fails.
    if (hits.size() > MAX_GIF_RESULTS) {
        return err(ProtocolError::InvalidValue{invalid::kTooManyGifResults});
    }
    return M(M::GifResults{std::move(hits)});
}

// The getter fixes the width of each number: version is read as 16 bits and the two limits as 32,
// matching the widths 2, 4 and 4 that the test encoder writes.
MessageResult decode_welcome(Fields f) {
    LORVANE_READ(version, get_u16(f, 1));
    LORVANE_READ(server_name, get_str(f, 2));
    LORVANE_READ(max_message_bytes, get_u32(f, 3));
    LORVANE_READ(max_frame_length, get_u32(f, 4));
    return M(M::Welcome{version, std::move(server_name), max_message_bytes, max_frame_length});
}

// The token is read with get_secret_str, not get_str, so it stays in the secret string type all
// the way into the message and is moved there, not copied.
MessageResult decode_voice_joined(Fields f) {
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(session_id, get_u64(f, 2));
    LORVANE_READ(token, get_secret_str(f, 3));
    LORVANE_READ(port, get_u16(f, 4));
    LORVANE_READ(participants, get_repeated_struct<VoiceParticipant>(f, 5, ref_voice_participant));
    return M(M::VoiceJoined{room_id, session_id, std::move(token), port, std::move(participants)});
}

MessageResult decode_voice_participants(Fields f) {
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(participants, get_repeated_struct<VoiceParticipant>(f, 2, ref_voice_participant));
    return M(M::VoiceParticipants{room_id, std::move(participants)});
}

MessageResult decode_error(Fields f) {
    LORVANE_READ(code, get_u16(f, 1));
    LORVANE_READ(message, get_str(f, 2));
    return M(M::Error{code, std::move(message)});
}

MessageResult decode_authenticated(Fields f) {
    LORVANE_READ(username, get_str(f, 1));
    LORVANE_READ(rooms, get_repeated_struct<RoomInfo>(f, 2, ref_room_info));
    LORVANE_READ(peers, get_repeated_struct<DirectPeer>(f, 3, ref_direct_peer));
    return M(M::Authenticated{std::move(username), std::move(rooms), std::move(peers)});
}

// The room is a required single struct, while the members are a repeated one. A fault in the room
// is therefore reported before any member is looked at.
MessageResult decode_room_joined(Fields f) {
    LORVANE_READ(room, get_struct<RoomInfo>(f, 1, ref_room_info));
    LORVANE_READ(members, get_repeated_struct<RoomMember>(f, 2, ref_room_member));
    return M(M::RoomJoined{std::move(room), std::move(members)});
}

MessageResult decode_room_members(Fields f) {
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(members, get_repeated_struct<RoomMember>(f, 2, ref_room_member));
    return M(M::RoomMembers{room_id, std::move(members)});
}

MessageResult decode_member_left(Fields f) {
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(user, get_str(f, 2));
    LORVANE_READ(reason, get_u8(f, 3));
    return M(M::MemberLeft{room_id, std::move(user), reason});
}

MessageResult decode_topic_changed(Fields f) {
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(topic, get_str(f, 2));
    LORVANE_READ(aux_text, get_str(f, 3));
    return M(M::TopicChanged{room_id, std::move(topic), std::move(aux_text)});
}

MessageResult decode_removed_from_room(Fields f) {
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(actor, get_str(f, 2));
    LORVANE_READ(banned, get_bool(f, 3));
    return M(M::RemovedFromRoom{room_id, std::move(actor), banned});
}

MessageResult decode_history(Fields f) {
    LORVANE_READ(messages, get_repeated_struct<MessageRecord>(f, 1, ref_message_record));
    LORVANE_READ(more, get_bool(f, 2));
    return M(M::History{std::move(messages), more});
}

// The target is decoded first, so a message naming both a room and a peer fails with kChatTarget
// even if user or active is bad as well.
MessageResult decode_typing_changed(Fields f) {
    LORVANE_READ(target, get_struct<ConversationTarget>(f, 1, ref_conversation_target));
    LORVANE_READ(user, get_str(f, 2));
    LORVANE_READ(active, get_bool(f, 3));
    return M(M::TypingChanged{std::move(target), std::move(user), active});
}

MessageResult decode_reactions_changed(Fields f) {
    LORVANE_READ(target, get_struct<ConversationTarget>(f, 1, ref_conversation_target));
    LORVANE_READ(message_id, get_u64(f, 2));
    LORVANE_READ(reactions, get_repeated_struct<ReactionSummary>(f, 3, ref_reaction_summary));
    return M(M::ReactionsChanged{std::move(target), message_id, std::move(reactions)});
}

// Shared by MediaTicket and AttachmentTicket, which have the same two fields on the wire and
// differ only by opcode. Ticket must be an alternative of ServerMessage that can be
// brace-initialized from a secret string and a 64-bit size, in that order.
template <class Ticket>
MessageResult decode_ticket(Fields f) {
    LORVANE_READ(ticket, get_secret_str(f, 1));
    LORVANE_READ(size, get_u64(f, 2));
    return M(Ticket{std::move(ticket), size});
}

// Shared by VoiceAuthorized, MediaReady and AttachmentReady, each carrying a single 64-bit number
// at tag 1. The opcode alone decides which type is built.
template <class Confirm>
MessageResult decode_confirm(Fields f) {
    LORVANE_READ(confirm, get_u64(f, 1));
    return M(Confirm{confirm});
}

MessageResult decode_radio_audio(Fields f) {
    LORVANE_READ(stream_key, get_u64(f, 1));
    LORVANE_READ(track_id, get_u64(f, 2));
    LORVANE_READ(position_ms, get_u64(f, 3));
    LORVANE_READ(sample_rate, get_u32(f, 4));
    LORVANE_READ(channels, get_u32(f, 5));
    LORVANE_READ(pcm, get_bytes(f, 6));
    // The sample bytes are copied into a Bytes of their own, so the message does not depend on the
    // storage of the frame. Their length is not compared with channels or sample_rate here.
    return M(M::RadioAudio{stream_key, track_id, position_ms, sample_rate, channels,
                           Bytes(pcm.begin(), pcm.end())});
}

// Picks the layout by opcode; the fields themselves do not say which message they belong to. Pong
// and Ack ignore their fields, but their payload has still passed validation by then.
MessageResult decode_fields(std::uint16_t opcode, Fields f) {
    switch (opcode) {
        case 0x0910:
            return decode_gif_results(f);
        case 0x0002:
            return decode_welcome(f);
        case 0x0004:
            return M(M::Pong{});
        case 0x0710:
            return decode_voice_joined(f);
        case 0x0711:
            return decode_voice_participants(f);
        case 0x0712:
            return decode_confirm<M::VoiceAuthorized>(f);
        // The braces are required in each case that uses LORVANE_READ: it declares initialized
        // variables, and a jump to a later case label may not cross them in the same scope.
        case 0x0008: {
            LORVANE_READ(names, get_repeated_str(f, 1));
            return M(M::Capabilities{std::move(names)});
        }
        case 0x0005:
            return M(M::Ack{});
        case 0x0006:
            return decode_error(f);
        case 0x0103:
            return decode_authenticated(f);
        case 0x0202: {
            LORVANE_READ(rooms, get_repeated_struct<RoomInfo>(f, 1, ref_room_info));
            return M(M::RoomList{std::move(rooms)});
        }
        case 0x0204:
            return decode_room_joined(f);
        case 0x020C:
            return decode_room_members(f);
        case 0x0210: {
            LORVANE_READ(room_id, get_u64(f, 1));
            LORVANE_READ(user, get_str(f, 2));
            return M(M::MemberJoined{room_id, std::move(user)});
        }
        case 0x0211:
            return decode_member_left(f);
        case 0x0212:
            return decode_topic_changed(f);
        case 0x0213:
            return decode_removed_from_room(f);
        case 0x0214: {
            LORVANE_READ(user, get_str(f, 1));
            LORVANE_READ(online, get_bool(f, 2));
            return M(M::PresenceChanged{std::move(user), online});
        }
        // Both numbers have the same type, so swapping the tags would still compile and would only
        // show as a wrong value in a comparison.
        case 0x0302: {
            LORVANE_READ(first, get_u64(f, 1));
            LORVANE_READ(second, get_u64(f, 2));
            return M(M::MessageAccepted{first, second});
        }
        case 0x0304:
            return decode_history(f);
        case 0x0310: {
            LORVANE_READ(room_id, get_u64(f, 1));
            LORVANE_READ(message, get_struct<MessageRecord>(f, 2, ref_message_record));
            return M(M::RoomMessage{room_id, std::move(message)});
        }
        case 0x0410: {
            LORVANE_READ(peer, get_str(f, 1));
            LORVANE_READ(message, get_struct<MessageRecord>(f, 2, ref_message_record));
            return M(M::DirectMessage{std::move(peer), std::move(message)});
        }
        case 0x0510:
            return decode_typing_changed(f);
        case 0x0511:
            return decode_reactions_changed(f);
        case 0x0610: {
            LORVANE_READ(state, get_struct<RadioQueueState>(f, 1, ref_radio_queue_state));
            return M(M::RadioQueue{std::move(state)});
        }
        case 0x0611:
            return decode_ticket<M::MediaTicket>(f);
        case 0x0612:
            return decode_confirm<M::MediaReady>(f);
        case 0x0810:
            return decode_ticket<M::AttachmentTicket>(f);
        case 0x0811:
            return decode_confirm<M::AttachmentReady>(f);
        case 0x0613:
            return decode_radio_audio(f);
        // Reached only when the payload is well formed. An unknown opcode with a malformed payload
        // yields the validation error instead.
        default:
            return err(ProtocolError::UnknownOpcode{opcode});
    }
}

}  // namespace

// Validates the outer sequence, splits it and dispatches on the opcode. The payload span looks
// into the frame, which must stay alive and unchanged during the call. The frame's request id
// plays no part in the result.
Result<ServerMessage, ProtocolError> reference_decode_server_message(const Frame& frame) {
    const ByteSpan payload(frame.payload);
    LORVANE_VALIDATE(payload);
    const auto fields = split_fields(payload);
    return decode_fields(frame.opcode, fields);
}

}  // namespace lorvane::protocol::testing
