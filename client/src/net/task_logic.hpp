// The network task's decisions, apart from its waiting and its I/O: what a command taken during
// a wait does, what the result of each step of a connection attempt means, what the server's
// frames mean, when to ping, which queued request is refused, and what follows a session.
// Plain values in, plain values out: tested without sockets, threads or a runtime. The task
// itself (task_driver.cpp) waits, does the I/O and follows what these functions decide.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deadline.hpp"
#include "frame_reader.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/net/options.hpp"
#include "lorvane/protocol/frame.hpp"
#include "stream.hpp"

namespace lorvane::net {

SessionEnd stop();
SessionEnd retry(std::string text);
SessionEnd fatal(std::string text);

// The Failed event of a request that was not sent: the application's copy, the text, the id
// it had been given (if any) and the request's own session.
NetEvent failed_event(OutgoingRequest request, std::string_view error,
                      std::optional<std::uint32_t> id);

// ---- the request queue ----

struct QueuedRequest {
    OutgoingRequest request;
    bool active = false;  // it reached the task after the current session signed in
};

// First in, first out, at most kRequestQueueCapacity requests.
class RequestQueue {
public:
    bool full() const { return items_.size() >= kRequestQueueCapacity; }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    void push(OutgoingRequest request, bool active);
    // The front request; only when not empty.
    QueuedRequest take();

private:
    std::deque<QueuedRequest> items_;
};

// ---- commands ----

// What a command taken during a wait of a session or a backoff does.
struct Intake : VariantAccess<Intake> {
    struct Queued {};  // the request joined the queue; the wait goes on
    // Report this with emit_event (taking no command meanwhile); the wait goes on when it was
    // delivered and ends with SessionEnd::Stop when not.
    struct Refused {
        NetEvent event;
    };
    struct Ended {
        SessionEnd end;
    };
    using Value = std::variant<Queued, Refused, Ended>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, Intake>>>
    Intake(V&& v) : value(std::forward<V>(v)) {}
};

// `command` is none once the command queue has closed. Requests are queued with `active`.
Intake take_command(RequestQueue& queue, std::optional<NetCommand> command, bool active);

// What a command does while the task is idle (no session, no backoff).
struct IdleCommand : VariantAccess<IdleCommand> {
    // "Not connected"; the task ends when it is not delivered.
    struct Refused {
        NetEvent event;
    };
    struct Start {
        ConnectParams params;
    };
    struct End {};
    using Value = std::variant<Refused, Start, End>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, IdleCommand>>>
    IdleCommand(V&& v) : value(std::forward<V>(v)) {}
};

IdleCommand idle_command(std::optional<NetCommand> command);

// ---- from one session to the next ----

// Set by the attempt: a Register's write began; the server accepted the sign-in.
struct AttemptFlags {
    bool register_sent = false;
    bool authenticated = false;
};

// What follows a session: the events to report (each with emit_event, in order, after the
// queued requests were failed; the task ends at the first that is not delivered), then the
// next state.
struct AfterSession {
    struct Stop {};
    struct Connect {  // a new session at once
        ConnectParams params;
    };
    struct Idle {};   // wait for the next Connect; the parameters are dropped
    struct Backoff {  // wait, then the same parameters again
        Duration delay{};
    };
    using Next = std::variant<Stop, Connect, Idle, Backoff>;

    std::vector<NetEvent> reports;
    Next next;
};

// The task's memory across sessions: the session counter, whether an account with the
// current parameters has signed in, and how many reconnect delays were used since.
class Sessions {
public:
    // `backoff` is not empty (the options were validated); `counter` is the last session's
    // number.
    explicit Sessions(std::vector<Duration> backoff, std::uint64_t counter = 0)
        : backoff_(std::move(backoff)), session_(counter) {}

    // Raises the counter and gives the new session's number; none (the task ends) when the
    // counter is at its maximum.
    std::optional<std::uint64_t> begin();
    std::uint64_t current() const { return session_; }

    AfterSession end(SessionEnd end, AttemptFlags flags);

