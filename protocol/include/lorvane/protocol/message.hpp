// Everything the client accepts from the server: 30 message kinds, each bound to one opcode.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/protocol/errors.hpp"
#include "lorvane/protocol/field.hpp"
#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/gif.hpp"
#include "lorvane/protocol/records.hpp"
#include "lorvane/protocol/request.hpp"

namespace lorvane::protocol {

// A closed set of alternatives, of which a message holds exactly one. The request id is not part
// of it: a caller that matches replies to requests must keep the id from the Frame or FrameView
// beside the decoded message. A new kind needs a struct here, an entry in Value, an opcode at the
// same position and, if it owns heap memory, its own count for heap_bytes.
struct ServerMessage : VariantAccess<ServerMessage> {
    struct GifResults {
        std::vector<GifHit> hits;
        bool operator==(const GifResults&) const = default;
    };
    struct Welcome {
        std::uint16_t version = 0;
        std::string server_name;
        std::uint32_t max_message_bytes = 0;
        std::uint32_t max_frame_length = 0;
        bool operator==(const Welcome&) const = default;
    };
    struct Pong {
        bool operator==(const Pong&) const = default;
    };
    // The token sits in a SecretString, not a std::string, so that its storage is wiped; copying
    // it into an ordinary string would leave a second copy that nothing wipes.
    struct VoiceJoined {
        std::uint64_t room_id = 0;
        std::uint64_t session_id = 0;
        SecretString token;
        std::uint16_t port = 0;
        std::vector<VoiceParticipant> participants;
        bool operator==(const VoiceJoined&) const = default;
    };
    struct VoiceParticipants {
        std::uint64_t room_id = 0;
        std::vector<VoiceParticipant> participants;
        bool operator==(const VoiceParticipants&) const = default;
    };
    // Has the same single member as MediaReady and AttachmentReady. They stay separate structs
    // because the alternative held is what tells the kinds apart, and std::get by type does not
    // compile when a type occurs twice in a variant.
    struct VoiceAuthorized {
        std::uint64_t confirm = 0;
        bool operator==(const VoiceAuthorized&) const = default;
    };
    struct Capabilities {
        std::vector<std::string> names;
        bool operator==(const Capabilities&) const = default;
    };
    // Carries no data, so the message alone cannot say what was acknowledged; only the request id
    // of its frame can link it to a request.
    struct Ack {
        bool operator==(const Ack&) const = default;
    };
    // An error reported by the server is an ordinary, successfully decoded message. It arrives as
    // the value of the Result, whereas a ProtocolError means that the bytes could not be decoded.
    struct Error {
        std::uint16_t code = 0;
        std::string message;
        bool operator==(const Error&) const = default;
    };
    struct Authenticated {
        std::string username;
        std::vector<RoomInfo> rooms;
        std::vector<DirectPeer> peers;
        bool operator==(const Authenticated&) const = default;
    };
    struct RoomList {
        std::vector<RoomInfo> rooms;
        bool operator==(const RoomList&) const = default;
    };
    // Holds the whole RoomInfo along with the members, while RoomMembers names its room by id
    // alone, so a receiver of the latter must already know the room.
    struct RoomJoined {
        RoomInfo room;
        std::vector<RoomMember> members;
        bool operator==(const RoomJoined&) const = default;
    };
    struct RoomMembers {
        std::uint64_t room_id = 0;
        std::vector<RoomMember> members;
        bool operator==(const RoomMembers&) const = default;
    };
    struct MemberJoined {
        std::uint64_t room_id = 0;
        std::string user;
        bool operator==(const MemberJoined&) const = default;
    };
    // `reason` stays a raw byte instead of an enum, so the struct can represent any value and code
    // that switches on it needs a default branch.
    struct MemberLeft {
        std::uint64_t room_id = 0;
        std::string user;
        std::uint8_t reason = 0;
        bool operator==(const MemberLeft&) const = default;
    };
    struct TopicChanged {
        std::uint64_t room_id = 0;
        std::string topic;
        std::string aux_text;
        bool operator==(const TopicChanged&) const = default;
    };
    struct RemovedFromRoom {
        std::uint64_t room_id = 0;
        std::string actor;
        bool banned = false;
        bool operator==(const RemovedFromRoom&) const = default;
    };
    struct PresenceChanged {
        std::string user;
        bool online = false;
        bool operator==(const PresenceChanged&) const = default;
    };
    struct MessageAccepted {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        bool operator==(const MessageAccepted&) const = default;
    };
    struct History {
        std::vector<MessageRecord> messages;
        bool more = false;
        bool operator==(const History&) const = default;
    };
    // Room and direct messages share MessageRecord and differ in how the conversation is named: a
    // numeric room id here, the peer's name in DirectMessage. TypingChanged and ReactionsChanged
    // use one ConversationTarget instead of two kinds.
    struct RoomMessage {
        std::uint64_t room_id = 0;
        MessageRecord message;
        bool operator==(const RoomMessage&) const = default;
    };
    struct DirectMessage {
        std::string peer;
        MessageRecord message;
        bool operator==(const DirectMessage&) const = default;
    };
    struct TypingChanged {
        ConversationTarget target;
        std::string user;
        bool active = false;
        bool operator==(const TypingChanged&) const = default;
    };
    struct ReactionsChanged {
        ConversationTarget target;
        std::uint64_t message_id = 0;
        std::vector<ReactionSummary> reactions;
        bool operator==(const ReactionsChanged&) const = default;
    };
    struct RadioQueue {
        RadioQueueState state;
        bool operator==(const RadioQueue&) const = default;
    };
    // The ticket is kept in wiping storage, like the token of VoiceJoined. AttachmentTicket has
    // identical members but is a type of its own, so one cannot be passed where the other is
    // expected.
    struct MediaTicket {
        SecretString ticket;
        std::uint64_t size = 0;
        bool operator==(const MediaTicket&) const = default;
    };
    struct MediaReady {
        std::uint64_t confirm = 0;
        bool operator==(const MediaReady&) const = default;
    };
    struct AttachmentTicket {
        SecretString ticket;
        std::uint64_t size = 0;
        bool operator==(const AttachmentTicket&) const = default;
    };
    struct AttachmentReady {
        std::uint64_t confirm = 0;
        bool operator==(const AttachmentReady&) const = default;
    };
    struct RadioAudio {
        std::uint64_t stream_key = 0;
        std::uint64_t track_id = 0;
        std::uint64_t position_ms = 0;
        std::uint32_t sample_rate = 0;
        std::uint32_t channels = 0;
        // An owned copy, because the payload given to the decoder may be borrowed for one call
        // only, as in FrameView. Bytes uses the default allocator, so unlike FrameBytes it is not
        // wiped on release.
        Bytes pcm;
        bool operator==(const RadioAudio&) const = default;
    };

