// Everything the client sends: 38 request kinds, each with a fixed opcode and fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "lorvane/common/result.hpp"
#include "lorvane/common/secret_buffer.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/protocol/errors.hpp"
#include "lorvane/protocol/field.hpp"
#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/secret_string.hpp"

namespace lorvane::protocol {

// Field 1 of Hello.
inline constexpr std::array<std::uint8_t, 4> PROTOCOL_MAGIC = {'L', 'R', 'V', 'N'};
// Hello::version takes this as its default, so raising it changes what every default-built Hello
// carries.
inline constexpr std::uint16_t PROTOCOL_VERSION = 1;

// A conversation on the wire: a room id or a peer's user name.
struct ConversationTarget {
    // A type of its own around the id, so the variant tells a room from a peer by type and not by
    // inspecting the value.
    struct Room {
        std::uint64_t room_id = 0;
        bool operator==(const Room&) const = default;
        auto operator<=>(const Room&) const = default;
    };
    struct Peer {
        std::string name;
        bool operator==(const Peer&) const = default;
        auto operator<=>(const Peer&) const = default;
    };
    using Value = std::variant<Room, Peer>;

    // Holds exactly one alternative. room() and peer() test which one it is, so for a target
    // holding a value just one of them returns non-null.
    Value value;

    // A default target is room 0, not "no target". Code that default-builds a request with a
    // target must assign the real conversation before encoding it.
    ConversationTarget() : value(Room{}) {}
    // Not explicit, so a Room or Peer can be passed where a target is expected, as in
    // SetTyping{ConversationTarget::Room{7}, true}. The constraint keeps this forwarding
    // constructor from competing with the copy constructor when the argument is a non-const
    // ConversationTarget.
    template <AlternativeOf<Value> V>
    ConversationTarget(V&& v) : value(std::forward<V>(v)) {}

    // Null when the target is a peer. The pointer refers into this object, so it must not outlive
    // the target or be kept across an assignment to it.
    const Room* room() const { return std::get_if<Room>(&value); }
    const Peer* peer() const { return std::get_if<Peer>(&value); }

