/*
 * Turns the bytes of one record into its typed struct. Each decode function passes the bytes and
 * the matching reader to validate_and_read, and the reader pulls its fields out by tag number
 * through a RecordReader. Readers of nested records are handed to the outer reader as callbacks,
 * so a message brings in its reply and reactions, and the radio queue its tracks.
 */
#include "lorvane/protocol/records.hpp"

#include "record_decoders.hpp"

namespace lorvane::protocol {
namespace detail {

// Each reads its tags in ascending order; the first error ends it.

Fail read_room_info(ByteSpan bytes, RoomInfo& out) {
    // The number given to RecordReader equals the highest tag read below it, here 5. Keep the two
    // in step when a field is added.
    const RecordReader<5> r(bytes);
    if (Fail e = r.uint(1, out.room_id)) return e;
    if (Fail e = r.str(2, out.name)) return e;
    if (Fail e = r.str(3, out.topic)) return e;
    if (Fail e = r.str(4, out.owner)) return e;
    // The last read is returned directly: an empty Fail means success, so this result stands for
    // the whole record once the earlier reads have passed.
    return r.uint(5, out.member_count);
}

Fail read_room_member(ByteSpan bytes, RoomMember& out) {
    const RecordReader<2> r(bytes);
    if (Fail e = r.str(1, out.user)) return e;
    return r.boolean(2, out.online);
}

Fail read_direct_peer(ByteSpan bytes, DirectPeer& out) {
    const RecordReader<2> r(bytes);
    if (Fail e = r.str(1, out.peer)) return e;
    return r.uint(2, out.aux_number);
}

Fail read_reply_preview(ByteSpan bytes, ReplyPreview& out) {
    const RecordReader<3> r(bytes);
    if (Fail e = r.uint(1, out.message_id)) return e;
    if (Fail e = r.str(2, out.author)) return e;
    return r.str(3, out.excerpt);
}

Fail read_reaction_summary(ByteSpan bytes, ReactionSummary& out) {
    const RecordReader<2> r(bytes);
    if (Fail e = r.str(1, out.key)) return e;
    return r.repeated_str(2, out.users);
}

// If a later field fails, the earlier members of out may already be filled. For instance, an error
// at tag 4 comes after the id, author and text were read, so out counts only when the returned
// Fail is empty.
Fail read_message_record(ByteSpan bytes, MessageRecord& out) {
    const RecordReader<6> r(bytes);
    if (Fail e = r.uint(1, out.message_id)) return e;
    if (Fail e = r.str(2, out.author)) return e;
    if (Fail e = r.str(3, out.text)) return e;
    if (Fail e = r.uint(4, out.sent_at_ms)) return e;
    // The nested record has its own tag numbering, starting again at 1, because read_reply_preview
    // builds a separate reader over it.
    if (Fail e = r.optional_record(5, out.reply, read_reply_preview)) return e;
    return r.repeated(6, out.reactions, read_reaction_summary);
}

Fail read_voice_participant(ByteSpan bytes, VoiceParticipant& out) {
    const RecordReader<4> r(bytes);
    if (Fail e = r.uint(1, out.session_id)) return e;
    if (Fail e = r.str(2, out.user)) return e;
    if (Fail e = r.boolean(3, out.muted)) return e;
    return r.boolean(4, out.deafened);
}

Fail read_radio_track(ByteSpan bytes, RadioTrack& out) {
    const RecordReader<5> r(bytes);
    if (Fail e = r.uint(1, out.track_id)) return e;
    if (Fail e = r.str(2, out.title)) return e;
    if (Fail e = r.str(3, out.added_by)) return e;
    if (Fail e = r.uint(4, out.duration_ms)) return e;
    return r.uint(5, out.aux_number);
}

Fail read_radio_queue_state(ByteSpan bytes, RadioQueueState& out) {
    const RecordReader<8> r(bytes);
    if (Fail e = r.uint(1, out.room_id)) return e;
    // The same track reader serves the single optional record here and the repeated one at tag 3,
    // so a change to it affects both.
    if (Fail e = r.optional_record(2, out.playing, read_radio_track)) return e;
    if (Fail e = r.repeated(3, out.queue, read_radio_track)) return e;
    if (Fail e = r.uint(4, out.position_ms)) return e;
    if (Fail e = r.uint(5, out.listeners)) return e;
    if (Fail e = r.uint(6, out.skip_votes)) return e;
    if (Fail e = r.uint(7, out.skip_needed)) return e;
    return r.boolean(8, out.voted);
}

}  // namespace detail

using detail::validate_and_read;

// The reader's out parameter must have the type named in the Result.
Result<RoomInfo, ProtocolError> decode_room_info(ByteSpan bytes) {
    return validate_and_read(bytes, detail::read_room_info);
}

Result<RoomMember, ProtocolError> decode_room_member(ByteSpan bytes) {
    return validate_and_read(bytes, detail::read_room_member);
}

Result<DirectPeer, ProtocolError> decode_direct_peer(ByteSpan bytes) {
    return validate_and_read(bytes, detail::read_direct_peer);
}

Result<ReplyPreview, ProtocolError> decode_reply_preview(ByteSpan bytes) {
    return validate_and_read(bytes, detail::read_reply_preview);
}

Result<ReactionSummary, ProtocolError> decode_reaction_summary(ByteSpan bytes) {
    return validate_and_read(bytes, detail::read_reaction_summary);
}

Result<MessageRecord, ProtocolError> decode_message_record(ByteSpan bytes) {
    return validate_and_read(bytes, detail::read_message_record);
}

Result<VoiceParticipant, ProtocolError> decode_voice_participant(ByteSpan bytes) {
    return validate_and_read(bytes, detail::read_voice_participant);
}

Result<RadioTrack, ProtocolError> decode_radio_track(ByteSpan bytes) {
    return validate_and_read(bytes, detail::read_radio_track);
}

Result<RadioQueueState, ProtocolError> decode_radio_queue_state(ByteSpan bytes) {
    return validate_and_read(bytes, detail::read_radio_queue_state);
}

}  // namespace lorvane::protocol
