#include "lorvane/protocol/records.hpp"

#include "decode_util.hpp"

namespace lorvane::protocol {

Result<RoomInfo, ProtocolError> decode_room_info(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(name, get_str(f, 2));
    LORVANE_READ(topic, get_str(f, 3));
    LORVANE_READ(owner, get_str(f, 4));
    LORVANE_READ(member_count, get_u32(f, 5));
    return RoomInfo{room_id, std::move(name), std::move(topic), std::move(owner), member_count};
}

Result<RoomMember, ProtocolError> decode_room_member(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(user, get_str(f, 1));
    LORVANE_READ(online, get_bool(f, 2));
    return RoomMember{std::move(user), online};
}

Result<DirectPeer, ProtocolError> decode_direct_peer(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(peer, get_str(f, 1));
    LORVANE_READ(aux_number, get_u64(f, 2));
    return DirectPeer{std::move(peer), aux_number};
}

Result<ReplyPreview, ProtocolError> decode_reply_preview(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(message_id, get_u64(f, 1));
    LORVANE_READ(author, get_str(f, 2));
    LORVANE_READ(excerpt, get_str(f, 3));
    return ReplyPreview{message_id, std::move(author), std::move(excerpt)};
}

Result<ReactionSummary, ProtocolError> decode_reaction_summary(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(key, get_str(f, 1));
    LORVANE_READ(users, get_repeated_str(f, 2));
    return ReactionSummary{std::move(key), std::move(users)};
}

Result<MessageRecord, ProtocolError> decode_message_record(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(message_id, get_u64(f, 1));
    LORVANE_READ(author, get_str(f, 2));
    LORVANE_READ(text, get_str(f, 3));
    LORVANE_READ(sent_at_ms, get_u64(f, 4));
    LORVANE_READ(reply, get_optional_struct<ReplyPreview>(f, 5, decode_reply_preview));
    LORVANE_READ(reactions, get_repeated_struct<ReactionSummary>(f, 6, decode_reaction_summary));
    return MessageRecord{message_id, std::move(author), std::move(text),
                         sent_at_ms, std::move(reply),  std::move(reactions)};
}

Result<VoiceParticipant, ProtocolError> decode_voice_participant(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(session_id, get_u64(f, 1));
    LORVANE_READ(user, get_str(f, 2));
    LORVANE_READ(muted, get_bool(f, 3));
    LORVANE_READ(deafened, get_bool(f, 4));
    return VoiceParticipant{session_id, std::move(user), muted, deafened};
}

Result<RadioTrack, ProtocolError> decode_radio_track(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(track_id, get_u64(f, 1));
    LORVANE_READ(title, get_str(f, 2));
    LORVANE_READ(added_by, get_str(f, 3));
    LORVANE_READ(duration_ms, get_u64(f, 4));
    LORVANE_READ(aux_number, get_u64(f, 5));
    return RadioTrack{track_id, std::move(title), std::move(added_by), duration_ms, aux_number};
}

Result<RadioQueueState, ProtocolError> decode_radio_queue_state(ByteSpan bytes) {
    LORVANE_VALIDATE(bytes);
    const auto f = split_fields(bytes);
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(playing, get_optional_struct<RadioTrack>(f, 2, decode_radio_track));
    LORVANE_READ(queue, get_repeated_struct<RadioTrack>(f, 3, decode_radio_track));
    LORVANE_READ(position_ms, get_u64(f, 4));
    LORVANE_READ(listeners, get_u32(f, 5));
    LORVANE_READ(skip_votes, get_u32(f, 6));
    LORVANE_READ(skip_needed, get_u32(f, 7));
    LORVANE_READ(voted, get_bool(f, 8));
    return RadioQueueState{room_id,   std::move(playing), std::move(queue), position_ms,
                           listeners, skip_votes,         skip_needed,      voted};
}

}  // namespace lorvane::protocol
