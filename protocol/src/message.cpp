/*
 * Turns an opcode and its payload into a ServerMessage, and maps a message back to its opcode and
 * name. Decoding runs in a fixed order: the whole payload is validated, read_message picks the
 * reader for the opcode, and read_kind builds an empty kind that the reader fills tag by tag.
 * Readers hand on the first Fail, where an empty value means success. The reverse mapping uses the
 * kKinds table, indexed by the variant's position, so each opcode stands both in the table and in
 * the switch, and the two must agree.
 */
#include "lorvane/protocol/message.hpp"

#include "record_decoders.hpp"

namespace lorvane::protocol {
namespace {

using M = ServerMessage;
using MessageResult = Result<ServerMessage, ProtocolError>;

// name points to a string literal, so the pointer that kind_name returns stays valid for the whole
// run.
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
// Guards the number of rows only. Two rows in the wrong order would still compile and give
// messages each other's opcode and name, as index 0 has to be GifResults, index 1 Welcome, and so
// on.
static_assert(std::size(kKinds) == SERVER_MESSAGE_KINDS);

using detail::Fail;
using detail::RecordReader;

// Each kind's reader fills the kind in place; the first failing tag decides.

Fail read_gif_results(ByteSpan p, M::GifResults& m) {
    const RecordReader<1> r(p);
    // Each hit is also checked against the GIF value rules while it is read, so one bad hit
    // refuses the whole message. The limit comes after, so a bad hit is reported ahead of too
    // many.
    if (Fail e = r.repeated(1, m.hits, detail::read_gif_hit)) return e;
    if (m.hits.size() > MAX_GIF_RESULTS) {
        return ProtocolError::InvalidValue{invalid::kTooManyGifResults};
    }
    return std::nullopt;
}

// uint takes its range from the member's type: a 16-bit member accepts 65535 and refuses 65536
// with UintOverflow. Every tag here is required, and the result of the last read is returned as it
// is.
Fail read_welcome(ByteSpan p, M::Welcome& m) {
    const RecordReader<4> r(p);
    if (Fail e = r.uint(1, m.version)) return e;
    if (Fail e = r.str(2, m.server_name)) return e;
    if (Fail e = r.uint(3, m.max_message_bytes)) return e;
    return r.uint(4, m.max_frame_length);
}

// The payload is ignored, so fields sent with a Pong are accepted as long as they are well formed.
Fail read_nothing(ByteSpan, M::Pong&) {
    return std::nullopt;
}

Fail read_ack(ByteSpan, M::Ack&) {
    return std::nullopt;
}

// The token goes straight into a SecretString without a std::string in between. Participants may
// be absent: no field with tag 5 gives an empty list, not MissingField.
Fail read_voice_joined(ByteSpan p, M::VoiceJoined& m) {
    const RecordReader<5> r(p);
    if (Fail e = r.uint(1, m.room_id)) return e;
    if (Fail e = r.uint(2, m.session_id)) return e;
    if (Fail e = r.secret(3, m.token)) return e;
    if (Fail e = r.uint(4, m.port)) return e;
    return r.repeated(5, m.participants, detail::read_voice_participant);
}

Fail read_voice_participants(ByteSpan p, M::VoiceParticipants& m) {
    const RecordReader<2> r(p);
    if (Fail e = r.uint(1, m.room_id)) return e;
    return r.repeated(2, m.participants, detail::read_voice_participant);
}

// One reader for the kinds whose only content is a confirm number. The switch names the
// instantiation, because read_kind deduces its Kind from the reader's signature.
template <class Confirm>
Fail read_confirm(ByteSpan p, Confirm& m) {
    const RecordReader<1> r(p);
    return r.uint(1, m.confirm);
}

Fail read_capabilities(ByteSpan p, M::Capabilities& m) {
    const RecordReader<1> r(p);
    return r.repeated_str(1, m.names);
}

Fail read_error(ByteSpan p, M::Error& m) {
    const RecordReader<2> r(p);
    if (Fail e = r.uint(1, m.code)) return e;
    return r.str(2, m.message);
}

Fail read_authenticated(ByteSpan p, M::Authenticated& m) {
    const RecordReader<3> r(p);
    if (Fail e = r.str(1, m.username)) return e;
    if (Fail e = r.repeated(2, m.rooms, detail::read_room_info)) return e;
    return r.repeated(3, m.peers, detail::read_direct_peer);
}

Fail read_room_list(ByteSpan p, M::RoomList& m) {
    const RecordReader<1> r(p);
    return r.repeated(1, m.rooms, detail::read_room_info);
}

// The room is required and must occur exactly once, while members may occur any number of times:
// record goes through the duplicate check, repeated does not.
Fail read_room_joined(ByteSpan p, M::RoomJoined& m) {
    const RecordReader<2> r(p);
    if (Fail e = r.record(1, m.room, detail::read_room_info)) return e;
    return r.repeated(2, m.members, detail::read_room_member);
}

Fail read_room_members(ByteSpan p, M::RoomMembers& m) {
    const RecordReader<2> r(p);
    if (Fail e = r.uint(1, m.room_id)) return e;
    return r.repeated(2, m.members, detail::read_room_member);
}

Fail read_member_joined(ByteSpan p, M::MemberJoined& m) {
    const RecordReader<2> r(p);
    if (Fail e = r.uint(1, m.room_id)) return e;
    return r.str(2, m.user);
}

Fail read_member_left(ByteSpan p, M::MemberLeft& m) {
    const RecordReader<3> r(p);
    if (Fail e = r.uint(1, m.room_id)) return e;
    if (Fail e = r.str(2, m.user)) return e;
    return r.uint(3, m.reason);
}

Fail read_topic_changed(ByteSpan p, M::TopicChanged& m) {
    const RecordReader<3> r(p);
    if (Fail e = r.uint(1, m.room_id)) return e;
    if (Fail e = r.str(2, m.topic)) return e;
    return r.str(3, m.aux_text);
}

Fail read_removed_from_room(ByteSpan p, M::RemovedFromRoom& m) {
    const RecordReader<3> r(p);
    if (Fail e = r.uint(1, m.room_id)) return e;
    if (Fail e = r.str(2, m.actor)) return e;
    // Only a value byte of 1 reads as true.
    return r.boolean(3, m.banned);
}

Fail read_presence_changed(ByteSpan p, M::PresenceChanged& m) {
    const RecordReader<2> r(p);
    if (Fail e = r.str(1, m.user)) return e;
    return r.boolean(2, m.online);
}

Fail read_message_accepted(ByteSpan p, M::MessageAccepted& m) {
    const RecordReader<2> r(p);
    if (Fail e = r.uint(1, m.first)) return e;
    return r.uint(2, m.second);
}

// more is required even when there are no messages, and its absence is noticed only after every
// message has been read.
Fail read_history(ByteSpan p, M::History& m) {
    const RecordReader<2> r(p);
    if (Fail e = r.repeated(1, m.messages, detail::read_message_record)) return e;
    return r.boolean(2, m.more);
}

// An error inside the nested message comes back unchanged, so the tag it names belongs to the
// inner record, not to this one.
Fail read_room_message(ByteSpan p, M::RoomMessage& m) {
    const RecordReader<2> r(p);
    if (Fail e = r.uint(1, m.room_id)) return e;
    return r.record(2, m.message, detail::read_message_record);
}

Fail read_direct_message(ByteSpan p, M::DirectMessage& m) {
    const RecordReader<2> r(p);
    if (Fail e = r.str(1, m.peer)) return e;
    return r.record(2, m.message, detail::read_message_record);
}

Fail read_typing_changed(ByteSpan p, M::TypingChanged& m) {
    const RecordReader<3> r(p);
    if (Fail e = r.record(1, m.target, detail::read_conversation_target)) return e;
    if (Fail e = r.str(2, m.user)) return e;
    return r.boolean(3, m.active);
}

Fail read_reactions_changed(ByteSpan p, M::ReactionsChanged& m) {
    const RecordReader<3> r(p);
    if (Fail e = r.record(1, m.target, detail::read_conversation_target)) return e;
    if (Fail e = r.uint(2, m.message_id)) return e;
    return r.repeated(3, m.reactions, detail::read_reaction_summary);
}

Fail read_radio_queue(ByteSpan p, M::RadioQueue& m) {
    const RecordReader<1> r(p);
    return r.record(1, m.state, detail::read_radio_queue_state);
}

// Works for both ticket kinds because they name their members alike; the ticket itself is kept in
// a SecretString.
template <class Ticket>
Fail read_ticket(ByteSpan p, Ticket& m) {
    const RecordReader<2> r(p);
    if (Fail e = r.secret(1, m.ticket)) return e;
    return r.uint(2, m.size);
}

Fail read_radio_audio(ByteSpan p, M::RadioAudio& m) {
    const RecordReader<6> r(p);
    if (Fail e = r.uint(1, m.stream_key)) return e;
    if (Fail e = r.uint(2, m.track_id)) return e;
    if (Fail e = r.uint(3, m.position_ms)) return e;
    if (Fail e = r.uint(4, m.sample_rate)) return e;
    if (Fail e = r.uint(5, m.channels)) return e;
    // This span only borrows from the payload, so the bytes are copied into the message, which may
    // outlive the frame.
    ByteSpan pcm;
    if (Fail e = r.bytes(6, pcm)) return e;
    m.pcm.assign(pcm.begin(), pcm.end());
    return std::nullopt;
}

// The result is built once, in place: the kind is made empty inside it and filled there.
template <class Kind>
MessageResult read_kind(ByteSpan payload, Fail (*read)(ByteSpan, Kind&)) {
    MessageResult out(std::in_place, Kind{});
    // On failure the error replaces the partly filled kind, so a caller never sees half a message.
    if (Fail e = read(payload, std::get<Kind>(out->value))) out = err(std::move(*e));
    return out;
}

// A new kind needs a case here and a row in kKinds with the same opcode; the compiler does not
// check that the two match.
MessageResult read_message(std::uint16_t opcode, ByteSpan p) {
    switch (opcode) {
        case 0x0910:
            return read_kind(p, read_gif_results);
        case 0x0002:
            return read_kind(p, read_welcome);
        case 0x0004:
            return read_kind(p, read_nothing);
        case 0x0710:
            return read_kind(p, read_voice_joined);
        case 0x0711:
            return read_kind(p, read_voice_participants);
        case 0x0712:
            return read_kind(p, read_confirm<M::VoiceAuthorized>);
        case 0x0008:
            return read_kind(p, read_capabilities);
        case 0x0005:
            return read_kind(p, read_ack);
        case 0x0006:
            return read_kind(p, read_error);
        case 0x0103:
            return read_kind(p, read_authenticated);
        case 0x0202:
            return read_kind(p, read_room_list);
        case 0x0204:
            return read_kind(p, read_room_joined);
        case 0x020C:
            return read_kind(p, read_room_members);
        case 0x0210:
            return read_kind(p, read_member_joined);
        case 0x0211:
            return read_kind(p, read_member_left);
        case 0x0212:
            return read_kind(p, read_topic_changed);
        case 0x0213:
            return read_kind(p, read_removed_from_room);
        case 0x0214:
            return read_kind(p, read_presence_changed);
        case 0x0302:
            return read_kind(p, read_message_accepted);
        case 0x0304:
            return read_kind(p, read_history);
        case 0x0310:
            return read_kind(p, read_room_message);
        case 0x0410:
            return read_kind(p, read_direct_message);
        case 0x0510:
            return read_kind(p, read_typing_changed);
        case 0x0511:
            return read_kind(p, read_reactions_changed);
        case 0x0610:
            return read_kind(p, read_radio_queue);
        case 0x0611:
            return read_kind(p, read_ticket<M::MediaTicket>);
        case 0x0612:
            return read_kind(p, read_confirm<M::MediaReady>);
        case 0x0810:
            return read_kind(p, read_ticket<M::AttachmentTicket>);
        case 0x0811:
            return read_kind(p, read_confirm<M::AttachmentReady>);
        case 0x0613:
            return read_kind(p, read_radio_audio);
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

// 0 stands for no such kind, as no row uses it: index 0 gives 0x0910, index 29 gives 0x0613, and
// index 30 is past the end and gives 0.
std::uint16_t server_message_opcode(std::size_t kind_index) {
    return kind_index < std::size(kKinds) ? kKinds[kind_index].opcode : 0;
}

Result<ServerMessage, ProtocolError> decode_server_message(std::uint16_t opcode, ByteSpan payload) {
    // One validation covers the nested records too: they are read without a second one.
    auto valid = validate_fields(payload);
    // Comes before the opcode is looked at, so a malformed payload with an unknown opcode reports
    // the validation error, not UnknownOpcode.
    if (!valid) return err(std::move(valid.error()));
    return read_message(opcode, payload);
}

// The span borrows the frame's payload for this call; the decoded message holds copies, so the
// frame can be dropped afterwards.
Result<ServerMessage, ProtocolError> decode_server_message(const Frame& frame) {
    return decode_server_message(frame.opcode, ByteSpan(frame.payload));
}

}  // namespace lorvane::protocol
