/*
 * Encodes client requests into frames, and encodes and decodes the conversation target nested in
 * some of them. The alternative held by a ClientRequest picks both its opcode, through a table,
 * and its fields, through a visitor in write_payload. That visitor is written against a generic
 * sink, so the same field code can fill a frame, count bytes or write into a secret buffer.
 * encode_request uses one pass, while encode_request_secret counts first and then writes into a
 * buffer of the exact size.
 */
#include "lorvane/protocol/request.hpp"

#include "field_writer.hpp"
#include "frame_header.hpp"
#include "lorvane/protocol/gif.hpp"
#include "record_decoders.hpp"

namespace lorvane::protocol {
namespace {

using R = ClientRequest;

// One row per request kind. The row is found by the variant's index and not by searching, so its
// position in the table carries meaning.
struct KindInfo {
    std::uint16_t opcode;
    const char* name;
};

// In the order of ClientRequest::Value.
constexpr KindInfo kKinds[] = {
    {0x0901, "GifSearch"},
    {0x0001, "Hello"},
    {0x0003, "Ping"},
    {0x0007, "GetCapabilities"},
    {0x0701, "VoiceJoin"},
    {0x0702, "VoiceLeave"},
    {0x0703, "GetVoiceParticipants"},
    {0x0704, "SetVoiceState"},
    {0x0705, "VoiceAuthorize"},
    {0x0101, "Register"},
    {0x0102, "Login"},
    {0x0201, "ListRooms"},
    {0x0203, "CreateRoom"},
    {0x0205, "JoinRoom"},
    {0x0206, "LeaveRoom"},
    {0x0207, "SetTopic"},
    {0x0208, "KickMember"},
    {0x0209, "BanMember"},
    {0x020A, "UnbanMember"},
    {0x020B, "GetRoomMembers"},
    {0x0301, "SendRoomMessage"},
    {0x0303, "GetRoomHistory"},
    {0x0401, "SendDirectMessage"},
    {0x0402, "GetDirectHistory"},
    {0x0501, "SetTyping"},
    {0x0502, "SendReply"},
    {0x0503, "SetReaction"},
    {0x0601, "GetRadioQueue"},
    {0x0602, "SetRadioListening"},
    {0x0603, "StartRadioUpload"},
    {0x0604, "OpenRadioStream"},
    {0x0605, "VoteSkipTrack"},
    {0x0606, "RemoveTrack"},
    {0x0607, "MediaAuthorize"},
    {0x0608, "AddRadioLink"},
    {0x0801, "ReserveAttachment"},
    {0x0802, "DownloadAttachment"},
    {0x0803, "AuthorizeAttachmentTransfer"},
};
// This catches a missing or extra row, but not two rows in the wrong order, which would compile
// and send one request under another's opcode. GifSearch has index 0 and Ping index 2, so a Ping
// gets 0x0003. Insert a new row at the same position as its alternative.
static_assert(std::size(kKinds) == CLIENT_REQUEST_KINDS);

// Runs the writers one after another; the first error ends the chain.
#define LORVANE_TRY(expr)                 \
    do {                                  \
        auto lorvane_r = (expr);          \
        if (!lorvane_r) return lorvane_r; \
    } while (0)

// Encodes the target on its own first, then writes the finished bytes as one struct field under
// the given tag. The target's inner tags 1 and 2 therefore don't clash with the tags of the
// request around it. The temporary buffer is built again on each pass when a request is encoded
// twice.
template <class Sink>
Result<void, EncodeError> write_target(Sink& sink, std::uint8_t tag,
                                       const ConversationTarget& target) {
    auto nested = encode_conversation_target(target);
    if (!nested) return err(std::move(nested.error()));
    return detail::write_struct(sink, tag, *nested);
}

// Writes only the fields, with no frame header. On an error the sink may already hold earlier
// fields, so callers must drop its contents.
template <class Sink>
Result<void, EncodeError> write_payload(Sink& sink, const ClientRequest& request) {
    using namespace detail;
    // There is no catch-all handler, so a new alternative fails to compile until it gets its own
    // lambda. The explicit return type on each lambda matters because std::visit needs the same
    // type from all of them, and a bare return {} could not be deduced.
    return std::visit(
        Overloaded{
            [&](const R::GifSearch& r) -> Result<void, EncodeError> {
                auto query = validate_gif_query(r.query);
                if (!query) return err(EncodeError::InvalidValue{invalid::kGifQuery});
                // The string that validation returned is written, not r.query. A refused query
                // becomes one InvalidValue error, and nothing is written.
                return write_str(sink, 1, *query);
            },
            [&](const R::Hello& r) -> Result<void, EncodeError> {
                // LORVANE_TRY returns from the enclosing lambda, which ends the visit with that
                // error. The final write needs no macro, since its result is the lambda's own.
                LORVANE_TRY(write_bytes(sink, 1, FieldType::Bytes, PROTOCOL_MAGIC.data(),
                                        PROTOCOL_MAGIC.size()));
                // The last argument is the integer's width in bytes: 2 for the version and the
                // history limits, 8 for ids and sizes.
                return write_uint(sink, 2, r.version, 2);
            },
            [&](const R::Ping&) -> Result<void, EncodeError> { return {}; },
            [&](const R::GetCapabilities&) -> Result<void, EncodeError> { return {}; },
            [&](const R::VoiceJoin& r) -> Result<void, EncodeError> {
                return write_uint(sink, 1, r.room_id, 8);
            },
            [&](const R::VoiceLeave&) -> Result<void, EncodeError> { return {}; },
            [&](const R::GetVoiceParticipants& r) -> Result<void, EncodeError> {
                return write_uint(sink, 1, r.room_id, 8);
            },
            [&](const R::SetVoiceState& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_bool(sink, 1, r.muted));
                return write_bool(sink, 2, r.deafened);
            },
            [&](const R::VoiceAuthorize& r) -> Result<void, EncodeError> {
                // Credentials and tickets are read through view() at the moment of writing, so no
                // extra string is made of them here.
                return write_str(sink, 1, r.token.view());
            },
            [&](const R::Register& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_str(sink, 1, r.username));
                LORVANE_TRY(write_str(sink, 2, r.password.view()));
                return write_str(sink, 3, r.invite.view());
            },
            [&](const R::Login& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_str(sink, 1, r.username));
                return write_str(sink, 2, r.password.view());
            },
            [&](const R::ListRooms&) -> Result<void, EncodeError> { return {}; },
            [&](const R::CreateRoom& r) -> Result<void, EncodeError> {
                return write_str(sink, 1, r.name);
            },
            [&](const R::JoinRoom& r) -> Result<void, EncodeError> {
                return write_str(sink, 1, r.name);
            },
            [&](const R::LeaveRoom& r) -> Result<void, EncodeError> {
                return write_uint(sink, 1, r.room_id, 8);
            },
            [&](const R::SetTopic& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_uint(sink, 1, r.room_id, 8));
                return write_str(sink, 2, r.topic);
            },
            [&](const R::KickMember& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_uint(sink, 1, r.room_id, 8));
                return write_str(sink, 2, r.user);
            },
            [&](const R::BanMember& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_uint(sink, 1, r.room_id, 8));
                return write_str(sink, 2, r.user);
            },
            [&](const R::UnbanMember& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_uint(sink, 1, r.room_id, 8));
                return write_str(sink, 2, r.user);
            },
            [&](const R::GetRoomMembers& r) -> Result<void, EncodeError> {
                return write_uint(sink, 1, r.room_id, 8);
            },
            [&](const R::SendRoomMessage& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_uint(sink, 1, r.room_id, 8));
                return write_str(sink, 2, r.text);
            },
            [&](const R::GetRoomHistory& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_uint(sink, 1, r.room_id, 8));
                // The optional itself is passed on, so having no starting point stays distinct
                // from a starting id of 0.
                LORVANE_TRY(write_optional_u64(sink, 2, r.before));
                return write_uint(sink, 3, r.limit, 2);
            },
            [&](const R::SendDirectMessage& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_str(sink, 1, r.peer));
                return write_str(sink, 2, r.text);
            },
            [&](const R::GetDirectHistory& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_str(sink, 1, r.peer));
                LORVANE_TRY(write_optional_u64(sink, 2, r.before));
                return write_uint(sink, 3, r.limit, 2);
            },
            [&](const R::SetTyping& r) -> Result<void, EncodeError> {
                // An error while encoding the nested target comes back unchanged, before the
                // active flag is written.
                LORVANE_TRY(write_target(sink, 1, r.target));
                return write_bool(sink, 2, r.active);
            },
            [&](const R::SendReply& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_target(sink, 1, r.target));
                LORVANE_TRY(write_str(sink, 2, r.text));
                return write_uint(sink, 3, r.reply_to, 8);
            },
            [&](const R::SetReaction& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_target(sink, 1, r.target));
                LORVANE_TRY(write_uint(sink, 2, r.message_id, 8));
                LORVANE_TRY(write_str(sink, 3, r.key));
                return write_bool(sink, 4, r.on);
            },
            [&](const R::GetRadioQueue& r) -> Result<void, EncodeError> {
                return write_uint(sink, 1, r.room_id, 8);
            },
            [&](const R::SetRadioListening& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_uint(sink, 1, r.room_id, 8));
                return write_bool(sink, 2, r.listening);
            },
            [&](const R::StartRadioUpload& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_uint(sink, 1, r.room_id, 8));
                LORVANE_TRY(write_str(sink, 2, r.file_name));
                return write_uint(sink, 3, r.size, 8);
            },
            [&](const R::OpenRadioStream& r) -> Result<void, EncodeError> {
                return write_uint(sink, 1, r.room_id, 8);
            },
            [&](const R::VoteSkipTrack& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_uint(sink, 1, r.room_id, 8));
                return write_uint(sink, 2, r.track_id, 8);
            },
            [&](const R::RemoveTrack& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_uint(sink, 1, r.room_id, 8));
                return write_uint(sink, 2, r.track_id, 8);
            },
            [&](const R::MediaAuthorize& r) -> Result<void, EncodeError> {
                return write_str(sink, 1, r.ticket.view());
            },
            [&](const R::AddRadioLink& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_uint(sink, 1, r.room_id, 8));
                return write_str(sink, 2, r.link);
            },
            [&](const R::ReserveAttachment& r) -> Result<void, EncodeError> {
                LORVANE_TRY(write_target(sink, 1, r.target));
                LORVANE_TRY(write_str(sink, 2, r.file_name));
                LORVANE_TRY(write_uint(sink, 3, r.size, 8));
                LORVANE_TRY(write_str(sink, 4, r.caption));
                return write_optional_u64(sink, 5, r.reply_to);
            },
            [&](const R::DownloadAttachment& r) -> Result<void, EncodeError> {
                return write_str(sink, 1, r.attachment_id);
            },
            [&](const R::AuthorizeAttachmentTransfer& r) -> Result<void, EncodeError> {
                return write_str(sink, 1, r.ticket.view());
            },
        },
        request.value);
}

