#include "support/server_messages.hpp"

#include <stdexcept>
#include <type_traits>

#include "lorvane/protocol/field.hpp"

namespace lorvane::test {
namespace {

using protocol::Bytes;
using protocol::ServerMessage;

template <class R>
void must(R&& result) {
    if (!result) throw std::runtime_error("test encoder: " + result.error().message());
}

struct Writer {
    Bytes out;
    Writer& u(std::uint8_t tag, std::uint64_t v, std::size_t width) {
        must(protocol::put_uint(out, tag, v, width));
        return *this;
    }
    Writer& u64(std::uint8_t tag, std::uint64_t v) { return u(tag, v, 8); }
    Writer& u32(std::uint8_t tag, std::uint32_t v) { return u(tag, v, 4); }
    Writer& u16(std::uint8_t tag, std::uint16_t v) { return u(tag, v, 2); }
    Writer& b(std::uint8_t tag, bool v) {
        must(protocol::put_bool(out, tag, v));
        return *this;
    }
    Writer& s(std::uint8_t tag, std::string_view v) {
        must(protocol::put_str(out, tag, v));
        return *this;
    }
    Writer& bytes(std::uint8_t tag, protocol::ByteSpan v) {
        must(protocol::put_bytes(out, tag, v));
        return *this;
    }
    Writer& rec(std::uint8_t tag, const Bytes& nested) {
        must(protocol::put_struct(out, tag, nested));
        return *this;
    }
};

Bytes room_info(const protocol::RoomInfo& r) {
    return Writer{}
        .u64(1, r.room_id)
        .s(2, r.name)
        .s(3, r.topic)
        .s(4, r.owner)
        .u32(5, r.member_count)
        .out;
}
Bytes room_member(const protocol::RoomMember& m) {
    return Writer{}.s(1, m.user).b(2, m.online).out;
}
Bytes direct_peer(const protocol::DirectPeer& p) {
    return Writer{}.s(1, p.peer).u64(2, p.aux_number).out;
}
Bytes reaction(const protocol::ReactionSummary& r) {
    Writer w;
    w.s(1, r.key);
    for (const auto& user : r.users)
        w.s(2, user);
    return w.out;
}
Bytes message_record(const protocol::MessageRecord& m) {
    Writer w;
    w.u64(1, m.message_id).s(2, m.author).s(3, m.text).u64(4, m.sent_at_ms);
    if (m.reply) {
        w.rec(
            5,
            Writer{}.u64(1, m.reply->message_id).s(2, m.reply->author).s(3, m.reply->excerpt).out);
    }
    for (const auto& r : m.reactions)
        w.rec(6, reaction(r));
    return w.out;
}
Bytes participant(const protocol::VoiceParticipant& p) {
    return Writer{}.u64(1, p.session_id).s(2, p.user).b(3, p.muted).b(4, p.deafened).out;
}
Bytes track(const protocol::RadioTrack& t) {
    return Writer{}
        .u64(1, t.track_id)
        .s(2, t.title)
        .s(3, t.added_by)
        .u64(4, t.duration_ms)
        .u64(5, t.aux_number)
        .out;
}
Bytes radio_state(const protocol::RadioQueueState& s) {
    Writer w;
    w.u64(1, s.room_id);
    if (s.playing) w.rec(2, track(*s.playing));
    for (const auto& t : s.queue)
        w.rec(3, track(t));
    w.u64(4, s.position_ms)
        .u32(5, s.listeners)
        .u32(6, s.skip_votes)
        .u32(7, s.skip_needed)
        .b(8, s.voted);
    return w.out;
}
Bytes gif_hit(const protocol::GifHit& h) {
    return Writer{}
        .s(1, h.id)
        .s(2, h.title)
        .s(3, h.url)
        .u32(4, h.width)
        .u32(5, h.height)
        .u64(6, h.size)
        .out;
}
Bytes target(const protocol::ConversationTarget& t) {
    auto encoded = protocol::encode_conversation_target(t);
    must(encoded);
    return *encoded;
}

struct Encode {
    Bytes operator()(const ServerMessage::GifResults& m) {
        Writer w;
        for (const auto& h : m.hits)
            w.rec(1, gif_hit(h));
        return w.out;
    }
    Bytes operator()(const ServerMessage::Welcome& m) {
        return Writer{}
            .u16(1, m.version)
            .s(2, m.server_name)
            .u32(3, m.max_message_bytes)
            .u32(4, m.max_frame_length)
            .out;
    }
    Bytes operator()(const ServerMessage::Pong&) { return {}; }
    Bytes operator()(const ServerMessage::VoiceJoined& m) {
        Writer w;
        w.u64(1, m.room_id).u64(2, m.session_id).s(3, m.token.view()).u16(4, m.port);
        for (const auto& p : m.participants)
            w.rec(5, participant(p));
        return w.out;
    }
    Bytes operator()(const ServerMessage::VoiceParticipants& m) {
        Writer w;
        w.u64(1, m.room_id);
        for (const auto& p : m.participants)
            w.rec(2, participant(p));
        return w.out;
    }
    Bytes operator()(const ServerMessage::VoiceAuthorized& m) {
        return Writer{}.u64(1, m.confirm).out;
    }
    Bytes operator()(const ServerMessage::Capabilities& m) {
        Writer w;
        for (const auto& n : m.names)
            w.s(1, n);
        return w.out;
    }
    Bytes operator()(const ServerMessage::Ack&) { return {}; }
    Bytes operator()(const ServerMessage::Error& m) {
        return Writer{}.u16(1, m.code).s(2, m.message).out;
    }
    Bytes operator()(const ServerMessage::Authenticated& m) {
        Writer w;
        w.s(1, m.username);
        for (const auto& r : m.rooms)
            w.rec(2, room_info(r));
        for (const auto& p : m.peers)
            w.rec(3, direct_peer(p));
        return w.out;
    }
    Bytes operator()(const ServerMessage::RoomList& m) {
        Writer w;
        for (const auto& r : m.rooms)
            w.rec(1, room_info(r));
        return w.out;
    }
    Bytes operator()(const ServerMessage::RoomJoined& m) {
        Writer w;
        w.rec(1, room_info(m.room));
        for (const auto& x : m.members)
            w.rec(2, room_member(x));
        return w.out;
    }
    Bytes operator()(const ServerMessage::RoomMembers& m) {
        Writer w;
        w.u64(1, m.room_id);
        for (const auto& x : m.members)
            w.rec(2, room_member(x));
        return w.out;
    }
    Bytes operator()(const ServerMessage::MemberJoined& m) {
        return Writer{}.u64(1, m.room_id).s(2, m.user).out;
    }
    Bytes operator()(const ServerMessage::MemberLeft& m) {
        return Writer{}.u64(1, m.room_id).s(2, m.user).u(3, m.reason, 1).out;
    }
    Bytes operator()(const ServerMessage::TopicChanged& m) {
        return Writer{}.u64(1, m.room_id).s(2, m.topic).s(3, m.aux_text).out;
    }
    Bytes operator()(const ServerMessage::RemovedFromRoom& m) {
        return Writer{}.u64(1, m.room_id).s(2, m.actor).b(3, m.banned).out;
    }
    Bytes operator()(const ServerMessage::PresenceChanged& m) {
        return Writer{}.s(1, m.user).b(2, m.online).out;
    }
    Bytes operator()(const ServerMessage::MessageAccepted& m) {
        return Writer{}.u64(1, m.first).u64(2, m.second).out;
    }
    Bytes operator()(const ServerMessage::History& m) {
        Writer w;
        for (const auto& r : m.messages)
            w.rec(1, message_record(r));
        w.b(2, m.more);
        return w.out;
    }
    Bytes operator()(const ServerMessage::RoomMessage& m) {
        return Writer{}.u64(1, m.room_id).rec(2, message_record(m.message)).out;
    }
    Bytes operator()(const ServerMessage::DirectMessage& m) {
        return Writer{}.s(1, m.peer).rec(2, message_record(m.message)).out;
    }
    Bytes operator()(const ServerMessage::TypingChanged& m) {
        return Writer{}.rec(1, target(m.target)).s(2, m.user).b(3, m.active).out;
    }
    Bytes operator()(const ServerMessage::ReactionsChanged& m) {
        Writer w;
        w.rec(1, target(m.target)).u64(2, m.message_id);
        for (const auto& r : m.reactions)
            w.rec(3, reaction(r));
        return w.out;
    }
    Bytes operator()(const ServerMessage::RadioQueue& m) {
        return Writer{}.rec(1, radio_state(m.state)).out;
    }
    Bytes operator()(const ServerMessage::MediaTicket& m) {
        return Writer{}.s(1, m.ticket.view()).u64(2, m.size).out;
    }
    Bytes operator()(const ServerMessage::MediaReady& m) { return Writer{}.u64(1, m.confirm).out; }
    Bytes operator()(const ServerMessage::AttachmentTicket& m) {
        return Writer{}.s(1, m.ticket.view()).u64(2, m.size).out;
    }
    Bytes operator()(const ServerMessage::AttachmentReady& m) {
        return Writer{}.u64(1, m.confirm).out;
    }
    Bytes operator()(const ServerMessage::RadioAudio& m) {
        return Writer{}
            .u64(1, m.stream_key)
            .u64(2, m.track_id)
            .u64(3, m.position_ms)
            .u32(4, m.sample_rate)
            .u32(5, m.channels)
            .bytes(6, m.pcm)
            .out;
    }
};

}  // namespace

Bytes encode_server_payload(const ServerMessage& message) {
    return std::visit(Encode{}, message.value);
}

Bytes server_frame(const ServerMessage& message, std::uint32_t request_id) {
    return raw_frame(message.opcode(), request_id, encode_server_payload(message));
}

Bytes raw_frame(std::uint16_t opcode, std::uint32_t request_id, protocol::ByteSpan payload) {
    protocol::Frame frame{Bytes(payload.begin(), payload.end()), request_id, opcode};
    auto wire = protocol::encode_frame(frame);
    must(wire);
    return std::move(*wire);
}

ServerMessage welcome(std::uint32_t max_message_bytes, std::uint32_t max_frame_length,
                      std::uint16_t version) {
    return ServerMessage::Welcome{version, "test server", max_message_bytes, max_frame_length};
}

}  // namespace lorvane::test
