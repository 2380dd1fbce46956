/*
 * Turns plain test values into the decoded server messages and network events that an App takes
 * in. Small builders make the records first, a message builder wraps them in one alternative of
 * ServerMessage, and net_message adds the session and request id that make it a NetEvent. progress
 * skips the middle step, since a connection step carries no server message. Nothing is shared
 * between calls, so they can be made in whatever order a test needs. Strings and lists come in by
 * value and are moved on, so a caller keeps its own copy unless it moves it in.
 */
#include "app/support/messages.hpp"

namespace lorvane::apptest {

using M = protocol::ServerMessage;

protocol::RoomInfo room_info(std::uint64_t room_id, std::string name, std::string topic,
                             std::string owner, std::uint32_t members) {
    // The braces fill the fields by position. Topic and owner are both strings, so swapping them
    // here would still compile and give wrong rooms.
    return protocol::RoomInfo{room_id, std::move(name), std::move(topic), std::move(owner),
                              members};
}

protocol::MessageRecord record(std::uint64_t message_id, std::string author, std::string text,
                               std::uint64_t sent_at_ms) {
    // Four fields are set by name and the rest of the record keeps its defaults. A test that needs
    // another field sets it on the returned record before wrapping it.
    protocol::MessageRecord r;
    r.message_id = message_id;
    r.author = std::move(author);
    r.text = std::move(text);
    r.sent_at_ms = sent_at_ms;
    return r;
}

protocol::VoiceParticipant participant(std::uint64_t session_id, std::string user) {
    // Both trailing flags start false; a test that needs one true changes the returned value.
    return protocol::VoiceParticipant{session_id, std::move(user), false, false};
}

protocol::ServerMessage welcome(std::string server_name, std::uint32_t max_message_bytes) {
    // The first and last values are the same in every test; the name and the message limit are
    // what a caller can vary.
    return M::Welcome{1, std::move(server_name), max_message_bytes, 1048576};
}

protocol::ServerMessage authenticated(std::string username, std::vector<protocol::RoomInfo> rooms,
                                      std::vector<std::string> peers) {
    // The peer list starts empty because callers pass bare names, and each name has to be wrapped
    // in a DirectPeer first.
    M::Authenticated message{std::move(username), std::move(rooms), {}};
    // The loop variable is a non-const reference so that each name can be moved out of the
    // parameter. Order is kept: bob, eve gives two peers, bob first, each with 0 as its second
    // field.
    for (std::string& peer : peers)
        message.peers.push_back(protocol::DirectPeer{std::move(peer), 0});
    return message;
}

protocol::ServerMessage capabilities(std::vector<std::string> names) {
    return M::Capabilities{std::move(names)};
}

protocol::ServerMessage ack() {
    return M::Ack{};
}

protocol::ServerMessage error(std::uint16_t code, std::string text) {
    return M::Error{code, std::move(text)};
}

protocol::ServerMessage room_joined(protocol::RoomInfo room,
                                    std::vector<protocol::RoomMember> members) {
    return M::RoomJoined{std::move(room), std::move(members)};
}

protocol::ServerMessage room_members(std::uint64_t room_id,
                                     std::vector<protocol::RoomMember> members) {
    return M::RoomMembers{room_id, std::move(members)};
}

protocol::ServerMessage room_message(std::uint64_t room_id, protocol::MessageRecord message) {
    return M::RoomMessage{room_id, std::move(message)};
}

protocol::ServerMessage direct_message(std::string peer, protocol::MessageRecord message) {
    return M::DirectMessage{std::move(peer), std::move(message)};
}

protocol::ServerMessage history(std::vector<protocol::MessageRecord> messages, bool more) {
    return M::History{std::move(messages), more};
}

protocol::ServerMessage message_accepted(std::uint64_t message_id, std::uint64_t sent_at_ms) {
    // Both arguments are 64-bit numbers, so the compiler would not notice them swapped: the
    // message id goes first.
    return M::MessageAccepted{message_id, sent_at_ms};
}

protocol::ServerMessage typing_changed(protocol::ConversationTarget target, std::string user,
                                       bool active) {
    return M::TypingChanged{std::move(target), std::move(user), active};
}

protocol::ServerMessage voice_joined(std::uint64_t room_id, std::uint64_t session_id,
                                     std::string token, std::uint16_t port,
                                     std::vector<protocol::VoiceParticipant> participants) {
    // The token is wrapped as a SecretString here so that tests can pass plain text. Room id and
    // session id share a type, so their order matters.
    return M::VoiceJoined{room_id, session_id, protocol::SecretString(std::move(token)), port,
                          std::move(participants)};
}

protocol::ServerMessage radio_queue(protocol::RadioQueueState state) {
    return M::RadioQueue{std::move(state)};
}

protocol::ServerMessage media_ticket(std::string ticket, std::uint64_t size) {
    return M::MediaTicket{protocol::SecretString(std::move(ticket)), size};
}

protocol::ServerMessage attachment_ticket(std::string ticket, std::uint64_t size) {
    return M::AttachmentTicket{protocol::SecretString(std::move(ticket)), size};
}

protocol::ServerMessage gif_results(std::vector<protocol::GifHit> hits) {
    return M::GifResults{std::move(hits)};
}

protocol::ServerMessage room_list(std::vector<protocol::RoomInfo> rooms) {
    return M::RoomList{std::move(rooms)};
}

protocol::ServerMessage member_joined(std::uint64_t room_id, std::string user) {
    return M::MemberJoined{room_id, std::move(user)};
}

protocol::ServerMessage member_left(std::uint64_t room_id, std::string user) {
    // The last field is fixed at 0; a test that depends on it has to build M::MemberLeft itself.
    return M::MemberLeft{room_id, std::move(user), 0};
}

protocol::ServerMessage topic_changed(std::uint64_t room_id, std::string topic) {
    // The third string is left empty, so a test cannot set it through this builder.
    return M::TopicChanged{room_id, std::move(topic), ""};
}

protocol::ServerMessage removed_from_room(std::uint64_t room_id, std::string actor, bool banned) {
    return M::RemovedFromRoom{room_id, std::move(actor), banned};
}

protocol::ServerMessage presence_changed(std::string user, bool online) {
    return M::PresenceChanged{std::move(user), online};
}

protocol::ServerMessage reactions_changed(protocol::ConversationTarget target,
                                          std::uint64_t message_id,
                                          std::vector<protocol::ReactionSummary> reactions) {
    return M::ReactionsChanged{std::move(target), message_id, std::move(reactions)};
}

protocol::ServerMessage voice_participants(std::uint64_t room_id,
                                           std::vector<protocol::VoiceParticipant> participants) {
    return M::VoiceParticipants{room_id, std::move(participants)};
}

net::NetEvent net_message(protocol::ServerMessage message, std::uint64_t session,
                          std::uint32_t request_id) {
    // The session and request id sit beside the message, not inside it, so one message can be sent
    // for several sessions to test how the App tells them apart.
    return net::NetEvent::Message{std::move(message), session, request_id};
}

net::NetEvent progress(std::uint64_t session, net::ConnectStep step) {
    return net::NetEvent::Progress{session, step};
}

}  // namespace lorvane::apptest
