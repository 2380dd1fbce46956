// Builders of decoded server messages and their records, for feeding the App as the network
// task would: net_message(room_message(7, record(41, "alice", "hi")), session).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lorvane/net/messages.hpp"
#include "lorvane/protocol/message.hpp"
#include "lorvane/protocol/records.hpp"

namespace lorvane::apptest {

// Two arguments are enough: room_info(1, "general") gives an empty topic, the owner "owner" and a
// member count of 1. The count is a plain number and is not checked against a member list.
protocol::RoomInfo room_info(std::uint64_t room_id, std::string name, std::string topic = "",
                             std::string owner = "owner", std::uint32_t members = 1);
// The time stays 0 unless the test passes one, so records built without it all tie when compared
// by time.
protocol::MessageRecord record(std::uint64_t message_id, std::string author, std::string text,
                               std::uint64_t sent_at_ms = 0);
// The participant starts with both of its flags false.
protocol::VoiceParticipant participant(std::uint64_t session_id, std::string user);

// welcome() alone gives the name "test server" and a limit of 4000 bytes; pass a smaller limit to
// reach it with short texts.
protocol::ServerMessage welcome(std::string server_name = "test server",
                                std::uint32_t max_message_bytes = 4000);
// Peers are given by name alone. With just a user name, the reply lists no rooms and no peers.
protocol::ServerMessage authenticated(std::string username,
                                      std::vector<protocol::RoomInfo> rooms = {},
                                      std::vector<std::string> peers = {});
protocol::ServerMessage capabilities(std::vector<std::string> names);
protocol::ServerMessage ack();
protocol::ServerMessage error(std::uint16_t code, std::string text);
// The member list is empty unless given, whatever count the room info carries.
protocol::ServerMessage room_joined(protocol::RoomInfo room,
                                    std::vector<protocol::RoomMember> members = {});
protocol::ServerMessage room_members(std::uint64_t room_id,
                                     std::vector<protocol::RoomMember> members);
// Id, author, text and time all come from the record; the room id is stated separately and nothing
// ties the two together.
protocol::ServerMessage room_message(std::uint64_t room_id, protocol::MessageRecord message);
protocol::ServerMessage direct_message(std::string peer, protocol::MessageRecord message);
// The flag is false by default; pass true for a page that has more behind it.
protocol::ServerMessage history(std::vector<protocol::MessageRecord> messages, bool more = false);
protocol::ServerMessage message_accepted(std::uint64_t message_id, std::uint64_t sent_at_ms = 0);
// Reports typing as started by default; pass false for the event that ends it.
protocol::ServerMessage typing_changed(protocol::ConversationTarget target, std::string user,
                                       bool active = true);
// The token is passed as plain text and wrapped inside. All five arguments are required, so a test
// without participants passes an empty list.
protocol::ServerMessage voice_joined(std::uint64_t room_id, std::uint64_t session_id,
                                     std::string token, std::uint16_t port,
                                     std::vector<protocol::VoiceParticipant> participants);
protocol::ServerMessage radio_queue(protocol::RadioQueueState state);
protocol::ServerMessage media_ticket(std::string ticket, std::uint64_t size);
protocol::ServerMessage attachment_ticket(std::string ticket, std::uint64_t size);
protocol::ServerMessage gif_results(std::vector<protocol::GifHit> hits);
protocol::ServerMessage room_list(std::vector<protocol::RoomInfo> rooms);
protocol::ServerMessage member_joined(std::uint64_t room_id, std::string user);
protocol::ServerMessage member_left(std::uint64_t room_id, std::string user);
protocol::ServerMessage topic_changed(std::uint64_t room_id, std::string topic);
protocol::ServerMessage removed_from_room(std::uint64_t room_id, std::string actor, bool banned);
protocol::ServerMessage presence_changed(std::string user, bool online);
protocol::ServerMessage reactions_changed(protocol::ConversationTarget target,
                                          std::uint64_t message_id,
                                          std::vector<protocol::ReactionSummary> reactions);
protocol::ServerMessage voice_participants(std::uint64_t room_id,
                                           std::vector<protocol::VoiceParticipant> participants);

// The network events that carry them.
net::NetEvent net_message(protocol::ServerMessage message, std::uint64_t session,
                          std::uint32_t request_id = 0);
// Carries a connection step instead of a server message; the session says which connection attempt
// it belongs to.
net::NetEvent progress(std::uint64_t session, net::ConnectStep step);

}  // namespace lorvane::apptest
