// The network task's decisions, without a runtime, a stream or a thread.
#include "task_logic.hpp"

#include <gtest/gtest.h>

#include "support/server_messages.hpp"

namespace lorvane::net {
namespace {

using protocol::ClientRequest;
using protocol::ServerMessage;
using std::chrono::seconds;

// A fixed starting point. The functions under test are given the time as an argument, so deadlines
// can be checked exactly and without waiting.
const Instant t0{};

// The conversation is Room 4 whatever the request is. Tests can thus tell whether an event carries
// the stored conversation or one worked out from the request.
OutgoingRequest outgoing(ClientRequest r, std::uint64_t session = 1) {
    return OutgoingRequest{protocol::PendingRequest{r, protocol::ConversationKey::Room{4}}, r,
                           session};
}

// The room number serves as a label that tells one queued request from another.
NetCommand request_command(std::uint64_t room, std::uint64_t session = 1) {
    return NetCommand::Request{outgoing(ClientRequest::GetRoomMembers{room}, session)};
}

// No invite is set, so these parameters lead to a Login; a test that wants a Register adds the
// invite itself.
ConnectParams params_for(const std::string& user) {
    ConnectParams p;
    p.host = "chat.example";
    p.username = user;
    p.password = protocol::SecretString(std::string("pw"));
    return p;
}

// The text of a Retry or Fatal ending, "stop" or "reconnect" otherwise.
std::string describe(const SessionEnd& end) {
    // There is no catch-all branch, so a new kind of ending does not compile until it is given a
    // text here.
    return std::visit(Overloaded{
                          [](const SessionEnd::Stop&) { return std::string("stop"); },
                          [](const SessionEnd::Reconnect&) { return std::string("reconnect"); },
                          [](const SessionEnd::Retry& r) { return "retry: " + r.text; },
                          [](const SessionEnd::Fatal& f) { return "fatal: " + f.text; },
                      },
                      end.value);
}

// An empty optional means that the step found no reason to end and the attempt continues.
std::string describe(const std::optional<SessionEnd>& end) {
    return end ? describe(*end) : "go on";
}

// ---- commands ----

TEST(TakeCommand, QueuesRequestsUntilFullAndEndsTheWaitOtherwise) {
    RequestQueue queue;
    // The last argument is stored with the request as its active flag, which refusal() later reads
    // to turn away requests queued before the sign-in.
    Intake queued = take_command(queue, request_command(0), true);
    EXPECT_TRUE(queued.is<Intake::Queued>());
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.take().active);
    take_command(queue, request_command(1), false);
    EXPECT_FALSE(queue.take().active);

    // Both earlier entries have been taken out again, so the queue starts empty and is exactly
    // full after this loop.
    for (std::uint64_t i = 0; i < kRequestQueueCapacity; ++i)
        ASSERT_TRUE(take_command(queue, request_command(i), true).is<Intake::Queued>());
    // Room 999 and session 7 occur in no queued entry, so the event checked below must describe
    // the refused request itself. The queue keeps its size: nothing is pushed out to make room.
    Intake refused = take_command(queue, request_command(999, 7), true);
    ASSERT_TRUE(refused.is<Intake::Refused>());
    EXPECT_EQ(queue.size(), kRequestQueueCapacity);
    const auto& failed = std::get<NetEvent::Failed>(refused.get_if<Intake::Refused>()->event.value);
    EXPECT_EQ(failed.error, "Network request queue is full");
    EXPECT_EQ(failed.session, 7u);
    // A request refused at the queue has no id to report.
    EXPECT_EQ(failed.request_id, std::nullopt);
    EXPECT_TRUE(failed.request == ClientRequest(ClientRequest::GetRoomMembers{999}));
    // The conversation comes from the pending record, Room 4, and not from the room 999 named in
    // the request.
    EXPECT_EQ(failed.conversation, protocol::ConversationKey(protocol::ConversationKey::Room{4}));

