// The voice worker's decisions, without queues, threads or sockets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/protocol/records.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/voice/audio/audio_thread.hpp"

namespace lorvane::voice {

using Roster = std::map<std::uint64_t, std::string>;

// The first 8 participants of the list, without those muted or deafened; a later duplicate id
// replaces the earlier name.
void insert_unflagged_entries(std::vector<protocol::VoiceParticipant> participants, Roster& out);

// The percent to store for a local volume, or nothing when the command is to be ignored.
std::optional<std::uint8_t> accepted_volume(const std::map<std::string, std::uint8_t>& volumes,
                                            const std::string& user, std::uint8_t percent);

// What decides whether a captured frame goes out as a datagram.
struct FrameGate {
    std::optional<std::uint64_t> active_generation;  // set while a session is active
    bool audio_started = false;
    std::uint64_t talk_counter = 0;  // the shared counter now
    bool talking = false;
    bool muted = false;
    bool deafened = false;
    runtime::Instant now{};
};
bool frame_may_be_sent(const FrameGate& gate, const AudioEvent::Frame& frame);

// Whether a report last made at `last` may be made again at `now`.
bool report_due(std::optional<runtime::Instant> last, runtime::Instant now,
                runtime::Duration interval);

}  // namespace lorvane::voice
