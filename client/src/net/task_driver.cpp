// The network task's waiting and I/O. Every wait is one select over the runtime's queues, the
// stream and the clock; every decision about what a result means or what comes next is made
// in task_logic.hpp and frame_reader.hpp.
#include "task_driver.hpp"

#include <cstddef>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include "lorvane/net/requests.hpp"
#include "lorvane/protocol/frame.hpp"
#include "lorvane/runtime/select.hpp"
#include "session_connection.hpp"
#include "task_logic.hpp"

namespace lorvane::net {
namespace {

using protocol::ClientRequest;
using protocol::Frame;
using protocol::ServerMessage;

// A wait's value, or the ending that cut it short.
template <class T>
using Waited = Result<T, SessionEnd>;

// The first alternatives of a select's result, as a variant of their own.
template <class Out, class In, std::size_t... I>
Out leading(In&& in, std::index_sequence<I...>) {
    // The alternative to build is known only at run time, so it is emplaced into an optional; Out
    // then needs no default constructor.
    std::optional<Out> out;
    auto take = [&](auto index) {
        // Alternatives are matched by index and not by type, so two branches with the same output
        // type stay distinct: a win at index 1 lands in alternative 1.
        if (in.index() != index) return false;
        out.emplace(std::in_place_index<index>, std::get<index>(std::move(in)));
        return true;
    };
    (void)(take(std::integral_constant<std::size_t, I>{}) || ...);
    // The caller must have ruled out the trailing alternatives first. With an index beyond I...
    // nothing was emplaced, and this dereference would be undefined.
    return std::move(*out);
}

// ---- the task ----

class NetTask {
public:
    // Members initialise in declaration order, so opt_ must stay declared ahead of sessions_: the
    // backoff list is read from opt_ because `options` has been moved from by then. The options
    // are not checked here; run() does that first.
    NetTask(runtime::Runtime& rt, runtime::Receiver<NetCommand> commands,
            runtime::Sender<NetEvent> events, NetOptions options, Connector connector)
        : rt_(rt),
          commands_(std::move(commands)),
          events_(std::move(events)),
          opt_(std::move(options)),
          connector_(std::move(connector)),
          sessions_(opt_.reconnect_backoff) {}

    asio::awaitable<void> run();

private:
    // ---- events ----
    asio::awaitable<bool> emit_event(NetEvent event, Duration limit);
    asio::awaitable<bool> emit_event(NetEvent event) {
        return emit_event(std::move(event), opt_.event_timeout);
    }
    // `cost`: what the event costs the event queue, when already known.
    asio::awaitable<std::optional<SessionEnd>> emit_event_queueing(
        NetEvent event, bool active, std::optional<std::size_t> cost = std::nullopt);
    // Empties the request queue, reporting each request as failed. False means that an event could
    // not be delivered, and the callers then end the task.
    asio::awaitable<bool> fail_queued_requests(std::string_view text);

    // ---- waits ----
    asio::awaitable<std::optional<ConnectParams>> wait_for_connect();
    asio::awaitable<std::optional<SessionEnd>> handle_command(std::optional<NetCommand> command,
                                                              bool active);
    // The step branches are held by value because one call may run several selects with them, one
    // after each command taken.
    template <class... Step>
    asio::awaitable<Waited<std::variant<typename Step::Output...>>> wait_step(bool active,
                                                                              Step... step);
    asio::awaitable<Waited<StepResult>> await_io(SessionConnection& sc, IoGetter result,
                                                 std::optional<Instant> deadline, bool active);
    asio::awaitable<std::optional<SessionEnd>> finish_write(SessionConnection& sc,
                                                            std::optional<Instant> deadline,
                                                            bool active);
    asio::awaitable<Waited<ServerMessage>> await_reply(SessionConnection& sc, Instant deadline,
                                                       std::uint32_t id);
    asio::awaitable<std::optional<SessionEnd>> backoff(Duration delay);

    // ---- one session ----
    asio::awaitable<SessionEnd> run_session(ConnectParams& params, std::uint64_t session,
                                            AttemptFlags& flags);
    // `started`, when given, becomes true just before the write begins. It stays false if encoding
    // fails, so the caller can tell "never sent" from "outcome unknown".
    asio::awaitable<std::optional<SessionEnd>> send_request(SessionConnection& sc,
                                                            ClientRequest& request,
                                                            std::optional<Instant> step_deadline,
                                                            bool* started, std::uint32_t id,
                                                            bool active);
    asio::awaitable<SessionEnd> session_loop(SessionConnection& sc, std::uint64_t session,
                                             ServerLimits limits);
    asio::awaitable<std::optional<SessionEnd>> send_queued(SessionConnection& sc,
                                                           std::uint64_t session,
                                                           std::set<std::uint32_t>& pending,
                                                           ServerLimits limits);

