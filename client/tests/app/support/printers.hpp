// Readable text for the values app tests compare, so a failed comparison shows what differs:
// "Request(s1, SendRoomMessage{room_id=7, text=\"hi\"}, conversation=room 7)".
#pragma once

#include <ostream>
#include <string>

#include "lorvane/app/effect.hpp"
#include "lorvane/protocol/request.hpp"
#include "lorvane/radio/messages.hpp"
#include "lorvane/voice/messages.hpp"

namespace lorvane::apptest {

std::string describe(const protocol::ClientRequest& request);
std::string describe(const voice::VoiceCommand& command);
std::string describe(const radio::RadioCommand& command);
std::string describe(const app::Effect& effect);
std::string describe(const app::Effects& effects);
std::string describe(const protocol::ConversationKey& key);
// The kinds of the effects in order, for tables: "Prepare Cancel ReserveAttachment Image ..."
// (attachment requests by their kind, network requests by their request's kind, others by
// their own).
std::string effect_kinds(const app::Effects& effects);

}  // namespace lorvane::apptest

// GoogleTest finds these by argument-dependent lookup.
namespace lorvane::app {
void PrintTo(const Effect& effect, std::ostream* os);
}  // namespace lorvane::app
namespace lorvane::protocol {
void PrintTo(const ClientRequest& request, std::ostream* os);
void PrintTo(const ConversationKey& key, std::ostream* os);
}  // namespace lorvane::protocol
namespace lorvane::voice {
void PrintTo(const VoiceCommand& command, std::ostream* os);
}  // namespace lorvane::voice
namespace lorvane::radio {
void PrintTo(const RadioCommand& command, std::ostream* os);
}  // namespace lorvane::radio
