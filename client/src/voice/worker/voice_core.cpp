/*
 * Turns each input of the voice worker into a list of actions, changing its own state at once and
 * leaving every wait and send to whoever runs the list. A Join sets pending_join_, a connection
 * outcome without error turns that into active_ with a start deadline, and the audio thread's
 * Started report clears the deadline; frames, datagrams and push-to-talk reports pass only from
 * then on. Generation numbers tie audio reports and participant lists to their session, so late
 * ones from an earlier session are dropped. The order of actions within a list matters, because a
 * refused SendAudio drops what follows it.
 */
#include "voice_core.hpp"

#include <utility>

#include "lorvane/protocol/voice_packet.hpp"
#include "lorvane/voice/worker/voice_worker.hpp"

namespace lorvane::voice {

std::string audio_worker_unavailable_text(std::string_view error) {
    return "Voice audio worker unavailable: " + std::string(error);
}

std::string could_not_join_text(std::string_view error) {
    return "Could not join voice: " + std::string(error);
}

std::string voice_disconnected_text(std::string_view error) {
    return "Voice disconnected: " + std::string(error);
}

// Resets the session state and lists the matching I/O, whether or not a session exists, so a Join
// or Leave also sends Stop to an audio thread with no session. The capture gate and link close
// before the two actions that may wait, AbortConnection and StopAudio. muted_, deafened_,
// endpoint_ and volumes_ outlive the session. No event is emitted here; fail_voice_session adds
// Ended where the main loop must be told.
void VoiceCore::end_voice_session(VoiceActions& out) {
    out.emplace_back(VoiceAction::EndTalk{});
    active_.reset();
    audio_start_deadline_.reset();
    transmitting_ = false;
    pending_join_.reset();
    out.emplace_back(VoiceAction::CloseLink{});
    roster_.clear();
    talk_reports_.clear();
    out.emplace_back(VoiceAction::AbortConnection{});
    out.emplace_back(VoiceAction::StopAudio{});
}

void VoiceCore::fail_voice_session(VoiceActions& out, std::string message) {
    // The generation has to be read before end_voice_session clears both places it can come from.
    // With neither a session nor a pending join, the teardown actions still go out but no Ended
    // event does.
    std::optional<std::uint64_t> generation;
    if (active_) {
        generation = active_->generation;
    } else if (pending_join_) {
        generation = pending_join_->generation;
    }
    end_voice_session(out);
    if (generation)
        out.emplace_back(VoiceAction::Emit{VoiceEvent::Ended{std::move(message), *generation}});
}

// Reports push-to-talk only when the effective state changes. With the key held and transmitting_
// true, a SetMuted leaves transmitting_ as it is; the next poll computes wanted as false, differs,
// and emits Transmitting false once.
void VoiceCore::poll_push_to_talk(VoiceActions& out, bool talking) {
    if (!audio_started()) return;
    const bool wanted = talking && !muted_ && !deafened_;
    if (wanted == transmitting_) return;
    transmitting_ = wanted;
    out.emplace_back(VoiceAction::Emit{VoiceEvent::Transmitting{active_->generation, wanted}});
}

void VoiceCore::update_voice_roster(VoiceActions& out,
                                    std::vector<protocol::VoiceParticipant> participants) {
    // Built from empty and swapped in whole, so people who left or are now muted or deafened drop
    // out. The audio thread gets only the ids, in ascending order, while the names stay here for
    // on_datagram.
    Roster roster;
    insert_unflagged_entries(std::move(participants), roster);
    roster_ = std::move(roster);
    AudioCommand::Roster ids;
    for (const auto& [id, user] : roster_)
        ids.sessions.push_back(id);
    out.emplace_back(VoiceAction::OfferAudio{std::move(ids)});
}

void VoiceCore::send_frame(VoiceActions& out, AudioEvent::Frame& frame, TalkState talk,
                           runtime::Instant now) const {
    const FrameGate gate{active_ ? std::optional(active_->generation) : std::nullopt,
                         audio_started(),
                         talk.talk_counter,
                         talk.talking,
                         muted_,
                         deafened_,
                         now};
    // Past this gate active_ is known to be set, since a frame without an active generation is
    // refused; the use of active_->own_session below relies on it.
    if (!frame_may_be_sent(gate, frame)) return;
    protocol::VoicePacket packet;
    packet.payload = std::move(frame.payload);
    packet.session = active_->own_session;
    packet.seq = frame.sequence;
    packet.timestamp = frame.timestamp;
    // Every kind other than FRAME_KIND_AUDIO goes out as Empty. These frames pass the gate even
    // when muted or after the key is released.
    packet.kind = frame.kind == FRAME_KIND_AUDIO ? protocol::VoicePacketKind::Audio
                                                 : protocol::VoicePacketKind::Empty;
    auto bytes = protocol::encode_voice_packet(packet);
    // A packet that cannot be encoded is dropped without an event; the session goes on.
    if (bytes) out.emplace_back(VoiceAction::SendDatagram{std::move(*bytes)});
}

VoiceActions VoiceCore::on_command(VoiceCommand command) {
    VoiceActions out;
    std::visit(
        Overloaded{
            [&](VoiceCommand::SetServer& c) {
                // The new endpoint serves the next Join; nothing reconnects by itself.
                end_voice_session(out);
                endpoint_ = std::move(c.endpoint);
            },
            [&](VoiceCommand::Join& c) {
                // Must come first: it clears pending_join_ and roster_, which are filled again
                // below, and its AbortConnection has to run before the new Connect.
                end_voice_session(out);
                muted_ = c.muted;
                deafened_ = c.deafened;
                update_voice_roster(out, std::move(c.participants));
                // Holds what Start will need once the link is up. The token is not kept, as it
                // moves into the Connect action.
                pending_join_ =
                    PendingJoin{c.ptt_key,       c.input_device, c.output_device, c.generation,
                                c.voice_session, c.muted,        c.deafened};
                VoiceConnectionInputs inputs{endpoint_, c.port, std::move(c.token),
                                             c.voice_session};
                out.emplace_back(VoiceAction::Connect{std::move(inputs)});
            },
            [&](VoiceCommand::Leave&) { end_voice_session(out); },
            [&](VoiceCommand::SetMuted& c) {
                // EndTalk goes ahead of the queued command so that capture stops without waiting
                // for the audio thread. The pending join is updated too, because Start takes its
                // flags from there: a mute made while connecting would otherwise be lost at the
                // start.
                muted_ = c.muted;
                if (c.muted) out.emplace_back(VoiceAction::EndTalk{});
                if (pending_join_) pending_join_->muted = c.muted;
                out.emplace_back(VoiceAction::SendAudio{AudioCommand::SetMuted{c.muted}, {}});
            },
            [&](VoiceCommand::SetDeafened& c) {
                deafened_ = c.deafened;
                if (c.deafened) out.emplace_back(VoiceAction::EndTalk{});
                if (pending_join_) pending_join_->deafened = c.deafened;
                out.emplace_back(VoiceAction::SendAudio{AudioCommand::SetDeafened{c.deafened}, {}});
            },
            [&](VoiceCommand::SetUserVolume& c) {
                // Accepted volumes are kept even with no session, and on_connection_outcome sends
                // them again after each Start.
                const auto percent = accepted_volume(volumes_, c.user, c.percent);
                if (!percent) return;
                volumes_[c.user] = *percent;
                out.emplace_back(
                    VoiceAction::SendAudio{AudioCommand::SetUserVolume{c.user, *percent}, {}});
            },
            [&](VoiceCommand::Participants& c) {
                // A pending join counts as well, so a list that arrives during connecting is not
                // lost.
                if (is_active(c.generation) ||
                    (pending_join_ && pending_join_->generation == c.generation)) {
                    update_voice_roster(out, std::move(c.participants));
                }
            },
            [&](VoiceCommand::ListDevices&) {
                out.emplace_back(VoiceAction::SendAudio{AudioCommand::ListDevices{},
                                                        std::string(kAudioDevicesUnavailable)});
            },
            [&](VoiceCommand::MicTest& c) {
                // Checked before anything is queued, so a mic test does not reach the audio thread
                // during a session or a join.
                if (active_ || pending_join_) {
                    out.emplace_back(VoiceAction::Emit{
                        VoiceEvent::Notice{std::string(kLeaveBeforeMicTest), true}});
                    return;
                }
                out.emplace_back(VoiceAction::SendAudio{AudioCommand::MicTest{c.input_device},
                                                        std::string(kMicTestUnavailable)});
            },
        },
        command.value);
    return out;
}

VoiceActions VoiceCore::on_connection_outcome(std::optional<std::string> error,
                                              runtime::Instant now) {
    VoiceActions out;
    if (!pending_join_) return out;  // a link in the outcome is closed as it goes
    // Moved out and cleared first, so a session is never both pending and active.
    PendingJoin join = std::move(*pending_join_);
    pending_join_.reset();
    if (!error) {
        active_ = ActiveSession{join.generation, join.voice_session};
        // While this is set the session is active but audio_started() is false. Started clears it;
        // otherwise on_tick ends the session.
        audio_start_deadline_ = now + kAudioStartLimit;
        // Has to precede the SendAudio actions: if Start is refused the rest of this list is
        // dropped, and only a link already kept is reached by the CloseLink that follows from
        // on_audio_refused.
        out.emplace_back(VoiceAction::KeepLink{});
        out.emplace_back(VoiceAction::SendAudio{
            AudioCommand::Start{join.generation, join.ptt_key, join.input_device,
                                join.output_device, join.muted, join.deafened},
            {}});
        for (const auto& [user, percent] : volumes_) {
            out.emplace_back(
                VoiceAction::SendAudio{AudioCommand::SetUserVolume{user, percent}, {}});
        }
        return out;
    }
    // No teardown is needed, as no link was kept and Start was not sent.
    out.emplace_back(
        VoiceAction::Emit{VoiceEvent::Ended{could_not_join_text(*error), join.generation}});
    return out;
}

VoiceActions VoiceCore::on_audio_event(AudioEvent event, TalkState talk, runtime::Instant now) {
    VoiceActions out;
    std::visit(
        Overloaded{
            [&](AudioEvent::Started& e) {
                if (!is_active(e.generation)) return;
                audio_start_deadline_.reset();
                out.emplace_back(VoiceAction::Emit{VoiceEvent::Connected{e.generation}});
            },
            [&](AudioEvent::Frame& e) { send_frame(out, e, talk, now); },
            [&](AudioEvent::TalkStateChanged& e) {
                // Uses the talk state read by the loop for this call, not one carried in the
                // event, so several queued changes collapse into the current state.
                if (is_active(e.generation)) poll_push_to_talk(out, talk.talking);
            },
            [&](AudioEvent::Level& e) {
                // One limit covers mic test and session levels together. It counts from
                // construction, so the first level also waits for a full interval.
                if (!report_due(last_level_report_, now, kLevelReportInterval)) return;
                last_level_report_ = now;
                // Generation 0 marks reports of a mic test, which belongs to no session.
                if (e.generation == 0) {
                    out.emplace_back(VoiceAction::Offer{VoiceEvent::MicTestLevel{e.percent}});
                } else if (is_active(e.generation)) {
                    out.emplace_back(
                        VoiceAction::Offer{VoiceEvent::InputLevel{e.generation, e.percent}});
                }
            },
            [&](AudioEvent::Talking& e) {
                if (!is_active(e.generation)) return;
                // The limit is kept per user, so one speaker does not hold back another. A user
                // without an entry is reported at once, and end_voice_session empties the table.
                auto it = talk_reports_.find(e.user);
                if (it != talk_reports_.end() &&
                    !report_due(it->second, now, kTalkingReportInterval)) {
                    return;
                }
                talk_reports_[e.user] = now;
                out.emplace_back(VoiceAction::Offer{VoiceEvent::Talking{e.user, e.generation}});
            },
            [&](AudioEvent::Devices& e) {
                out.emplace_back(VoiceAction::Emit{
                    VoiceEvent::Devices{std::move(e.inputs), std::move(e.outputs)}});
            },
            [&](AudioEvent::Failed& e) {
                // A failure with generation 0 becomes a notice and leaves the session state alone;
                // one from an earlier session is ignored.
                if (e.generation == 0) {
                    out.emplace_back(
                        VoiceAction::Emit{VoiceEvent::Notice{std::move(e.message), true}});
                } else if (is_active(e.generation)) {
                    fail_voice_session(out, std::move(e.message));
                }
            },
        },
        event.value);
    return out;
}

VoiceActions VoiceCore::on_tick(runtime::Instant now, TalkState talk) {
    VoiceActions out;
    // The limit is inclusive: a tick exactly at the deadline ends the session. Before that the
    // poll below does nothing, because audio_started() is still false.
    if (audio_start_deadline_ && now >= *audio_start_deadline_) {
        fail_voice_session(out, std::string(kAudioInitTimedOut));
    } else {
        poll_push_to_talk(out, talk.talking);
    }
    return out;
}

VoiceActions VoiceCore::on_datagram(const std::vector<std::uint8_t>& bytes) {
    VoiceActions out;
    // Before Started the audio thread is not ready to play, so packets are dropped before the cost
    // of decoding.
    if (deafened_ || audio_start_deadline_) return out;
    auto packet = protocol::decode_voice_packet(bytes);
    if (!packet || !active_ || packet->session == active_->own_session) return out;
    // Muted and deafened participants are not in the roster, so their packets stop here, as do
    // those of unknown sessions.
    auto it = roster_.find(packet->session);
    if (it == roster_.end()) return out;
    out.emplace_back(
        VoiceAction::OfferAudio{AudioCommand::Packet{it->second, std::move(*packet)}, true});
    return out;
}

VoiceActions VoiceCore::on_link_failed(std::string_view error) {
    VoiceActions out;
    fail_voice_session(out, voice_disconnected_text(error));
    return out;
}

VoiceActions VoiceCore::on_audio_gone() {
    VoiceActions out;
    fail_voice_session(out, std::string(kAudioWorkerStopped));
    return out;
}

VoiceActions VoiceCore::on_audio_refused(std::optional<std::string> notice) {
    VoiceActions out;
    // This list holds no SendAudio, so carrying it out cannot lead back here. The notice comes
    // last and is the only event when no session or join existed, as with a refused ListDevices.
    out.emplace_back(VoiceAction::MarkAudioFailed{});
    fail_voice_session(out, std::string(kAudioWorkerGone));
    if (notice) out.emplace_back(VoiceAction::Emit{VoiceEvent::Notice{std::move(*notice), true}});
    return out;
}

VoiceActions VoiceCore::on_event_refused() {
    // The main loop is not taking events: the session cannot be shown, so it goes.
    VoiceActions out;
    // Holds no Emit, so a main loop that still takes nothing cannot cause a second round of this.
    out.emplace_back(VoiceAction::EndTalk{});
    out.emplace_back(VoiceAction::CloseLink{});
    active_.reset();
    out.emplace_back(VoiceAction::MarkAudioFailed{});
    return out;
}

VoiceActions VoiceCore::end_session() {
    VoiceActions out;
    end_voice_session(out);
    return out;
}

}  // namespace lorvane::voice