#undef LORVANE_TRY

}  // namespace

// Depends on the table having the same order as the variant. The value must hold an alternative: a
// valueless variant reports an index far outside the table.
std::uint16_t ClientRequest::opcode() const {
    return kKinds[value.index()].opcode;
}

const char* ClientRequest::kind_name() const {
    return kKinds[value.index()].name;
}

// A target is written as exactly one field: tag 1 with an 8-byte room id, or tag 2 with the peer's
// name. The tag alone tells the two apart, so read_conversation_target must use the same numbers.
// When room() gives null, the target is taken to be a peer and peer() is dereferenced without a
// further test.
Result<Bytes, EncodeError> encode_conversation_target(const ConversationTarget& target) {
    Bytes out;
    if (const auto* room = target.room()) {
        auto r = put_uint(out, 1, room->room_id, 8);
        if (!r) return err(std::move(r.error()));
    } else {
        auto r = put_str(out, 2, target.peer()->name);
        if (!r) return err(std::move(r.error()));
    }
    return out;
}

namespace detail {

// Reads both possible fields as optionals before choosing, so that a record carrying both can be
// told from one carrying just one. out is assigned only after the check, and keeps its old value
// on any error.
Fail read_conversation_target(ByteSpan bytes, ConversationTarget& out) {
    const RecordReader<2> r(bytes);
    std::optional<std::uint64_t> room_id;
    if (Fail e = r.optional_u64(1, room_id)) return e;
    std::optional<std::string> peer;
    if (Fail e = r.optional_str(2, peer)) return e;
    // Equal flags mean both fields are present or both are missing, and either is refused. Room id
    // 7 alone gives true against false and passes; an empty record gives false against false and
    // fails.
    if (room_id.has_value() == peer.has_value()) {
        return ProtocolError::InvalidValue{invalid::kChatTarget};
    }
    if (room_id) {
        out = ConversationTarget::Room{*room_id};
    } else {
        // The name is moved out of the local optional, which is not used again.
        out = ConversationTarget::Peer{std::move(*peer)};
    }
    return std::nullopt;
}

}  // namespace detail