    // A Connect ended the backoff wait: the new parameters start without a sign-in.
    void restart();

private:
    std::vector<Duration> backoff_;
    std::uint64_t session_ = 0;
    bool ever_signed_in_ = false;
    std::uint64_t retry_attempt_ = 0;
};

// ---- the connection attempt ----

// How a step on the stream ended under its deadline: none when the deadline passed first.
using StepResult = std::optional<IoResult>;

// Each gives the end of the attempt, or none to go on.
std::optional<SessionEnd> judge_connect(const StepResult& result);
std::optional<SessionEnd> judge_no_delay(const IoResult& result);
std::optional<SessionEnd> judge_handshake(const StepResult& result);
std::optional<SessionEnd> judge_write(const StepResult& result);

// The deadline of a write of the task's own (Hello, sign-in, ping): now + the shorter of
// write_timeout and the time left until the step's deadline (none: write_timeout alone).
std::optional<Instant> own_write_deadline(Instant now, std::optional<Instant> step_deadline,
                                          Duration write_timeout);

// The limits the server's Welcome announced.
struct ServerLimits {
    std::uint64_t message_limit = 0;
    std::uint64_t frame_limit = 0;
};

Result<ServerLimits, SessionEnd> judge_welcome(const protocol::ServerMessage& reply);

// Login, or Register when the parameters hold an invite.
protocol::ClientRequest sign_in_request(const ConnectParams& params);

std::optional<SessionEnd> judge_sign_in(const protocol::ServerMessage& reply,
                                        const std::string& username);

// What a frame means while the reply to `expected_id` is awaited before the sign-in.
struct ReplyCheck : VariantAccess<ReplyCheck> {
    struct Skip {};  // an unknown opcode: keep waiting
    struct Reply {
        protocol::ServerMessage message;
    };
    struct Ended {
        SessionEnd end;
    };
    using Value = std::variant<Skip, Reply, Ended>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, ReplyCheck>>>
    ReplyCheck(V&& v) : value(std::forward<V>(v)) {}
};

ReplyCheck check_reply(ReceivedFrame frame, std::uint32_t expected_id);
// The frame is wiped once decoded.
ReplyCheck check_reply(protocol::Frame frame, std::uint32_t expected_id);

// ---- the signed-in session ----

// The keep-alive: a ping keepalive_interval after the loop starts and after each ping's write,
// and its pong due pong_timeout after that write.
class KeepAlive {
public:
    KeepAlive(Instant start, Duration interval, Duration pong_timeout);

    enum class Due { Nothing, Ping, PongTimedOut };
    Due due(Instant now) const;
    // The ping with `id` was written at `now`.
    void ping_written(std::uint32_t id, Instant now);
    // What the session loop's timer waits for: the pong's deadline while one is awaited,
    // otherwise the next ping.
    std::optional<Instant> timer() const;
    // True (and the pong is no longer awaited) when the message answers the ping.
    bool take_pong(const protocol::ServerMessage& message, std::uint32_t request_id);

private:
    struct AwaitedPong {
        std::uint32_t id = 0;
        std::optional<Instant> deadline;
    };
    Duration interval_;
    Duration pong_timeout_;
    std::optional<Instant> next_ping_at_;
    std::optional<AwaitedPong> awaited_;
};

// What a server frame means in the signed-in session.
struct SessionFrame : VariantAccess<SessionFrame> {
    struct Skip {};  // an unknown opcode, or the awaited pong
    struct Forward {
        NetEvent event;        // with emit_event_queueing
        std::size_t cost = 0;  // what it costs the event queue, known from the decoding
    };
    struct Ended {
        SessionEnd end;
    };
    using Value = std::variant<Skip, Forward, Ended>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, SessionFrame>>>
    SessionFrame(V&& v) : value(std::forward<V>(v)) {}
};

// A reply's id leaves `pending`.
SessionFrame on_session_frame(ReceivedFrame frame, std::uint64_t session, KeepAlive& keep_alive,
                              std::set<std::uint32_t>& pending);
// The same for a whole Frame record, which is wiped once decoded.
SessionFrame on_session_frame(protocol::Frame frame, std::uint64_t session, KeepAlive& keep_alive,
                              std::set<std::uint32_t>& pending);

// Why a queued request is not sent in this session, if it is not.
std::optional<std::string_view> refusal(const QueuedRequest& queued, std::uint64_t session,
                                        std::size_t pending, std::uint64_t max_pending);

}  // namespace lorvane::net
