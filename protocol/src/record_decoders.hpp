// The record readers behind the public decoders, for bytes that validate_fields has already
// accepted (a message's payload is validated once, nested sequences included, so the records
// inside it are read without a second look). Each fills `out` and returns the first error.
#pragma once

#include "lorvane/protocol/gif.hpp"
#include "lorvane/protocol/records.hpp"
#include "lorvane/protocol/request.hpp"
#include "record_reader.hpp"

namespace lorvane::protocol::detail {

Fail read_room_info(ByteSpan bytes, RoomInfo& out);
Fail read_room_member(ByteSpan bytes, RoomMember& out);
Fail read_direct_peer(ByteSpan bytes, DirectPeer& out);
Fail read_reply_preview(ByteSpan bytes, ReplyPreview& out);
Fail read_reaction_summary(ByteSpan bytes, ReactionSummary& out);
Fail read_message_record(ByteSpan bytes, MessageRecord& out);
Fail read_voice_participant(ByteSpan bytes, VoiceParticipant& out);
Fail read_radio_track(ByteSpan bytes, RadioTrack& out);
Fail read_radio_queue_state(ByteSpan bytes, RadioQueueState& out);
Fail read_gif_hit(ByteSpan bytes, GifHit& out);
Fail read_conversation_target(ByteSpan bytes, ConversationTarget& out);

// The public shape: validate, then read.
template <class T>
Result<T, ProtocolError> validate_and_read(ByteSpan bytes, Fail (*read)(ByteSpan, T&)) {
    auto valid = validate_fields(bytes);
    if (!valid) return err(std::move(valid.error()));
    Result<T, ProtocolError> out(std::in_place);
    if (Fail e = read(bytes, *out)) out = err(std::move(*e));
    return out;
}

}  // namespace lorvane::protocol::detail
