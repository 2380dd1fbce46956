// The network task end to end on in-memory connections: the test plays the server, and the
// test clock is every deadline. The few paths that need real TLS are in net_task_tls_test.cpp.
#include <cctype>
#include <functional>
#include <tuple>

#include "lorvane/protocol/frame.hpp"
#include "net_harness.hpp"
#include "support/server_messages.hpp"

namespace lorvane::net::testing {
namespace {

using protocol::Frame;
using std::chrono::seconds;

// Builds an expected frame with protocol::encode_request, so that one comparison covers the id and
// the content together. The byte layout itself is not pinned by such a comparison.
Frame request_frame(const ClientRequest& request, std::uint32_t id) {
    auto frame = protocol::encode_request(request, id);
    EXPECT_TRUE(frame);
    return *frame;
}

// googletest wants names of letters, digits and underscores: "connect refused" becomes
// "connect_refused". The cast is needed because isalnum is undefined for a negative char. Two
// names that differ only in punctuation would collide.
std::string test_name(std::string name) {
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// The server greets the client with `welcome` and reads its Login or Register frame; none when
// the client got no further.
std::optional<Frame> greet_and_read_sign_in(MemoryPeer& s,
                                            const ServerMessage& welcome = test::welcome()) {
    // greet() answers the Hello with its own request id; read_frame() then runs the client, which
    // takes in the Welcome and writes its sign-in request before the frame is looked for.
    if (!s.handshake() || !greet(s, welcome)) return std::nullopt;
    return s.read_frame();
}

// ---- before any session ----

TEST(NetTask, RequestBeforeAnyConnectIsNotConnected) {
    NetHarness h;
    // Session 0 stands for the time before the first connect, as the first attempt is session 1.
    // The request and its conversation come back unchanged in the Failed event, and no connection
    // is opened for it.
    h.request(ClientRequest::ListRooms{}, 0, protocol::ConversationKey::Room{5});
    auto e = h.next_event();
    expect_failed(e, 0, "Not connected", std::nullopt);
    ASSERT_TRUE(e);
    // std::get would throw on another event kind, and e must not be empty here, which is why the
    // test repeats the assertion that expect_failed() has already made.
    auto& failed = std::get<NetEvent::Failed>(e->value);
    EXPECT_TRUE(failed.request == ClientRequest(ClientRequest::ListRooms{}));
    EXPECT_EQ(failed.conversation, protocol::ConversationKey(protocol::ConversationKey::Room{5}));
    EXPECT_EQ(h.server().connections(), 0u);
}

TEST(NetTask, InvalidOptionsAreReportedOnceAndEndTheTask) {
    HarnessOptions o;
    // Room for zero pending replies is refused when the task starts. The harness constructor has
    // already run the task, so the event is waiting before the first call, with session 0 because
    // no attempt was made.
    o.options.max_pending_replies = 0;
    NetHarness h(o);
    expect_closed(h.next_event(), 0, "Invalid network timeout or queue options");
    EXPECT_TRUE(h.wait_finished());
    EXPECT_FALSE(h.next_event());
}

// A refusal that has to wait for room in the event queue goes on as soon as there is room,
// and the commands that came meanwhile are taken after it: no wake-up is lost.
TEST(NetTask, IdleRefusalWaitingForRoomGoesOnWhenRoomAppears) {
    HarnessOptions o;
    o.event_capacity = 1;
    NetHarness h(o);
    h.request(ClientRequest::GetRoomMembers{1}, 0);
    h.request(ClientRequest::GetRoomMembers{2}, 0);  // its refusal waits for room
    h.shutdown();
    // The first refusal holds the only slot and the second waits for it, so the Shutdown behind
    // them has not been acted on yet.
    EXPECT_FALSE(h.task_finished());
    // The first pass takes the event that was queued. The second runs the task, which now has
    // room, before it takes the other one.
    for (std::uint64_t room = 1; room <= 2; ++room) {
        auto e = h.next_event();
        expect_failed(e, 0, "Not connected", std::nullopt);
        ASSERT_TRUE(e);
        EXPECT_TRUE(std::get<NetEvent::Failed>(e->value).request ==
                    ClientRequest(ClientRequest::GetRoomMembers{room}));
    }
    EXPECT_TRUE(h.wait_finished());
}

// While the first Progress waits for room, 256 requests fill the request queue and the 257th
// is refused; the refusal, too, waits for room, and the attempt goes on once it is delivered.
TEST(NetTask, QueueFullReportWaitingForRoomGoesOnWhenRoomAppears) {
    HarnessOptions o;
    o.event_capacity = 1;
    NetHarness h(o);
    h.request(ClientRequest::GetRoomMembers{1000}, 0);  // its refusal fills the event queue
    ConnectParams p;
    p.host = "bad host";
    p.username = "alice";
    h.connect(std::move(p));
    // The loop runs from 0 to the capacity inclusive, one request more than fits: with 256 places,
    // requests 0 to 255 are queued and number 256 is refused.
    for (std::uint64_t i = 0; i <= kRequestQueueCapacity; ++i)
        h.request(ClientRequest::GetRoomMembers{i}, 0);
    expect_failed(h.next_event(), 0, "Not connected", std::nullopt);
    auto full = h.next_event();
    expect_failed(full, 0, "Network request queue is full", std::nullopt);
    ASSERT_TRUE(full);
    EXPECT_TRUE(std::get<NetEvent::Failed>(full->value).request ==
                ClientRequest(ClientRequest::GetRoomMembers{kRequestQueueCapacity}));
    // The Progress had been waiting since the Connect, yet it comes after the report of the full
    // queue. The test pins this order.
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    // These requests were queued during an attempt that never signed in. They fail front to back,
    // without ids, and before the Closed event of the attempt.
    for (std::uint64_t i = 0; i < kRequestQueueCapacity; ++i) {
        expect_failed(h.next_event(), 0, "Connection ended before this request was sent",
                      std::nullopt);
    }
    expect_closed(h.next_event(), 1, "Invalid TLS server hostname");
    EXPECT_TRUE(h.quiet());
}

// ---- the connection attempt ----

TEST(NetTask, SuccessfulSignInReportsTheStepsInOrderAndSendsHelloThenLogin) {
    NetHarness h;
    h.connect(h.params());
    // connect() has already run the client up to its wait for the Welcome, so the connection
    // exists here.
    MemoryPeer& s = h.peer();
    // The server plays its whole part before any event is read. That works because the default
    // event queue holds all five sign-in events.
    ASSERT_TRUE(sign_in(s));
    expect_signed_in(h, 1);
    // frames() still includes the two frames that sign_in() has read, so the whole exchange can be
    // compared afterwards.
    ASSERT_EQ(s.frames().size(), 2u);
    EXPECT_EQ(s.frames()[0], request_frame(ClientRequest::Hello{1}, 1));
    EXPECT_EQ(s.frames()[1],
              request_frame(ClientRequest::Login{"alice", "correct horse battery"}, 2));
    EXPECT_EQ(s.host(), "localhost");
    EXPECT_EQ(s.port(), 6697);
    ASSERT_TRUE(s.server_name());
    EXPECT_EQ(s.server_name()->name, "localhost");
    EXPECT_TRUE(h.quiet());
}

// One Welcome and the verdict on it. Each refused case breaks a single rule and keeps the other
// values valid, so that the verdict can be put down to that rule.
struct WelcomeCase {
    const char* what;
    std::uint16_t version;
    std::uint32_t message_limit;
    std::uint32_t frame_limit;
    bool accepted;
};

class WelcomeChecks : public ::testing::TestWithParam<WelcomeCase> {};

TEST_P(WelcomeChecks, LimitsAndVersion) {
    const WelcomeCase& c = GetParam();
    auto w = test::welcome(c.message_limit, c.frame_limit, c.version);
    NetHarness h;
    h.connect(h.params());
    MemoryPeer& s = h.peer();
    // A client that refuses the Welcome writes no sign-in request, so there is nothing to answer
    // in the refused cases.
    if (auto login = greet_and_read_sign_in(s, w))
        s.send(authenticated("alice"), login->request_id);
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    if (c.accepted) {
        // An accepted Welcome is forwarded as a message before SigningIn. A refused one is not
        // forwarded: Closed follows Securing directly.
        expect_message(h.next_event(), 1, 1, w);
        expect_progress(h.next_event(), 1, ConnectStep::SigningIn);
        expect_message(h.next_event(), 1, 2, authenticated("alice"));
    } else {
        expect_closed(h.next_event(), 1, "Invalid server Welcome");
    }
}

// The frame limit is tested on both sides of each bound: 6, the size of a frame header, passes and
// 5 fails, while 1048576 passes and 1048577 fails. With the limit at 6 the Login is still expected
// to go out, so the sign-in request is not held to it.
INSTANTIATE_TEST_SUITE_P(
    NetTask, WelcomeChecks,
    ::testing::Values(WelcomeCase{"smallest frame limit", 1, 4000, 6, true},
                      WelcomeCase{"largest frame limit", 1, 4000, 1048576, true},
                      WelcomeCase{"frame limit 5", 1, 4000, 5, false},
                      WelcomeCase{"frame limit 1048577", 1, 4000, 1048577, false},
                      WelcomeCase{"message limit 0", 1, 0, 1048576, false},
                      WelcomeCase{"version 2", 2, 4000, 1048576, false}));

// How each failure of a connection attempt is classified. A first attempt reports every
// failure as Closed with its text; an account that has signed in before is reconnected after
// the next backoff delay when the failure is retryable (Disconnected), and returns to the login
// form when it is final (Closed).
struct AttemptFailureCase {
    // Becomes part of the test's name through test_name(), so it has to be unique within the
    // table.
    const char* what;
    ConnectionPlan plan;                      // how the connect and the handshake end
    std::function<void(MemoryPeer&)> script;  // the server, once the attempt is under way
    std::string text;
    // Matters only after an earlier sign-in; on a first attempt the failure is Closed whatever
    // this says.
    bool retried;
    runtime::Duration wait = runtime::Duration::zero();  // test-clock time until the failure

    // The attempt reaches the handshake.
    bool secures() const {
        // Securing is reported once the connection is made and its no-delay option set. A plan
        // without a TLS session still counts as reaching it, because that failure comes after the
        // event.
        return plan.connect.kind == StepAnswer::Kind::Accept && !plan.no_delay_error;
    }
};

// Whether the account has signed in before the failing attempt, which decides between Closed and a
// retry for the same fault.
enum class Situation { FirstAttempt, AfterASignIn };

class AttemptFailures : public ::testing::TestWithParam<std::tuple<AttemptFailureCase, Situation>> {
};

// The next event that is neither progress nor a forwarded message; none when there is none.
std::optional<NetEvent> next_ending(NetHarness& h) {
    // Passes over however many steps and replies came before the failure, so that the table need
    // not say how far each case got. The loop ends because next_event() gives none once the task
    // has nothing to report.
    for (;;) {
        auto e = h.next_event();
        if (!e || (!e->is<NetEvent::Progress>() && !e->is<NetEvent::Message>())) return e;
    }
}

TEST_P(AttemptFailures, AreReportedByKind) {
    const auto& [c, situation] = GetParam();
    NetHarness h;
    std::uint64_t session = 1;
    // Session 1 signs in with an accepting connection and is then closed by the server. The plan
    // is queued only afterwards and before the clock moves, because advance() itself opens the
    // connection of session 2 when the 1 s delay is over.
    if (situation == Situation::AfterASignIn) {
        h.connect(h.params());
        sign_in_session(h, 1).close_notify();
        expect_disconnected(h.next_event(), 1, "Server disconnected", seconds(1));
        h.server().plan(c.plan);
        h.advance(seconds(1));
        session = 2;
    } else {
        h.server().plan(c.plan);
        h.connect(h.params());
    }
    expect_progress(h.next_event(), session, ConnectStep::Connecting);
    if (c.secures()) expect_progress(h.next_event(), session, ConnectStep::Securing);
    // Cases that fail without the server's help have no script. Then peer() must not be called
    // either, since it throws when no connection was made.
    if (c.script) c.script(h.peer());
    if (c.wait != runtime::Duration::zero()) {
        // Besides showing that nothing has ended yet, this takes the remaining Progress and
        // Message events out of the queue, which quiet() below would otherwise find. For a wait of
        // 10 s the clock then moves 9 s without an event and 1 s more to the failure.
        EXPECT_FALSE(next_ending(h)) << "ended before its deadline";
        h.advance(c.wait - seconds(1));
        EXPECT_TRUE(h.quiet());
        h.advance(seconds(1));
    }
    auto e = next_ending(h);
    // The end of session 1 used up the 1 s delay, so the failed reconnect announces the next one,
    // 2 s. A final failure gives Closed here too.
    if (situation == Situation::AfterASignIn && c.retried) {
        expect_disconnected(e, session, c.text, seconds(2));
    } else {
        expect_closed(e, session, c.text);
    }
    EXPECT_TRUE(h.quiet());
}

// Broken connections, missed deadlines and replies that do not fit the exchange are retried. A
// rejected certificate, a missing TLS session, an unacceptable Welcome and an Error reply from the
// server are final, as another try is not expected to change them.
const AttemptFailureCase kAttemptFailures[] = {
    {"connect refused", ConnectionPlan::connect_answer(StepAnswer::fail("Connection refused")),
     nullptr, "Connection failed: Connection refused", true},
    {"connect unanswered", ConnectionPlan::connect_answer(StepAnswer::hang()), nullptr,
     "Connection timed out", true, seconds(10)},
    {"no delay refused", ConnectionPlan::no_delay_fails("Bad file descriptor"), nullptr,
     "Could not configure socket: Bad file descriptor", true},
    {"no TLS session", ConnectionPlan::no_tls_session(), nullptr,
     "Could not configure TLS: out of memory", false},
    {"handshake refused as invalid data",
     ConnectionPlan::handshake_answer(
         StepAnswer::fail("certificate verify failed (SSL routines)", true)),
     nullptr, "TLS handshake failed: certificate verify failed (SSL routines)", false},
    {"handshake reset",
     ConnectionPlan::handshake_answer(StepAnswer::fail("Connection reset by peer")), nullptr,
     "TLS handshake failed: Connection reset by peer", true},
    {"no handshake", ConnectionPlan::handshake_answer(StepAnswer::hang()), nullptr,
     "TLS handshake timed out", true, seconds(10)},
    {"welcome of another version",
     {},
     [](MemoryPeer& s) { greet(s, test::welcome(4000, 1048576, 2)); },
     "Invalid server Welcome",
     false},
    {"error reply to the hello",
     {},
     [](MemoryPeer& s) {
         // The reply carries the Hello's id and is taken as the server's answer. Its text is
         // reported as it stands, without a prefix, and the code 3 does not appear.
         if (auto hello = s.read_frame())
             s.send(ServerMessage::Error{3, "server is full"}, hello->request_id);
     },
     "server is full",
     false},
    {"error reply to the login",
     {},
     [](MemoryPeer& s) {
         // The Welcome has to be accepted first; the Error then answers the Login by its id.
         if (!greet(s, test::welcome())) return;
         if (auto login = s.read_frame())
             s.send(ServerMessage::Error{5, "wrong password"}, login->request_id);
     },
     "wrong password",
     false},
    {"authenticated as another user",
     {},
     [](MemoryPeer& s) { sign_in(s, "mallory"); },
     "Invalid authentication reply",
     true},
    {"welcome with another request id",
     {},
     [](MemoryPeer& s) {
         // The Hello has id 1, so this Welcome arrives with id 2. Its content is valid, and the
         // mismatch alone makes the attempt fail.
         if (auto hello = s.read_frame()) s.send(test::welcome(), hello->request_id + 1);
     },
     "Unexpected reply before authentication",
     true},
    {"malformed frame before the welcome",
     {},
     [](MemoryPeer& s) {
         // The length at the front says 5, one less than the header needs, so the frame is refused
         // by its length alone.
         const std::uint8_t bad[] = {0, 0, 0, 5, 0, 1, 0, 0, 0, 0};
         if (s.read_frame()) s.send_raw(bad);
     },
     "Malformed server frame: frame length 5 is smaller than the 6-byte header",
     true},
    {"server gone after the hello",
     {},
     [](MemoryPeer& s) {
         if (s.read_frame()) s.close_notify();
     },
     "Server disconnected",
     true},
    {"read failure after the hello",
     {},
     [](MemoryPeer& s) {
         if (s.read_frame()) s.fail_reads("Connection reset by peer");
     },
     "Read failed: Connection reset by peer",
     true},
    {"login write failed",
     {},
     [](MemoryPeer& s) {
         // The Hello was written before the script began, so the first write to fail is the Login.
         // The failure has to be set up before the Welcome goes out, because the Login follows it
         // at once.
         s.fail_writes("Broken pipe");
         greet(s, test::welcome());
     },
     "Write failed: Broken pipe",
     true},
    {"no welcome",
     {},
     [](MemoryPeer& s) { s.read_frame(); },
     "Server reply timed out",
     true,
     seconds(10)},
    // The sign-in deadline runs from the end of the handshake.
    {"no sign-in reply",
     {},
     [](MemoryPeer& s) {
         // Once the Welcome is accepted, the 10 s limit of the case above no longer applies: the
         // test expects silence at 59 s and the failure at 60 s.
         if (greet(s, test::welcome())) s.read_frame();
     },
     "Server reply timed out",
     true,
     seconds(60)},
};

INSTANTIATE_TEST_SUITE_P(NetTask, AttemptFailures,
                         ::testing::Combine(::testing::ValuesIn(kAttemptFailures),
                                            ::testing::Values(Situation::FirstAttempt,
                                                              Situation::AfterASignIn)),
                         [](const ::testing::TestParamInfo<AttemptFailures::ParamType>& info) {
                             // Every case runs once per situation, and the prefix keeps the two
                             // names apart: first_connect_refused and
                             // after_sign_in_connect_refused.
                             bool first = std::get<1>(info.param) == Situation::FirstAttempt;
                             return test_name(std::string(first ? "first_" : "after_sign_in_") +
                                              std::get<0>(info.param).what);
                         });

TEST(NetTask, ErrorReplyToARegistrationIsFinalAndNotAnUnknownOutcome) {
    NetHarness h;
    // The invite makes the client send a Register in place of a Login.
    h.connect(h.params("alice", "0123456789abcdef"));
    MemoryPeer& s = h.peer();
    auto reg = greet_and_read_sign_in(s);
    ASSERT_TRUE(reg);
    s.send(ServerMessage::Error{4, "invite code already used"}, reg->request_id);
    // Skips Connecting, Securing, the Welcome and SigningIn, so the next event is the end of the
    // attempt.
    for (int i = 0; i < 4; ++i)
        h.next_event();
    // The server has answered, so the outcome is known: the text is the server's own and
    // `registering` is false, unlike when a Register gets no reply.
    expect_closed(h.next_event(), 1, "invite code already used", false);
    EXPECT_TRUE(h.quiet());
}

TEST(NetTask, InvalidHostnameFailsAfterOneProgressEvent) {
    NetHarness h;
    ConnectParams p;
    p.host = "bad host";
    p.username = "alice";
    p.port = 6667;
    h.connect(std::move(p));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_closed(h.next_event(), 1, "Invalid TLS server hostname");
    // The name is checked after the Connecting event but before a stream is opened, so the server
    // sees no connection.
    EXPECT_EQ(h.server().connections(), 0u);
}

TEST(NetTask, ExtraCaFileErrorsAreFinal) {
    NetHarness h;
    auto p = h.params();
    // This path differs from the shared one, so test_tls_config() really loads it. The file is
    // read before the connection is made, and the error is reported without any retry.
    p.ca_cert = "/nonexistent/ca.pem";
    h.connect(std::move(p));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_closed(h.next_event(), 1,
                  "Could not open extra CA certificate: No such file or directory");
    EXPECT_EQ(h.server().connections(), 0u);
}

TEST(NetTask, ConnectDuringTheHandshakeStartsTheNextSessionSilently) {
    NetHarness h;
    // The plan holds for the first connection only. The second finds no plan queued and is
    // accepted.
    h.server().plan(ConnectionPlan::handshake_answer(StepAnswer::hang()));
    h.connect(h.params());
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    // Cuts the hanging handshake short: session 2 starts without the clock having to reach the
    // handshake deadline.
    h.connect(h.params());
    // No Disconnected or Closed for session 1: it never signed in.
    sign_in_session(h, 2);
    EXPECT_TRUE(h.server().peer(0).closed());
}

TEST(NetTask, UnknownOpcodeBeforeTheWelcomeIsSkippedOtherRepliesAreUnexpected) {
    NetHarness h;
    h.connect(h.params());
    MemoryPeer& s = h.peer();
    ASSERT_TRUE(s.handshake());
    auto hello = s.read_frame();
    ASSERT_TRUE(hello);
    // Even though it carries the Hello's id, a frame with an unknown opcode does not count as its
    // answer; the client goes on waiting for the Welcome.
    s.send_raw(test::raw_frame(0x0999, hello->request_id));
    // The Welcome and a push in one chunk: the push stays queued behind the Welcome and is the
    // first frame the sign-in wait sees.
    auto both = test::server_frame(test::welcome(), hello->request_id);
    auto push = test::server_frame(ServerMessage::Ack{}, 0);
    both.insert(both.end(), push.begin(), push.end());
    s.send_raw(both);
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    expect_message(h.next_event(), 1, 1, test::welcome());
    expect_progress(h.next_event(), 1, ConnectStep::SigningIn);
    // The Ack has id 0 and answers nothing, yet before the sign-in reply it ends the attempt. The
    // same kind of frame is simply forwarded once a session is signed in.
    expect_closed(h.next_event(), 1, "Unexpected reply before authentication");
}

TEST(NetTask, PushArrivingWithTheSignInReplyIsTheSessionsFirstFrame) {
    NetHarness h;
    h.connect(h.params());
    MemoryPeer& s = h.peer();
    auto login = greet_and_read_sign_in(s);
    ASSERT_TRUE(login);
    // The reply and the push go out as one chunk, so the client holds the push when the sign-in
    // ends. Bytes already read must be carried over into the session loop, or the push would be
    // lost.
    auto both = test::server_frame(authenticated("alice"), login->request_id);
    auto push = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
    both.insert(both.end(), push.begin(), push.end());
    s.send_raw(both);
    expect_signed_in(h, 1);
    expect_message(h.next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    EXPECT_TRUE(h.quiet());
}

// ---- the signed-in session ----

class SignedIn : public ::testing::Test {
protected:
    // Connects and signs in; gives the server end of the connection.
    MemoryPeer& start(HarnessOptions options = {}) {
        // The harness is built here and not in the fixture's constructor, as each test brings its
        // own options. The returned peer belongs to this harness: the reference survives later
        // connections, but not another emplace.
        h_.emplace(std::move(options));
        h_->connect(h_->params());
        return sign_in_session(*h_, 1);
    }
    NetHarness& h() { return *h_; }

    // Empty until start() or an emplace, so h() must not be used before one of them.
    std::optional<NetHarness> h_;
};

// The session loop's main wait behaves the same from every start branch.
class SignedInFromEachStart : public SignedIn, public ::testing::WithParamInterface<std::size_t> {};

// Hello and the sign-in took ids 1 and 2, so the requests get 3 and 4. The server answers 4 before
// 3, and the messages come out in the order they arrived, not in the order of the requests. The
// reply with id 99 is forwarded as well and does not end the session.
TEST_P(SignedInFromEachStart, RequestsGetIdsFromThreeAndRepliesCarryThem) {
    HarnessOptions o;
    o.start_branch = GetParam();
    MemoryPeer& s = start(o);
    h().request(ClientRequest::ListRooms{}, 1, protocol::ConversationKey::Direct{"bob"});
    h().request(ClientRequest::JoinRoom{"lobby"}, 1);
    auto a = s.read_frame();
    auto b = s.read_frame();
    ASSERT_TRUE(a && b);
    s.send(ServerMessage::Ack{}, b->request_id);
    s.send(ServerMessage::RoomList{}, a->request_id);
    s.send(ServerMessage::PresenceChanged{"bob", true}, 0);
    s.send(ServerMessage::Ack{}, 99);  // a reply nobody waits for
    auto sent = h().next_event();
    expect_sent(sent, 1, 3);
    ASSERT_TRUE(sent);
    // The conversation never goes to the server; it comes back in the Sent event, which lets the
    // receiver tie the id to it.
    EXPECT_EQ(std::get<NetEvent::Sent>(sent->value).conversation,
              protocol::ConversationKey(protocol::ConversationKey::Direct{"bob"}));
    expect_sent(h().next_event(), 1, 4);
    expect_message(h().next_event(), 1, 4, ServerMessage::Ack{});
    expect_message(h().next_event(), 1, 3, ServerMessage::RoomList{});
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    expect_message(h().next_event(), 1, 99, ServerMessage::Ack{});
    EXPECT_EQ(*a, request_frame(ClientRequest::ListRooms{}, 3));
    EXPECT_EQ(*b, request_frame(ClientRequest::JoinRoom{"lobby"}, 4));
}

// The start is taken modulo the number of branches, so these five values cover each possible start
// of a wait with up to five branches.
INSTANTIATE_TEST_SUITE_P(NetTask, SignedInFromEachStart, ::testing::Values(0, 1, 2, 3, 4));

TEST_F(SignedIn, WriteTimesOutWhenTheServerStopsReading) {
    constexpr int kRequests = 150;
    h_.emplace();
    h().connect(h().params());
    MemoryPeer& s = h().peer();
    // The message limit is raised to 1000000 so that the messages of 60000 bytes below are not
    // refused for their size.
    auto login = greet_and_read_sign_in(s, test::welcome(1000000));
    ASSERT_TRUE(login);
    s.send(authenticated("alice"), login->request_id);
    for (int i = 0; i < 5; ++i)
        h().next_event();
    s.stop_reading();  // reads nothing more
    // Together 9,000,000 bytes, none of which the server takes. The first request gets id 3 and is
    // reported as Sent although its write does not complete, so Sent does not mean that the server
    // has the request.
    for (int i = 0; i < kRequests; ++i)
        h().request(ClientRequest::SendRoomMessage{1, std::string(60000, 'x')}, 1);
    expect_sent(h().next_event(), 1, 3);
    int sent = 1;
    int failed = 0;
    // The clock moves 9 s without an event, and one more second reaches the 10 s limit of the
    // write.
    h().advance(seconds(9));
    EXPECT_TRUE(h().quiet());
    h().advance(seconds(1));
    // Collects the outcome of the remaining requests until the Disconnected event. Those still
    // queued fail without an id, since none was given to them yet.
    for (;;) {
        auto e = h().next_event();
        ASSERT_TRUE(e) << sent << " sent, " << failed << " failed";
        if (e->is<NetEvent::Sent>()) {
            ++sent;
            continue;
        }
        if (auto* f = e->get_if<NetEvent::Failed>()) {
            EXPECT_EQ(f->error, "Connection ended before this request was sent");
            EXPECT_EQ(f->request_id, std::nullopt);
            ++failed;
            continue;
        }
        expect_disconnected(e, 1, "Write timed out", seconds(1));
        break;
    }
    EXPECT_GT(failed, 0) << "the writes never backed up";
    // Each request has to turn up exactly once, as Sent or as Failed; a sum that is too low would
    // mean that one was dropped without a report.
    EXPECT_EQ(sent + failed, kRequests);
}

TEST_F(SignedIn, MessageAndFrameLimitsRefuseWithTheIdAndTheSessionGoesOn) {
    h_.emplace();
    h().connect(h().params());
    MemoryPeer& s = h().peer();
    // Sets a message limit of 10 bytes and a frame limit of 100, which the three requests below
    // are measured against.
    auto login = greet_and_read_sign_in(s, test::welcome(10, 100));
    ASSERT_TRUE(login);
    s.send(authenticated("alice"), login->request_id);
    // Installed after the Login has been read, so it answers only the requests that follow.
    s.respond([](MemoryPeer& c, const Frame& f) { c.send(ServerMessage::Ack{}, f.request_id); });
    expect_progress(h().next_event(), 1, ConnectStep::Connecting);
    expect_progress(h().next_event(), 1, ConnectStep::Securing);
    expect_message(h().next_event(), 1, 1, test::welcome(10, 100));
    expect_progress(h().next_event(), 1, ConnectStep::SigningIn);
    expect_message(h().next_event(), 1, 2, authenticated("alice"));

    // Eleven bytes are one too many. The request is still given id 3 and reported as Sent before
    // it is refused, so the refusal carries that id.
    h().request(ClientRequest::SendRoomMessage{1, std::string(11, 'x')}, 1);
    expect_sent(h().next_event(), 1, 3);
    expect_failed(h().next_event(), 1, "Message exceeds the server's 10-byte limit", 3);
    // The topic alone fills the 100 bytes, and with the rest of its frame it is over the limit.
    // This is the frame limit's own error, not the message limit's.
    h().request(ClientRequest::SetTopic{1, std::string(100, 't')}, 1);
    expect_sent(h().next_event(), 1, 4);
    expect_failed(h().next_event(), 1, "Request exceeds the server's frame-size limit", 4);
    // Exactly 10 bytes are allowed. The id is 5 because the two refused requests used up 3 and 4.
    h().request(ClientRequest::SendRoomMessage{1, std::string(10, 'x')}, 1);
    expect_sent(h().next_event(), 1, 5);
    expect_message(h().next_event(), 1, 5, ServerMessage::Ack{});
    // The three frames are the Hello, the Login and the one request within the limits.
    EXPECT_EQ(s.frames().size(), 3u) << "a refused request reached the server";
}

TEST_F(SignedIn, RefusedRequests) {
    HarnessOptions o;
    // With room for one pending reply, a single unanswered request is enough to reach the limit.
    o.options.max_pending_replies = 1;
    MemoryPeer& s = start(o);
    h().request(ClientRequest::ListRooms{}, 7);  // another session
    expect_failed(h().next_event(), 7, "This request belongs to an inactive connection",
                  std::nullopt);
    // Ping and Login belong to the task itself. They are refused before an id is given out, which
    // is why the next accepted request still gets 3.
    h().request(ClientRequest::Ping{}, 1);
    expect_failed(h().next_event(), 1,
                  "Connection and authentication requests are managed by the network task",
                  std::nullopt);
    h().request(ClientRequest::Login{"alice", "pw"}, 1);
    expect_failed(h().next_event(), 1,
                  "Connection and authentication requests are managed by the network task",
                  std::nullopt);
    h().request(ClientRequest::ListRooms{}, 1);
    expect_sent(h().next_event(), 1, 3);
    // Request 3 is unanswered and takes the only place. This refusal uses no id either: the next
    // accepted request gets 4.
    h().request(ClientRequest::ListRooms{}, 1);
    expect_failed(h().next_event(), 1, "Too many requests awaiting replies", std::nullopt);
    auto first = s.read_frame();
    ASSERT_TRUE(first);
    EXPECT_FALSE(s.read_frame()) << "a refused request reached the server";
    // The reply frees the place, so the request below is accepted again.
    s.send(ServerMessage::Ack{}, first->request_id);
    expect_message(h().next_event(), 1, 3, ServerMessage::Ack{});
    s.respond([](MemoryPeer& c, const Frame& f) { c.send(ServerMessage::Ack{}, f.request_id); });
    h().request(ClientRequest::ListRooms{}, 1);
    expect_sent(h().next_event(), 1, 4);
    expect_message(h().next_event(), 1, 4, ServerMessage::Ack{});
}

TEST_F(SignedIn, PingsAfterThirtySecondsAndPongTimesOutFifteenSecondsAfterItsWrite) {
    MemoryPeer& s = start();
    // One second short of the 30 s interval nothing may be written yet; the next step of 1 s
    // brings the ping.
    h().advance(seconds(29));
    EXPECT_TRUE(h().quiet());
    EXPECT_FALSE(s.read_frame()) << "pinged early";
    h().advance(seconds(1));
    auto ping = s.read_frame();
    ASSERT_TRUE(ping);
    // The task's own pings draw ids from the same counter as the requests, so the first one after
    // a sign-in has id 3.
    EXPECT_EQ(*ping, request_frame(ClientRequest::Ping{}, 3));
    // A Pong pushed with id 0 is forwarded and does not answer the ping.
    s.send(ServerMessage::Pong{}, 0);
    expect_message(h().next_event(), 1, 0, ServerMessage::Pong{});
    // The ping was written at the current clock time, so 14 s pass without an event and the
    // fifteenth ends the session.
    h().advance(seconds(14));
    EXPECT_TRUE(h().quiet());
    h().advance(seconds(1));
    expect_disconnected(h().next_event(), 1, "Pong timed out", seconds(1));
}

TEST_F(SignedIn, AnsweredPingsKeepTheSessionAlive) {
    int pings = 0;
    MemoryPeer& s = start();
    s.respond([&](MemoryPeer& c, const Frame& f) {
        // The id is taken from the frame itself, so this checks that the frame is a Ping and
        // leaves its number open.
        EXPECT_EQ(f, request_frame(ClientRequest::Ping{}, f.request_id));
        ++pings;
        c.send(ServerMessage::Pong{}, f.request_id);
    });
    for (int i = 0; i < 3; ++i)
        h().advance(seconds(30));
    // 20 s is past the 15 s limit for a Pong and short of the next ping at 30 s, so a deadline
    // left over from an answered ping would show here. The answered Pongs are not forwarded, or
    // quiet() would find them.
    h().advance(seconds(20));
    EXPECT_TRUE(h().quiet());
    EXPECT_EQ(pings, 3);
}

// ---- incomplete frames ----

HarnessOptions without_pings() {
    HarnessOptions o;
    // Puts the pings far beyond the times used below, so that no missing Pong ends the session
    // before the incomplete frame does.
    o.options.keepalive_interval = std::chrono::hours(1);
    return o;
}

// The incomplete frame times out exactly `left` from now: nothing before, the time-out then.
void expect_partial_timeout_in(NetHarness& h, runtime::Duration left) {
    // Split in two so that both sides are checked: for 30 s, silence after 29 and the failure
    // after one more.
    h.advance(left - seconds(1));
    EXPECT_TRUE(h.quiet());
    h.advance(seconds(1));
    expect_disconnected(h.next_event(), 1, "Incomplete server frame timed out", seconds(1));
}

TEST_F(SignedIn, PartialFrameMayStayIncompleteForThirtySeconds) {
    auto frame = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
    MemoryPeer& s = start(without_pings());
    // Ten bytes are less than the whole frame, and their arrival starts the 30 s limit.
    s.send_raw(std::span(frame).first(10));
    h().advance(seconds(29));
    EXPECT_TRUE(h().quiet());
    s.send_raw(std::span(frame).subspan(10));
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    // No timer runs once the frame is complete.
    h().advance(seconds(60));
    EXPECT_TRUE(h().quiet());
}

TEST_F(SignedIn, IncompleteFrameTimesOut) {
    auto frame = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
    MemoryPeer& s = start(without_pings());
    s.send_raw(std::span(frame).first(10));
    // No further byte arrives, so the full limit runs from the first piece.
    expect_partial_timeout_in(h(), seconds(30));
}

TEST_F(SignedIn, MoreBytesOfAnIncompleteFrameDoNotExtendItsLimit) {
    // The long name makes the frame big enough to be still incomplete after the two pieces of 10
    // bytes.
    auto frame = test::server_frame(ServerMessage::PresenceChanged{std::string(40, 'b'), true}, 0);
    MemoryPeer& s = start(without_pings());
    s.send_raw(std::span(frame).first(10));
    h().advance(seconds(20));
    s.send_raw(std::span(frame).subspan(10, 10));
    // The limit runs from the first piece: 20 s are gone, so 10 s are left. Had the second piece
    // restarted it, the failure would come only after 30 s.
    expect_partial_timeout_in(h(), seconds(10));
}

TEST_F(SignedIn, CompletingAFrameWithTheStartOfTheNextRestartsTheLimit) {
    auto one = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
    auto two = test::server_frame(ServerMessage::PresenceChanged{"carol", true}, 0);
    MemoryPeer& s = start(without_pings());
    s.send_raw(std::span(one).first(10));
    h().advance(seconds(20));
    // The tail of the first frame and the first 10 bytes of the second travel together, so at no
    // moment is the client without an incomplete frame.
    protocol::Bytes rest(one.begin() + 10, one.end());
    rest.insert(rest.end(), two.begin(), two.begin() + 10);
    s.send_raw(rest);
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    // The second frame gets a limit of its own from its arrival at 20 s. If the first one's limit
    // ran on, the failure would come after 10 s.
    expect_partial_timeout_in(h(), seconds(30));
}

// While the greeting and the sign-in reply are awaited the limit is a fixed 60 s, not
// partial_frame_timeout.
TEST(NetTask, IncompleteFrameBeforeTheSignInMayWaitSixtySeconds) {
    HarnessOptions o;
    // Both reply deadlines are moved out of the way; otherwise the wait for the Welcome would end
    // after 10 s, long before the incomplete frame is given up.
    o.options.welcome_timeout = std::chrono::hours(1);
    o.options.sign_in_timeout = std::chrono::hours(1);
    NetHarness h(o);
    h.connect(h.params());
    MemoryPeer& s = h.peer();
    ASSERT_TRUE(s.handshake());
    auto hello = s.read_frame();
    ASSERT_TRUE(hello);
    auto frame = test::server_frame(test::welcome(), hello->request_id);
    s.send_raw(std::span(frame).first(10));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    h.advance(seconds(59));
    EXPECT_TRUE(h.quiet());
    h.advance(seconds(1));
    expect_closed(h.next_event(), 1, "Incomplete server frame timed out");
}

TEST_F(SignedIn, FramesInOneRecordUnknownOpcodesAndMalformedFrames) {
    MemoryPeer& s = start();
    protocol::Bytes all = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
    // The unknown frame sits between two known ones to show that it is skipped as a whole and that
    // the frame behind it is still found.
    auto unknown = test::raw_frame(0x0999, 0);
    all.insert(all.end(), unknown.begin(), unknown.end());
    auto second = test::server_frame(ServerMessage::PresenceChanged{"carol", false}, 0);
    all.insert(all.end(), second.begin(), second.end());
    s.send_raw(all);
    // A length prefix of 5.
    const std::uint8_t bad[] = {0, 0, 0, 5, 0, 1, 0, 0, 0, 0};
    // Sent as a second chunk. The messages ahead of it are delivered first, and only then does the
    // malformed frame end the session.
    s.send_raw(bad);
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"carol", false});
    expect_disconnected(h().next_event(), 1,
                        "Malformed server frame: frame length 5 is smaller than the 6-byte header",
                        seconds(1));
}

// ---- reconnection ----

TEST_F(SignedIn, BackoffDelaysGrowAndASignInStartsThemAgain) {
    MemoryPeer& first = start();
    // Sessions 2 to 7 will each fail in the handshake. Session 8 finds no plan left and is
    // accepted.
    for (int i = 0; i < 6; ++i)
        h().server().plan(
            ConnectionPlan::handshake_answer(StepAnswer::fail("Connection reset by peer")));
    first.close_notify();
    // The delay doubles from 1 s and stops at 30, where 32 would be next. There is one entry more
    // than there are failing attempts, because each pass waits for entry i and expects entry i + 1
    // to be announced.
    const int delays[] = {1, 2, 4, 8, 16, 30, 30};
    std::uint64_t session = 1;
    expect_disconnected(h().next_event(), session, "Server disconnected", seconds(1));
    for (int i = 0; i < 6; ++i) {
        // For the first delay this is a step of zero, and the whole second follows below.
        h().advance(seconds(delays[i] - 1));
        EXPECT_TRUE(h().quiet()) << "reconnected early, delay " << delays[i];
        h().advance(seconds(1));
        ++session;
        expect_progress(h().next_event(), session, ConnectStep::Connecting);
        expect_progress(h().next_event(), session, ConnectStep::Securing);
        expect_disconnected(h().next_event(), session,
                            "TLS handshake failed: Connection reset by peer",
                            seconds(delays[i + 1]));
    }
    // A successful sign-in starts the delays again at 1 s.
    h().advance(seconds(30));
    sign_in_session(h(), ++session).close_notify();
    expect_disconnected(h().next_event(), session, "Server disconnected", seconds(1));
}

TEST_F(SignedIn, ConnectWhileSignedInReportsConnectionChanged) {
    MemoryPeer& first = start();
    h().connect(h().params("bob"));
    // Unlike an attempt that is cut short, a signed-in session is reported as ended. The delay is
    // zero because the new attempt starts at once.
    expect_disconnected(h().next_event(), 1, "Connection changed", runtime::Duration::zero());
    sign_in_session(h(), 2, "bob");
    EXPECT_TRUE(first.closed());
}

TEST_F(SignedIn, RequestDuringBackoffIsNotConnectedWhenTheWaitEnds) {
    start().close_notify();
    expect_disconnected(h().next_event(), 1, "Server disconnected", seconds(1));
    h().request(ClientRequest::ListRooms{}, 1);
    // During the wait the request is neither refused nor sent. Its failure comes when the delay is
    // over, ahead of the events of session 2.
    EXPECT_TRUE(h().quiet());
    h().advance(seconds(1));
    expect_failed(h().next_event(), 1, "Not connected", std::nullopt);
    sign_in_session(h(), 2);
}

TEST_F(SignedIn, ShutdownDuringBackoffFailsQueuedRequestsAndEnds) {
    start().close_notify();
    expect_disconnected(h().next_event(), 1, "Server disconnected", seconds(1));
    h().request(ClientRequest::ListRooms{}, 1);
    // Shutdown ends the wait without the clock moving, and the queued request is still reported
    // before the task finishes.
    h().shutdown();
    expect_failed(h().next_event(), 1, "Not connected", std::nullopt);
    EXPECT_TRUE(h().wait_finished());
}

// A request whose Sent event cannot be handed over before a Connect cuts the wait short was
// never written: it is failed with its id, before the old session's end is reported.
TEST_F(SignedIn, RequestCutShortBeforeItsWriteIsFailedWithItsId) {
    HarnessOptions o;
    o.event_capacity = 1;
    MemoryPeer& first = start(o);
    // With a single slot this push blocks the event queue: the request below is given id 3, but
    // its Sent event has to wait, and the Connect then arrives during that wait.
    first.send(ServerMessage::PresenceChanged{"bob", true}, 0);  // fills the event queue
    h().request(ClientRequest::ListRooms{}, 1, protocol::ConversationKey::Room{9});
    h().connect(h().params());
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    auto e = h().next_event();
    expect_failed(e, 1, "Connection ended before this request was sent", 3);
    ASSERT_TRUE(e);
    const auto& failed = std::get<NetEvent::Failed>(e->value);
    EXPECT_TRUE(failed.request == ClientRequest(ClientRequest::ListRooms{}));
    EXPECT_EQ(failed.conversation, protocol::ConversationKey(protocol::ConversationKey::Room{9}));
    expect_disconnected(h().next_event(), 1, "Connection changed", runtime::Duration::zero());
    sign_in_session(h(), 2);
    // The old connection can still be asked after its end, and no frame was written there after
    // the sign-in.
    EXPECT_FALSE(first.read_frame()) << "the request reached the old server";
}

TEST_F(SignedIn, TaskEndsSilentlyWhenTheMainLoopStopsTakingEvents) {
    HarnessOptions o;
    o.event_capacity = 2;
    MemoryPeer& s = start(o);
    for (int i = 0; i < 3; ++i)
        s.send(ServerMessage::PresenceChanged{"bob", true}, 0);
    // Nobody takes events now: two fit, the third waits for room for at most 5 s.
    h().advance(seconds(4));
    // After 4 s the task is still waiting for room; the fifth second makes it give up.
    EXPECT_FALSE(h().task_finished());
    h().advance(seconds(1));
    EXPECT_TRUE(h().wait_finished());
    // The two events that fitted outlive the task and can still be taken. The third is lost, and
    // no Closed or Disconnected event follows.
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    EXPECT_FALSE(h().next_event());
    EXPECT_TRUE(s.closed());
}

TEST_F(SignedIn, ClosedEventQueueEndsTheTask) {
    MemoryPeer& s = start();
    // No event is due at this moment, so the task has to notice the closed queue while it waits,
    // without the clock moving.
    h().close_events();
    EXPECT_TRUE(h().wait_finished());
    EXPECT_TRUE(s.closed());
}

// ---- registration ----

TEST(NetTask, RegistrationThenLoginOnTheNextSession) {
    NetHarness h;
    h.connect(h.params("alice", "0123456789abcdef"));
    MemoryPeer& first = h.peer();
    auto reg = greet_and_read_sign_in(first);
    ASSERT_TRUE(reg);
    first.send(authenticated("alice"), reg->request_id);
    // The end of the stream lies behind the reply, so the client signs in first and then sees the
    // server leave.
    first.close_notify();
    expect_signed_in(h, 1);
    expect_disconnected(h.next_event(), 1, "Server disconnected", seconds(1));
    h.advance(seconds(1));
    MemoryPeer& second = h.peer();
    auto login = greet_and_read_sign_in(second);
    ASSERT_TRUE(login);
    second.send(authenticated("alice"), login->request_id);
    expect_signed_in(h, 2);
    // The account exists after the first sign-in, so the reconnect sends a Login and does not use
    // the invite again. Both frames have id 2, because the ids start afresh on each connection.
    EXPECT_EQ(*reg, request_frame(ClientRequest::Register{"alice", "correct horse battery",
                                                          "0123456789abcdef"},
                                  2));
    EXPECT_EQ(*login, request_frame(ClientRequest::Login{"alice", "correct horse battery"}, 2));
}

// A Register written and never answered, then the connection gone.
void register_unanswered(MemoryPeer& s) {
    // Closes the stream only when a sign-in request was really written, as the outcome is unknown
    // just from that point on. It does the same for a Login.
    if (greet_and_read_sign_in(s)) s.close_notify();
}

TEST(NetTask, UnansweredRegistrationIsReportedInEverySession) {
    // Two attempts in a row whose Register was written and never answered: each reports the
    // unknown outcome (the flag of the first must not silence the second).
    NetHarness h;
    for (std::uint64_t session = 1; session <= 2; ++session) {
        // The unknown outcome is reported as Closed, which is not retried by itself, so the second
        // session needs a Connect of its own.
        h.connect(h.params("alice", "0123456789abcdef"));
        register_unanswered(h.peer());
        // The steps up to SigningIn and the forwarded Welcome make four events; the unknown
        // outcome is the fifth.
        for (int i = 0; i < 4; ++i)
            h.next_event();
        expect_closed(h.next_event(), session,
                      "Registration outcome unknown; the account may exist. Try logging in.", true);
        EXPECT_TRUE(h.quiet());
    }
}

TEST(NetTask, FailedFirstAttemptAfterAnUnknownRegistrationIsReported) {
    NetHarness h;
    h.connect(h.params("alice", "0123456789abcdef"));
    register_unanswered(h.peer());
    for (int i = 0; i < 4; ++i)
        h.next_event();
    expect_closed(h.next_event(), 1,
                  "Registration outcome unknown; the account may exist. Try logging in.", true);
    // No invite this time, so the client sends a Login. Its failure must be reported with its own
    // text and `registering` false, not with what is left of the registration before it.
    h.connect(h.params());
    // A Login written and never answered is an ordinary failure.
    register_unanswered(h.peer());
    expect_progress(h.next_event(), 2, ConnectStep::Connecting);
    expect_progress(h.next_event(), 2, ConnectStep::Securing);
    expect_message(h.next_event(), 2, 1, test::welcome());
    expect_progress(h.next_event(), 2, ConnectStep::SigningIn);
    expect_closed(h.next_event(), 2, "Server disconnected", false);
}

// ---- the request queue ----

TEST(NetTask, QueueHolds256RequestsAndRefusesThe257th) {
    NetHarness h;
    h.connect(h.params());
    MemoryPeer& s = h.peer();
    ASSERT_TRUE(s.handshake());
    ASSERT_TRUE(s.read_frame());  // the Hello, never answered
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    // While the Welcome is awaited the requests pile up: 0 to 255 fill the queue and 256 is
    // refused at once, ahead of the failures of those queued before it.
    for (int i = 0; i < 257; ++i)
        h.request(ClientRequest::GetRoomMembers{static_cast<std::uint64_t>(i)}, 1);
    auto full = h.next_event();
    expect_failed(full, 1, "Network request queue is full", std::nullopt);
    ASSERT_TRUE(full);
    EXPECT_TRUE(std::get<NetEvent::Failed>(full->value).request ==
                ClientRequest(ClientRequest::GetRoomMembers{256}));
    s.close_notify();
    // The queued requests are failed, front to back, before the session's Closed event.
    for (std::uint64_t i = 0; i < 256; ++i) {
        auto e = h.next_event();
        expect_failed(e, 1, "Connection ended before this request was sent", std::nullopt);
        ASSERT_TRUE(e);
        ASSERT_TRUE(std::get<NetEvent::Failed>(e->value).request ==
                    ClientRequest(ClientRequest::GetRoomMembers{i}));
    }
    expect_closed(h.next_event(), 1, "Server disconnected");
}

TEST(NetTask, RequestHandedOverDuringSignInBelongsToAnInactiveConnection) {
    NetHarness h;
    h.connect(h.params());
    MemoryPeer& s = h.peer();
    auto login = greet_and_read_sign_in(s);
    ASSERT_TRUE(login);
    // Takes the events up to SigningIn, so the reply to the Login is the next one.
    for (int i = 0; i < 4; ++i)
        h.next_event();
    // The number 1 is right, but the session is not signed in yet. The request stays unanswered
    // until the sign-in is complete and is then refused, not sent, so a request has to be made
    // after the Authenticated message.
    h.request(ClientRequest::ListRooms{}, 1);
    s.send(authenticated("alice"), login->request_id);
    expect_message(h.next_event(), 1, 2, authenticated("alice"));
    expect_failed(h.next_event(), 1, "This request belongs to an inactive connection",
                  std::nullopt);
}

}  // namespace
}  // namespace lorvane::net::testing
