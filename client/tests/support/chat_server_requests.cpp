/*
 * Turns a received frame into the ClientRequest its opcode stands for. The payload is validated as
 * a whole and split into fields, from which a Reader takes the values by tag. A failed read does
 * not stop the decoding: the Reader remembers the error, supplies a default value, and finish
 * withholds the request at the end. An unknown opcode is reported apart from field errors, through
 * the `known` flag.
 */
#include "support/chat_server_requests.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "lorvane/protocol/field.hpp"

namespace lorvane::test {
namespace {

using protocol::ByteSpan;
using protocol::ClientRequest;
using protocol::ConversationTarget;
using protocol::Fields;
using protocol::FieldType;
using protocol::ProtocolError;
using protocol::SecretString;
using R = ClientRequest;

constexpr std::string_view kBadMagic = "Hello without the protocol magic";

// Reads fields one after another and keeps the first error; later reads of a failed reader
// give default values that are never used.
class Reader {
public:
    explicit Reader(Fields fields) : fields_(fields) {}

    std::uint64_t u64(std::uint8_t tag) { return take(protocol::get_u64(fields_, tag)); }
    std::uint16_t u16(std::uint8_t tag) { return take(protocol::get_u16(fields_, tag)); }
    bool flag(std::uint8_t tag) { return take(protocol::get_bool(fields_, tag)); }
    std::string str(std::uint8_t tag) { return take(protocol::get_str(fields_, tag)); }
    SecretString secret(std::uint8_t tag) { return take(protocol::get_secret_str(fields_, tag)); }
    ByteSpan bytes(std::uint8_t tag) { return take(protocol::get_bytes(fields_, tag)); }
    ConversationTarget target(std::uint8_t tag) {
        return take(protocol::get_struct<ConversationTarget>(fields_, tag,
                                                             protocol::decode_conversation_target));
    }
    // An absent field is no error and gives nullopt; a present one is read by u64, which records
    // its own failure. Nullopt also comes back when the lookup fails, and only finish tells the
    // two apart.
    std::optional<std::uint64_t> optional_u64(std::uint8_t tag) {
        auto found = protocol::detail::find_single(fields_, tag, FieldType::Uint, false);
        if (!found) return fail<std::optional<std::uint64_t>>(std::move(found.error()));
        if (*found == nullptr) return std::nullopt;
        return u64(tag);
    }

    // Since later errors are discarded, the order of the reads in read_request decides which of
    // several bad fields is reported.
    void fail_with(ProtocolError e) {
        if (!error_) error_ = std::move(e);
    }

    // Moves the stored error out, so it is meant to be called once, after the last read.
    Result<ClientRequest, ProtocolError> finish(ClientRequest request) {
        if (error_) return err(std::move(*error_));
        return request;
    }

private:
    // Unwraps the result of a getter: a success is moved out, so strings and secrets are not
    // copied, and a failure goes to fail.
    template <class T>
    T take(Result<T, ProtocolError> r) {
        if (!r) return fail<T>(std::move(r.error()));
        return std::move(*r);
    }
    // T has to be default-constructible; the caller gets 0, false or an empty value and carries on
    // reading.
    template <class T>
    T fail(ProtocolError e) {
        fail_with(std::move(e));
        return T{};
    }

