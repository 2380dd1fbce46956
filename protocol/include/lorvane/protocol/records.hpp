// The structured values that server messages carry as Struct fields, and their decoders.
// Each decoder takes the value bytes of one Struct field and validates them itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/protocol/errors.hpp"
#include "lorvane/protocol/field.hpp"

namespace lorvane::protocol {

// Equality covers every member, so two snapshots of one room differ once topic or member_count
// changes. Compare room_id alone to ask whether they mean the same room.
struct RoomInfo {
    std::uint64_t room_id = 0;
    std::string name;
    std::string topic;
    std::string owner;
    std::uint32_t member_count = 0;
    bool operator==(const RoomInfo&) const = default;
};

struct RoomMember {
    std::string user;
    bool online = false;
    bool operator==(const RoomMember&) const = default;
};

struct DirectPeer {
    std::string peer;
    std::uint64_t aux_number = 0;
    bool operator==(const DirectPeer&) const = default;
};

struct ReplyPreview {
    std::uint64_t message_id = 0;
    std::string author;
    std::string excerpt;
    bool operator==(const ReplyPreview&) const = default;
};

struct ReactionSummary {
    std::string key;
    // Vector equality depends on order, so the same users listed in another order make two
    // summaries unequal.
    std::vector<std::string> users;
    bool operator==(const ReactionSummary&) const = default;
};

struct MessageRecord {
    std::uint64_t message_id = 0;
    std::string author;
    std::string text;
    std::uint64_t sent_at_ms = 0;
    // Empty means there is no preview, which is not the same as a preview whose message_id is 0.
    // Test it before dereferencing.
    std::optional<ReplyPreview> reply;
    std::vector<ReactionSummary> reactions;
    bool operator==(const MessageRecord&) const = default;
};

struct VoiceParticipant {
    std::uint64_t session_id = 0;
    std::string user;
    // muted and deafened are separate flags: setting one here leaves the other as it was.
    bool muted = false;
    bool deafened = false;
    bool operator==(const VoiceParticipant&) const = default;
};

struct RadioTrack {
    std::uint64_t track_id = 0;
    std::string title;
    std::string added_by;
    std::uint64_t duration_ms = 0;
    std::uint64_t aux_number = 0;
    bool operator==(const RadioTrack&) const = default;
};

struct RadioQueueState {
    std::uint64_t room_id = 0;
    // Empty is a state of its own, independent of queue: test this member, not queue.empty(),
    // before reading the playing track.
    std::optional<RadioTrack> playing;
    std::vector<RadioTrack> queue;
    std::uint64_t position_ms = 0;
    std::uint32_t listeners = 0;
    std::uint32_t skip_votes = 0;
    std::uint32_t skip_needed = 0;
    bool voted = false;
    bool operator==(const RadioQueueState&) const = default;
};

// A Result holds either the record or a ProtocolError, so test it before use. The records own
// their text in std::string members, so a decoded value does not depend on the input bytes staying
// alive.
Result<RoomInfo, ProtocolError> decode_room_info(ByteSpan bytes);
Result<RoomMember, ProtocolError> decode_room_member(ByteSpan bytes);
Result<DirectPeer, ProtocolError> decode_direct_peer(ByteSpan bytes);
Result<ReplyPreview, ProtocolError> decode_reply_preview(ByteSpan bytes);
Result<ReactionSummary, ProtocolError> decode_reaction_summary(ByteSpan bytes);
Result<MessageRecord, ProtocolError> decode_message_record(ByteSpan bytes);
Result<VoiceParticipant, ProtocolError> decode_voice_participant(ByteSpan bytes);
Result<RadioTrack, ProtocolError> decode_radio_track(ByteSpan bytes);
Result<RadioQueueState, ProtocolError> decode_radio_queue_state(ByteSpan bytes);

}  // namespace lorvane::protocol