    // Held by reference, so the runtime must outlive the task.
    runtime::Runtime& rt_;
    runtime::Receiver<NetCommand> commands_;
    runtime::Sender<NetEvent> events_;
    NetOptions opt_;
    Connector connector_;
    // Outlives a single session, but run() empties it after each session and again after each
    // backoff, so no request is carried over into a new connection.
    RequestQueue queue_;
    Sessions sessions_;
};

// ---- events ----

// Waits for room until the deadline; takes no command meanwhile.
asio::awaitable<bool> NetTask::emit_event(NetEvent event, Duration limit) {
    // When after() yields no instant there is no deadline, and the send below waits for as long as
    // it takes.
    std::optional<Instant> deadline = after(rt_.now(), limit);
    if (!deadline) co_return static_cast<bool>(co_await events_.send(std::move(event)));
    co_return static_cast<bool>(co_await events_.send_until(std::move(event), *deadline));
}

// Delivers an event while still taking commands, unlike emit_event. None means delivered. A closed
// event queue or a passed deadline gives Stop; a command that ends the wait gives its own ending,
// and the undelivered event is then dropped.
asio::awaitable<std::optional<SessionEnd>> NetTask::emit_event_queueing(
    NetEvent event, bool active, std::optional<std::size_t> cost) {
    // The deadline counts from the start of the delivery; the clock is read only once the
    // first try finds no room (nothing can run in between, so the instant is the same).
    std::optional<std::optional<Instant>> deadline;
    for (;;) {
        // Handing the event over is this wait's first branch, so it is tried before the wait
        // is set up, as the select would try it first: most events find room at once.
        auto sent =
            cost ? events_.try_send(std::move(event), *cost) : events_.try_send(std::move(event));
        if (sent) co_return std::nullopt;
        if (sent.error().reason == runtime::SendFailure::Closed) co_return stop();
        // A failed try hands the event back. It has to be put back here, since the next turn moves
        // from `event` again.
        event = std::move(sent.error().value);
        // The outer optional says whether the clock was read, the inner one whether there is a
        // deadline at all. Setting it once keeps repeated wake-ups from extending the time: with a
        // 5 s timeout, wake-ups at 2 s and 4 s that find no room still end at 5 s.
        if (!deadline) deadline.emplace(after(rt_.now(), opt_.event_timeout));
        auto waited =
            co_await wait_step(active, runtime::on_room(events_), on_deadline_opt(rt_, *deadline));
        // Room reported by the wait is not a delivery; the loop goes round and tries again.
        if (!waited) co_return std::move(waited).error();
        if (waited->index() == 1) co_return stop();  // the main loop took nothing in time
    }
}

// Oldest first, and without an id because none of these requests was given one. It stops at the
// first event that cannot be delivered and leaves the rest queued, which is fine only because both
// callers then end the task.
asio::awaitable<bool> NetTask::fail_queued_requests(std::string_view text) {
    while (!queue_.empty()) {
        QueuedRequest front = queue_.take();
        if (!co_await emit_event(failed_event(std::move(front.request), text, std::nullopt))) {
            co_return false;
        }
    }
    co_return true;
}

// ---- waits ----

// Idle: requests are refused at once, and the closing of the event queue is noticed only at
// the next delivery.
asio::awaitable<std::optional<ConnectParams>> NetTask::wait_for_connect() {
    for (;;) {
        IdleCommand command = idle_command(co_await commands_.receive());
        if (auto* refused = std::get_if<IdleCommand::Refused>(&command.value)) {
            // An undeliverable refusal returns none, which run() takes as the end of the task,
            // just like a stop command.
            if (!co_await emit_event(std::move(refused->event))) co_return std::nullopt;
            continue;
        }
        if (auto* start = std::get_if<IdleCommand::Start>(&command.value)) {
            co_return std::move(start->params);
        }
        co_return std::nullopt;
    }
}

// None means that the wait which received the command may go on; a value is the ending to pass up.
// `active` is stored with a queued request and decides later, in refusal(), whether it may be
// sent.
asio::awaitable<std::optional<SessionEnd>> NetTask::handle_command(
    std::optional<NetCommand> command, bool active) {
    Intake intake = take_command(queue_, std::move(command), active);
    if (auto* refused = std::get_if<Intake::Refused>(&intake.value)) {
        // This must be the plain emit_event. The queueing variant waits through wait_step, which
        // calls back into this method, so a run of refusals would nest one wait inside another.
        if (!co_await emit_event(std::move(refused->event))) co_return stop();
        co_return std::nullopt;
    }
    if (auto* ended = std::get_if<Intake::Ended>(&intake.value)) co_return std::move(ended->end);
    co_return std::nullopt;
}

// Waits for the first of `step` while taking commands: polled in this fixed order every time
// the wait is woken, the step's branches, the command queue, the closing of the event queue.
// A command is handled at once and the wait goes on unless it ends it.
template <class... Step>
asio::awaitable<Waited<std::variant<typename Step::Output...>>> NetTask::wait_step(bool active,
                                                                                   Step... step) {
    // The step branches take the indices 0 to n - 1, the command queue n and the closing n + 1.
    // With two steps, 0 and 1 are the steps, 2 is a command and 3 the closed event queue.
    constexpr std::size_t n = sizeof...(Step);
    for (;;) {
        // Deadlines in `step` are instants, not durations, so starting the select again after a
        // command does not restart them: a wait that ends at 10 s and takes a command at 4 s has 6
        // s left. Because the steps come first, a finished step wins over a command that is ready
        // at the same time.
        auto won =
            co_await runtime::select(rt_, runtime::fixed_order, step...,
                                     runtime::on_receive(commands_), runtime::on_closed(events_));
        if (won.index() == n) {
            if (auto end = co_await handle_command(std::get<n>(std::move(won)), active)) {
                co_return err(std::move(*end));
            }
            continue;
        }
        if (won.index() == n + 1) co_return err(stop());
        // Both extra indices are dealt with above, so the winner is one of the first n
        // alternatives, as leading() requires.
        co_return leading<std::variant<typename Step::Output...>>(std::move(won),
                                                                  std::make_index_sequence<n>{});
    }
}

// A result that is ready when the deadline passes counts.
asio::awaitable<Waited<StepResult>> NetTask::await_io(SessionConnection& sc, IoGetter result,
                                                      std::optional<Instant> deadline,
                                                      bool active) {
    // The I/O branch has to stay ahead of the deadline: the fixed polling order is what lets a
    // ready result win.
    auto waited = co_await wait_step(active, IoBranch{sc.stream.get(), result},
                                     on_deadline_opt(rt_, deadline));
    if (!waited) co_return err(std::move(waited).error());
    // An empty StepResult stands for a timeout. Each judge_ function turns it into the text for
    // its own step.
    if (waited->index() == 1) co_return StepResult{};
    co_return StepResult{std::get<0>(std::move(*waited))};
}

// Waits for a write that the caller has already handed over with start_write. None means that it
// completed.
asio::awaitable<std::optional<SessionEnd>> NetTask::finish_write(SessionConnection& sc,
                                                                 std::optional<Instant> deadline,
                                                                 bool active) {
    auto written = co_await await_io(sc, &ServerStream::write_result, deadline, active);
    if (!written) co_return std::move(written).error();
    if (auto end = judge_write(*written)) co_return end;
    // Reached only after a completed write, ahead of the next start_write. On failure or timeout
    // the session ends instead, and the stream is not used for another write.
    sc.stream->clear_write();
    co_return std::nullopt;
}

// Before the sign-in: the reply to `id`, skipping frames of unknown kind; requests that
// arrive are queued inactive.
asio::awaitable<Waited<ServerMessage>> NetTask::await_reply(SessionConnection& sc, Instant deadline,
                                                            std::uint32_t id) {
    for (;;) {
        // The reader branch is polled before the deadline, so a run of skipped frames that are
        // already there could win every wait. Checking the clock on each turn keeps the deadline
        // binding.
        if (rt_.now() >= deadline) co_return err(retry(std::string(text::kReplyTimedOut)));
        auto waited = co_await wait_step(false, ReaderBranch(rt_, sc, kHandshakePartialFrameLimit),
                                         runtime::on_deadline(rt_, deadline));
        if (!waited) co_return err(std::move(waited).error());
        // The same text as above: which of the two checks notices the passed deadline makes no
        // difference to the caller.
        if (waited->index() == 1) co_return err(retry(std::string(text::kReplyTimedOut)));
        auto& read = std::get<0>(*waited);
        // The reader branch yields either an ending or the news that a frame is ready;
        // take_frame() below relies on the second.
        if (auto* end = std::get_if<SessionEnd>(&read)) co_return err(std::move(*end));
        ReplyCheck check = check_reply(sc.reader.take_frame(), id);
        if (auto* reply = std::get_if<ReplyCheck::Reply>(&check.value)) {
            co_return std::move(reply->message);
        }
        // A skipped frame matches neither test, and the loop waits again under the same deadline.
        if (auto* ended = std::get_if<ReplyCheck::Ended>(&check.value)) {
            co_return err(std::move(ended->end));
        }
    }
}

// None when the delay has passed; otherwise what ended the wait.
asio::awaitable<std::optional<SessionEnd>> NetTask::backoff(Duration delay) {
    std::optional<Instant> fire_at = after(rt_.now(), delay);
    // Requests that arrive during the delay are queued as inactive, and run() fails them
    // afterwards. Only a connect or stop command, or a closed queue, cuts the delay short.
    auto waited = co_await wait_step(false, on_deadline_opt(rt_, fire_at));
    if (!waited) co_return std::move(waited).error();
    co_return std::nullopt;
}

// ---- the task ----

asio::awaitable<void> NetTask::run() {
    // The event timeout is itself one of the options that failed to validate, so this one event
    // gets a fixed limit of a second. Its session is 0 because no session has begun.
    if (!opt_.validate()) {
        co_await emit_event(NetEvent::Closed{std::string(text::kInvalidOptions), 0, false},
                            std::chrono::seconds(1));
        co_return;
    }

    // The parameters for the next session. Empty means idle: the loop then waits for a connect
    // command.
    std::optional<ConnectParams> next;
    for (;;) {
        if (!next) {
            next = co_await wait_for_connect();
            if (!next) co_return;
        }
        // Kept in a local that outlasts the session, because run_session clears the invite in it
        // and a reconnect after the backoff uses the same object.
        ConnectParams params = std::move(*next);
        next.reset();

        std::optional<std::uint64_t> session = sessions_.begin();
        // No session number is left, so the task ends.
        if (!session) co_return;
        AttemptFlags flags;
        SessionEnd end = co_await run_session(params, *session, flags);

        // The flags tell what the ending alone does not: whether sign-in succeeded and whether a
        // registration may have reached the server.
        AfterSession after_session = sessions_.end(std::move(end), flags);
        // Requests still queued were never written, so they can be failed with certainty. This
        // comes before the session's own reports, so the application learns their fate before it
        // hears of the disconnect or close.
        if (!co_await fail_queued_requests(text::kEndedBeforeSent)) co_return;
        for (NetEvent& report : after_session.reports) {
            if (!co_await emit_event(std::move(report))) co_return;
        }

        if (std::holds_alternative<AfterSession::Stop>(after_session.next)) co_return;
        if (auto* connect = std::get_if<AfterSession::Connect>(&after_session.next)) {
            next = std::move(connect->params);
            // A connect command ended the session, so the next attempt starts at once, without a
            // backoff.
            continue;
        }
        auto* wait = std::get_if<AfterSession::Backoff>(&after_session.next);
        if (wait == nullptr) continue;  // idle: the parameters are dropped

        std::optional<SessionEnd> cut_short = co_await backoff(wait->delay);
        // Needed whether the delay passed or was cut short: requests queued during the backoff
        // belong to no session and must not reach the next one.
        if (!co_await fail_queued_requests(text::kNotConnected)) co_return;
        if (!cut_short) {
            next = std::move(params);
            continue;
        }
        // The delay can be cut short only by a Reconnect or a Stop, so anything but a Reconnect
        // ends the task.
        auto* reconnect = std::get_if<SessionEnd::Reconnect>(&cut_short->value);
        if (reconnect == nullptr) co_return;
        // New parameters start a new history. Without this, a first failure with them would count
        // as a lost connection and be retried, instead of being reported as closed.
        sessions_.restart();
        next = std::move(reconnect->params);
    }
}

// ---- one session ----

asio::awaitable<SessionEnd> NetTask::run_session(ConnectParams& params, std::uint64_t session,
                                                 AttemptFlags& flags) {
    // Until sign-in succeeds, every wait of this method passes false for `active`, so requests
    // that arrive early are queued but later refused. Any step's ending leaves the method at once
    // and goes to Sessions::end.
    if (auto end = co_await emit_event_queueing(
            NetEvent::Progress{session, ConnectStep::Connecting}, false)) {
        co_return std::move(*end);
    }

    // The host name and the TLS configuration are checked before a stream is opened. Trouble with
    // either is fatal, so the same parameters are not tried again.
    std::optional<TlsServerName> server_name = make_tls_server_name(params.host);
    if (!server_name) co_return fatal(std::string(text::kInvalidHostname));
    auto config = connector_.tls_config(params);
    if (!config) co_return fatal(std::move(config).error());

    // A local of this coroutine, so it is destroyed on each return below. The request ids come
    // from it too, and therefore belong to one session.
    SessionConnection sc(connector_.open());

    // TCP connect.
    std::optional<Instant> connect_deadline = after(rt_.now(), opt_.connect_timeout);
    sc.stream->start_connect(params.host, params.port);
    auto connected = co_await await_io(sc, &ServerStream::connect_result, connect_deadline, false);
    if (!connected) co_return std::move(connected).error();
    if (auto end = judge_connect(*connected)) co_return std::move(*end);
    if (auto end = judge_no_delay(sc.stream->set_no_delay())) co_return std::move(*end);

    // The handshake's deadline is read only after this delivery, so a full event queue does not
    // use up the time allowed for TLS.
    if (auto end = co_await emit_event_queueing(NetEvent::Progress{session, ConnectStep::Securing},
                                                false)) {
        co_return std::move(*end);
    }

    // TLS handshake.
    if (!sc.stream->start_handshake(**config, *server_name)) {
        co_return fatal(tls_configure_failed_text(text::kNoTlsSession));
    }
    std::optional<Instant> tls_deadline = after(rt_.now(), opt_.tls_timeout);
    auto secured = co_await await_io(sc, &ServerStream::handshake_result, tls_deadline, false);
    if (!secured) co_return std::move(secured).error();
    if (auto end = judge_handshake(*secured)) co_return std::move(*end);

    // Read before the greeting, so this limit covers the greeting, its events and the sign-in
    // together. With 30 s here and a welcome that took 8 s, 22 s remain for signing in.
    std::optional<Instant> sign_in_deadline = after(rt_.now(), opt_.sign_in_timeout);

    // Greeting.
    const std::uint32_t hello_id = *sc.ids.next();
    std::optional<Instant> welcome_deadline = after(rt_.now(), opt_.welcome_timeout);
    ClientRequest hello = ClientRequest::Hello{protocol::PROTOCOL_VERSION};
    if (auto end = co_await send_request(sc, hello, welcome_deadline, nullptr, hello_id, false)) {
        co_return std::move(*end);
    }
    // await_reply needs an instant, so "no deadline" becomes the latest one there is. The same
    // deadline limited the write, so sending and waiting share one allowance.
    auto welcome = co_await await_reply(sc, welcome_deadline.value_or(Instant::max()), hello_id);
    if (!welcome) co_return std::move(welcome).error();
    auto limits = judge_welcome(*welcome);
    // The limits are copied out before the event below moves the welcome message away.
    if (!limits) co_return std::move(limits).error();
    if (auto end = co_await emit_event_queueing(
            NetEvent::Message{std::move(*welcome), session, hello_id}, false)) {
        co_return std::move(*end);
    }

    if (auto end = co_await emit_event_queueing(NetEvent::Progress{session, ConnectStep::SigningIn},
                                                false)) {
        co_return std::move(*end);
    }

    // Sign-in.
    const std::uint32_t sign_in_id = *sc.ids.next();
    ClientRequest sign_in = sign_in_request(params);
    // Only a registration is tracked. If the session ends between this write and the reply,
    // Sessions::end reports the outcome as unknown and does not register again.
    bool* started = params.invite ? &flags.register_sent : nullptr;
    if (auto end =
            co_await send_request(sc, sign_in, sign_in_deadline, started, sign_in_id, false)) {
        co_return std::move(*end);
    }
    auto reply = co_await await_reply(sc, sign_in_deadline.value_or(Instant::max()), sign_in_id);
    if (!reply) co_return std::move(reply).error();
    if (auto end = judge_sign_in(*reply, params.username)) co_return std::move(*end);
    // Set before the reply is delivered: if that delivery ends the session, Sessions::end must
    // still count it as signed in, or it would report a registration that succeeded as unknown.
    flags.authenticated = true;
    if (params.invite) {
        // Later sessions with these parameters log in.
        params.invite->wipe();
        // This is the caller's object, so a later session finds no invite and sign_in_request
        // picks Login.
        params.invite.reset();
    }
    // Sign-in is complete, so requests that arrive from this delivery onwards are queued as
    // active.
    if (auto end = co_await emit_event_queueing(
            NetEvent::Message{std::move(*reply), session, sign_in_id}, true)) {
        co_return std::move(*end);
    }

    co_return co_await session_loop(sc, session, *limits);
}

// Encodes and writes one request of the task's own. The frame goes straight into a wiping
// buffer sized up front; the request's own secrets are wiped as soon as it is encoded.
asio::awaitable<std::optional<SessionEnd>> NetTask::send_request(
    SessionConnection& sc, ClientRequest& request, std::optional<Instant> step_deadline,
    bool* started, std::uint32_t id, bool active) {
    auto encoded = protocol::encode_request_secret(request, id);
    // Comes before the error check, so the secrets are wiped even when encoding fails.
    wipe_request_secrets(request);
    if (!encoded) co_return fatal(encoded.error().message());

    std::optional<Instant> deadline =
        own_write_deadline(rt_.now(), step_deadline, opt_.write_timeout);
    // Must precede start_write: from then on the server may receive the request, even if the write
    // later fails or times out.
    if (started != nullptr) *started = true;
    sc.stream->start_write(std::move(*encoded));
    co_return co_await finish_write(sc, deadline, active);
}

// ---- the signed-in session ----

asio::awaitable<SessionEnd> NetTask::session_loop(SessionConnection& sc, std::uint64_t session,
                                                  ServerLimits limits) {
    // Ids of requests written in this session and not yet answered. send_queued adds them,
    // on_session_frame removes them, and the size is held against max_pending_replies.
    std::set<std::uint32_t> pending;
    KeepAlive keep_alive(rt_.now(), opt_.keepalive_interval, opt_.pong_timeout);

    for (;;) {
        // Checked on every turn, before waiting, so busy traffic cannot hold off a ping or hide a
        // missing pong.
        switch (keep_alive.due(rt_.now())) {
            case KeepAlive::Due::PongTimedOut:
                co_return retry(std::string(text::kPongTimedOut));
            case KeepAlive::Due::Ping: {
                std::optional<std::uint32_t> id = sc.ids.next();
                // Ending with a retry leads to a new connection, which has an id sequence of its
                // own.
                if (!id) co_return retry(std::string(text::kIdsExhausted));
                ClientRequest ping = ClientRequest::Ping{};
                std::optional<Instant> step_deadline = after(rt_.now(), opt_.write_timeout);
                if (auto end = co_await send_request(sc, ping, step_deadline, nullptr, *id, true)) {
                    co_return std::move(*end);
                }
                // The pong timeout runs from the completed write, so a slow write does not eat
                // into the time the server has to answer.
                keep_alive.ping_written(*id, rt_.now());
                break;
            }
            case KeepAlive::Due::Nothing:
                break;
        }

        // The main wait: five branches polled cyclically from a random start. Commands stay
        // in their queue while the request queue is full.
        auto won = co_await runtime::select(
            rt_, runtime::random_start, ReaderBranch(rt_, sc, opt_.partial_frame_timeout),
            runtime::when(!queue_.full(), runtime::on_receive(commands_)),
            on_deadline_opt(rt_, keep_alive.timer()), runtime::on_ready(!queue_.empty()),
            runtime::on_closed(events_));
        // The indices follow the order of the branches above, so adding or moving a branch means
        // renumbering these cases.
        switch (won.index()) {
            case 0: {
                auto& read = std::get<0>(won);
                if (auto* end = std::get_if<SessionEnd>(&read)) co_return std::move(*end);
                // Also updates keep_alive and pending, so a pong to the task's own ping and an
                // answered id are settled even if the delivery below fails.
                SessionFrame frame =
                    on_session_frame(sc.reader.take_frame(), session, keep_alive, pending);
                if (auto* ended = std::get_if<SessionFrame::Ended>(&frame.value)) {
                    co_return std::move(ended->end);
                }
                auto* forward = std::get_if<SessionFrame::Forward>(&frame.value);
                if (forward == nullptr) break;
                // Most events find room at once: handed over here without the wait's set-up.
                auto sent = events_.try_send(std::move(forward->event), forward->cost);
                if (sent) break;
                if (sent.error().reason == runtime::SendFailure::Closed) co_return stop();
                // The failed try returned the event, and its cost is unchanged, so both are passed
                // on. This wait goes on taking commands, which the quick try did not need.
                if (auto end = co_await emit_event_queueing(std::move(sent.error().value), true,
                                                            forward->cost)) {
                    co_return std::move(*end);
                }
                break;
            }
            case 1:
                // This branch is off while the request queue is full, so a request taken here is
                // queued. The queue can still overflow, and refuse, during the longer waits inside
                // a turn.
                if (auto end = co_await handle_command(std::get<1>(std::move(won)), true)) {
                    co_return std::move(*end);
                }
                break;
            case 2:  // the timer: the next turn acts on the time
                break;
            // One request per turn: frames, commands and the keep-alive get their chance between
            // two sends.
            case 3:
                if (auto end = co_await send_queued(sc, session, pending, limits)) {
                    co_return std::move(*end);
                }
                break;
            default:  // the event queue closed
                co_return stop();
        }
    }
}

asio::awaitable<std::optional<SessionEnd>> NetTask::send_queued(SessionConnection& sc,
                                                                std::uint64_t session,
                                                                std::set<std::uint32_t>& pending,
                                                                ServerLimits limits) {
    // The main wait enables this branch only when the queue has an entry, which take() requires.
    QueuedRequest queued = queue_.take();
    // Checked on sending and not on arrival, since the number of pending replies may have changed
    // in between. A refused request uses up no id, and the session goes on.
    if (auto why = refusal(queued, session, pending.size(), opt_.max_pending_replies)) {
        if (!co_await emit_event(failed_event(std::move(queued.request), *why, std::nullopt))) {
            co_return stop();
        }
        co_return std::nullopt;
    }
    OutgoingRequest& out = queued.request;

    std::optional<std::uint32_t> id = sc.ids.next();
    if (!id) {
        // The result of this delivery does not matter, because the session ends either way.
        co_await emit_event(failed_event(std::move(out), text::kIdsExhausted, std::nullopt));
        co_return retry(std::string(text::kIdsExhausted));
    }

    // Announce before writing; the application files the request as pending under this id.
    if (auto end = co_await emit_event_queueing(
            NetEvent::Sent{out.pending.request, out.pending.conversation, session, *id}, true)) {
        // Treated as a write that never began.
        if (!co_await emit_event(failed_event(std::move(out), text::kEndedBeforeSent, *id))) {
            co_return stop();
        }
        // The original ending is kept, so a connect command that cut the delivery short still
        // leads to its new connection.
        co_return end;
    }

    auto frame = encode_request_frame(out.request, *id, limits.message_limit, limits.frame_limit);
    if (!frame) {
        // Nothing was written, so the failure is certain and concerns this request alone. It
        // carries the id because Sent has already announced it.
        if (!co_await emit_event(failed_event(std::move(out), frame.error(), *id))) {
            co_return stop();
        }
        co_return std::nullopt;
    }

    std::optional<Instant> deadline = after(rt_.now(), opt_.write_timeout);
    // The write begins as soon as it is handed to the stream, so from here on the server may
    // have the request and a failure leaves its outcome unknown (no event).
    sc.stream->start_write(std::move(*frame));
    auto end = co_await finish_write(sc, deadline, true);
    // Adding the id only now loses no reply: frames are taken from the reader only in
    // session_loop, which resumes after this returns.
    if (!end) pending.insert(*id);
    co_return end;
}

}  // namespace

// The task object lives in this coroutine's frame and lasts until run() finishes. The queues,
// options and connector are moved into it, while `rt` is only referenced.
asio::awaitable<void> run_net_task(runtime::Runtime& rt, runtime::Receiver<NetCommand> commands,
                                   runtime::Sender<NetEvent> events, NetOptions options,
                                   Connector connector) {
    NetTask task(rt, std::move(commands), std::move(events), std::move(options),
                 std::move(connector));
    co_await task.run();
}

}  // namespace lorvane::net
