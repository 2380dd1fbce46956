/*
 * Runs the voice worker as one coroutine that waits on commands, the tick, the connection attempt,
 * audio reports and the link's datagrams. Each input goes to VoiceCore, and the returned actions
 * are carried out to their end before the next input is taken, so the core is not entered from two
 * places at once. A refused send asks the core for a further list, which runs nested inside the
 * current one. When the command queue or the audio report queue closes, the loop ends, the session
 * is torn down and the audio thread gets a limited time to finish.
 */
#include "lorvane/voice/worker/voice_worker.hpp"

#include <optional>
#include <utility>

#include "lorvane/common/variant.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "voice_core.hpp"

namespace lorvane::voice {

namespace {

using runtime::Instant;
using ConnectOutcome = Result<VoiceLink, std::string>;

// The worker's waits and I/O: its queues, the audio thread, the connection attempt and the
// link. What to do with each input is VoiceCore's.
struct VoiceWorkerState {
    VoiceWorkerState(runtime::Runtime& r, config::ServerEndpoint ep,
                     runtime::Receiver<VoiceCommand> cmds, runtime::Sender<VoiceEvent> evs,
                     AudioThreadHandle a, runtime::Receiver<AudioEvent> aevs, VoiceConnector c)
        : rt(&r),
          core(std::move(ep), r.now()),
          commands(std::move(cmds)),
          events(std::move(evs)),
          audio(std::move(a)),
          audio_events(std::move(aevs)),
          connect(std::move(c)) {}

    // Held as a pointer and not owned; the runtime must outlive the worker.
    runtime::Runtime* rt;
    VoiceCore core;
    runtime::Receiver<VoiceCommand> commands;
    runtime::Sender<VoiceEvent> events;
    AudioThreadHandle audio;
    runtime::Receiver<AudioEvent> audio_events;
    runtime::Task<ConnectOutcome> connection_task;
    VoiceLink link;
    // The link of a connection attempt that just ended, until KeepLink takes it.
    std::optional<VoiceLink> arrived;
    VoiceConnector connect;