    Fields fields_;
    std::optional<ProtocolError> error_;
};

// Each case reads its fields in tag order and builds the request even if a read has failed, so the
// result must not be used before finish has checked the reader.
ClientRequest read_request(std::uint16_t opcode, Reader& r, bool& known) {
    known = true;
    switch (opcode) {
        case 0x0901:
            return R::GifSearch{r.str(1)};
        case 0x0001: {
            const auto magic = r.bytes(1);
            // The comparison covers length as well as content, so a shortened or extended magic
            // fails too. If bytes(1) has already recorded an error, that one stands and fail_with
            // changes nothing.
            if (!std::ranges::equal(magic, protocol::PROTOCOL_MAGIC)) {
                r.fail_with(ProtocolError::InvalidValue{kBadMagic});
            }
            return R::Hello{r.u16(2)};
        }
        case 0x0003:
            return R::Ping{};
        case 0x0007:
            return R::GetCapabilities{};
        case 0x0701:
            return R::VoiceJoin{r.u64(1)};
        case 0x0702:
            return R::VoiceLeave{};
        case 0x0703:
            return R::GetVoiceParticipants{r.u64(1)};
        case 0x0704:
            // Elements in braces are evaluated left to right, so tag 1 is read before tag 2.
            // Parentheses would leave the order open, and with it the error that is kept.
            return R::SetVoiceState{r.flag(1), r.flag(2)};
        case 0x0705:
            return R::VoiceAuthorize{r.secret(1)};
        case 0x0101: {
            auto user = r.str(1);
            auto password = r.secret(2);
            return R::Register{std::move(user), std::move(password), r.secret(3)};
        }
        case 0x0102: {
            auto user = r.str(1);
            return R::Login{std::move(user), r.secret(2)};
        }
        case 0x0201:
            return R::ListRooms{};
        case 0x0203:
            return R::CreateRoom{r.str(1)};
        case 0x0205:
            return R::JoinRoom{r.str(1)};
        case 0x0206:
            return R::LeaveRoom{r.u64(1)};
        case 0x0207: {
            auto room = r.u64(1);
            return R::SetTopic{room, r.str(2)};
        }
        case 0x0208: {
            auto room = r.u64(1);
            return R::KickMember{room, r.str(2)};
        }
        case 0x0209: {
            auto room = r.u64(1);
            return R::BanMember{room, r.str(2)};
        }
        case 0x020A: {
            auto room = r.u64(1);
            return R::UnbanMember{room, r.str(2)};
        }
        case 0x020B:
            return R::GetRoomMembers{r.u64(1)};
        case 0x0301: {
            auto room = r.u64(1);
            return R::SendRoomMessage{room, r.str(2)};
        }
        case 0x0303: {
            auto room = r.u64(1);
            // A request without tag 2 is valid and leaves `before` empty; it is not turned into 0,
            // which would be an ordinary value.
            auto before = r.optional_u64(2);
            return R::GetRoomHistory{room, before, r.u16(3)};
        }
        case 0x0401: {
            auto peer = r.str(1);
            return R::SendDirectMessage{std::move(peer), r.str(2)};
        }
        case 0x0402: {
            auto peer = r.str(1);
            auto before = r.optional_u64(2);
            return R::GetDirectHistory{std::move(peer), before, r.u16(3)};
        }
        case 0x0501: {
            // The target is a nested structure with a decoder of its own; an error inside it is
            // kept like that of a plain field.
            auto target = r.target(1);
            return R::SetTyping{std::move(target), r.flag(2)};
        }
        case 0x0502: {
            auto target = r.target(1);
            auto text = r.str(2);
            return R::SendReply{std::move(target), std::move(text), r.u64(3)};
        }
        case 0x0503: {
            auto target = r.target(1);
            auto id = r.u64(2);
            auto key = r.str(3);
            return R::SetReaction{std::move(target), id, std::move(key), r.flag(4)};
        }
        case 0x0601:
            return R::GetRadioQueue{r.u64(1)};
        case 0x0602: {
            auto room = r.u64(1);
            return R::SetRadioListening{room, r.flag(2)};
        }
        case 0x0603: {
            auto room = r.u64(1);
            auto name = r.str(2);
            return R::StartRadioUpload{room, std::move(name), r.u64(3)};
        }
        case 0x0604:
            return R::OpenRadioStream{r.u64(1)};
        case 0x0605: {
            auto room = r.u64(1);
            return R::VoteSkipTrack{room, r.u64(2)};
        }
        case 0x0606: {
            auto room = r.u64(1);
            return R::RemoveTrack{room, r.u64(2)};
        }
        case 0x0607:
            // As the first request of a connection, this makes the chat server treat the whole
            // connection as a radio transfer.
            return R::MediaAuthorize{r.secret(1)};
        case 0x0608: {
            auto room = r.u64(1);
            return R::AddRadioLink{room, r.str(2)};
        }
        case 0x0801: {
            auto target = r.target(1);
            auto name = r.str(2);
            auto size = r.u64(3);
            auto caption = r.str(4);
            // The optional tag 5 is read last, after the four fields before it, and stays empty
            // when the frame does not carry it.
            return R::ReserveAttachment{std::move(target), std::move(name), size,
                                        std::move(caption), r.optional_u64(5)};
        }
        case 0x0802:
            return R::DownloadAttachment{r.str(1)};
        case 0x0803:
            // The attachment counterpart of MediaAuthorize: coming first, it turns the connection
            // into an attachment transfer.
            return R::AuthorizeAttachmentTransfer{r.secret(1)};
        default:
            // Some request has to be returned, and this Ping is only a filler. The flag sets it
            // apart from a real Ping, which arrives as 0x0003 with `known` left true.
            known = false;
            return R::Ping{};
    }
}

}  // namespace

Result<ClientRequest, ProtocolError> decode_client_request(const protocol::Frame& frame) {
    // A view into the frame, not a copy, so the frame must stay alive and unchanged until the
    // request is built.
    const ByteSpan payload(frame.payload.data(), frame.payload.size());
    auto valid = protocol::validate_fields(payload);
    // Comes before any look at the opcode: a frame with both malformed fields and an unknown
    // opcode is reported for its fields.
    if (!valid) return err(std::move(valid.error()));
    const auto fields = protocol::split_fields(payload);
    Reader reader(fields);
    bool known = false;
    auto request = read_request(frame.opcode, reader, known);
    // Has to precede finish: the default case reads no field, so the reader holds no error and the
    // filler Ping would pass as a valid request.
    if (!known) return err(ProtocolError(ProtocolError::UnknownOpcode{frame.opcode}));
    return reader.finish(std::move(request));
}

}  // namespace lorvane::test
