// The voice worker's decisions: what each command, connection outcome, audio report, datagram
// and tick does to the worker's state, as a list of actions for the worker loop to carry out in
// order. Nothing here waits, sends, touches a thread, a device or a connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/common/variant.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/runtime/instant.hpp"
#include "lorvane/voice/audio/audio_thread.hpp"
#include "lorvane/voice/messages.hpp"
#include "lorvane/voice/net/voice_connection.hpp"
#include "voice_rules.hpp"

namespace lorvane::voice {

struct VoiceAction : VariantAccess<VoiceAction> {
    // Report to the main loop, waiting up to kVoiceEventLimit. Refused: the loop asks
    // on_event_refused and carries that out, then goes on with the rest of the list.
    struct Emit {
        VoiceEvent event;
    };
    // Report without waiting; dropped when the queue is full or closed.
    struct Offer {
        VoiceEvent event;
    };
    // Queue on the audio thread, waiting up to kAudioCommandLimit. Refused: the rest of the list
    // is dropped and the loop carries out on_audio_refused(refused_notice) instead.
    struct SendAudio {
        AudioCommand command;
        std::optional<std::string> refused_notice;
    };
    // Queue on the audio thread without waiting; a refused command is dropped. With `nudge`, an
    // accepted one has the thread look at its commands now.
    struct OfferAudio {
        AudioCommand command;
        bool nudge = false;
    };
    // Stop on the audio thread, waiting up to kAudioCommandLimit; refused: the thread is marked
    // failed.
    struct StopAudio {};
    // Close the capture gate: talking cleared, talk counter counted.
    struct EndTalk {};
    // Tell the audio thread to stop for good and close the capture gate.
    struct MarkAudioFailed {};
    struct CloseLink {};
    // Keep the link that the connection attempt just gave as the session's link.
    struct KeepLink {};
    // Abort a running connection attempt and wait for it; its outcome is dropped.
    struct AbortConnection {};
    struct Connect {
        VoiceConnectionInputs inputs;
    };
    // Sent on the session's link when there is one.
    struct SendDatagram {
        std::vector<std::uint8_t> bytes;
    };

    using Value =
        std::variant<Emit, Offer, SendAudio, OfferAudio, StopAudio, EndTalk, MarkAudioFailed,
                     CloseLink, KeepLink, AbortConnection, Connect, SendDatagram>;
    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, VoiceAction>>>
    VoiceAction(V&& v) : value(std::forward<V>(v)) {}
};

using VoiceActions = std::vector<VoiceAction>;

// The shared push-to-talk state as the audio thread left it, read by the loop at the moment.
struct TalkState {
    bool talking = false;
    std::uint64_t talk_counter = 0;
};

class VoiceCore {
public:
    VoiceCore(config::ServerEndpoint endpoint, runtime::Instant now)
        : endpoint_(std::move(endpoint)), last_level_report_(now) {}

    VoiceActions on_command(VoiceCommand command);
    // The connection attempt ended: connected (no error), or its error text.
    VoiceActions on_connection_outcome(std::optional<std::string> error, runtime::Instant now);
    VoiceActions on_audio_event(AudioEvent event, TalkState talk, runtime::Instant now);
    // The session beat: the audio start limit, then push-to-talk.
    VoiceActions on_tick(runtime::Instant now, TalkState talk);
    VoiceActions on_datagram(const std::vector<std::uint8_t>& bytes);
    VoiceActions on_link_failed(std::string_view error);
    // The audio thread's report queue closed.
    VoiceActions on_audio_gone();
    // A SendAudio was refused; `notice` is the one that action carried.
    VoiceActions on_audio_refused(std::optional<std::string> notice);
    // An Emit was refused: the main loop is not taking events.
    VoiceActions on_event_refused();
    // Ends any session (the worker's way out).
    VoiceActions end_session();

    bool session_active() const { return active_.has_value(); }
    bool join_pending() const { return pending_join_.has_value(); }
    bool audio_started() const { return active_ && !audio_start_deadline_; }
    bool transmitting() const { return transmitting_; }
    bool muted() const { return muted_; }
    bool deafened() const { return deafened_; }
    const Roster& roster() const { return roster_; }
    const config::ServerEndpoint& endpoint() const { return endpoint_; }

private:
    struct ActiveSession {
        std::uint64_t generation = 0;
        std::uint64_t own_session = 0;
    };
    struct PendingJoin {
        std::string ptt_key;
        std::optional<std::string> input_device;
        std::optional<std::string> output_device;
        std::uint64_t generation = 0;
        std::uint64_t voice_session = 0;
        bool muted = false;
        bool deafened = false;
    };

    bool is_active(std::uint64_t generation) const {
        return active_ && active_->generation == generation;
    }
    void end_voice_session(VoiceActions& out);
    void fail_voice_session(VoiceActions& out, std::string message);
    void poll_push_to_talk(VoiceActions& out, bool talking);
    void update_voice_roster(VoiceActions& out,
                             std::vector<protocol::VoiceParticipant> participants);
    void send_frame(VoiceActions& out, AudioEvent::Frame& frame, TalkState talk,
                    runtime::Instant now) const;

    std::optional<ActiveSession> active_;
    config::ServerEndpoint endpoint_;
    std::optional<PendingJoin> pending_join_;
    runtime::Instant last_level_report_;
    std::optional<runtime::Instant> audio_start_deadline_;
    Roster roster_;
    std::map<std::string, std::uint8_t> volumes_;
    std::map<std::string, runtime::Instant> talk_reports_;
    bool muted_ = false;
    bool deafened_ = false;
    bool transmitting_ = false;
};

}  // namespace lorvane::voice
