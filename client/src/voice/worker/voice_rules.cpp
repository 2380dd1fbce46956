/*
 * Pure checks behind VoiceCore's decisions: who is in the roster, which volume is stored, whether
 * a captured frame is sent and whether a report is due. Time and state come in as arguments.
 */
#include "voice_rules.hpp"

#include "lorvane/protocol/names.hpp"

#include <algorithm>

#include "lorvane/voice/worker/voice_worker.hpp"

namespace lorvane::voice {

void insert_unflagged_entries(std::vector<protocol::VoiceParticipant> participants, Roster& out) {
    // The cut comes before the filter: of ten participants with two of the first eight muted, six
    // are kept and the last two are not moved up.
    if (participants.size() > kRosterSize) participants.resize(kRosterSize);
    for (protocol::VoiceParticipant& p : participants) {
        if (p.muted || p.deafened) continue;
        out[p.session_id] = std::move(p.user);
    }
}

std::optional<std::uint8_t> accepted_volume(const std::map<std::string, std::uint8_t>& volumes,
                                            const std::string& user, std::uint8_t percent) {
    if (!protocol::is_valid_username(user)) return std::nullopt;
    // A full table still lets a user already in it change volume.
    if (volumes.size() >= kMaxVolumeUsers && !volumes.contains(user)) return std::nullopt;
    return std::min(percent, kMaxVolumePercent);
}

bool frame_may_be_sent(const FrameGate& gate, const AudioEvent::Frame& frame) {
    if (!gate.active_generation || *gate.active_generation != frame.generation) return false;
    if (!gate.audio_started) return false;
    // A different counter means the frame belongs to an earlier talk.
    if (frame.talk_counter != gate.talk_counter) return false;
    if (gate.now - frame.captured_at > kFrameAgeLimit) return false;
    if (frame.kind == FRAME_KIND_AUDIO) return !gate.muted && !gate.deafened && gate.talking;
    return true;
}

bool report_due(std::optional<runtime::Instant> last, runtime::Instant now,
                runtime::Duration interval) {
    return !last || now - *last >= interval;
}

}  // namespace lorvane::voice
