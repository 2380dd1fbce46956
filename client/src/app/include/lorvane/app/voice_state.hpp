// The application core's view of voice: the room joined or being joined, the join generation
// and intents, devices, participants, talking marks, local volumes, flags and levels.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lorvane/app/intents.hpp"
#include "lorvane/app/types.hpp"
#include "lorvane/protocol/records.hpp"

namespace lorvane::app {

inline constexpr std::string_view kDefaultPushToTalkKey = "F9";

// A voice join request: the generation it was made under and its room.
struct VoiceJoinIntent {
    std::uint64_t generation = 0;
    std::uint64_t room = 0;

    bool operator==(const VoiceJoinIntent&) const = default;
};

struct VoiceState {
    std::optional<std::uint64_t> room;          // joined or being joined
    std::optional<std::uint64_t> session_id;    // the own voice session id
    std::uint64_t generation = 0;               // saturating; raised at every stop
    IntentQueue<VoiceJoinIntent> join_intents;  // join requests until their outcome
    std::string push_to_talk_key{kDefaultPushToTalkKey};
    std::optional<std::string> input_device;  // none: the system default
    std::optional<std::string> output_device;
    std::vector<std::string> input_devices;
    std::vector<std::string> output_devices;
    bool devices_listed = false;
    std::optional<Instant> mic_test_until;
    std::map<std::uint64_t, std::vector<protocol::VoiceParticipant>> participants;
    std::set<std::uint64_t> participant_requests;  // rooms whose list is being fetched
    std::map<std::string, Instant> talking_until;
    std::map<std::string, std::uint8_t> user_volumes;  // percent 0 to 200
    bool connected = false;
    bool muted = false;
    bool deafened = false;
    bool transmitting = false;
    bool radio_ducked = false;
    std::uint8_t input_level = 0;
    std::uint8_t mic_test_level = 0;

    // The state at start: no room, no devices, generation 0, key "F9", every flag off.
    static VoiceState create() { return VoiceState{}; }
};

}  // namespace lorvane::app
