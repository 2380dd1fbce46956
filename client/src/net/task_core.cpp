/*
 * Runs the client's networking as one coroutine that takes commands from a TaskPort and emits
 * events to it. NetTask::run idles until a Connect arrives, then starts numbered sessions;
 * run_session connects, secures, greets and signs in, and session_loop then serves reads,
 * commands, queued requests and keep-alive. A session reports its ending as a SessionEnd, which
 * run turns into events, a backoff wait, another session or the end of the task. Requests taken in
 * the middle of another step wait in queue_. Waits look at their conditions, arm the port, look
 * again and then sleep, and depend on that order.
 */
#include "task_core.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "lorvane/common/saturating.hpp"
#include "lorvane/common/secret_buffer.hpp"
#include "lorvane/net/requests.hpp"
#include "lorvane/net/tls.hpp"
#include "lorvane/protocol/frame.hpp"
#include "tls_connection.hpp"

namespace lorvane::net {
namespace {

using protocol::ClientRequest;
using protocol::Frame;
using protocol::ServerMessage;

// A request waiting in the task's queue. The active flag records whether it was taken after
// sign-in had succeeded; send_queued refuses entries where it is false, even if their session
// number matches.
struct QueuedRequest {
    OutgoingRequest request;
    bool active = false;
};

// now + d, or none when the sum cannot be represented (then there is no deadline).
std::optional<TimePoint> after(TimePoint t, Duration d) {
    // Compares against the room left before the maximum instead of adding first, because the
    // addition itself could overflow. With 5 units of room, a d of 5 gives the maximum time point
    // and a d of 6 gives none.
    if (d > TimePoint::max() - t) return std::nullopt;
    return t + std::chrono::duration_cast<TimePoint::duration>(d);
}

// Lowers wake_at to t if t is earlier. An absent t changes nothing, and an absent wake_at counts
// as infinitely late: starting from none, offering 20, none and then 15 leaves 15.
void wake_no_later(std::optional<TimePoint>& wake_at, std::optional<TimePoint> t) {
    if (t && (!wake_at || *t < *wake_at)) wake_at = t;
}

SessionEnd stop() {
    return SessionEnd::Stop{};
}
SessionEnd retry(std::string text) {
    return SessionEnd::Retry{std::move(text)};
}
SessionEnd fatal(std::string text) {
    return SessionEnd::Fatal{std::move(text)};
}

// The result of a wait: its value, or the ending that cut it short.
template <class T>
struct Raced {
    // Exactly one of value and end is set in every result built here, so callers test end first
    // and may then dereference value.
    std::optional<T> value;
    std::optional<SessionEnd> end;
};

using ReadOutcome = std::variant<Frame, SessionEnd>;

// One session's connection: the stream, the reader state and the request ids.
struct SessionConnection {
    std::unique_ptr<TlsConnection> conn;
    protocol::FrameDecoder decoder;
    // Complete frames that have been decoded but not yet handed out. One read can finish several;
    // poll_frame returns them one per call, in arrival order.
    std::deque<Frame> frames;
    // When the unfinished frame now held by the decoder began to count against the partial-frame
    // limit; unset while the decoder holds no leftover bytes.
    std::optional<TimePoint> partial_since;
    RequestIds ids;
};

// How an operation started on the connection ended: its error (none on success), or its
// deadline passed first.
struct IoEnd {
    // When this is true, error is empty and means nothing, so timed_out has to be tested before
    // error.
    bool timed_out = false;
    std::error_code error;
};

// The getter of one kind of operation's result (connect, handshake, write).
using IoResult = std::optional<std::error_code> (TlsConnection::*)() const;

// What the network task keeps across sessions.
struct AttemptFlags {
    // Set just before the registration is handed to the stream, so it means that the server may
    // have received it. A fresh set of flags is made for each session; run_session fills it in and
    // run reads it afterwards.
    bool register_sent = false;
    bool authenticated = false;
};

class NetTask {
public:
    // Keeps a reference to the port, which must therefore outlive the task and everything that run
    // starts.
    NetTask(TaskPort& port, NetOptions options) : port_(port), opt_(std::move(options)) {}

    asio::awaitable<void> run();

private:
    // ---- events ----
    // Events, commands and requests are built in named objects and passed by reference: g++ 12
    // destroys some temporaries inside a co_await expression twice.
    asio::awaitable<bool> emit_event(NetEvent& event, Duration limit);
    asio::awaitable<bool> emit_event(NetEvent& event) {
        return emit_event(event, opt_.event_timeout);
    }
    asio::awaitable<std::optional<SessionEnd>> emit_event_queueing(NetEvent& event, bool active);
    asio::awaitable<bool> fail_queued_requests(const std::string& text);

    // ---- waits ----
    asio::awaitable<std::optional<SessionEnd>> intake(NetCommand& command, bool active);
    template <class T, class Step>
    asio::awaitable<Raced<T>> race(Step step, bool active);
    asio::awaitable<Raced<IoEnd>> await_io(const TlsConnection& conn, IoResult result,
                                           std::optional<TimePoint> deadline, bool active);
    asio::awaitable<std::optional<SessionEnd>> finish_write(SessionConnection& sc,
                                                            std::optional<TimePoint> deadline,
                                                            bool active);