    bool operator==(const ConversationTarget&) const = default;
    // Variants order by alternative first and by content second, so every Room sorts before every
    // Peer: Room{9} comes before Peer{"a"}, and Room{2} before Room{9}. Reordering the
    // alternatives in Value would change the order of containers keyed by target.
    auto operator<=>(const ConversationTarget&) const = default;
};

// The nested field bytes of a target (one field: tag 1 Uint width 8, or tag 2 Str).
Result<Bytes, EncodeError> encode_conversation_target(const ConversationTarget& target);
// Decodes the value bytes of a Struct field.
Result<ConversationTarget, ProtocolError> decode_conversation_target(ByteSpan bytes);

// One request is one alternative of Value. The nested structs hold only the fields of their kind;
// the opcode and the request id are not among them, the id being handed to the encoder separately.
// A new kind needs both its struct and an entry in Value.
struct ClientRequest : VariantAccess<ClientRequest> {
    struct GifSearch {
        std::string query;
        bool operator==(const GifSearch&) const = default;
    };
    struct Hello {
        std::uint16_t version = PROTOCOL_VERSION;
        bool operator==(const Hello&) const = default;
    };
    struct Ping {
        bool operator==(const Ping&) const = default;
    };
    struct GetCapabilities {
        bool operator==(const GetCapabilities&) const = default;
    };
    struct VoiceJoin {
        std::uint64_t room_id = 0;
        bool operator==(const VoiceJoin&) const = default;
    };
    struct VoiceLeave {
        bool operator==(const VoiceLeave&) const = default;
    };
    struct GetVoiceParticipants {
        std::uint64_t room_id = 0;
        bool operator==(const GetVoiceParticipants&) const = default;
    };
    // Both flags travel together, so a caller changing one must also fill in the current value of
    // the other. Otherwise the other goes out with its false default.
    struct SetVoiceState {
        bool muted = false;
        bool deafened = false;
        bool operator==(const SetVoiceState&) const = default;
    };
    struct VoiceAuthorize {
        // Copying the request puts the token into a second wiping block, while moving it hands
        // over the existing block. Prefer moves, and encode with encode_request_secret so the wire
        // bytes are wiped as well.
        SecretString token;
        bool operator==(const VoiceAuthorize&) const = default;
    };
    // The username is an ordinary string and any text fits in it; is_valid_username states the
    // accepted form. Password and invite are SecretString, so building them from a std::string
    // rvalue also wipes that source string, whereas an lvalue source keeps its text.
    struct Register {
        std::string username;
        SecretString password;
        SecretString invite;
        bool operator==(const Register&) const = default;
    };
    struct Login {
        std::string username;
        SecretString password;
        bool operator==(const Login&) const = default;
    };
    struct ListRooms {
        bool operator==(const ListRooms&) const = default;
    };
    struct CreateRoom {
        std::string name;
        bool operator==(const CreateRoom&) const = default;
    };
    struct JoinRoom {
        std::string name;
        bool operator==(const JoinRoom&) const = default;
    };
    struct LeaveRoom {
        std::uint64_t room_id = 0;
        bool operator==(const LeaveRoom&) const = default;
    };
    struct SetTopic {
        std::uint64_t room_id = 0;
        std::string topic;
        bool operator==(const SetTopic&) const = default;
    };
    struct KickMember {
        std::uint64_t room_id = 0;
        std::string user;
        bool operator==(const KickMember&) const = default;
    };
    // Has the same members as KickMember and UnbanMember. Only the struct type tells the three
    // apart, so choosing the wrong one still compiles.
    struct BanMember {
        std::uint64_t room_id = 0;
        std::string user;
        bool operator==(const BanMember&) const = default;
    };
    struct UnbanMember {
        std::uint64_t room_id = 0;
        std::string user;
        bool operator==(const UnbanMember&) const = default;
    };
    struct GetRoomMembers {
        std::uint64_t room_id = 0;
        bool operator==(const GetRoomMembers&) const = default;
    };
    struct SendRoomMessage {
        std::uint64_t room_id = 0;
        std::string text;
        bool operator==(const SendRoomMessage&) const = default;
    };
    struct GetRoomHistory {
        std::uint64_t room_id = 0;
        // Empty and 0 are different values: leave it unset when there is no message id to page
        // back from, instead of passing 0.
        std::optional<std::uint64_t> before;
        // Starts at 0 and holds at most 65535. Set it explicitly, and check a wider count before
        // converting, since 65536 would wrap to 0.
        std::uint16_t limit = 0;
        bool operator==(const GetRoomHistory&) const = default;
    };
    struct SendDirectMessage {
        std::string peer;
        std::string text;
        bool operator==(const SendDirectMessage&) const = default;
    };
    struct GetDirectHistory {
        std::string peer;
        std::optional<std::uint64_t> before;
        std::uint16_t limit = 0;
        bool operator==(const GetDirectHistory&) const = default;
    };
    struct SetTyping {
        ConversationTarget target;
        bool active = false;
        bool operator==(const SetTyping&) const = default;
    };
    struct SendReply {
        ConversationTarget target;
        std::string text;
        // A plain id, so 0 cannot be told apart from a forgotten assignment.
        // ReserveAttachment::reply_to is optional because there a reply is not required.
        std::uint64_t reply_to = 0;
        bool operator==(const SendReply&) const = default;
    };
    struct SetReaction {
        ConversationTarget target;
        std::uint64_t message_id = 0;
        std::string key;
        bool on = false;
        bool operator==(const SetReaction&) const = default;
    };
    struct GetRadioQueue {
        std::uint64_t room_id = 0;
        bool operator==(const GetRadioQueue&) const = default;
    };
    struct SetRadioListening {
        std::uint64_t room_id = 0;
        bool listening = false;
        bool operator==(const SetRadioListening&) const = default;
    };
    struct StartRadioUpload {
        std::uint64_t room_id = 0;
        std::string file_name;
        std::uint64_t size = 0;
        bool operator==(const StartRadioUpload&) const = default;
    };
    struct OpenRadioStream {
        std::uint64_t room_id = 0;
        bool operator==(const OpenRadioStream&) const = default;
    };
    struct VoteSkipTrack {
        std::uint64_t room_id = 0;
        std::uint64_t track_id = 0;
        bool operator==(const VoteSkipTrack&) const = default;
    };
    struct RemoveTrack {
        std::uint64_t room_id = 0;
        std::uint64_t track_id = 0;
        bool operator==(const RemoveTrack&) const = default;
    };
    struct MediaAuthorize {
        // Secret text, handled like VoiceAuthorize::token: encode_request_secret sizes its wiping
        // buffer up front so that no copy of the ticket stays behind in freed memory.
        SecretString ticket;
        bool operator==(const MediaAuthorize&) const = default;
    };
    struct AddRadioLink {
        std::uint64_t room_id = 0;
        std::string link;
        bool operator==(const AddRadioLink&) const = default;
    };
    struct ReserveAttachment {
        ConversationTarget target;
        std::string file_name;
        std::uint64_t size = 0;
        std::string caption;
        // Empty when the attachment answers no message; an id of 0 would still count as a value.
        std::optional<std::uint64_t> reply_to;
        bool operator==(const ReserveAttachment&) const = default;
    };
    struct DownloadAttachment {
        std::string attachment_id;
        bool operator==(const DownloadAttachment&) const = default;
    };
    struct AuthorizeAttachmentTransfer {
        SecretString ticket;
        bool operator==(const AuthorizeAttachmentTransfer&) const = default;
    };