    // The queue is still full at this point, so these cases also show that a command which ends
    // the wait does not need a free place.
    auto ended = [&](std::optional<NetCommand> c) {
        Intake i = take_command(queue, std::move(c), true);
        return i.is<Intake::Ended>() ? describe(i.get_if<Intake::Ended>()->end) : "not ended";
    };
    EXPECT_EQ(ended(NetCommand::Shutdown{}), "stop");
    EXPECT_EQ(ended(std::nullopt), "stop");  // the command queue closed
    // The new parameters travel inside the ending, so whoever handles it can start the next
    // session with them.
    Intake connect = take_command(queue, NetCommand::Connect{params_for("bob")}, true);
    ASSERT_TRUE(connect.is<Intake::Ended>());
    auto* reconnect = connect.get_if<Intake::Ended>()->end.get_if<SessionEnd::Reconnect>();
    ASSERT_NE(reconnect, nullptr);
    EXPECT_EQ(reconnect->params.username, "bob");
}

TEST(IdleCommand, RefusesRequestsStartsOnConnectEndsOtherwise) {
    // With no session there is nothing to queue for, so the request fails at once and its session
    // number, 0 here, is passed back unchanged.
    IdleCommand refused = idle_command(request_command(3, 0));
    ASSERT_TRUE(refused.is<IdleCommand::Refused>());
    {
        const auto& f =
            std::get<NetEvent::Failed>(refused.get_if<IdleCommand::Refused>()->event.value);
        EXPECT_EQ(f.error, "Not connected");
        EXPECT_EQ(f.session, 0u);
        EXPECT_EQ(f.request_id, std::nullopt);
    }
    IdleCommand start = idle_command(NetCommand::Connect{params_for("carol")});
    ASSERT_TRUE(start.is<IdleCommand::Start>());
    EXPECT_EQ(start.get_if<IdleCommand::Start>()->params.username, "carol");
    EXPECT_TRUE(idle_command(NetCommand::Shutdown{}).is<IdleCommand::End>());
    // A closed command queue counts as a shutdown, just as it does in take_command.
    EXPECT_TRUE(idle_command(std::nullopt).is<IdleCommand::End>());
}

// ---- from one session to the next ----

const std::vector<Duration> kBackoff = NetOptions::defaults().reconnect_backoff;
// The first flag says that a registration was sent, the second that the sign-in succeeded. Both
// together, as used in the table below, mean a registration the server accepted.
constexpr AttemptFlags kSignedIn{false, true};
constexpr AttemptFlags kNotSignedIn{false, false};
constexpr AttemptFlags kRegisterUnanswered{true, false};

SessionEnd retry_end() {
    return retry("Server disconnected");
}

// The reports in a form that shows every field that matters.
std::vector<std::string> reports(const AfterSession& a) {
    std::vector<std::string> out;
    for (const NetEvent& e : a.reports) {
        std::visit(
            Overloaded{
                [&](const NetEvent::Closed& c) {
                    out.push_back("closed " + std::to_string(c.session) + " " + c.error +
                                  (c.registering ? " (registering)" : ""));
                },
                [&](const NetEvent::Disconnected& d) {
                    // The delay is cut to whole seconds, which loses nothing with the default
                    // backoff list.
                    out.push_back(
                        "disconnected " + std::to_string(d.session) + " " + d.error + " " +
                        std::to_string(std::chrono::duration_cast<seconds>(d.retry_delay).count()) +
                        "s");
                },
                [&](const auto&) { out.push_back("other"); },
            },
            e.value);
    }
    return out;
}

TEST(Sessions, NumbersEverySessionAndEndsWhenTheCounterIsUsedUp) {
    Sessions s(kBackoff);
    EXPECT_EQ(s.begin(), 1u);
    EXPECT_EQ(s.begin(), 2u);
    EXPECT_EQ(s.current(), 2u);
    // This argument is the last number already used, unlike that of RequestIds, which is the next
    // one to give. One number is therefore left.
    Sessions last(kBackoff, std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(last.begin(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(last.begin(), std::nullopt);
}

TEST(Sessions, BackoffDelaysGrowAfterASignInAndStartAgainAfterTheNext) {
    Sessions s(kBackoff);
    s.begin();
    // A session that was signed in takes the first delay of the list, 1 second.
    AfterSession first = s.end(retry_end(), kSignedIn);
    EXPECT_EQ(reports(first), std::vector<std::string>{"disconnected 1 Server disconnected 1s"});
    // Failures without a sign-in move on through the list from its second entry and then stay at
    // the last one, 30 seconds, however many follow.
    const int expected[] = {2, 4, 8, 16, 30, 30, 30};
    for (int delay : expected) {
        // Each attempt needs its own begin(): current() goes from 2 to 8 over this loop and
        // appears in the expected reports.
        s.begin();
        AfterSession a = s.end(retry("Connection timed out"), kNotSignedIn);
        auto* backoff = std::get_if<AfterSession::Backoff>(&a.next);
        ASSERT_NE(backoff, nullptr);
        EXPECT_EQ(backoff->delay, seconds(delay));
        EXPECT_EQ(reports(a),
                  std::vector<std::string>{"disconnected " + std::to_string(s.current()) +
                                           " Connection timed out " + std::to_string(delay) + "s"});
    }
    s.begin();
    // A new sign-in resets the position, so the delay falls from 30 seconds back to 1.
    AfterSession again = s.end(retry_end(), kSignedIn);
    EXPECT_EQ(std::get<AfterSession::Backoff>(again.next).delay, seconds(1));
}

// One way for session 2 to end and what must follow. signed_in_before is the state left by session
// 1, while flags describes session 2 itself.
struct AfterSessionCase {
    const char* what;
    bool signed_in_before;
    std::function<SessionEnd()> end;
    AttemptFlags flags;
    std::vector<std::string> reports;
    const char* next;  // "stop", "connect", "idle", "backoff"
};

const char* next_name(const AfterSession::Next& n) {
    return std::visit(Overloaded{
                          [](const AfterSession::Stop&) { return "stop"; },
                          [](const AfterSession::Connect&) { return "connect"; },
                          [](const AfterSession::Idle&) { return "idle"; },
                          [](const AfterSession::Backoff&) { return "backoff"; },
                      },
                      n);
}

TEST(Sessions, WhatFollowsEachEnding) {
    const std::string unknown =
        "closed 2 Registration outcome unknown; the account may exist. Try logging in. "
        "(registering)";
    // A retryable ending leads to a backoff only if this or an earlier session signed in;
    // otherwise it closes and waits for a command. A final ending closes in either case. An
    // unanswered registration comes before these rules: the account may exist, so the task reports
    // that instead of retrying, even after an earlier sign-in, though a stop or a new connect
    // still takes effect. A refusal from the server is an answer, so it is reported with its own
    // text. Changing the connection is reported only if there was a sign-in to lose.
    const AfterSessionCase cases[] = {
        {"first attempt, retryable",
         false,
         retry_end,
         kNotSignedIn,
         {"closed 2 Server disconnected"},
         "idle"},
        {"first attempt, final",
         false,
         [] { return fatal("server is full"); },
         kNotSignedIn,
         {"closed 2 server is full"},
         "idle"},
        {"signed in before, final",
         true,
         [] { return fatal("wrong password"); },
         kNotSignedIn,
         {"closed 2 wrong password"},
         "idle"},
        {"signed in before, retryable",
         true,
         retry_end,
         kNotSignedIn,
         {"disconnected 2 Server disconnected 1s"},
         "backoff"},
        {"signed in now, retryable",
         false,
         retry_end,
         kSignedIn,
         {"disconnected 2 Server disconnected 1s"},
         "backoff"},
        {"stop", true, stop, kNotSignedIn, {}, "stop"},
        {"connect while signed in",
         true,
         [] { return SessionEnd(SessionEnd::Reconnect{params_for("bob")}); },
         kNotSignedIn,
         {"disconnected 2 Connection changed 0s"},
         "connect"},
        {"connect while signing in",
         false,
         [] { return SessionEnd(SessionEnd::Reconnect{params_for("bob")}); },
         kNotSignedIn,
         {},
         "connect"},
        {"registration unanswered, retryable",
         true,
         retry_end,
         kRegisterUnanswered,
         {unknown},
         "idle"},
        {"registration unanswered, stop", false, stop, kRegisterUnanswered, {unknown}, "stop"},
        {"registration unanswered, connect",
         true,
         [] { return SessionEnd(SessionEnd::Reconnect{params_for("bob")}); },
         kRegisterUnanswered,
         {unknown},
         "connect"},
        {"registration refused",
         false,
         [] { return fatal("invite code already used"); },
         kRegisterUnanswered,
         {"closed 2 invite code already used"},
         "idle"},
        {"registration accepted",
         false,
         retry_end,
         AttemptFlags{true, true},
         {"disconnected 2 Server disconnected 1s"},
         "backoff"},
    };
    for (const AfterSessionCase& c : cases) {
        Sessions s(kBackoff);
        s.begin();
        // Session 1 ends with a stop, which records the sign-in but uses up no delay. Ending it
        // with a retry would take the 1 second entry and leave 2 seconds for session 2.
        s.end(stop(), c.signed_in_before ? kSignedIn : kNotSignedIn);
        s.begin();
        AfterSession a = s.end(c.end(), c.flags);
        EXPECT_EQ(reports(a), c.reports) << c.what;
        EXPECT_STREQ(next_name(a.next), c.next) << c.what;
    }
}

TEST(Sessions, AConnectThatEndsTheBackoffStartsWithoutASignIn) {
    Sessions s(kBackoff);
    s.begin();
    s.end(retry_end(), kSignedIn);
    // restart() drops the memory of the sign-in but not the session count. Without it this failure
    // would be reported as a disconnect with a delay; with it the report is a close, still
    // numbered 2.
    s.restart();
    s.begin();
    AfterSession a = s.end(retry_end(), kNotSignedIn);
    EXPECT_EQ(reports(a), std::vector<std::string>{"closed 2 Server disconnected"});
}

// ---- the connection attempt ----

struct StepCase {
    const char* what;
    std::function<std::optional<SessionEnd>()> judge;
    std::string expected;
};

TEST(AttemptSteps, EachResultHasItsEnding) {
    // A default-constructed StepResult stands for a step that ran out of time. One made from an
    // IoResult carries the outcome, good or bad.
    const StepResult timed_out;
    const StepResult ok = IoResult{};
    // The flag marks a failure that a repeat would not cure. In the handshake cases below it alone
    // decides between retry and fatal.
    auto failed = [](std::string text, bool invalid = false) -> StepResult {
        return IoResult(err(StreamError{std::move(text), invalid}));
    };
    const StepCase cases[] = {
        {"connect done", [&] { return judge_connect(ok); }, "go on"},
        {"connect timed out", [&] { return judge_connect(timed_out); },
         "retry: Connection timed out"},
        {"connect failed", [&] { return judge_connect(failed("Connection refused")); },
         "retry: Connection failed: Connection refused"},
        {"no delay", [&] { return judge_no_delay(IoResult{}); }, "go on"},
        {"no delay failed",
         [&] {
             return judge_no_delay(err(StreamError{"Bad file descriptor", false}));
         },
         "retry: Could not configure socket: Bad file descriptor"},
        {"handshake done", [&] { return judge_handshake(ok); }, "go on"},
        {"handshake timed out", [&] { return judge_handshake(timed_out); },
         "retry: TLS handshake timed out"},
        {"handshake reset", [&] { return judge_handshake(failed("Connection reset by peer")); },
         "retry: TLS handshake failed: Connection reset by peer"},
        {"handshake refused",
         [&] { return judge_handshake(failed("certificate verify failed", true)); },
         "fatal: TLS handshake failed: certificate verify failed"},
        {"write done", [&] { return judge_write(ok); }, "go on"},
        {"write timed out", [&] { return judge_write(timed_out); }, "retry: Write timed out"},
        {"write failed", [&] { return judge_write(failed("Broken pipe")); },
         "retry: Write failed: Broken pipe"},
    };
    for (const StepCase& c : cases)
        EXPECT_EQ(describe(c.judge()), c.expected) << c.what;
}

TEST(AttemptSteps, OwnWritesGetTheShorterOfTheWriteLimitAndTheStepDeadline) {
    const Duration write = seconds(10);
    EXPECT_EQ(own_write_deadline(t0, std::nullopt, write), t0 + write);
    // The step has 60 seconds left, but a single write may take only 10, so the write limit wins;
    // with 4 seconds left, the step deadline wins.
    EXPECT_EQ(own_write_deadline(t0, t0 + seconds(60), write), t0 + write);
    EXPECT_EQ(own_write_deadline(t0, t0 + seconds(4), write), t0 + seconds(4));
    // A step deadline that has passed leaves a write deadline of now.
    EXPECT_EQ(own_write_deadline(t0 + seconds(5), t0 + seconds(4), write), t0 + seconds(5));
    // Ten seconds added to an instant one second below the maximum would overflow, so the result
    // is no deadline at all.
    EXPECT_EQ(own_write_deadline(Instant::max() - seconds(1), std::nullopt, write), std::nullopt);
}

TEST(AttemptSteps, WelcomeIsAcceptedWithinItsLimits) {
    // 6 is the smallest frame limit accepted. The next Welcome uses the largest, 1048576, together
    // with the smallest message limit, 1.
    auto limits = judge_welcome(test::welcome(4000, 6));
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->message_limit, 4000u);
    EXPECT_EQ(limits->frame_limit, 6u);
    EXPECT_TRUE(judge_welcome(test::welcome(1, 1048576)));
    // The first three lie one step outside those ranges. The last is a valid message of the wrong
    // kind.
    const ServerMessage refused[] = {test::welcome(4000, 5), test::welcome(4000, 1048577),
                                     test::welcome(0, 1048576), test::welcome(4000, 1048576, 2),
                                     ServerMessage::Ack{}};
    for (const ServerMessage& m : refused) {
        auto r = judge_welcome(m);
        ASSERT_FALSE(r) << m.kind_name();
        EXPECT_EQ(describe(r.error()), "fatal: Invalid server Welcome") << m.kind_name();
    }
    // An Error in place of the Welcome is also final, but the user sees the server's own text.
    auto error = judge_welcome(ServerMessage::Error{3, "server is full"});
    ASSERT_FALSE(error);
    EXPECT_EQ(describe(error.error()), "fatal: server is full");
}

TEST(AttemptSteps, SignInRequestAndReply) {
    ConnectParams p = params_for("alice");
    EXPECT_TRUE(sign_in_request(p) == ClientRequest(ClientRequest::Login{"alice", "pw"}));
    // The presence of an invite is what turns the sign-in from a Login into a Register.
    p.invite = protocol::SecretString(std::string("0123"));
    EXPECT_TRUE(sign_in_request(p) ==
                ClientRequest(ClientRequest::Register{"alice", "pw", "0123"}));

    auto authenticated = [](std::string user) -> ServerMessage {
        return ServerMessage::Authenticated{std::move(user), {}, {}};
    };
    EXPECT_EQ(describe(judge_sign_in(authenticated("alice"), "alice")), "go on");
    // The name in the reply must match exactly, including upper and lower case. A wrong reply can
    // be retried, whereas an Error from the server is final.
    EXPECT_EQ(describe(judge_sign_in(authenticated("Alice"), "alice")),
              "retry: Invalid authentication reply");
    EXPECT_EQ(describe(judge_sign_in(ServerMessage::Ack{}, "alice")),
              "retry: Invalid authentication reply");
    EXPECT_EQ(describe(judge_sign_in(ServerMessage::Error{5, "wrong password"}, "alice")),
              "fatal: wrong password");
}

// The message goes through the wire format and back, so the tests work on frames as a receiver
// would get them.
protocol::Frame frame_of(const ServerMessage& m, std::uint32_t id) {
    auto f = protocol::decode_frame(test::server_frame(m, id));
    EXPECT_TRUE(f);
    return *f;
}

// The frame itself decodes, since the dereference relies on that; only its opcode matches no known
// message. The unknown kind is thus met later, when the message is read.
protocol::Frame unknown_frame(std::uint32_t id) {
    return *protocol::decode_frame(test::raw_frame(0x0999, id));
}

TEST(CheckReply, TakesTheAwaitedIdSkipsUnknownKindsRefusesTheRest) {
    auto reply = check_reply(frame_of(test::welcome(), 1), 1);
    ASSERT_TRUE(reply.is<ReplyCheck::Reply>());
    EXPECT_TRUE(reply.get_if<ReplyCheck::Reply>()->message == test::welcome());
    // An unknown kind is skipped even when it bears the awaited id, so the wait for the real reply
    // goes on.
    EXPECT_TRUE(check_reply(unknown_frame(1), 1).is<ReplyCheck::Skip>());
    EXPECT_TRUE(check_reply(unknown_frame(0), 1).is<ReplyCheck::Skip>());

    auto ended = [](ReplyCheck c) {
        return c.is<ReplyCheck::Ended>() ? describe(c.get_if<ReplyCheck::Ended>()->end)
                                         : "not ended";
    };
    EXPECT_EQ(ended(check_reply(frame_of(test::welcome(), 2), 1)),
              "retry: Unexpected reply before authentication");
    // Before authentication a known message with id 0 is not let through as a push; it ends the
    // attempt just like a wrong id.
    EXPECT_EQ(ended(check_reply(frame_of(ServerMessage::Ack{}, 0), 1)),
              "retry: Unexpected reply before authentication");
    protocol::Frame truncated = frame_of(test::welcome(), 1);
    // Only the payload is shortened. The id still matches, so the failure must come from decoding
    // the message.
    truncated.payload.resize(3);
    EXPECT_TRUE(ended(check_reply(truncated, 1)).starts_with("retry: Malformed server frame: "));
}

// ---- the signed-in session ----

TEST(KeepAlive, PingsOnScheduleAndTimesOutAnUnansweredPong) {
    // The arguments are the start time, the ping interval and the time allowed for a pong.
    KeepAlive k(t0, seconds(30), seconds(15));
    EXPECT_EQ(k.timer(), t0 + seconds(30));
    EXPECT_EQ(k.due(t0 + seconds(29)), KeepAlive::Due::Nothing);
    EXPECT_EQ(k.due(t0 + seconds(30)), KeepAlive::Due::Ping);
    // The ping goes out one second late, at 31 seconds, and the pong time runs from then: 31 + 15
    // = 46.
    k.ping_written(3, t0 + seconds(31));
    EXPECT_EQ(k.timer(), t0 + seconds(46));
    // No new ping while one is unanswered, even when the next is due.
    EXPECT_EQ(k.due(t0 + seconds(45)), KeepAlive::Due::Nothing);
    EXPECT_EQ(k.due(t0 + seconds(46)), KeepAlive::Due::PongTimedOut);

    // An id of 0, another id, or the right id on another kind of message leaves the ping
    // unanswered.
    EXPECT_FALSE(k.take_pong(ServerMessage::Pong{}, 0));
    EXPECT_FALSE(k.take_pong(ServerMessage::Pong{}, 4));
    EXPECT_FALSE(k.take_pong(ServerMessage::Ack{}, 3));
    EXPECT_TRUE(k.take_pong(ServerMessage::Pong{}, 3));
    EXPECT_FALSE(k.take_pong(ServerMessage::Pong{}, 3)) << "answered twice";
    // The next ping is counted from when the last one was written, 31 + 30 = 61, and not from its
    // planned time or from the pong.
    EXPECT_EQ(k.timer(), t0 + seconds(61));
    EXPECT_EQ(k.due(t0 + seconds(60)), KeepAlive::Due::Nothing);
    EXPECT_EQ(k.due(t0 + seconds(61)), KeepAlive::Due::Ping);
}

TEST(SessionFrames, ForwardSkipOrEnd) {
    KeepAlive k(t0, seconds(30), seconds(15));
    // Ping 5 is open from the start, so its pong is due at 15 seconds unless a frame below settles
    // it.
    k.ping_written(5, t0);
    std::set<std::uint32_t> pending = {3, 4};

    EXPECT_TRUE(on_session_frame(unknown_frame(3), 1, k, pending).is<SessionFrame::Skip>());
    EXPECT_EQ(pending.size(), 2u) << "an unknown frame answered a request";

    auto forwarded = [&](const ServerMessage& m, std::uint32_t id) -> std::optional<NetEvent> {
        SessionFrame f = on_session_frame(frame_of(m, id), 9, k, pending);
        // An empty result covers both a skipped frame and an ended session.
        if (!f.is<SessionFrame::Forward>()) return std::nullopt;
        return f.get_if<SessionFrame::Forward>()->event;
    };
    auto reply = forwarded(ServerMessage::Ack{}, 3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, NetEvent(NetEvent::Message{ServerMessage::Ack{}, 9, 3}));
    // The reply settles request 3 only; 4 is still waiting.
    EXPECT_EQ(pending, (std::set<std::uint32_t>{4}));
    EXPECT_TRUE(forwarded(ServerMessage::Ack{}, 77)) << "a late reply is still forwarded";
    EXPECT_TRUE(forwarded(ServerMessage::Pong{}, 0)) << "a pushed pong is a message";
    // Neither the forwarded replies nor the pong with id 0 has settled ping 5, so it still times
    // out.
    EXPECT_EQ(k.due(t0 + seconds(15)), KeepAlive::Due::PongTimedOut);

    // The pong that answers our own ping is used up here and does not become an event.
    EXPECT_TRUE(on_session_frame(frame_of(ServerMessage::Pong{}, 5), 9, k, pending)
                    .is<SessionFrame::Skip>());
    // With the pong in, nothing is due until the next ping at 30 seconds.
    EXPECT_EQ(k.due(t0 + seconds(15)), KeepAlive::Due::Nothing);

    // Id 0 marks a frame that answers no request. Even so, a push that cannot be decoded ends the
    // session instead of being skipped.
    protocol::Frame bad = frame_of(ServerMessage::PresenceChanged{"bob", true}, 0);
    bad.payload.resize(2);
    SessionFrame ended = on_session_frame(bad, 9, k, pending);
    ASSERT_TRUE(ended.is<SessionFrame::Ended>());
    EXPECT_TRUE(describe(ended.get_if<SessionFrame::Ended>()->end)
                    .starts_with("retry: Malformed server frame: "));
}

// session and active belong to the queued request, and pending is the number of replies already
// awaited. An empty refusal means the request may be sent.
struct RefusalCase {
    const char* what;
    ClientRequest request;
    std::uint64_t session;
    bool active;
    std::size_t pending;
    std::optional<std::string_view> refusal;
};

TEST(QueuedRequests, RefusalsInTheirOrder) {
    const std::string_view inactive = "This request belongs to an inactive connection";
    const std::string_view managed =
        "Connection and authentication requests are managed by the network task";
    const std::string_view too_many = "Too many requests awaiting replies";
    // The current session is 2 and the limit is 4 awaited replies: with 3 waiting one more may go,
    // with 4 none. Cases that break two rules fix the order of the checks, which is inactive, then
    // managed, then too many. A matching session number is not enough by itself, as the request
    // queued before the sign-in shows.
    const RefusalCase cases[] = {
        {"sent", ClientRequest::ListRooms{}, 2, true, 3, std::nullopt},
        {"another session", ClientRequest::ListRooms{}, 1, true, 0, inactive},
        {"queued before the sign-in", ClientRequest::ListRooms{}, 2, false, 0, inactive},
        {"inactive before managed", ClientRequest::Ping{}, 1, true, 0, inactive},
        {"hello", ClientRequest::Hello{}, 2, true, 0, managed},
        {"ping", ClientRequest::Ping{}, 2, true, 0, managed},
        {"login", ClientRequest::Login{"a", "b"}, 2, true, 0, managed},
        {"register", ClientRequest::Register{"a", "b", "c"}, 2, true, 0, managed},
        {"managed before too many", ClientRequest::Ping{}, 2, true, 4, managed},
        {"too many", ClientRequest::ListRooms{}, 2, true, 4, too_many},
    };
    for (const RefusalCase& c : cases) {
        QueuedRequest q{outgoing(c.request, c.session), c.active};
        EXPECT_EQ(refusal(q, 2, c.pending, 4), c.refusal) << c.what;
    }
}

}  // namespace
}  // namespace lorvane::net
