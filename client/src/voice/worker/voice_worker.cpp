#include "lorvane/voice/worker/voice_worker.hpp"

#include <optional>
#include <utility>

#include "lorvane/common/variant.hpp"
#include "lorvane/protocol/voice_packet.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "voice_rules.hpp"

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

namespace {

using runtime::Instant;
using ConnectOutcome = Result<VoiceLink, std::string>;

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

struct VoiceWorkerState {
    VoiceWorkerState(runtime::Runtime& r, main::ServerEndpoint ep,
                     runtime::Receiver<VoiceCommand> cmds, runtime::Sender<VoiceEvent> evs,
                     AudioThreadHandle a, runtime::Receiver<AudioEvent> aevs, VoiceConnector c)
        : rt(&r),
          endpoint(std::move(ep)),
          last_level_report(r.now()),
          commands(std::move(cmds)),
          events(std::move(evs)),
          audio(std::move(a)),
          audio_events(std::move(aevs)),
          connect(std::move(c)) {}

    runtime::Runtime* rt;
    std::optional<ActiveSession> active;
    main::ServerEndpoint endpoint;
    std::optional<PendingJoin> pending_join;
    Instant last_level_report;
    std::optional<Instant> audio_start_deadline;
    runtime::Receiver<VoiceCommand> commands;
    runtime::Sender<VoiceEvent> events;
    AudioThreadHandle audio;
    runtime::Receiver<AudioEvent> audio_events;
    Roster roster;
    std::map<std::string, std::uint8_t> volumes;
    std::map<std::string, Instant> talk_reports;
    runtime::Task<ConnectOutcome> connection_task;
    VoiceLink link;
    bool muted = false;
    bool deafened = false;
    bool transmitting = false;
    VoiceConnector connect;