    using Value =
        std::variant<GifResults, Welcome, Pong, VoiceJoined, VoiceParticipants, VoiceAuthorized,
                     Capabilities, Ack, Error, Authenticated, RoomList, RoomJoined, RoomMembers,
                     MemberJoined, MemberLeft, TopicChanged, RemovedFromRoom, PresenceChanged,
                     MessageAccepted, History, RoomMessage, DirectMessage, TypingChanged,
                     ReactionsChanged, RadioQueue, MediaTicket, MediaReady, AttachmentTicket,
                     AttachmentReady, RadioAudio>;

    // The index of the alternative held doubles as the kind index of server_message_opcode:
    // GifResults is 0, Welcome 1, Ack 7, RadioAudio 29. Inserting or moving an entry in Value
    // therefore shifts the later indices, and the opcodes must be moved with them.
    Value value;

    // Implicit, so a decoder can return a bare alternative as a ServerMessage; there is no default
    // constructor, hence no message without a chosen kind.
    template <AlternativeOf<Value> V>
    ServerMessage(V&& v) : value(std::forward<V>(v)) {}

    std::uint16_t opcode() const;
    // The kind's name, for example "RoomMessage".
    const char* kind_name() const;

    // Vectors compare element by element in order, so two RoomList messages with the same rooms in
    // a different order are unequal.
    bool operator==(const ServerMessage&) const = default;
};

// Derived from the variant so that it follows Value when a kind is added. With 30 alternatives,
// the kind indices run from 0 to 29.
inline constexpr std::size_t SERVER_MESSAGE_KINDS = std::variant_size_v<ServerMessage::Value>;

// The opcode of each kind, in the order of ServerMessage::Value.
std::uint16_t server_message_opcode(std::size_t kind_index);

// Decodes one received frame; its request id is not looked at.
Result<ServerMessage, ProtocolError> decode_server_message(const Frame& frame);
// The same for a frame's payload that lies elsewhere (a reader's buffer), given its opcode.
Result<ServerMessage, ProtocolError> decode_server_message(std::uint16_t opcode, ByteSpan payload);

}  // namespace lorvane::protocol