    using Value =
        std::variant<GifSearch, Hello, Ping, GetCapabilities, VoiceJoin, VoiceLeave,
                     GetVoiceParticipants, SetVoiceState, VoiceAuthorize, Register, Login,
                     ListRooms, CreateRoom, JoinRoom, LeaveRoom, SetTopic, KickMember, BanMember,
                     UnbanMember, GetRoomMembers, SendRoomMessage, GetRoomHistory,
                     SendDirectMessage, GetDirectHistory, SetTyping, SendReply, SetReaction,
                     GetRadioQueue, SetRadioListening, StartRadioUpload, OpenRadioStream,
                     VoteSkipTrack, RemoveTrack, MediaAuthorize, AddRadioLink, ReserveAttachment,
                     DownloadAttachment, AuthorizeAttachmentTransfer>;

    // There is no default constructor, so a request cannot silently become a GifSearch, the first
    // alternative, which a default-built variant would hold.
    Value value;

    // Implicit on purpose of use: a kind such as ClientRequest::LeaveRoom{5} can be passed
    // straight to encode_request. An rvalue is moved in, so its SecretString members hand over
    // their blocks without copying characters.
    template <AlternativeOf<Value> V>
    ClientRequest(V&& v) : value(std::forward<V>(v)) {}

    std::uint16_t opcode() const;
    // The kind's name, for example "SendRoomMessage".
    const char* kind_name() const;

    // Requests of different kinds are never equal, even with matching fields: LeaveRoom{5} differs
    // from GetRoomMembers{5}.
    bool operator==(const ClientRequest&) const = default;
};

// Derived from the variant, so it follows when an alternative is added or removed; the present
// list gives 38.
inline constexpr std::size_t CLIENT_REQUEST_KINDS = std::variant_size_v<ClientRequest::Value>;

// The frame of a request: its opcode, the request id and the encoded payload.
Result<Frame, EncodeError> encode_request(const ClientRequest& request, std::uint32_t request_id);

// The complete wire bytes of a request's frame (header and payload) in a wiping buffer sized
// exactly up front, so no copy of a password, invite, ticket or token is left in freed memory.
Result<SecretBuffer, EncodeError> encode_request_secret(const ClientRequest& request,
                                                        std::uint32_t request_id);

}  // namespace lorvane::protocol
