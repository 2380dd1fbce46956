// Test-only encoder of server messages, built on the production field writers: test servers
// and decoder tests use it to produce what a real server would send.
#pragma once

#include <cstdint>

#include "lorvane/common/result.hpp"
#include "lorvane/protocol/field.hpp"
#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/message.hpp"
#include "lorvane/protocol/records.hpp"

namespace lorvane::protocol::testing {

// Numbers are written with the width of their type (u8 1, u16 2, u32 4, u64 8).
Result<Bytes, EncodeError> encode_room_info(const RoomInfo& record);
Result<Bytes, EncodeError> encode_room_member(const RoomMember& record);
Result<Bytes, EncodeError> encode_direct_peer(const DirectPeer& record);
Result<Bytes, EncodeError> encode_reply_preview(const ReplyPreview& record);
Result<Bytes, EncodeError> encode_reaction_summary(const ReactionSummary& record);
Result<Bytes, EncodeError> encode_message_record(const MessageRecord& record);
Result<Bytes, EncodeError> encode_voice_participant(const VoiceParticipant& record);
Result<Bytes, EncodeError> encode_radio_track(const RadioTrack& record);
Result<Bytes, EncodeError> encode_radio_queue_state(const RadioQueueState& record);
Result<Bytes, EncodeError> encode_gif_hit(const GifHit& record);

// The payload of a message (its fields only).
Result<Bytes, EncodeError> encode_server_payload(const ServerMessage& message);

// The frame of a message with its opcode and the given request id.
Result<Frame, EncodeError> encode_server_message(const ServerMessage& message,
                                                 std::uint32_t request_id);

// The wire bytes of that frame.
Result<Bytes, EncodeError> encode_server_message_bytes(const ServerMessage& message,
                                                       std::uint32_t request_id);

}  // namespace lorvane::protocol::testing