    Instant now() const { return rt->now(); }
    // Read afresh for each call to the core, since the audio thread changes both values while the
    // loop waits.
    TalkState talk() const { return {audio.talking->load(), audio.talk_counter->load()}; }
};

// Declared ahead because the two functions call each other: a refused Emit or SendAudio makes
// carry_out_one run another list.
asio::awaitable<void> carry_out(VoiceWorkerState& st, VoiceActions actions);

// Carries out one action; false when the rest of the list is to be dropped.
asio::awaitable<bool> carry_out_one(VoiceWorkerState& st, VoiceAction& action) {
    // Cleared only by a refused SendAudio. The lambdas write it by reference, which holds because
    // the visit is awaited before it is read.
    bool go_on = true;
    co_await std::visit(
        Overloaded{
            [&](VoiceAction::Emit& a) -> asio::awaitable<void> {
                auto r =
                    co_await st.events.send_until(std::move(a.event), st.now() + kVoiceEventLimit);
                if (!r) co_await carry_out(st, st.core.on_event_refused());
            },
            [&](VoiceAction::Offer& a) -> asio::awaitable<void> {
                (void)st.events.try_send(std::move(a.event));
                co_return;
            },
            [&](VoiceAction::SendAudio& a) -> asio::awaitable<void> {
                auto r = co_await st.audio.commands.send_until(std::move(a.command),
                                                               st.now() + kAudioCommandLimit);
                if (r) co_return;
                // For a connection outcome the list is KeepLink, Start, then the volumes: if Start
                // is refused, the volumes are skipped and the list from on_audio_refused ends the
                // session instead.
                go_on = false;
                co_await carry_out(st, st.core.on_audio_refused(std::move(a.refused_notice)));
            },
            [&](VoiceAction::OfferAudio& a) -> asio::awaitable<void> {
                // The nudge follows a successful push only, as there is nothing new to look at
                // otherwise.
                if (st.audio.commands.try_send(std::move(a.command)) && a.nudge) st.audio.nudge();
                co_return;
            },
            [&](VoiceAction::StopAudio&) -> asio::awaitable<void> {
                auto r = co_await st.audio.commands.send_until(AudioCommand::Stop{},
                                                               st.now() + kAudioCommandLimit);
                // The core is not asked for a list here: it had already reset its session when it
                // made this action.
                if (!r) mark_audio_failed(st.audio);
            },
            [&](VoiceAction::EndTalk&) -> asio::awaitable<void> {
                force_talk_end(*st.audio.talking, *st.audio.talk_counter);
                co_return;
            },
            [&](VoiceAction::MarkAudioFailed&) -> asio::awaitable<void> {
                mark_audio_failed(st.audio);
                co_return;
            },
            [&](VoiceAction::CloseLink&) -> asio::awaitable<void> {
                close_voice_link(st.link);
                co_return;
            },
            [&](VoiceAction::KeepLink&) -> asio::awaitable<void> {
                // Moving the link out before the reset leaves it open; a link still in arrived
                // after the outcome's list is closed by handle_connection_outcome.
                if (st.arrived) st.link = std::move(*st.arrived);
                st.arrived.reset();
                co_return;
            },
            [&](VoiceAction::AbortConnection&) -> asio::awaitable<void> {
                if (!st.connection_task.valid()) co_return;
                // Waiting after the abort makes sure the old attempt has ended before a following
                // Connect starts another. Emptying the task then keeps the loop from taking the
                // aborted attempt for a new outcome.
                st.connection_task.abort();
                co_await st.connection_task.wait();
                st.connection_task = {};  // its outcome (a link is closed as it goes) is dropped
            },
            [&](VoiceAction::Connect& a) -> asio::awaitable<void> {
                // Replaces the task outright, so it relies on the AbortConnection that a Join
                // lists earlier.
                st.connection_task =
                    runtime::spawn(*st.rt, st.connect(*st.rt, std::move(a.inputs)));
                co_return;
            },
            [&](VoiceAction::SendDatagram& a) -> asio::awaitable<void> {
                // The result is ignored: a voice datagram that cannot be sent is not retried, and
                // a broken link is noticed on the receiving side.
                if (st.link) (void)st.link.connection().send_datagram(a.bytes);
                co_return;
            },
        },
        action.value);
    co_return go_on;
}

asio::awaitable<void> carry_out(VoiceWorkerState& st, VoiceActions actions) {
    for (VoiceAction& action : actions) {
        if (!co_await carry_out_one(st, action)) co_return;
    }
}

asio::awaitable<void> handle_connection_outcome(VoiceWorkerState& st,
                                                runtime::JoinResult<ConnectOutcome> outcome) {
    // Emptied first so the finished attempt is not reported again by the next select.
    st.connection_task = {};
    std::optional<std::string> error;
    // Two layers can fail: the outer result is that of the task itself, the inner one that of the
    // connector. Either becomes an error text, and only success in both leaves a link in arrived.
    if (outcome && *outcome) {
        st.arrived.emplace(std::move(**outcome));
    } else {
        error = outcome ? (*outcome).error() : outcome.error().text();
    }
    co_await carry_out(st, st.core.on_connection_outcome(std::move(error), st.now()));
    st.arrived.reset();  // not taken: closed as it goes
}

asio::awaitable<void> voice_command_loop(VoiceWorkerState& st) {
    runtime::Interval tick(*st.rt, kVoiceTick);
    for (;;) {
        // Read again on each round, because the actions of the last one may have closed or
        // replaced the link. With none, the datagram branch is off.
        QuicConnection* conn = st.link.get();
        // The tick serves only a session (its start limit and push-to-talk): without one it
        // would wake the program twenty times a second for nothing.
        auto ready = co_await runtime::select(
            *st.rt, runtime::fixed_order, runtime::on_receive(st.commands),
            runtime::when(st.core.session_active(), runtime::on_tick(tick)),
            runtime::on_done(st.connection_task), runtime::on_receive(st.audio_events),
            runtime::when(conn != nullptr, DatagramBranch{conn, std::nullopt}));
        // The index is the branch's place in the select: 0 commands, 1 tick, 2 connection, 3 audio
        // reports, 4 datagrams. Adding or moving a branch means renumbering the cases and the
        // std::get calls.
        switch (ready.index()) {
            case 0: {
                auto command = std::get<0>(std::move(ready));
                // A closed command queue is the normal way out; voice_worker then ends the
                // session.
                if (!command) co_return;
                co_await carry_out(st, st.core.on_command(std::move(*command)));
                break;
            }
            case 1:
                co_await carry_out(st, st.core.on_tick(st.now(), st.talk()));
                break;
            case 2:
                co_await handle_connection_outcome(st, std::get<2>(std::move(ready)));
                break;
            case 3: {
                auto event = std::get<3>(std::move(ready));
                // Without the audio thread the worker cannot go on. on_audio_gone emits Ended if
                // there was a session or join, so the later end_session only repeats the teardown
                // without a second event.
                if (!event) {
                    co_await carry_out(st, st.core.on_audio_gone());
                    co_return;
                }
                co_await carry_out(st,
                                   st.core.on_audio_event(std::move(*event), st.talk(), st.now()));
                break;
            }
            case 4: {
                auto datagram = std::get<4>(std::move(ready));
                if (!datagram) {
                    co_await carry_out(st, st.core.on_link_failed(datagram.error()));
                } else {
                    co_await carry_out(st, st.core.on_datagram(*datagram));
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
    // The sending end goes to the audio thread and the receiving end stays with the worker.
    auto [audio_tx, audio_rx] = runtime::make_queue<AudioEvent>(rt, AUDIO_EVENT_CAPACITY);
    auto audio = options.start_audio ? options.start_audio(rt, std::move(audio_tx))
                                     : start_audio_thread(rt, std::move(audio_tx));
    // Nothing else has started yet, so one notice is enough and no teardown runs. events can still
    // be used here because it is moved into the state only further down.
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
    // Runs before mark_audio_failed, so the Stop command is offered to the thread while it still
    // takes commands.
    co_await carry_out(st, st.core.end_session());

    mark_audio_failed(st.audio);
    if (st.audio.joinable()) {
        // Polls with a sleep because join would block the thread that runs the other coroutines.
        // The wait is bounded, and join is called only once finished() holds.
        const Instant give_up = rt.now() + kAudioShutdownWait;
        while (!st.audio.finished() && rt.now() < give_up) {
            co_await runtime::sleep(rt, kAudioShutdownPoll);
        }
        // A thread still running is left to end by itself when the handle goes.
        if (st.audio.finished()) st.audio.join();
    }
}

}  // namespace lorvane::voice
