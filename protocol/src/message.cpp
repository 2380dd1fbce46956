#include "lorvane/protocol/message.hpp"

#include "decode_util.hpp"

namespace lorvane::protocol {
namespace {

using M = ServerMessage;
using MessageResult = Result<ServerMessage, ProtocolError>;

struct KindInfo {
    std::uint16_t opcode;
    const char* name;
};

// In the order of ServerMessage::Value.
constexpr KindInfo kKinds[] = {
    {0x0910, "GifResults"},
    {0x0002, "Welcome"},
    {0x0004, "Pong"},
    {0x0710, "VoiceJoined"},
    {0x0711, "VoiceParticipants"},
    {0x0712, "VoiceAuthorized"},
    {0x0008, "Capabilities"},
    {0x0005, "Ack"},
    {0x0006, "Error"},
    {0x0103, "Authenticated"},
    {0x0202, "RoomList"},
    {0x0204, "RoomJoined"},
    {0x020C, "RoomMembers"},
    {0x0210, "MemberJoined"},
    {0x0211, "MemberLeft"},
    {0x0212, "TopicChanged"},
    {0x0213, "RemovedFromRoom"},
    {0x0214, "PresenceChanged"},
    {0x0302, "MessageAccepted"},
    {0x0304, "History"},
    {0x0310, "RoomMessage"},
    {0x0410, "DirectMessage"},
    {0x0510, "TypingChanged"},
    {0x0511, "ReactionsChanged"},
    {0x0610, "RadioQueue"},
    {0x0611, "MediaTicket"},
    {0x0612, "MediaReady"},
    {0x0810, "AttachmentTicket"},
    {0x0811, "AttachmentReady"},
    {0x0613, "RadioAudio"},
};
static_assert(std::size(kKinds) == SERVER_MESSAGE_KINDS);

MessageResult decode_gif_results(Fields f) {
    LORVANE_READ(hits, get_repeated_struct<GifHit>(f, 1, decode_gif_hit));
    if (hits.size() > MAX_GIF_RESULTS) {
        return err(ProtocolError::InvalidValue{invalid::kTooManyGifResults});
    }
    return M(M::GifResults{std::move(hits)});
}

MessageResult decode_welcome(Fields f) {
    LORVANE_READ(version, get_u16(f, 1));
    LORVANE_READ(server_name, get_str(f, 2));
    LORVANE_READ(max_message_bytes, get_u32(f, 3));
    LORVANE_READ(max_frame_length, get_u32(f, 4));
    return M(M::Welcome{version, std::move(server_name), max_message_bytes, max_frame_length});
}

MessageResult decode_voice_joined(Fields f) {
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(session_id, get_u64(f, 2));
    LORVANE_READ(token, get_secret_str(f, 3));
    LORVANE_READ(port, get_u16(f, 4));
    LORVANE_READ(participants,
                 get_repeated_struct<VoiceParticipant>(f, 5, decode_voice_participant));
    return M(M::VoiceJoined{room_id, session_id, std::move(token), port, std::move(participants)});
}

MessageResult decode_voice_participants(Fields f) {
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(participants,
                 get_repeated_struct<VoiceParticipant>(f, 2, decode_voice_participant));
    return M(M::VoiceParticipants{room_id, std::move(participants)});
}

MessageResult decode_error(Fields f) {
    LORVANE_READ(code, get_u16(f, 1));
    LORVANE_READ(message, get_str(f, 2));
    return M(M::Error{code, std::move(message)});
}

MessageResult decode_authenticated(Fields f) {
    LORVANE_READ(username, get_str(f, 1));
    LORVANE_READ(rooms, get_repeated_struct<RoomInfo>(f, 2, decode_room_info));
    LORVANE_READ(peers, get_repeated_struct<DirectPeer>(f, 3, decode_direct_peer));
    return M(M::Authenticated{std::move(username), std::move(rooms), std::move(peers)});
}

MessageResult decode_room_joined(Fields f) {
    LORVANE_READ(room, get_struct<RoomInfo>(f, 1, decode_room_info));
    LORVANE_READ(members, get_repeated_struct<RoomMember>(f, 2, decode_room_member));
    return M(M::RoomJoined{std::move(room), std::move(members)});
}

MessageResult decode_room_members(Fields f) {
    LORVANE_READ(room_id, get_u64(f, 1));
    LORVANE_READ(members, get_repeated_struct<RoomMember>(f, 2, decode_room_member));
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
    LORVANE_READ(messages, get_repeated_struct<MessageRecord>(f, 1, decode_message_record));
    LORVANE_READ(more, get_bool(f, 2));
    return M(M::History{std::move(messages), more});
}

MessageResult decode_typing_changed(Fields f) {
    LORVANE_READ(target, get_struct<ConversationTarget>(f, 1, decode_conversation_target));
    LORVANE_READ(user, get_str(f, 2));
    LORVANE_READ(active, get_bool(f, 3));
    return M(M::TypingChanged{std::move(target), std::move(user), active});
}

MessageResult decode_reactions_changed(Fields f) {
    LORVANE_READ(target, get_struct<ConversationTarget>(f, 1, decode_conversation_target));
    LORVANE_READ(message_id, get_u64(f, 2));
    LORVANE_READ(reactions, get_repeated_struct<ReactionSummary>(f, 3, decode_reaction_summary));
    return M(M::ReactionsChanged{std::move(target), message_id, std::move(reactions)});
}

template <class Ticket>
MessageResult decode_ticket(Fields f) {
    LORVANE_READ(ticket, get_secret_str(f, 1));
    LORVANE_READ(size, get_u64(f, 2));
    return M(Ticket{std::move(ticket), size});
}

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
    return M(M::RadioAudio{stream_key, track_id, position_ms, sample_rate, channels,
                           Bytes(pcm.begin(), pcm.end())});
}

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
            LORVANE_READ(rooms, get_repeated_struct<RoomInfo>(f, 1, decode_room_info));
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
        case 0x0302: {
            LORVANE_READ(first, get_u64(f, 1));
            LORVANE_READ(second, get_u64(f, 2));
            return M(M::MessageAccepted{first, second});
        }
        case 0x0304:
            return decode_history(f);
        case 0x0310: {
            LORVANE_READ(room_id, get_u64(f, 1));
            LORVANE_READ(message, get_struct<MessageRecord>(f, 2, decode_message_record));
            return M(M::RoomMessage{room_id, std::move(message)});
        }
        case 0x0410: {
            LORVANE_READ(peer, get_str(f, 1));
            LORVANE_READ(message, get_struct<MessageRecord>(f, 2, decode_message_record));
            return M(M::DirectMessage{std::move(peer), std::move(message)});
        }
        case 0x0510:
            return decode_typing_changed(f);
        case 0x0511:
            return decode_reactions_changed(f);
        case 0x0610: {
            LORVANE_READ(state, get_struct<RadioQueueState>(f, 1, decode_radio_queue_state));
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
        default:
            return err(ProtocolError::UnknownOpcode{opcode});
    }
}

}  // namespace

std::uint16_t ServerMessage::opcode() const {
    return kKinds[value.index()].opcode;
}

const char* ServerMessage::kind_name() const {
    return kKinds[value.index()].name;
}

std::uint16_t server_message_opcode(std::size_t kind_index) {
    return kind_index < std::size(kKinds) ? kKinds[kind_index].opcode : 0;
}

Result<ServerMessage, ProtocolError> decode_server_message(const Frame& frame) {
    const ByteSpan payload(frame.payload);
    LORVANE_VALIDATE(payload);
    const auto fields = split_fields(payload);
    return decode_fields(frame.opcode, fields);
}

}  // namespace lorvane::protocol