    Instant now() const { return rt->now(); }
    // The session's audio has started exactly when no start deadline is set.
    bool audio_started() const { return active && !audio_start_deadline; }
    bool is_active(std::uint64_t generation) const {
        return active && active->generation == generation;
    }
    void end_talk() { force_talk_end(*audio.talking, *audio.talk_counter); }
};

asio::awaitable<void> fail_voice_session(VoiceWorkerState& st, std::string message);

asio::awaitable<void> send_voice_event(VoiceWorkerState& st, VoiceEvent event) {
    auto r = co_await st.events.send_until(std::move(event), st.now() + kVoiceEventLimit);
    if (r) co_return;
    // The main loop is not taking events: the session cannot be shown, so it goes.
    st.end_talk();
    close_voice_link(st.link);
    st.active.reset();
    mark_audio_failed(st.audio);
}

void offer_event(VoiceWorkerState& st, VoiceEvent event) {
    (void)st.events.try_send(std::move(event));
}

asio::awaitable<bool> send_audio_command(VoiceWorkerState& st, AudioCommand command) {
    auto r =
        co_await st.audio.commands.send_until(std::move(command), st.now() + kAudioCommandLimit);
    if (r) co_return true;
    mark_audio_failed(st.audio);
    co_await fail_voice_session(st, std::string(kAudioWorkerGone));
    co_return false;
}

asio::awaitable<void> end_voice_session(VoiceWorkerState& st) {
    st.end_talk();
    st.active.reset();
    st.audio_start_deadline.reset();
    st.transmitting = false;
    st.pending_join.reset();
    close_voice_link(st.link);
    st.roster.clear();
    st.talk_reports.clear();
    if (st.connection_task.valid()) {
        st.connection_task.abort();
        co_await st.connection_task.wait();
        st.connection_task = {};  // its outcome (a link is closed as it goes) is dropped
    }
    auto r =
        co_await st.audio.commands.send_until(AudioCommand::Stop{}, st.now() + kAudioCommandLimit);
    if (!r) mark_audio_failed(st.audio);
}

asio::awaitable<void> fail_voice_session(VoiceWorkerState& st, std::string message) {
    std::optional<std::uint64_t> generation;
    if (st.active) {
        generation = st.active->generation;
    } else if (st.pending_join) {
        generation = st.pending_join->generation;
    }
    co_await end_voice_session(st);
    if (generation)
        co_await send_voice_event(st, VoiceEvent::Ended{std::move(message), *generation});
}

asio::awaitable<void> poll_push_to_talk(VoiceWorkerState& st) {
    if (!st.audio_started()) co_return;
    const bool wanted = st.audio.talking->load() && !st.muted && !st.deafened;
    if (wanted == st.transmitting) co_return;
    st.transmitting = wanted;
    co_await send_voice_event(st, VoiceEvent::Transmitting{st.active->generation, wanted});
}

void update_voice_roster(VoiceWorkerState& st,
                         std::vector<protocol::VoiceParticipant> participants) {
    Roster roster;
    insert_unflagged_entries(std::move(participants), roster);
    st.roster = std::move(roster);
    AudioCommand::Roster ids;
    for (const auto& [id, user] : st.roster)
        ids.sessions.push_back(id);
    (void)st.audio.commands.try_send(std::move(ids));
}

void route_voice_datagram(VoiceWorkerState& st, const std::vector<std::uint8_t>& bytes) {
    if (st.deafened || st.audio_start_deadline) return;
    auto packet = protocol::decode_voice_packet(bytes);
    if (!packet || !st.active || packet->session == st.active->own_session) return;
    auto it = st.roster.find(packet->session);
    if (it == st.roster.end()) return;
    if (st.audio.commands.try_send(AudioCommand::Packet{it->second, std::move(*packet)})) {
        st.audio.nudge();
    }
}

void send_frame(VoiceWorkerState& st, AudioEvent::Frame& frame) {
    const FrameGate gate{st.active ? std::optional(st.active->generation) : std::nullopt,
                         st.audio_started(),
                         st.audio.talk_counter->load(),
                         st.audio.talking->load(),
                         st.muted,
                         st.deafened,
                         st.now()};
    if (!frame_may_be_sent(gate, frame)) return;
    protocol::VoicePacket packet;
    packet.payload = std::move(frame.payload);
    packet.session = st.active->own_session;
    packet.seq = frame.sequence;
    packet.timestamp = frame.timestamp;
    packet.kind = frame.kind == FRAME_KIND_AUDIO ? protocol::VoicePacketKind::Audio
                                                 : protocol::VoicePacketKind::Empty;
    auto bytes = protocol::encode_voice_packet(packet);
    if (bytes && st.link) (void)st.link.connection().send_datagram(*bytes);
}

asio::awaitable<void> handle_command(VoiceWorkerState& st, VoiceCommand command) {
    co_await std::visit(
        Overloaded{
            [&](VoiceCommand::SetServer& c) -> asio::awaitable<void> {
                co_await end_voice_session(st);
                st.endpoint = std::move(c.endpoint);
            },
            [&](VoiceCommand::Join& c) -> asio::awaitable<void> {
                co_await end_voice_session(st);
                st.muted = c.muted;
                st.deafened = c.deafened;
                update_voice_roster(st, std::move(c.participants));
                st.pending_join =
                    PendingJoin{c.ptt_key,       c.input_device, c.output_device, c.generation,
                                c.voice_session, c.muted,        c.deafened};
                VoiceConnectionInputs inputs{st.endpoint, c.port, std::move(c.token),
                                             c.voice_session};
                st.connection_task = runtime::spawn(*st.rt, st.connect(*st.rt, std::move(inputs)));
            },
            [&](VoiceCommand::Leave&) -> asio::awaitable<void> { co_await end_voice_session(st); },
            [&](VoiceCommand::SetMuted& c) -> asio::awaitable<void> {
                st.muted = c.muted;
                if (c.muted) st.end_talk();
                if (st.pending_join) st.pending_join->muted = c.muted;
                co_await send_audio_command(st, AudioCommand::SetMuted{c.muted});
            },
            [&](VoiceCommand::SetDeafened& c) -> asio::awaitable<void> {
                st.deafened = c.deafened;
                if (c.deafened) st.end_talk();
                if (st.pending_join) st.pending_join->deafened = c.deafened;
                co_await send_audio_command(st, AudioCommand::SetDeafened{c.deafened});
            },
            [&](VoiceCommand::SetUserVolume& c) -> asio::awaitable<void> {
                const auto percent = accepted_volume(st.volumes, c.user, c.percent);
                if (!percent) co_return;
                st.volumes[c.user] = *percent;
                co_await send_audio_command(st, AudioCommand::SetUserVolume{c.user, *percent});
            },
            [&](VoiceCommand::Participants& c) -> asio::awaitable<void> {
                if (st.is_active(c.generation) ||
                    (st.pending_join && st.pending_join->generation == c.generation)) {
                    update_voice_roster(st, std::move(c.participants));
                }
                co_return;
            },
            [&](VoiceCommand::ListDevices&) -> asio::awaitable<void> {
                if (!co_await send_audio_command(st, AudioCommand::ListDevices{})) {
                    co_await send_voice_event(
                        st, VoiceEvent::Notice{std::string(kAudioDevicesUnavailable), true});
                }
            },
            [&](VoiceCommand::MicTest& c) -> asio::awaitable<void> {
                if (st.active || st.pending_join) {
                    co_await send_voice_event(
                        st, VoiceEvent::Notice{std::string(kLeaveBeforeMicTest), true});
                    co_return;
                }
                if (!co_await send_audio_command(st, AudioCommand::MicTest{c.input_device})) {
                    co_await send_voice_event(
                        st, VoiceEvent::Notice{std::string(kMicTestUnavailable), true});
                }
            },
        },
        command.value);
}

asio::awaitable<void> handle_connection_outcome(VoiceWorkerState& st,
                                                runtime::JoinResult<ConnectOutcome> outcome) {
    st.connection_task = {};
    if (!st.pending_join) co_return;  // a link in the outcome is closed as it goes
    PendingJoin join = std::move(*st.pending_join);
    st.pending_join.reset();
    if (outcome && *outcome) {
        st.active = ActiveSession{join.generation, join.voice_session};
        st.audio_start_deadline = st.now() + kAudioStartLimit;
        st.link = std::move(**outcome);
        if (!co_await send_audio_command(
                st, AudioCommand::Start{join.generation, join.ptt_key, join.input_device,
                                        join.output_device, join.muted, join.deafened})) {
            co_return;
        }
        const auto volumes = st.volumes;
        for (const auto& [user, percent] : volumes) {
            if (!co_await send_audio_command(st, AudioCommand::SetUserVolume{user, percent})) break;
        }
        co_return;
    }
    const std::string text = outcome ? (*outcome).error() : outcome.error().text();
    co_await send_voice_event(st, VoiceEvent::Ended{could_not_join_text(text), join.generation});
}

asio::awaitable<void> handle_audio_event(VoiceWorkerState& st, AudioEvent event) {
    co_await std::visit(
        Overloaded{
            [&](AudioEvent::Started& e) -> asio::awaitable<void> {
                if (!st.is_active(e.generation)) co_return;
                st.audio_start_deadline.reset();
                co_await send_voice_event(st, VoiceEvent::Connected{e.generation});
            },
            [&](AudioEvent::Frame& e) -> asio::awaitable<void> {
                send_frame(st, e);
                co_return;
            },
            [&](AudioEvent::TalkStateChanged& e) -> asio::awaitable<void> {
                if (st.is_active(e.generation)) co_await poll_push_to_talk(st);
            },
            [&](AudioEvent::Level& e) -> asio::awaitable<void> {
                if (!report_due(st.last_level_report, st.now(), kLevelReportInterval)) co_return;
                st.last_level_report = st.now();
                if (e.generation == 0) {
                    offer_event(st, VoiceEvent::MicTestLevel{e.percent});
                } else if (st.is_active(e.generation)) {
                    offer_event(st, VoiceEvent::InputLevel{e.generation, e.percent});
                }
                co_return;
            },
            [&](AudioEvent::Talking& e) -> asio::awaitable<void> {
                if (!st.is_active(e.generation)) co_return;
                auto it = st.talk_reports.find(e.user);
                if (it != st.talk_reports.end() &&
                    !report_due(it->second, st.now(), kTalkingReportInterval)) {
                    co_return;
                }
                st.talk_reports[e.user] = st.now();
                offer_event(st, VoiceEvent::Talking{e.user, e.generation});
                co_return;
            },
            [&](AudioEvent::Devices& e) -> asio::awaitable<void> {
                co_await send_voice_event(
                    st, VoiceEvent::Devices{std::move(e.inputs), std::move(e.outputs)});
            },
            [&](AudioEvent::Failed& e) -> asio::awaitable<void> {
                if (e.generation == 0) {
                    co_await send_voice_event(st, VoiceEvent::Notice{std::move(e.message), true});
                } else if (st.is_active(e.generation)) {
                    co_await fail_voice_session(st, std::move(e.message));
                }
            },
        },
        event.value);
}

asio::awaitable<void> voice_command_loop(VoiceWorkerState& st) {
    runtime::Interval tick(*st.rt, kVoiceTick);
    for (;;) {
        QuicConnection* conn = st.link.get();
        // The tick serves only a session (its start limit and push-to-talk): without one it
        // would wake the program twenty times a second for nothing.
        auto ready = co_await runtime::select(
            *st.rt, runtime::fixed_order, runtime::on_receive(st.commands),
            runtime::when(st.active.has_value(), runtime::on_tick(tick)),
            runtime::on_done(st.connection_task), runtime::on_receive(st.audio_events),
            runtime::when(conn != nullptr, DatagramBranch{conn, std::nullopt}));
        switch (ready.index()) {
            case 0: {
                auto command = std::get<0>(std::move(ready));
                if (!command) co_return;
                co_await handle_command(st, std::move(*command));
                break;
            }
            case 1:
                if (st.audio_start_deadline && st.now() >= *st.audio_start_deadline) {
                    co_await fail_voice_session(st, std::string(kAudioInitTimedOut));
                } else {
                    co_await poll_push_to_talk(st);
                }
                break;
            case 2:
                co_await handle_connection_outcome(st, std::get<2>(std::move(ready)));
                break;
            case 3: {
                auto event = std::get<3>(std::move(ready));
                if (!event) {
                    co_await fail_voice_session(st, std::string(kAudioWorkerStopped));
                    co_return;
                }
                co_await handle_audio_event(st, std::move(*event));
                break;
            }
            case 4: {
                auto datagram = std::get<4>(std::move(ready));
                if (!datagram) {
                    co_await fail_voice_session(st, voice_disconnected_text(datagram.error()));
                } else {
                    route_voice_datagram(st, *datagram);
                }
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

asio::awaitable<void> voice_worker(runtime::Runtime& rt, runtime::Receiver<Command> commands,
                                   runtime::Sender<Event> events, VoiceWorkerOptions options) {
    auto [audio_tx, audio_rx] = runtime::make_queue<AudioEvent>(rt, AUDIO_EVENT_CAPACITY);
    auto audio = options.start_audio ? options.start_audio(rt, std::move(audio_tx))
                                     : start_audio_thread(rt, std::move(audio_tx));
    if (!audio) {
        (void)co_await events.send(
            VoiceEvent::Notice{audio_worker_unavailable_text(audio.error()), true});
        co_return;
    }
    VoiceConnector connect = options.connect ? std::move(options.connect)
                                             : [](runtime::Runtime& r, VoiceConnectionInputs in) {
                                                   return voice_connection(r, std::move(in));
                                               };
    VoiceWorkerState st(rt, std::move(options.endpoint), std::move(commands), std::move(events),
                        std::move(*audio), std::move(audio_rx), std::move(connect));
    co_await voice_command_loop(st);
    co_await end_voice_session(st);

    mark_audio_failed(st.audio);
    if (st.audio.joinable()) {
        const Instant give_up = rt.now() + kAudioShutdownWait;
        while (!st.audio.finished() && rt.now() < give_up) {
            co_await runtime::sleep(rt, kAudioShutdownPoll);
        }
        // A thread still running is left to end by itself when the handle goes.
        if (st.audio.finished()) st.audio.join();
    }
}

}  // namespace lorvane::voice