Result<ConversationTarget, ProtocolError> decode_conversation_target(ByteSpan bytes) {
    return detail::validate_and_read(bytes, detail::read_conversation_target);
}

// Takes the opcode and the payload from the same request, so they can't disagree. The frame holds
// them as separate members; no header bytes are produced here.
Result<Frame, EncodeError> encode_request(const ClientRequest& request, std::uint32_t request_id) {
    Frame frame;
    frame.opcode = request.opcode();
    frame.request_id = request_id;
    detail::VectorSink sink{frame.payload};
    auto written = write_payload(sink, request);
    if (!written) return err(std::move(written.error()));
    // The limit applies to the payload alone, while the reported size adds 6, so a refused payload
    // of n bytes is reported as n + 6. A payload of exactly MAX_PAYLOAD_LEN is accepted.
    if (frame.payload.size() > MAX_PAYLOAD_LEN) {
        return err(EncodeError::FrameTooLarge{frame.payload.size() + 6});
    }
    return frame;
}

// Produces header and payload together in one SecretBuffer. Both passes run the same write_payload
// on the same const request, so the second should yield exactly the counted bytes. A writer whose
// output changed between calls would break this.
Result<SecretBuffer, EncodeError> encode_request_secret(const ClientRequest& request,
                                                        std::uint32_t request_id) {
    // First pass: every check, and the exact size, without writing a byte.
    detail::CountSink counter;
    auto counted = write_payload(counter, request);
    if (!counted) return err(std::move(counted.error()));
    if (counter.count > MAX_PAYLOAD_LEN) {
        return err(EncodeError::FrameTooLarge{counter.count + 6});
    }
    // The buffer gets its full size up front, so the payload never passes through an ordinary
    // growing vector as it does in encode_request. A 40-byte payload asks for FRAME_HEADER_LEN +
    // 40.
    SecretBuffer out(FRAME_HEADER_LEN + counter.count);
    std::uint8_t header[FRAME_HEADER_LEN];
    detail::write_frame_header(header, counter.count, request.opcode(), request_id);
    // The header must go in before the payload pass, because the sink below is set up with
    // FRAME_HEADER_LEN already taken.
    out.append(ByteSpan(header, FRAME_HEADER_LEN));
    detail::SecretSink sink{out, FRAME_HEADER_LEN};
    auto written = write_payload(sink, request);
    if (!written) return err(std::move(written.error()));
    // Confirms that the two passes agreed: overflow covers a second pass that wrote more than was
    // counted, and a size below capacity one that wrote less.
    if (sink.overflow || out.size() != out.capacity()) {
        return err(EncodeError::FrameTooLarge{counter.count + 6});
    }
    return out;
}

}  // namespace lorvane::protocol
