/*
 * Decides what the network task does next, without waiting, doing I/O or reading the clock:
 * callers pass in results and the current time. Commands become queue entries, refusals or
 * endings, and the judge_ functions turn a step's result into either nothing, meaning go on, or a
 * SessionEnd. Sessions takes that ending and picks the reports to send and whether to stop, idle,
 * connect or back off. Once signed in, KeepAlive and on_session_frame share the request ids to
 * tell the task's own pongs from messages for the application.
 */
#include "task_logic.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "frame_reader.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/net/requests.hpp"

namespace lorvane::net {

using protocol::ClientRequest;
using protocol::ServerMessage;

SessionEnd stop() {
    return SessionEnd::Stop{};
}

// A request to try again, not a promise: Sessions::end schedules another attempt only if an
// earlier sign-in succeeded.
SessionEnd retry(std::string text) {
    return SessionEnd::Retry{std::move(text)};
}

// Ends the attempts with these parameters even after an earlier sign-in.
SessionEnd fatal(std::string text) {
    return SessionEnd::Fatal{std::move(text)};
}

// No id means that the request failed before one was assigned to it.
NetEvent failed_event(OutgoingRequest request, std::string_view error,
                      std::optional<std::uint32_t> id) {
    return NetEvent::Failed{std::move(request.pending.request),
                            std::move(request.pending.conversation), std::string(error), id,
                            request.session};
}

// ---- the request queue ----

void RequestQueue::push(OutgoingRequest request, bool active) {
    // Does not check for room; take_command tests full() first.
    items_.push_back(QueuedRequest{std::move(request), active});
}

QueuedRequest RequestQueue::take() {
    // The queue must not be empty, as front() on an empty deque is undefined.
    QueuedRequest front = std::move(items_.front());
    items_.pop_front();
    return front;
}

// ---- commands ----

Intake take_command(RequestQueue& queue, std::optional<NetCommand> command, bool active) {
    // No command means that the command queue has ended, which is handled like a stop.
    if (!command) return Intake::Ended{stop()};
    if (auto* req = std::get_if<NetCommand::Request>(&command->value)) {
        // When the queue is full the newcomer is refused, and the requests already waiting keep
        // their places.
        if (queue.full()) {
            return Intake::Refused{
                failed_event(std::move(req->request), text::kQueueFull, std::nullopt)};
        }
        queue.push(std::move(req->request), active);
        return Intake::Queued{};
    }
    if (auto* connect = std::get_if<NetCommand::Connect>(&command->value)) {
        return Intake::Ended{SessionEnd::Reconnect{std::move(connect->params)}};
    }
    return Intake::Ended{stop()};
}

IdleCommand idle_command(std::optional<NetCommand> command) {
    if (!command) return IdleCommand::End{};
    if (auto* req = std::get_if<NetCommand::Request>(&command->value)) {
        return IdleCommand::Refused{
            failed_event(std::move(req->request), text::kNotConnected, std::nullopt)};
    }
    if (auto* connect = std::get_if<NetCommand::Connect>(&command->value)) {
        return IdleCommand::Start{std::move(connect->params)};
    }
    return IdleCommand::End{};
}

// ---- from one session to the next ----

std::optional<std::uint64_t> Sessions::begin() {
    // Tested before the increment, so a session number never wraps round and is never used twice.
    if (session_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return ++session_;
}

AfterSession Sessions::end(SessionEnd end, AttemptFlags flags) {
    // Idle is the default: a fatal ending, and a retry without an earlier sign-in, leave it
    // unchanged.
    AfterSession after{{}, AfterSession::Idle{}};
    // Applied before the ending is looked at, so a session that signed in and then dropped is
    // retried from the first delay.
    if (flags.authenticated) {
        ever_signed_in_ = true;
        retry_attempt_ = 0;
    }
    // A registration whose outcome stayed unknown in this session is reported by this
    // session alone; a later session starts with the flag clear.
    bool registration_unknown = false;
    // Fatal is left out because judge_sign_in makes an error reply fatal, and such a reply settles
    // the outcome.
    if (flags.register_sent && !flags.authenticated && !end.is<SessionEnd::Fatal>()) {
        registration_unknown = true;
        after.reports.push_back(
            NetEvent::Closed{std::string(text::kRegistrationUnknown), session_, true});
        // Keeps the Retry case below from scheduling another attempt, which would send the
        // registration again.
        ever_signed_in_ = false;
    }

    std::visit(
        Overloaded{
            [&](SessionEnd::Stop&) { after.next = AfterSession::Stop{}; },
            [&](SessionEnd::Reconnect& reconnect) {
                // Only an application that was signed in has a connection to lose. The delay is
                // zero because the new attempt follows at once.
                if (ever_signed_in_) {
                    after.reports.push_back(NetEvent::Disconnected{
                        std::string(text::kConnectionChanged), Duration::zero(), session_});
                }
                ever_signed_in_ = false;
                retry_attempt_ = 0;
                after.next = AfterSession::Connect{std::move(reconnect.params)};
            },
            [&](SessionEnd::Fatal& f) {
                after.reports.push_back(NetEvent::Closed{std::move(f.text), session_, false});
                ever_signed_in_ = false;
                retry_attempt_ = 0;
            },
            [&](SessionEnd::Retry& r) {
                if (!ever_signed_in_) {
                    // The unknown registration has already produced a Closed event; a second one
                    // for the same session would be wrong.
                    if (!registration_unknown) {
                        after.reports.push_back(
                            NetEvent::Closed{std::move(r.text), session_, false});
                    }
                    return;
                }
                // The last delay repeats once the list is used up: with delays of 1, 2 and 5 s,
                // successive attempts wait 1, 2, 5, 5 s. The list must not be empty, or size() - 1
                // would wrap.
                std::size_t index = static_cast<std::size_t>(
                    std::min<std::uint64_t>(retry_attempt_, backoff_.size() - 1));
                Duration delay = backoff_[index];
                // Saturates, so a very long outage cannot wrap the count and fall back to the
                // shortest delay.
                retry_attempt_ = sat_add<std::uint64_t>(retry_attempt_, 1);
                after.reports.push_back(NetEvent::Disconnected{std::move(r.text), delay, session_});
                after.next = AfterSession::Backoff{delay};
            },
        },
        end.value);
    return after;
}

void Sessions::restart() {
    ever_signed_in_ = false;
    retry_attempt_ = 0;
}

// ---- the connection attempt ----

std::optional<SessionEnd> judge_connect(const StepResult& result) {
    // A StepResult has two layers: empty means that the deadline passed, an error inside means
    // that the operation failed.
    if (!result) return retry(std::string(text::kConnectTimedOut));
    if (!*result) return retry(connect_failed_text(result->error().text));
    return std::nullopt;
}

std::optional<SessionEnd> judge_no_delay(const IoResult& result) {
    if (!result) return retry(socket_config_failed_text(result.error().text));
    return std::nullopt;
}

std::optional<SessionEnd> judge_handshake(const StepResult& result) {
    if (!result) return retry(std::string(text::kTlsTimedOut));
    if (!*result) {
        const StreamError& e = result->error();
        // Invalid data ends the attempts, while any other handshake failure may be retried.
        if (e.invalid_data) return fatal(tls_failed_text(e.text));
        return retry(tls_failed_text(e.text));
    }
    return std::nullopt;
}

std::optional<SessionEnd> judge_write(const StepResult& result) {
    if (!result) return retry(std::string(text::kWriteTimedOut));
    if (!*result) return retry(write_failed_text(result->error().text));
    return std::nullopt;
}

std::optional<Instant> own_write_deadline(Instant now, std::optional<Instant> step_deadline,
                                          Duration write_timeout) {
    // The earlier limit wins. With a write timeout of 10 s, 4 s left in the step gives 4 s, 30 s
    // left gives 10 s, and a step already past gives zero.
    Duration left = write_timeout;
    if (step_deadline) {
        left = *step_deadline > now ? Duration(*step_deadline - now) : Duration::zero();
    }
    return after(now, std::min(write_timeout, left));
}

Result<ServerLimits, SessionEnd> judge_welcome(const ServerMessage& reply) {
    if (auto* error = reply.get_if<ServerMessage::Error>()) return err(fatal(error->message));
    auto* welcome = reply.get_if<ServerMessage::Welcome>();
    // The length bounds are inclusive: 6 and 1,048,576 are accepted, 5 and 1,048,577 are not. A
    // bad welcome is fatal, so it is not retried.
    if (welcome == nullptr || welcome->version != protocol::PROTOCOL_VERSION ||
        welcome->max_message_bytes == 0 || welcome->max_frame_length < 6 ||
        welcome->max_frame_length > 1'048'576) {
        return err(fatal(std::string(text::kInvalidWelcome)));
    }
    return ServerLimits{welcome->max_message_bytes, welcome->max_frame_length};
}

ClientRequest sign_in_request(const ConnectParams& params) {
    if (params.invite) {
        return ClientRequest::Register{params.username, params.password, *params.invite};
    }
    return ClientRequest::Login{params.username, params.password};
}

std::optional<SessionEnd> judge_sign_in(const ServerMessage& reply, const std::string& username) {
    if (auto* error = reply.get_if<ServerMessage::Error>()) return fatal(error->message);
    auto* authenticated = reply.get_if<ServerMessage::Authenticated>();
    // A success for another user name is treated as a broken reply and not as a refusal, hence
    // retry and not fatal.
    if (authenticated == nullptr || authenticated->username != username) {
        return retry(std::string(text::kInvalidAuthReply));
    }
    return std::nullopt;
}

ReplyCheck check_reply(ReceivedFrame frame, std::uint32_t expected_id) {
    auto& message = frame.message;
    if (!message) {
        // Comes before the id check, so a frame of unknown kind is skipped whatever id it carries.
        if (message.error().is<protocol::ProtocolError::UnknownOpcode>()) return ReplyCheck::Skip{};
        return ReplyCheck::Ended{retry(malformed_frame_text(message.error().message()))};
    }
    if (frame.request_id != expected_id) {
        return ReplyCheck::Ended{retry(std::string(text::kUnexpectedReply))};
    }
    return ReplyCheck::Reply{std::move(*message)};
}

ReplyCheck check_reply(protocol::Frame frame, std::uint32_t expected_id) {
    return check_reply(receive_frame(std::move(frame)), expected_id);
}

// ---- the signed-in session ----

KeepAlive::KeepAlive(Instant start, Duration interval, Duration pong_timeout)
    : interval_(interval), pong_timeout_(pong_timeout), next_ping_at_(after(start, interval)) {}

KeepAlive::Due KeepAlive::due(Instant now) const {
    if (awaited_) {
        // Without a pong deadline the wait for the answer is open-ended, and no further ping goes
        // out until it comes.
        if (awaited_->deadline && now >= *awaited_->deadline) return Due::PongTimedOut;
        return Due::Nothing;  // no new ping while one is unanswered
    }
    if (next_ping_at_ && now >= *next_ping_at_) return Due::Ping;
    return Due::Nothing;
}

void KeepAlive::ping_written(std::uint32_t id, Instant now) {
    awaited_ = AwaitedPong{id, after(now, pong_timeout_)};
    // Counted from this ping and not from its pong. With a 30 s interval, a pong after 5 s leaves
    // the next ping at 30 s, and one after 35 s makes it due at once.
    next_ping_at_ = after(now, interval_);
}

std::optional<Instant> KeepAlive::timer() const {
    // While a pong is awaited, next_ping_at_ must not be used: once past, it would wake the main
    // wait again and again while due() answers Nothing.
    return awaited_ ? awaited_->deadline : next_ping_at_;
}

bool KeepAlive::take_pong(const ServerMessage& message, std::uint32_t request_id) {
    // A pong with another id is not consumed; on_session_frame forwards it like any other message.
    if (!message.is<ServerMessage::Pong>() || !awaited_ || awaited_->id != request_id) {
        return false;
    }
    awaited_.reset();
    return true;
}

SessionFrame on_session_frame(ReceivedFrame frame, std::uint64_t session, KeepAlive& keep_alive,
                              std::set<std::uint32_t>& pending) {
    auto& message = frame.message;
    if (!message) {
        if (message.error().is<protocol::ProtocolError::UnknownOpcode>()) {
            return SessionFrame::Skip{};
        }
        return SessionFrame::Ended{retry(malformed_frame_text(message.error().message()))};
    }
    if (keep_alive.take_pong(*message, frame.request_id)) return SessionFrame::Skip{};
    // Id 0 is never looked up in the pending set. Erasing an id that is not there does nothing, so
    // a repeated reply is simply forwarded.
    if (frame.request_id != 0) pending.erase(frame.request_id);
    return SessionFrame::Forward{NetEvent::Message{std::move(*message), session, frame.request_id},
                                 frame.cost};
}

SessionFrame on_session_frame(protocol::Frame frame, std::uint64_t session, KeepAlive& keep_alive,
                              std::set<std::uint32_t>& pending) {
    return on_session_frame(receive_frame(std::move(frame)), session, keep_alive, pending);
}

std::optional<std::string_view> refusal(const QueuedRequest& queued, std::uint64_t session,
                                        std::size_t pending, std::uint64_t max_pending) {
    // Both tests are needed: the request must name this session, and it must have been queued
    // after sign-in.
    if (queued.request.session != session || !queued.active) return text::kInactiveConnection;
    if (is_connection_request(queued.request.request)) return text::kManagedByTask;
    // The limit itself already refuses: with a maximum of 8, a request passes while 7 are pending
    // and is refused at 8.
    if (pending >= max_pending) return text::kTooManyPending;
    return std::nullopt;
}

}  // namespace lorvane::net