    // ---- session ----
    asio::awaitable<SessionEnd> run_session(ConnectParams& params, AttemptFlags& flags);
    asio::awaitable<std::optional<SessionEnd>> send_request(SessionConnection& sc,
                                                            ClientRequest& request,
                                                            std::optional<TimePoint> step_deadline,
                                                            bool* started, std::uint32_t id,
                                                            bool active);
    std::optional<ReadOutcome> poll_frame(SessionConnection& sc, Duration limit,
                                          std::optional<TimePoint>& wake_at);
    asio::awaitable<Raced<ServerMessage>> await_reply(SessionConnection& sc, TimePoint deadline,
                                                      std::uint32_t id);
    asio::awaitable<SessionEnd> session_loop(SessionConnection& sc, std::uint64_t message_limit,
                                             std::uint64_t frame_limit);
    asio::awaitable<std::optional<SessionEnd>> send_queued(SessionConnection& sc,
                                                           std::set<std::uint32_t>& pending,
                                                           std::uint64_t message_limit,
                                                           std::uint64_t frame_limit);

    TaskPort& port_;
    NetOptions opt_;
    // Filled by intake and session_loop, which both hold it to kRequestQueueCapacity entries. It
    // is drained by send_queued, and by run when a session or a backoff wait ends, so each session
    // starts with it empty.
    std::deque<QueuedRequest> queue_;
    // Number of the current session. It is raised before a session starts, so the first one is 1,
    // and 0 appears only in the event reporting invalid options.
    std::uint64_t session_ = 0;
};

// Consumes the request and builds its failure event. The session number comes from the request
// itself and not from the task, so a stale request is reported under the session it was made for.
// The id is none when no request id had been assigned.
NetEvent failed_event(OutgoingRequest request, std::string error, std::optional<std::uint32_t> id) {
    return NetEvent::Failed{std::move(request.pending.request),
                            std::move(request.pending.conversation), std::move(error), id,
                            request.session};
}

// ---- events ----

asio::awaitable<bool> NetTask::emit_event(NetEvent& event, Duration limit) {
    std::optional<TimePoint> deadline = after(port_.now(), limit);
    // The flag flips on every pass, so passes alternate between arming and sleeping, with a fresh
    // attempt before each. An attempt is also made before the deadline is tested, so even a zero
    // limit gives the event one chance.
    for (bool armed = false;; armed = !armed) {
        if (port_.events_closed()) co_return false;
        if (port_.try_emit(event)) co_return true;
        if (deadline && port_.now() >= *deadline) co_return false;
        if (!armed) {
            port_.arm();  // look once more before sleeping
            continue;
        }
        co_await port_.wait(deadline);
    }
}

// Delivers an event while still taking commands, so a slow consumer cannot block a Connect or a
// shutdown. Requests that arrive meanwhile are queued with the given active flag. Returns none
// once the event is delivered, otherwise the ending that the session must pass on.
asio::awaitable<std::optional<SessionEnd>> NetTask::emit_event_queueing(NetEvent& event,
                                                                        bool active) {
    std::optional<TimePoint> deadline = after(port_.now(), opt_.event_timeout);
    enum class Delivery { Done, Gone };
    auto raced = co_await race<Delivery>(
        [&](std::optional<TimePoint>& wake_at) -> std::optional<Delivery> {
            if (port_.try_emit(event)) return Delivery::Done;
            if (port_.events_closed()) return Delivery::Gone;
            // Running out of time is treated like a closed event queue: both become a Stop, so a
            // consumer that accepts nothing for event_timeout ends the whole task.
            if (deadline && port_.now() >= *deadline) return Delivery::Gone;
            wake_no_later(wake_at, deadline);
            return std::nullopt;
        },
        active);
    if (raced.end) co_return std::move(raced.end);
    if (*raced.value == Delivery::Gone) co_return stop();
    co_return std::nullopt;
}

// Reports every queued request as failed, oldest first, with the same text. emit_event takes no
// commands, so the queue cannot grow during the loop. On a failed delivery it returns false and
// leaves the rest queued, which is final because the callers then end the task.
asio::awaitable<bool> NetTask::fail_queued_requests(const std::string& text) {
    while (!queue_.empty()) {
        QueuedRequest front = std::move(queue_.front());
        queue_.pop_front();
        NetEvent event = failed_event(std::move(front.request), text, std::nullopt);
        if (bool delivered = co_await emit_event(event); !delivered) {
            co_return false;
        }
    }
    co_return true;
}

// ---- waits ----

asio::awaitable<std::optional<SessionEnd>> NetTask::intake(NetCommand& command, bool active) {
    if (auto* req = std::get_if<NetCommand::Request>(&command.value)) {
        if (queue_.size() >= kRequestQueueCapacity) {
            // No command is taken while this report is delivered.
            NetEvent event = failed_event(std::move(req->request), text::kQueueFull, std::nullopt);
            bool delivered = co_await emit_event(event);
            if (!delivered) co_return stop();
            co_return std::nullopt;
        }
        queue_.push_back(QueuedRequest{std::move(req->request), active});
        co_return std::nullopt;
    }
    if (auto* connect = std::get_if<NetCommand::Connect>(&command.value)) {
        co_return SessionEnd::Reconnect{std::move(connect->params)};
    }
    co_return stop();
}

// Races, in this fixed order every time the task is woken: the step, the command queue and the
// closing of the event queue. The step reports when it next needs looking at via wake_at.
template <class T, class Step>
asio::awaitable<Raced<T>> NetTask::race(Step step, bool active) {
    for (bool armed = false;;) {
        // Starts empty on every pass, so a deadline that no longer applies cannot cause an early
        // wake. If the step leaves it empty, the wait ends only when the port is woken.
        std::optional<TimePoint> wake_at;
        if (std::optional<T> r = step(wake_at)) co_return Raced<T>{std::move(r), std::nullopt};
        if (port_.command_ready()) {
            // A ready command queue that yields no command has come to its end, which is handled
            // as a stop.
            std::optional<NetCommand> command = port_.take_command();
            if (!command) co_return Raced<T>{std::nullopt, stop()};
            if (auto end = co_await intake(*command, active)) {
                co_return Raced<T>{std::nullopt, std::move(end)};
            }
            // Handling it may have slept on the port's armed set: arm afresh before sleeping.
            armed = false;
            // Goes back to the step after each single command, so a long run of commands cannot
            // hide a result or an expired deadline.
            continue;
        }
        if (port_.events_closed()) co_return Raced<T>{std::nullopt, stop()};
        if (!armed) {
            port_.arm();  // look once more before sleeping, so that no change is missed
            armed = true;
            continue;
        }
        co_await port_.wait(wake_at);
        armed = false;
    }
}

// Waits, taking commands, until the operation reports its result or the deadline passes; a
// result that is ready when the deadline passes counts.
asio::awaitable<Raced<IoEnd>> NetTask::await_io(const TlsConnection& conn, IoResult result,
                                                std::optional<TimePoint> deadline, bool active) {
    co_return co_await race<IoEnd>(
        [&](std::optional<TimePoint>& wake_at) -> std::optional<IoEnd> {
            // The result is tested before the deadline. An operation that ended at the very moment
            // of the deadline is therefore reported with its own outcome, not as a timeout.
            if (std::optional<std::error_code> r = (conn.*result)()) return IoEnd{false, *r};
            if (deadline && port_.now() >= *deadline) return IoEnd{true, {}};
            wake_no_later(wake_at, deadline);
            return std::nullopt;
        },
        active);
}

// The end of a write started on the connection, under its deadline.
asio::awaitable<std::optional<SessionEnd>> NetTask::finish_write(SessionConnection& sc,
                                                                 std::optional<TimePoint> deadline,
                                                                 bool active) {
    auto written = co_await await_io(*sc.conn, &TlsConnection::write_result, deadline, active);
    if (written.end) co_return std::move(written.end);
    // Write timeouts and errors end the session as a Retry, because part of the frame may already
    // have gone out and the stream cannot be used for another one.
    if (written.value->timed_out) co_return retry(text::kWriteTimedOut);
    if (written.value->error)
        co_return retry(text::kWriteFailed + io_error_text(written.value->error));
    // Clears the stored result so that the next start_write does not find this one still reported
    // by write_result. On the failing paths the session ends, so no later write can see it.
    sc.conn->clear_write();
    co_return std::nullopt;
}

// ---- the task ----

asio::awaitable<void> NetTask::run() {
    if (!opt_.validate()) {
        NetEvent event = NetEvent::Closed{text::kInvalidOptions, 0, false};
        // Uses a fixed limit because event_timeout belongs to the options that have just been
        // rejected. The result does not matter, as the task ends either way.
        co_await emit_event(event, std::chrono::seconds(1));
        co_return;
    }

    std::optional<ConnectParams> pending_connect;
    // True while the current parameters have signed in at least once. Only then is a lost
    // connection retried automatically; it is false whenever the idle wait is entered, so a first
    // attempt that fails is reported as Closed instead.
    bool ever_signed_in = false;
    std::uint64_t retry_attempt = 0;

    for (;;) {
        ConnectParams params;
        if (pending_connect) {
            params = std::move(*pending_connect);
            pending_connect.reset();
        } else {
            // Idle: wait for a Connect; requests are refused at once.
            bool got = false;
            for (bool armed = false; !got;) {
                if (port_.command_ready()) {
                    std::optional<NetCommand> command = port_.take_command();
                    if (!command) co_return;
                    if (auto* req = std::get_if<NetCommand::Request>(&command->value)) {
                        NetEvent event = failed_event(std::move(req->request), text::kNotConnected,
                                                      std::nullopt);
                        if (bool delivered = co_await emit_event(event); !delivered) {
                            co_return;
                        }
                        armed = false;  // the delivery may have slept on the armed set
                        continue;
                    }
                    if (auto* connect = std::get_if<NetCommand::Connect>(&command->value)) {
                        params = std::move(connect->params);
                        got = true;
                        continue;
                    }
                    co_return;  // Shutdown
                }
                if (!armed) {
                    port_.arm();
                    armed = true;
                    continue;
                }
                co_await port_.wait(std::nullopt);
                armed = false;
            }
        }

        // Ends the task instead of letting the counter wrap, since requests are matched to their
        // session by this number.
        if (session_ == std::numeric_limits<std::uint64_t>::max()) co_return;
        ++session_;

        // Per-session state, reset for every session: a registration whose outcome stayed
        // unknown in an earlier session must not silence the reports of a later one.
        AttemptFlags flags;
        bool registration_unknown = false;

        SessionEnd end = co_await run_session(params, flags);

        // A successful sign-in restarts the backoff, so the next loss waits for the first delay
        // again, however many attempts came before.
        if (flags.authenticated) {
            ever_signed_in = true;
            retry_attempt = 0;
        }
        // Whatever is still queued was never written. It is failed before any other ending is
        // acted on, even a Stop, so that no entry is carried into the next session.
        if (bool unsent_failed = co_await fail_queued_requests(text::kEndedBeforeSent);
            !unsent_failed)
            co_return;

        // Once the registration was handed over, a Fatal can only come from the server's Error
        // reply, which is a definite answer. Any other ending without a sign-in leaves open
        // whether the account was created, so this is reported and the registration is not
        // repeated automatically.
        if (flags.register_sent && !flags.authenticated && !end.is<SessionEnd::Fatal>()) {
            registration_unknown = true;
            NetEvent event = NetEvent::Closed{text::kRegistrationUnknown, session_, true};
            if (bool closed_reported = co_await emit_event(event); !closed_reported) {
                co_return;
            }
            // Together with registration_unknown, this leads a Retry below straight to the idle
            // wait without a second Closed event.
            ever_signed_in = false;
        }

        if (end.is<SessionEnd::Stop>()) co_return;

        if (auto* reconnect = std::get_if<SessionEnd::Reconnect>(&end.value)) {
            // Disconnected is sent only if these parameters had signed in. Replacing an attempt
            // that was still connecting sends none, because there was no established connection to
            // lose.
            if (ever_signed_in) {
                NetEvent event =
                    NetEvent::Disconnected{text::kConnectionChanged, Duration::zero(), session_};
                if (bool change_reported = co_await emit_event(event); !change_reported) co_return;
            }
            // The next turn uses the new parameters at once, without a backoff wait, and they must
            // sign in themselves before losses are retried.
            pending_connect = std::move(reconnect->params);
            ever_signed_in = false;
            retry_attempt = 0;
            continue;
        }

        if (auto* fatal_end = std::get_if<SessionEnd::Fatal>(&end.value)) {
            NetEvent event = NetEvent::Closed{fatal_end->text, session_, false};
            if (bool fatal_reported = co_await emit_event(event); !fatal_reported) co_return;
            ever_signed_in = false;
            retry_attempt = 0;
            continue;
        }

        auto& retry_end = std::get<SessionEnd::Retry>(end.value);
        if (!ever_signed_in) {
            if (!registration_unknown) {
                NetEvent event = NetEvent::Closed{retry_end.text, session_, false};
                if (bool failure_reported = co_await emit_event(event); !failure_reported)
                    co_return;
            }
            continue;
        }

        // Backoff wait.
        std::size_t index = static_cast<std::size_t>(
            std::min<std::uint64_t>(retry_attempt, opt_.reconnect_backoff.size() - 1));
        Duration delay = opt_.reconnect_backoff[index];
        retry_attempt = sat_add<std::uint64_t>(retry_attempt, 1);
        NetEvent disconnected = NetEvent::Disconnected{retry_end.text, delay, session_};
        if (bool disconnect_reported = co_await emit_event(disconnected); !disconnect_reported)
            co_return;

        // The delay counts from here, after the Disconnected event was delivered, so a slow
        // consumer does not shorten it. If the sum cannot be represented, there is no timer and
        // only a command or closing ends the wait.
        std::optional<TimePoint> fire_at = after(port_.now(), delay);
        enum class Timer { Fired };
        auto raced = co_await race<Timer>(
            [&](std::optional<TimePoint>& wake_at) -> std::optional<Timer> {
                if (fire_at && port_.now() >= *fire_at) return Timer::Fired;
                wake_no_later(wake_at, fire_at);
                return std::nullopt;
            },
            false);
        // Requests that arrived during the wait were queued by intake and are reported together
        // now, whichever way the wait ended, before a new session can start.
        if (bool waiting_failed = co_await fail_queued_requests(text::kNotConnected);
            !waiting_failed)
            co_return;
        if (raced.value) {
            // Reuses the parameters as run_session left them. Reaching this point needs an earlier
            // sign-in, which removed any invite, so the retry logs in instead of registering
            // again.
            pending_connect = std::move(params);
        } else if (auto* reconnect = std::get_if<SessionEnd::Reconnect>(&raced.end->value)) {
            pending_connect = std::move(reconnect->params);
            ever_signed_in = false;
            retry_attempt = 0;
        } else {
            co_return;
        }
    }
}

// ---- one session ----

asio::awaitable<SessionEnd> NetTask::run_session(ConnectParams& params, AttemptFlags& flags) {
    // Copied once for the events below; session_ does not change while the session runs.
    const std::uint64_t session = session_;
    NetEvent connecting = NetEvent::Progress{session, ConnectStep::Connecting};
    if (auto end = co_await emit_event_queueing(connecting, false)) co_return std::move(*end);

    std::optional<TlsServerName> server_name = make_tls_server_name(params.host);
    if (!server_name) co_return fatal(text::kInvalidHostname);

    auto config = tls_client_config_from_settings(params);
    if (!config) co_return fatal(std::move(config).error());

    SessionConnection sc;
    // The callback wakes the port so that a sleeping wait looks at the connection again. It
    // captures this, and the connection is owned by a local of this coroutine, so it is gone
    // before the task is.
    sc.conn = std::make_unique<TlsConnection>(port_.io_context(), [this] { port_.wake(); });

    // TCP connect.
    {
        std::optional<TimePoint> deadline = after(port_.now(), opt_.connect_timeout);
        sc.conn->start_connect(params.host, params.port);
        auto connected =
            co_await await_io(*sc.conn, &TlsConnection::connect_result, deadline, false);
        if (connected.end) co_return std::move(*connected.end);
        if (connected.value->timed_out) co_return retry(text::kConnectTimedOut);
        if (std::error_code ec = connected.value->error) {
            co_return retry(text::kConnectFailed + io_error_text(ec));
        }
    }
    if (std::error_code ec = sc.conn->set_no_delay()) {
        co_return retry(text::kSocketConfig + io_error_text(ec));
    }

    NetEvent securing = NetEvent::Progress{session, ConnectStep::Securing};
    if (auto end = co_await emit_event_queueing(securing, false)) co_return std::move(*end);

    // TLS handshake.
    {
        ssl_st* ssl = new_client_ssl(**config, *server_name);
        if (ssl == nullptr) co_return fatal(std::string(kTlsConfigureFailed) + "out of memory");
        std::optional<TimePoint> deadline = after(port_.now(), opt_.tls_timeout);
        sc.conn->start_handshake(ssl);
        auto secured =
            co_await await_io(*sc.conn, &TlsConnection::handshake_result, deadline, false);
        if (secured.end) co_return std::move(*secured.end);
        if (secured.value->timed_out) co_return retry(text::kTlsTimedOut);
        if (std::error_code ec = secured.value->error) {
            std::string text = text::kTlsFailed + io_error_text(ec);
            // A TLS protocol error is Fatal, since another attempt would meet the same peer and
            // settings; other errors during the handshake are ordinary connection trouble and give
            // a Retry.
            if (is_tls_protocol_error(ec)) co_return fatal(std::move(text));
            co_return retry(std::move(text));
        }
    }

    // Starts before the greeting, so the time the greeting takes is deducted from the sign-in.
    // With a limit of 30 seconds and a greeting of 8, sign-in has 22 left for both its write and
    // its reply.
    std::optional<TimePoint> sign_in_deadline = after(port_.now(), opt_.sign_in_timeout);
    const TimePoint far = TimePoint::max();

    // Greeting.
    std::uint64_t message_limit = 0;
    std::uint64_t frame_limit = 0;
    {
        std::uint32_t hello_id = *sc.ids.next();
        // One deadline covers both sending the Hello and receiving the Welcome.
        std::optional<TimePoint> welcome_deadline = after(port_.now(), opt_.welcome_timeout);
        ClientRequest hello = ClientRequest::Hello{protocol::PROTOCOL_VERSION};
        if (auto end =
                co_await send_request(sc, hello, welcome_deadline, nullptr, hello_id, false)) {
            co_return std::move(*end);
        }
        auto reply = co_await await_reply(sc, welcome_deadline.value_or(far), hello_id);
        if (reply.end) co_return std::move(*reply.end);
        ServerMessage& message = *reply.value;
        if (auto* error = message.get_if<ServerMessage::Error>()) co_return fatal(error->message);
        auto* welcome = message.get_if<ServerMessage::Welcome>();
        // Requires exactly our protocol version, a message limit above zero and a frame length
        // from 6 to 1,048,576 inclusive; 5 or 1,048,577 ends the session as Fatal. session_loop
        // and send_queued rely on these limits without testing them again.
        if (welcome == nullptr || welcome->version != protocol::PROTOCOL_VERSION ||
            welcome->max_message_bytes == 0 || welcome->max_frame_length < 6 ||
            welcome->max_frame_length > 1'048'576) {
            co_return fatal(text::kInvalidWelcome);
        }
        // The limits are copied out before the message is moved into the event below, because
        // welcome points into that message and must not be used afterwards.
        message_limit = welcome->max_message_bytes;
        frame_limit = welcome->max_frame_length;
        NetEvent forwarded = NetEvent::Message{std::move(message), session, hello_id};
        if (auto end = co_await emit_event_queueing(forwarded, false)) co_return std::move(*end);
    }

    NetEvent signing_in = NetEvent::Progress{session, ConnectStep::SigningIn};
    if (auto end = co_await emit_event_queueing(signing_in, false)) co_return std::move(*end);

    // Sign-in.
    {
        std::uint32_t sign_in_id = *sc.ids.next();
        bool registering = params.invite.has_value();
        ClientRequest request =
            registering ? ClientRequest(ClientRequest::Register{params.username, params.password,
                                                                *params.invite})
                        : ClientRequest(ClientRequest::Login{params.username, params.password});
        // Only a registration passes a flag to set. A login can be repeated without harm, so an
        // unknown outcome for it needs no special report.
        if (auto end = co_await send_request(sc, request, sign_in_deadline,
                                             registering ? &flags.register_sent : nullptr,
                                             sign_in_id, false)) {
            co_return std::move(*end);
        }
        auto reply = co_await await_reply(sc, sign_in_deadline.value_or(far), sign_in_id);
        if (reply.end) co_return std::move(*reply.end);
        ServerMessage& message = *reply.value;
        if (auto* error = message.get_if<ServerMessage::Error>()) co_return fatal(error->message);
        auto* authenticated = message.get_if<ServerMessage::Authenticated>();
        // The reply must name the user who was asked for. A mismatch is a Retry and leaves
        // authenticated false, so after a registration run reports the outcome as unknown.
        if (authenticated == nullptr || authenticated->username != params.username) {
            co_return retry(text::kInvalidAuthReply);
        }
        // Set before the reply is forwarded, so that an ending during that delivery still counts
        // as a completed sign-in.
        flags.authenticated = true;
        if (params.invite) {
            // Later sessions with these parameters log in.
            params.invite->wipe();
            params.invite.reset();
        }
        NetEvent forwarded = NetEvent::Message{std::move(message), session, sign_in_id};
        // From this delivery on, requests are queued as active, because the application may send
        // its first ones as soon as it sees the reply.
        if (auto end = co_await emit_event_queueing(forwarded, true)) co_return std::move(*end);
    }

    co_return co_await session_loop(sc, message_limit, frame_limit);
}

// Encodes and writes one of the task's own requests: Hello, sign-in or Ping. The request is wiped
// and must not be reused. It waits only for the write; replies are read by await_reply or
// session_loop. An encoding failure is Fatal and happens before started is set.
asio::awaitable<std::optional<SessionEnd>> NetTask::send_request(
    SessionConnection& sc, ClientRequest& request, std::optional<TimePoint> step_deadline,
    bool* started, std::uint32_t id, bool active) {
    // The frame goes straight into a wiping buffer sized up front; the request's own secrets
    // are wiped as soon as it is encoded.
    auto encoded = protocol::encode_request_secret(request, id);
    wipe_request_secrets(request);
    if (!encoded) co_return fatal(encoded.error().message());

    TimePoint now = port_.now();
    // The write gets the smaller of write_timeout and the time left in the step: with 10 seconds
    // allowed and 3 left, it gets 3. A step deadline already passed leaves zero, and a step
    // without a deadline leaves write_timeout alone in force.
    Duration left = Duration::zero();
    if (step_deadline && *step_deadline > now) left = *step_deadline - now;
    if (!step_deadline) left = opt_.write_timeout;
    std::optional<TimePoint> deadline = after(now, std::min(opt_.write_timeout, left));

    // Set before the write starts, so that even a write that fails halfway counts as possibly
    // received.
    if (started != nullptr) *started = true;
    sc.conn->start_write(std::move(*encoded));
    co_return co_await finish_write(sc, deadline, active);
}

// Looks once for the next frame without sleeping. Returns a frame, a Retry ending, or none after
// lowering wake_at to the partial-frame deadline. Frames already decoded go out first, so the
// limit and the socket are not consulted until they are used up.
std::optional<ReadOutcome> NetTask::poll_frame(SessionConnection& sc, Duration limit,
                                               std::optional<TimePoint>& wake_at) {
    for (;;) {
        if (!sc.frames.empty()) {
            Frame frame = std::move(sc.frames.front());
            sc.frames.pop_front();
            return ReadOutcome(std::move(frame));
        }
        TimePoint now = port_.now();
        std::optional<TimePoint> partial_deadline;
        if (sc.partial_since) partial_deadline = after(*sc.partial_since, limit);
        bool expired = partial_deadline && now >= *partial_deadline;
        sc.conn->ensure_read();
        bool ready = sc.conn->read_done();
        // Read and timer ready together: either may win.
        if (expired && (!ready || port_.random_below(2) == 0)) {
            return ReadOutcome(retry(text::kPartialTimedOut));
        }
        if (!ready) {
            wake_no_later(wake_at, partial_deadline);
            return std::nullopt;
        }
        TlsConnection::ReadResult read = sc.conn->take_read();
        if (read.error) {
            if (is_clean_end_of_stream(read.error))
                return ReadOutcome(retry(text::kServerDisconnected));
            return ReadOutcome(retry(text::kReadFailed + io_error_text(read.error)));
        }
        if (read.bytes.empty()) return ReadOutcome(retry(text::kServerDisconnected));
        auto pushed = sc.decoder.push(read.bytes);
        if (!pushed) return ReadOutcome(retry(text::kMalformedFrame + pushed.error().message()));
        // The limit applies to one frame, not to each read. If a frame starts at second 0 with a
        // limit of 10, more bytes at second 4 that do not finish it leave the deadline at 10. If
        // they finish it and begin another, the clock restarts at 4.
        if (sc.decoder.buffered() == 0) {
            sc.partial_since.reset();
        } else if (!sc.partial_since || !pushed->empty()) {
            sc.partial_since = now;
        }
        // Queued even if empty: the loop then either returns the first frame or asks for the next
        // read, so the caller sleeps only with a read in progress.
        for (Frame& f : *pushed)
            sc.frames.push_back(std::move(f));
    }
}

// Waits during greeting and sign-in for the reply with this id. Frames with an unknown opcode are
// skipped whatever their id; any other frame with a different id ends the session as a Retry.
// Requests taken meanwhile are queued as inactive.
asio::awaitable<Raced<ServerMessage>> NetTask::await_reply(SessionConnection& sc,
                                                           TimePoint deadline, std::uint32_t id) {
    for (;;) {
        // Tested again on every turn, so a stream of skipped frames cannot extend the wait past
        // the deadline.
        if (port_.now() >= deadline)
            co_return Raced<ServerMessage>{std::nullopt, retry(text::kReplyTimedOut)};
        auto raced = co_await race<ReadOutcome>(
            [&](std::optional<TimePoint>& wake_at) -> std::optional<ReadOutcome> {
                if (auto r = poll_frame(sc, kHandshakePartialFrameLimit, wake_at)) return r;
                if (port_.now() >= deadline) return ReadOutcome(retry(text::kReplyTimedOut));
                wake_no_later(wake_at, deadline);
                return std::nullopt;
            },
            false);
        if (raced.end) co_return Raced<ServerMessage>{std::nullopt, std::move(raced.end)};
        if (auto* end = std::get_if<SessionEnd>(&*raced.value)) {
            co_return Raced<ServerMessage>{std::nullopt, std::move(*end)};
        }
        Frame& frame = std::get<Frame>(*raced.value);
        auto message = protocol::decode_server_message(frame);
        if (!message) {
            if (message.error().is<protocol::ProtocolError::UnknownOpcode>()) continue;
            co_return Raced<ServerMessage>{
                std::nullopt, retry(text::kMalformedFrame + message.error().message())};
        }
        if (frame.request_id != id) {
            co_return Raced<ServerMessage>{std::nullopt, retry(text::kUnexpectedReply)};
        }
        co_return Raced<ServerMessage>{std::move(*message), std::nullopt};
    }
}

// ---- the session loop ----

asio::awaitable<SessionEnd> NetTask::session_loop(SessionConnection& sc,
                                                  std::uint64_t message_limit,
                                                  std::uint64_t frame_limit) {
    const std::uint64_t session = session_;
    // Ids of application requests that were written and not yet answered. Its size is what
    // max_pending_replies limits; the task's own pings are not entered.
    std::set<std::uint32_t> pending;
    std::optional<TimePoint> next_ping_at = after(port_.now(), opt_.keepalive_interval);
    struct AwaitedPong {
        std::uint32_t id;
        std::optional<TimePoint> deadline;
    };
    std::optional<AwaitedPong> awaited_pong;

    for (;;) {
        // Keep-alive.
        if (awaited_pong) {
            if (awaited_pong->deadline && port_.now() >= *awaited_pong->deadline) {
                co_return retry(text::kPongTimedOut);
            }
        } else if (next_ping_at && port_.now() >= *next_ping_at) {
            std::optional<std::uint32_t> id = sc.ids.next();
            if (!id) co_return retry(text::kIdsExhausted);
            ClientRequest ping = ClientRequest::Ping{};
            std::optional<TimePoint> step_deadline = after(port_.now(), opt_.write_timeout);
            if (auto end = co_await send_request(sc, ping, step_deadline, nullptr, *id, true)) {
                co_return std::move(*end);
            }
            // Both times count from the end of the write. With an interval of 30 seconds and a
            // pong timeout of 10, a ping written at 30 expires at 40; if the pong comes at 32, the
            // next ping is due at 60.
            TimePoint written = port_.now();
            awaited_pong = AwaitedPong{*id, after(written, opt_.pong_timeout)};
            next_ping_at = after(written, opt_.keepalive_interval);
        }
        std::optional<TimePoint> timer = awaited_pong ? awaited_pong->deadline : next_ping_at;

        // The main wait: five branches polled cyclically from a random start.
        enum Branch { Reader = 0, Command = 1, Timer = 2, Queued = 3, EventsClosed = 4 };
        // The random start keeps a busy branch from always winning over the others. A start of 3
        // looks at Queued, EventsClosed, Reader, Command and Timer, and the first one ready wins.
        const int start = static_cast<int>(port_.random_below(5));
        std::optional<ReadOutcome> read;
        int won = -1;
        for (bool armed = false; won < 0;) {
            // Begins at the keep-alive timer; poll_frame may lower it to the partial-frame
            // deadline. The other branches rely on the port being woken.
            std::optional<TimePoint> wake_at = timer;
            for (int i = 0; i < 5 && won < 0; ++i) {
                switch ((start + i) % 5) {
                    case Reader:
                        // poll_frame removes the frame it returns, so this branch must win at once
                        // when it gets one; otherwise the frame would be lost.
                        if ((read = poll_frame(sc, opt_.partial_frame_timeout, wake_at)))
                            won = Reader;
                        break;
                    case Command:
                        // With a full queue the command is left in the port rather than refused,
                        // as intake would do. The loop does not stall, because a full queue makes
                        // the Queued branch ready.
                        if (queue_.size() < kRequestQueueCapacity && port_.command_ready())
                            won = Command;
                        break;
                    case Timer:
                        if (timer && port_.now() >= *timer) won = Timer;
                        break;
                    case Queued:
                        if (!queue_.empty()) won = Queued;
                        break;
                    case EventsClosed:
                        if (port_.events_closed()) won = EventsClosed;
                        break;
                }
            }
            if (won >= 0) break;
            if (!armed) {
                port_.arm();  // look once more before sleeping, so that no change is missed
                armed = true;
                continue;
            }
            co_await port_.wait(wake_at);
            armed = false;
        }

        switch (won) {
            case Reader: {
                if (auto* end = std::get_if<SessionEnd>(&*read)) co_return std::move(*end);
                Frame& frame = std::get<Frame>(*read);
                auto message = protocol::decode_server_message(frame);
                if (!message) {
                    if (message.error().is<protocol::ProtocolError::UnknownOpcode>()) break;
                    co_return retry(text::kMalformedFrame + message.error().message());
                }
                // The pong that answers our ping is used up here and not forwarded. Clearing
                // awaited_pong brings the timer back to next_ping_at.
                if (message->is<ServerMessage::Pong>() && awaited_pong &&
                    frame.request_id == awaited_pong->id) {
                    awaited_pong.reset();
                    break;
                }
                // A reply frees its place among the pending requests. Erasing an id that is not in
                // the set does nothing, and a frame with id 0 leaves the set alone.
                if (frame.request_id != 0) pending.erase(frame.request_id);
                NetEvent forwarded =
                    NetEvent::Message{std::move(*message), session, frame.request_id};
                if (auto end = co_await emit_event_queueing(forwarded, true)) {
                    co_return std::move(*end);
                }
                break;
            }
            case Command: {
                std::optional<NetCommand> command = port_.take_command();
                if (!command) co_return stop();
                if (auto* req = std::get_if<NetCommand::Request>(&command->value)) {
                    queue_.push_back(QueuedRequest{std::move(req->request), true});
                    break;
                }
                if (auto* connect = std::get_if<NetCommand::Connect>(&command->value)) {
                    co_return SessionEnd::Reconnect{std::move(connect->params)};
                }
                co_return stop();
            }
            case Timer:
                // Nothing to do here: the top of the loop sees the same expired time and either
                // sends a ping or ends the session.
                break;
            case Queued:
                if (auto end = co_await send_queued(sc, pending, message_limit, frame_limit)) {
                    co_return std::move(*end);
                }
                break;
            case EventsClosed:
                co_return stop();
        }
    }
}

// Sends the oldest queued request, and must be called only with a non-empty queue. It returns none
// if the session may go on, which includes a request that was refused or could not be encoded,
// since that concerns only the one request.
asio::awaitable<std::optional<SessionEnd>> NetTask::send_queued(SessionConnection& sc,
                                                                std::set<std::uint32_t>& pending,
                                                                std::uint64_t message_limit,
                                                                std::uint64_t frame_limit) {
    QueuedRequest queued = std::move(queue_.front());
    queue_.pop_front();
    OutgoingRequest& out = queued.request;

    const char* refusal = nullptr;
    // The first matching reason is reported, and no request id is used up. With a limit of 2 and
    // ids 5 and 6 unanswered, a third request is refused until a reply to either arrives.
    if (out.session != session_ || !queued.active) {
        refusal = text::kInactiveConnection;
    } else if (is_connection_request(out.request)) {
        refusal = text::kManagedByTask;
    } else if (pending.size() >= opt_.max_pending_replies) {
        refusal = text::kTooManyPending;
    }
    if (refusal != nullptr) {
        NetEvent event = failed_event(std::move(out), refusal, std::nullopt);
        if (bool delivered = co_await emit_event(event); !delivered) co_return stop();
        co_return std::nullopt;
    }

    std::optional<std::uint32_t> id = sc.ids.next();
    if (!id) {
        NetEvent event = failed_event(std::move(out), text::kIdsExhausted, std::nullopt);
        co_await emit_event(event);
        // Ids cannot be reused within a connection, so the session ends with a Retry and the next
        // one starts with its own RequestIds.
        co_return retry(text::kIdsExhausted);
    }

    // Announce before writing; the application files the request as pending under this id.
    NetEvent sent = NetEvent::Sent{out.pending.request, out.pending.conversation, session_, *id};
    if (auto end = co_await emit_event_queueing(sent, true)) {
        // Treated as a write that never began.
        NetEvent event = failed_event(std::move(out), text::kEndedBeforeSent, *id);
        if (bool delivered = co_await emit_event(event); !delivered) co_return stop();
        co_return std::move(end);
    }

    auto frame = encode_request_frame(out.request, *id, message_limit, frame_limit);
    if (!frame) {
        // Carries the id, unlike the refusals above, because Sent has already announced the
        // request under it. Nothing was written, so the session continues and pending is
        // unchanged.
        NetEvent event = failed_event(std::move(out), std::move(frame).error(), *id);
        if (bool delivered = co_await emit_event(event); !delivered) co_return stop();
        co_return std::nullopt;
    }

    std::optional<TimePoint> deadline = after(port_.now(), opt_.write_timeout);
    // The write begins as soon as it is handed to the stream, so from here on the server may
    // have the request and a failure leaves its outcome unknown (no event).
    sc.conn->start_write(std::move(*frame));
    auto write_end = co_await finish_write(sc, deadline, true);
    // Adding the id after the write is early enough: session_loop, which decodes the replies, is
    // suspended until this returns. A failed write ends the session, and its pending set with it.
    if (!write_end) pending.insert(*id);
    co_return write_end;
}

}  // namespace

// Of all the connection parameters, only the CA certificate path goes into the TLS configuration;
// the host name is applied per connection in run_session.
Result<SharedTlsConfig> tls_client_config_from_settings(const ConnectParams& params) {
    return tls_client_config_from_path(params.ca_cert);
}

// Keeps the NetTask in this coroutine's frame until run has finished, as run and everything it
// awaits use it through this. The options are taken by value, while the port is a reference that
// the caller must keep alive until the coroutine completes.
asio::awaitable<void> run_net_task(TaskPort& port, NetOptions options) {
    NetTask task(port, std::move(options));
    co_await task.run();
}

}  // namespace lorvane::net
