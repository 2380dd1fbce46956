// The network task end to end: scripted TLS servers on loopback, the test clock for every
// deadline.
#include <poll.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <future>

#include "lorvane/protocol/frame.hpp"
#include "net_harness.hpp"
#include "support/server_messages.hpp"

namespace lorvane::net::testing {
namespace {

using test::ServerConnection;
using test::TlsTestServer;

protocol::Frame request_frame(const ClientRequest& request, std::uint32_t id) {
    auto frame = protocol::encode_request(request, id);
    EXPECT_TRUE(frame);
    return *frame;
}

TEST(NetTask, RequestBeforeAnyConnectIsNotConnected) {
    NetHarness h;
    h.request(ClientRequest::ListRooms{}, 0, protocol::ConversationKey::Room{5});
    auto e = h.next_event();
    expect_failed(e, 0, "Not connected", std::nullopt);
    ASSERT_TRUE(e);
    auto& failed = std::get<NetEvent::Failed>(e->value);
    EXPECT_TRUE(failed.request == ClientRequest(ClientRequest::ListRooms{}));
    EXPECT_EQ(failed.conversation, protocol::ConversationKey(protocol::ConversationKey::Room{5}));
}

TEST(NetTask, InvalidOptionsAreReportedOnceAndEndTheTask) {
    HarnessOptions o;
    o.options.max_pending_replies = 0;
    NetHarness h(o);
    expect_closed(h.next_event(), 0, "Invalid network timeout or queue options");
    EXPECT_TRUE(h.wait_finished());
}

TEST(NetTask, SuccessfulSignInReportsTheStepsInOrderAndSendsHelloThenLogin) {
    TlsTestServer server;
    std::promise<std::vector<protocol::Frame>> seen;
    server.add_script([&](ServerConnection& c) {
        sign_in(c);
        seen.set_value(c.frames());
        c.wait_closed();
    });
    NetHarness h;
    h.connect(h.params(server));
    expect_signed_in(h, 1);
    auto frames = seen.get_future().get();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], request_frame(ClientRequest::Hello{1}, 1));
    EXPECT_EQ(frames[1], request_frame(ClientRequest::Login{"alice", "correct horse battery"}, 2));
    EXPECT_TRUE(h.quiet());
}

TEST(NetTask, IpLiteralHostsConnect) {
    TlsTestServer server;
    server.add_script([](ServerConnection& c) {
        sign_in(c);
        c.wait_closed();
    });
    NetHarness h;
    auto p = h.params(server);
    p.host = "127.0.0.1";
    h.connect(std::move(p));
    expect_signed_in(h, 1);
    if (!TlsTestServer::ipv6_available()) GTEST_SKIP() << "no IPv6 loopback";
    TlsTestServer server6({.ipv6 = true});
    server6.add_script([](ServerConnection& c) {
        sign_in(c);
        c.wait_closed();
    });
    h.connect(h.params(server6));
    expect_disconnected(h.next_event(), 1, "Connection changed", runtime::Duration::zero());
    expect_signed_in(h, 2);
}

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
    TlsTestServer server;
    server.add_script([&](ServerConnection& s) {
        if (!s.handshake() || !greet(s, w)) return;
        if (auto login = s.read_frame()) s.send(authenticated("alice"), login->request_id);
        s.wait_closed();
    });
    NetHarness h;
    h.connect(h.params(server));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    if (c.accepted) {
        expect_message(h.next_event(), 1, 1, w);
        expect_progress(h.next_event(), 1, ConnectStep::SigningIn);
        expect_message(h.next_event(), 1, 2, authenticated("alice"));
    } else {
        expect_closed(h.next_event(), 1, "Invalid server Welcome");
    }
}

INSTANTIATE_TEST_SUITE_P(
    NetTask, WelcomeChecks,
    ::testing::Values(WelcomeCase{"smallest frame limit", 1, 4000, 6, true},
                      WelcomeCase{"largest frame limit", 1, 4000, 1048576, true},
                      WelcomeCase{"frame limit 5", 1, 4000, 5, false},
                      WelcomeCase{"frame limit 1048577", 1, 4000, 1048577, false},
                      WelcomeCase{"message limit 0", 1, 0, 1048576, false},
                      WelcomeCase{"version 2", 2, 4000, 1048576, false}));

TEST(NetTask, ErrorRepliesEndTheAttemptWithTheServersText) {
    {
        TlsTestServer server;
        server.add_script([](ServerConnection& c) {
            if (!c.handshake()) return;
            if (auto hello = c.read_frame()) {
                c.send(ServerMessage::Error{3, "server is full"}, hello->request_id);
            }
            c.wait_closed();
        });
        NetHarness h;
        h.connect(h.params(server));
        expect_progress(h.next_event(), 1, ConnectStep::Connecting);
        expect_progress(h.next_event(), 1, ConnectStep::Securing);
        expect_closed(h.next_event(), 1, "server is full");
    }
    {
        TlsTestServer server;
        server.add_script([](ServerConnection& c) {
            if (!c.handshake() || !greet(c, test::welcome())) return;
            if (auto reg = c.read_frame()) {
                c.send(ServerMessage::Error{4, "invite code already used"}, reg->request_id);
            }
            c.wait_closed();
        });
        NetHarness h;
        h.connect(h.params(server, "alice", "0123456789abcdef"));
        for (int i = 0; i < 4; ++i)
            h.next_event();
        // A refused registration is final and not "outcome unknown".
        expect_closed(h.next_event(), 1, "invite code already used", false);
        EXPECT_TRUE(h.quiet());
    }
}

TEST(NetTask, AuthenticatedNamingAnotherUserIsAnInvalidReply) {
    TlsTestServer server;
    server.add_script([](ServerConnection& c) {
        sign_in(c, "mallory");
        c.wait_closed();
    });
    NetHarness h;
    h.connect(h.params(server));
    for (int i = 0; i < 4; ++i)
        h.next_event();
    expect_closed(h.next_event(), 1, "Invalid authentication reply");
}

// How each failure of the greeting and the sign-in is classified, seen by an account that has
// signed in before: a retryable end is reported as Disconnected with the next backoff delay, a
// final one as Closed.
struct AttemptFailureCase {
    const char* what;
    std::function<void(ServerConnection&)> script;
    std::string text;
    bool retried;
    runtime::Duration wait = runtime::Duration::zero();  // test-clock time until the failure
};

class AttemptFailuresAfterASignIn : public ::testing::TestWithParam<AttemptFailureCase> {};

TEST_P(AttemptFailuresAfterASignIn, AreRetriedOrFinalByKind) {
    const AttemptFailureCase& c = GetParam();
    TlsTestServer server;
    server.add_script([](ServerConnection& s) {
        if (sign_in(s)) s.close_notify();
    });
    server.add_script(c.script);
    NetHarness h;
    h.connect(h.params(server));
    expect_signed_in(h, 1);
    expect_disconnected(h.next_event(), 1, "Server disconnected", std::chrono::seconds(1));
    h.advance(std::chrono::seconds(1));
    expect_progress(h.next_event(), 2, ConnectStep::Connecting);
    expect_progress(h.next_event(), 2, ConnectStep::Securing);
    if (c.wait != runtime::Duration::zero()) {
        h.settle(100ms);
        h.advance(c.wait);
    }
    std::optional<NetEvent> e;
    for (;;) {
        e = h.next_event();
        ASSERT_TRUE(e) << "no end reported";
        if (!e->is<NetEvent::Progress>() && !e->is<NetEvent::Message>()) break;
    }
    if (c.retried) {
        expect_disconnected(e, 2, c.text, std::chrono::seconds(2));
    } else {
        expect_closed(e, 2, c.text);
    }
    EXPECT_TRUE(h.quiet());
}

INSTANTIATE_TEST_SUITE_P(
    NetTask, AttemptFailuresAfterASignIn,
    ::testing::Values(
        AttemptFailureCase{"welcome of another version",
                           [](ServerConnection& s) {
                               if (s.handshake()) greet(s, test::welcome(4000, 1048576, 2));
                               s.wait_closed();
                           },
                           "Invalid server Welcome", false},
        AttemptFailureCase{
            "error reply to the hello",
            [](ServerConnection& s) {
                if (!s.handshake()) return;
                if (auto hello = s.read_frame())
                    s.send(ServerMessage::Error{3, "server is full"}, hello->request_id);
                s.wait_closed();
            },
            "server is full", false},
        AttemptFailureCase{
            "error reply to the login",
            [](ServerConnection& s) {
                if (!s.handshake() || !greet(s, test::welcome())) return;
                if (auto login = s.read_frame())
                    s.send(ServerMessage::Error{5, "wrong password"}, login->request_id);
                s.wait_closed();
            },
            "wrong password", false},
        AttemptFailureCase{"authenticated as another user",
                           [](ServerConnection& s) {
                               sign_in(s, "mallory");
                               s.wait_closed();
                           },
                           "Invalid authentication reply", true},
        AttemptFailureCase{"welcome with another request id",
                           [](ServerConnection& s) {
                               if (!s.handshake()) return;
                               if (auto hello = s.read_frame())
                                   s.send(test::welcome(), hello->request_id + 1);
                               s.wait_closed();
                           },
                           "Unexpected reply before authentication", true},
        AttemptFailureCase{"malformed frame before the welcome",
                           [](ServerConnection& s) {
                               if (!s.handshake() || !s.read_frame()) return;
                               const std::uint8_t bad[] = {0, 0, 0, 5, 0, 1, 0, 0, 0, 0};
                               s.send_raw(bad);
                               s.wait_closed();
                           },
                           "Malformed server frame: frame length 5 is smaller than the 6-byte "
                           "header",
                           true},
        AttemptFailureCase{"server gone after the hello",
                           [](ServerConnection& s) {
                               if (s.handshake() && s.read_frame()) s.close_notify();
                           },
                           "Server disconnected", true},
        AttemptFailureCase{"no handshake", [](ServerConnection& s) { s.wait_closed(); },
                           "TLS handshake timed out", true, std::chrono::seconds(10)},
        AttemptFailureCase{"no welcome",
                           [](ServerConnection& s) {
                               if (s.handshake()) s.read_frame();
                               s.wait_closed();
                           },
                           "Server reply timed out", true, std::chrono::seconds(10)}),
    [](const ::testing::TestParamInfo<AttemptFailureCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(NetTask, InvalidHostnameFailsAfterOneProgressEvent) {
    NetHarness h;
    ConnectParams p;
    p.host = "bad host";
    p.username = "alice";
    p.port = 6667;
    h.connect(std::move(p));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_closed(h.next_event(), 1, "Invalid TLS server hostname");
}

TEST(NetTask, ExtraCaFileErrorsAreFinal) {
    TlsTestServer server;
    NetHarness h;
    auto p = h.params(server);
    p.ca_cert = "/nonexistent/ca.pem";
    h.connect(std::move(p));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_closed(h.next_event(), 1,
                  "Could not open extra CA certificate: No such file or directory");
    EXPECT_EQ(server.accepted(), 0u);
}

TEST(NetTask, CertificateFailuresAreFinalAndResetsRetryable) {
    {
        TlsTestServer server({.cert = test::test_pki().expired});
        NetHarness h;
        h.connect(h.params(server));
        expect_progress(h.next_event(), 1, ConnectStep::Connecting);
        expect_progress(h.next_event(), 1, ConnectStep::Securing);
        auto e = h.next_event();
        ASSERT_TRUE(e && e->is<NetEvent::Closed>());
        const std::string& text = std::get<NetEvent::Closed>(e->value).error;
        EXPECT_TRUE(text.starts_with("TLS handshake failed: ")) << text;
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    }
    {
        TlsTestServer server;
        // Reset once the ClientHello is there, so the client has seen its connect succeed.
        server.add_script([](ServerConnection& c) {
            pollfd readable{c.fd(), POLLIN, 0};
            ::poll(&readable, 1, 10000);
            c.reset();
        });
        NetHarness h;
        h.connect(h.params(server));
        expect_progress(h.next_event(), 1, ConnectStep::Connecting);
        expect_progress(h.next_event(), 1, ConnectStep::Securing);
        auto e = h.next_event();
        ASSERT_TRUE(e && e->is<NetEvent::Closed>());
        EXPECT_TRUE(
            std::get<NetEvent::Closed>(e->value).error.starts_with("TLS handshake failed: "));
    }
}

TEST(NetTask, ConnectTimesOutOnTheTestClock) {
    test::FullBacklogListener listener;
    if (!listener.full()) GTEST_SKIP() << "the kernel kept accepting";
    NetHarness h;
    ConnectParams p;
    p.host = "127.0.0.1";
    p.username = "alice";
    p.port = listener.port();
    h.connect(std::move(p));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    h.advance(std::chrono::seconds(9));
    EXPECT_TRUE(h.quiet());
    h.advance(std::chrono::seconds(1));
    expect_closed(h.next_event(), 1, "Connection timed out");
}

TEST(NetTask, ConnectDuringTheHandshakeStartsTheNextSessionSilently) {
    TlsTestServer stalled;  // accepts TCP, never answers the TLS handshake
    stalled.add_script([](ServerConnection& c) { c.wait_closed(); });
    TlsTestServer good;
    good.add_script([](ServerConnection& c) {
        sign_in(c);
        c.wait_closed();
    });
    NetHarness h;
    h.connect(h.params(stalled));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    h.connect(h.params(good));
    // No Disconnected or Closed for session 1: it never signed in.
    expect_signed_in(h, 2);
}

TEST(NetTask, ServerReplyTimesOutAfterTheWelcomeDeadline) {
    TlsTestServer server;
    server.add_script([](ServerConnection& c) {
        if (c.handshake()) c.read_frame();
        c.wait_closed();
    });
    NetHarness h;
    h.connect(h.params(server));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    h.settle(100ms);
    h.advance(std::chrono::seconds(9));
    EXPECT_TRUE(h.quiet());
    h.advance(std::chrono::seconds(1));
    expect_closed(h.next_event(), 1, "Server reply timed out");
}

TEST(NetTask, UnknownOpcodeBeforeTheWelcomeIsSkippedOtherRepliesAreUnexpected) {
    TlsTestServer server;
    server.add_script([](ServerConnection& c) {
        if (!c.handshake()) return;
        auto hello = c.read_frame();
        if (!hello) return;
        c.send_raw(test::raw_frame(0x0999, hello->request_id));
        // The Welcome and a push in one record: the push stays queued behind the Welcome and
        // is the first frame the sign-in wait sees.
        auto both = test::server_frame(test::welcome(), hello->request_id);
        auto push = test::server_frame(ServerMessage::Ack{}, 0);
        both.insert(both.end(), push.begin(), push.end());
        c.send_raw(both);
        c.read_frame();
        c.wait_closed();
    });
    NetHarness h;
    h.connect(h.params(server));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    expect_message(h.next_event(), 1, 1, test::welcome());
    expect_progress(h.next_event(), 1, ConnectStep::SigningIn);
    expect_closed(h.next_event(), 1, "Unexpected reply before authentication");
}

TEST(NetTask, WelcomeWithAnotherRequestIdIsUnexpected) {
    TlsTestServer server;
    server.add_script([](ServerConnection& c) {
        if (!c.handshake()) return;
        if (auto hello = c.read_frame()) c.send(test::welcome(), hello->request_id + 1);
        c.wait_closed();
    });
    NetHarness h;
    h.connect(h.params(server));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    expect_closed(h.next_event(), 1, "Unexpected reply before authentication");
}

TEST(NetTask, PushArrivingWithTheSignInReplyIsTheSessionsFirstFrame) {
    TlsTestServer server;
    server.add_script([](ServerConnection& c) {
        if (!c.handshake() || !greet(c, test::welcome())) return;
        auto login = c.read_frame();
        if (!login) return;
        auto both = test::server_frame(authenticated("alice"), login->request_id);
        auto push = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
        both.insert(both.end(), push.begin(), push.end());
        c.send_raw(both);
        c.wait_closed();
    });
    NetHarness h;
    h.connect(h.params(server));
    expect_signed_in(h, 1);
    expect_message(h.next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    EXPECT_TRUE(h.quiet());
}

// Handshake and trust failures seen by an account that has signed in: the retryable ones are
// retried with backoff, the final ones return to the login form at once.
TEST(NetTask, HandshakeAndTrustFailuresAfterASignInAreRetriedOrFinalByKind) {
    const std::string handshake_failed = "TLS handshake failed: ";
    test::TempDir dir;
    TlsTestServer server;
    NetHarness h;
    auto params = [&] {
        auto p = h.params(server);
        p.ca_cert = dir.path() / "ca.pem";
        return p;
    };
    dir.write("ca.pem", test::test_pki().ca_pem);

    // A reset during the handshake: retried.
    server.add_script([](ServerConnection& c) {
        if (sign_in(c)) c.close_notify();
    });
    server.add_script([](ServerConnection& c) { c.reset(); });
    h.connect(params());
    expect_signed_in(h, 1);
    expect_disconnected(h.next_event(), 1, "Server disconnected", std::chrono::seconds(1));
    h.advance(std::chrono::seconds(1));
    expect_progress(h.next_event(), 2, ConnectStep::Connecting);
    expect_progress(h.next_event(), 2, ConnectStep::Securing);
    auto reset = h.next_event();
    ASSERT_TRUE(reset && reset->is<NetEvent::Disconnected>()) << "a reset is retried";
    const auto& retried = std::get<NetEvent::Disconnected>(reset->value);
    EXPECT_TRUE(retried.error.starts_with(handshake_failed)) << retried.error;
    EXPECT_GT(retried.error.size(), handshake_failed.size());
    EXPECT_EQ(retried.retry_delay, std::chrono::seconds(2));
    EXPECT_EQ(retried.session, 2u);

    // The extra CA file has gone: final.
    std::filesystem::remove(dir.path() / "ca.pem");
    h.advance(std::chrono::seconds(2));
    expect_progress(h.next_event(), 3, ConnectStep::Connecting);
    expect_closed(h.next_event(), 3,
                  "Could not open extra CA certificate: No such file or directory");

    // The server's certificate no longer chains to a trusted CA: final.
    dir.write("ca.pem", test::test_pki().ca_pem);
    server.add_script([](ServerConnection& c) {
        if (sign_in(c)) c.close_notify();
    });
    h.connect(params());
    expect_signed_in(h, 4);
    expect_disconnected(h.next_event(), 4, "Server disconnected", std::chrono::seconds(1));
    dir.write("ca.pem", test::test_pki().second_ca_pem);
    h.advance(std::chrono::seconds(1));
    expect_progress(h.next_event(), 5, ConnectStep::Connecting);
    expect_progress(h.next_event(), 5, ConnectStep::Securing);
    expect_closed(h.next_event(), 5,
                  "TLS handshake failed: certificate verify failed (SSL routines)");
    EXPECT_TRUE(h.quiet());
}

// ---- the signed-in session ----

class SignedIn : public ::testing::Test {
protected:
    // Signs in on the first connection and then runs `after` on the server side.
    void start(std::function<void(ServerConnection&)> after, HarnessOptions options = {},
               std::function<void(ServerConnection&)> second = nullptr) {
        server_.add_script([after = std::move(after)](ServerConnection& c) {
            if (!sign_in(c)) return;
            after(c);
        });
        if (second) server_.add_script(std::move(second));
        h_.emplace(std::move(options));
        h_->connect(h_->params(server_));
        expect_signed_in(*h_, 1);
    }
    NetHarness& h() { return *h_; }

    TlsTestServer server_{{.receive_buffer = 4096}};
    std::optional<NetHarness> h_;
};

// The session loop's main wait behaves the same from every start branch.
class SignedInFromEachStart : public SignedIn, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SignedInFromEachStart, RequestsGetIdsFromThreeAndRepliesCarryThem) {
    HarnessOptions o;
    o.start_branch = GetParam();
    std::promise<std::vector<protocol::Frame>> seen;
    start(
        [&](ServerConnection& c) {
            auto a = c.read_frame();
            auto b = c.read_frame();
            if (!a || !b) return;
            c.send(ServerMessage::Ack{}, b->request_id);
            c.send(ServerMessage::RoomList{}, a->request_id);
            c.send(ServerMessage::PresenceChanged{"bob", true}, 0);
            c.send(ServerMessage::Ack{}, 99);  // a reply nobody waits for
            seen.set_value({*a, *b});
            c.wait_closed();
        },
        o);
    h().request(ClientRequest::ListRooms{}, 1, protocol::ConversationKey::Direct{"bob"});
    h().request(ClientRequest::JoinRoom{"lobby"}, 1);
    auto sent = h().next_event();
    expect_sent(sent, 1, 3);
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::get<NetEvent::Sent>(sent->value).conversation,
              protocol::ConversationKey(protocol::ConversationKey::Direct{"bob"}));
    expect_sent(h().next_event(), 1, 4);
    expect_message(h().next_event(), 1, 4, ServerMessage::Ack{});
    expect_message(h().next_event(), 1, 3, ServerMessage::RoomList{});
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    expect_message(h().next_event(), 1, 99, ServerMessage::Ack{});
    auto frames = seen.get_future().get();
    EXPECT_EQ(frames[0], request_frame(ClientRequest::ListRooms{}, 3));
    EXPECT_EQ(frames[1], request_frame(ClientRequest::JoinRoom{"lobby"}, 4));
}

INSTANTIATE_TEST_SUITE_P(NetTask, SignedInFromEachStart, ::testing::Values(0, 1, 2, 3, 4));

TEST_F(SignedIn, WriteTimesOutWhenTheServerStopsReading) {
    HarnessOptions o;
    constexpr int kRequests = 150;  // 9 MB: more than the socket buffers hold
    server_.add_script([](ServerConnection& c) {
        if (!c.handshake() || !greet(c, test::welcome(1000000))) return;
        auto login = c.read_frame();
        if (!login) return;
        c.send(authenticated("alice"), login->request_id);
        c.stay_silent();  // reads nothing more
    });
    h_.emplace(o);
    h().connect(h().params(server_));
    for (int i = 0; i < 5; ++i)
        h().next_event();
    for (int i = 0; i < kRequests; ++i) {
        h().request(ClientRequest::SendRoomMessage{1, std::string(60000, 'x')}, 1);
        h().settle(5ms);
    }
    h().settle(300ms);
    h().advance(std::chrono::seconds(10));
    int sent = 0;
    int failed = 0;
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
        expect_disconnected(e, 1, "Write timed out", std::chrono::seconds(1));
        break;
    }
    EXPECT_GT(failed, 0) << "the writes never backed up";
    EXPECT_EQ(sent + failed, kRequests);
}

TEST_F(SignedIn, MessageAndFrameLimitsRefuseWithTheIdAndTheSessionGoesOn) {
    HarnessOptions o;
    server_.add_script([](ServerConnection& c) {
        if (!c.handshake() || !greet(c, test::welcome(10, 100))) return;
        auto login = c.read_frame();
        if (!login) return;
        c.send(authenticated("alice"), login->request_id);
        while (auto f = c.read_frame())
            c.send(ServerMessage::Ack{}, f->request_id);
    });
    h_.emplace(o);
    h().connect(h().params(server_));
    expect_progress(h().next_event(), 1, ConnectStep::Connecting);
    expect_progress(h().next_event(), 1, ConnectStep::Securing);
    expect_message(h().next_event(), 1, 1, test::welcome(10, 100));
    expect_progress(h().next_event(), 1, ConnectStep::SigningIn);
    expect_message(h().next_event(), 1, 2, authenticated("alice"));

    h().request(ClientRequest::SendRoomMessage{1, std::string(11, 'x')}, 1);
    expect_sent(h().next_event(), 1, 3);
    expect_failed(h().next_event(), 1, "Message exceeds the server's 10-byte limit", 3);
    h().request(ClientRequest::SetTopic{1, std::string(100, 't')}, 1);
    expect_sent(h().next_event(), 1, 4);
    expect_failed(h().next_event(), 1, "Request exceeds the server's frame-size limit", 4);
    h().request(ClientRequest::SendRoomMessage{1, std::string(10, 'x')}, 1);
    expect_sent(h().next_event(), 1, 5);
    expect_message(h().next_event(), 1, 5, ServerMessage::Ack{});
}

TEST_F(SignedIn, RefusedRequests) {
    HarnessOptions o;
    o.options.max_pending_replies = 1;
    std::promise<void> answer;
    start(
        [&](ServerConnection& c) {
            auto first = c.read_frame();
            if (!first) return;
            answer.get_future().wait();
            c.send(ServerMessage::Ack{}, first->request_id);
            while (auto f = c.read_frame())
                c.send(ServerMessage::Ack{}, f->request_id);
        },
        o);
    h().request(ClientRequest::ListRooms{}, 7);  // another session
    expect_failed(h().next_event(), 7, "This request belongs to an inactive connection",
                  std::nullopt);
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
    h().settle(50ms);
    h().request(ClientRequest::ListRooms{}, 1);
    expect_failed(h().next_event(), 1, "Too many requests awaiting replies", std::nullopt);
    answer.set_value();
    expect_message(h().next_event(), 1, 3, ServerMessage::Ack{});
    h().request(ClientRequest::ListRooms{}, 1);
    expect_sent(h().next_event(), 1, 4);
    expect_message(h().next_event(), 1, 4, ServerMessage::Ack{});
}

TEST_F(SignedIn, PingsAfterThirtySecondsAndPongTimesOutFifteenSecondsAfterItsWrite) {
    std::promise<protocol::Frame> ping;
    start([&](ServerConnection& c) {
        auto f = c.read_frame(std::chrono::seconds(30));
        if (!f) return;
        // A Pong pushed with id 0 is forwarded and does not answer the ping.
        c.send(ServerMessage::Pong{}, 0);
        ping.set_value(*f);
        c.wait_closed();
    });
    h().advance(std::chrono::seconds(29));
    EXPECT_TRUE(h().quiet());
    h().advance(std::chrono::seconds(1));
    auto frame = ping.get_future().get();
    EXPECT_EQ(frame, request_frame(ClientRequest::Ping{}, 3));
    expect_message(h().next_event(), 1, 0, ServerMessage::Pong{});
    h().advance(std::chrono::seconds(14));
    EXPECT_TRUE(h().quiet());
    h().advance(std::chrono::seconds(1));
    expect_disconnected(h().next_event(), 1, "Pong timed out", std::chrono::seconds(1));
}

TEST_F(SignedIn, AnsweredPingsKeepTheSessionAlive) {
    std::atomic<int> pings{0};
    start([&](ServerConnection& c) {
        while (auto f = c.read_frame(std::chrono::seconds(30))) {
            ++pings;
            c.send(ServerMessage::Pong{}, f->request_id);
        }
    });
    for (int i = 0; i < 3; ++i) {
        h().advance(std::chrono::seconds(30));
        h().settle(50ms);
    }
    h().advance(std::chrono::seconds(20));
    EXPECT_TRUE(h().quiet());
    EXPECT_EQ(pings.load(), 3);
}

TEST_F(SignedIn, PartialFrameMayStayIncompleteForThirtySeconds) {
    auto frame = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
    std::promise<void> first_half;
    std::promise<void> go;
    start([&](ServerConnection& c) {
        c.send_raw(std::span(frame).first(10));
        first_half.set_value();
        go.get_future().wait();
        c.send_raw(std::span(frame).subspan(10));
        c.wait_closed();
    });
    first_half.get_future().wait();
    h().settle(50ms);
    h().advance(std::chrono::seconds(29));
    EXPECT_TRUE(h().quiet());
    go.set_value();
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    // No timer runs once the frame is complete (the keep-alive is answered by nobody, so only
    // a pong time-out could end the session; 40 s in, it has not started yet).
    h().advance(std::chrono::seconds(1));
    EXPECT_TRUE(h().quiet());
}

TEST_F(SignedIn, IncompleteFrameTimesOut) {
    auto frame = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
    std::promise<void> sent;
    start([&](ServerConnection& c) {
        c.send_raw(std::span(frame).first(10));
        sent.set_value();
        c.wait_closed();
    });
    sent.get_future().wait();
    h().settle(50ms);
    h().advance(std::chrono::seconds(29));
    EXPECT_TRUE(h().quiet());
    h().advance(std::chrono::seconds(1));
    expect_disconnected(h().next_event(), 1, "Incomplete server frame timed out",
                        std::chrono::seconds(1));
}

TEST_F(SignedIn, MoreBytesOfAnIncompleteFrameDoNotExtendItsLimit) {
    auto frame = test::server_frame(ServerMessage::PresenceChanged{std::string(40, 'b'), true}, 0);
    std::promise<void> first;
    std::promise<void> go;
    std::promise<void> second;
    start([&](ServerConnection& c) {
        c.send_raw(std::span(frame).first(10));
        first.set_value();
        go.get_future().wait();
        c.send_raw(std::span(frame).subspan(10, 10));
        second.set_value();
        c.wait_closed();
    });
    first.get_future().wait();
    h().settle(50ms);
    h().advance(std::chrono::seconds(20));
    go.set_value();
    second.get_future().wait();
    h().settle(50ms);
    h().advance(std::chrono::seconds(9));
    EXPECT_TRUE(h().quiet());
    h().advance(std::chrono::seconds(1));
    expect_disconnected(h().next_event(), 1, "Incomplete server frame timed out",
                        std::chrono::seconds(1));
}

TEST_F(SignedIn, CompletingAFrameWithTheStartOfTheNextRestartsTheLimit) {
    HarnessOptions o;
    o.options.keepalive_interval = std::chrono::hours(1);  // no pings in the way
    auto one = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
    auto two = test::server_frame(ServerMessage::PresenceChanged{"carol", true}, 0);
    std::promise<void> first;
    std::promise<void> go;
    start(
        [&](ServerConnection& c) {
            c.send_raw(std::span(one).first(10));
            first.set_value();
            go.get_future().wait();
            protocol::Bytes rest(one.begin() + 10, one.end());
            rest.insert(rest.end(), two.begin(), two.begin() + 10);
            c.send_raw(rest);
            c.wait_closed();
        },
        o);
    first.get_future().wait();
    h().settle(50ms);
    h().advance(std::chrono::seconds(20));
    go.set_value();
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    h().advance(std::chrono::seconds(29));
    EXPECT_TRUE(h().quiet());
    h().advance(std::chrono::seconds(1));
    expect_disconnected(h().next_event(), 1, "Incomplete server frame timed out",
                        std::chrono::seconds(1));
}

TEST_F(SignedIn, FramesInOneRecordUnknownOpcodesAndMalformedFrames) {
    start([&](ServerConnection& c) {
        protocol::Bytes all = test::server_frame(ServerMessage::PresenceChanged{"bob", true}, 0);
        auto unknown = test::raw_frame(0x0999, 0);
        all.insert(all.end(), unknown.begin(), unknown.end());
        auto second = test::server_frame(ServerMessage::PresenceChanged{"carol", false}, 0);
        all.insert(all.end(), second.begin(), second.end());
        c.send_raw(all);
        // A length prefix of 5.
        const std::uint8_t bad[] = {0, 0, 0, 5, 0, 1, 0, 0, 0, 0};
        c.send_raw(bad);
        c.wait_closed();
    });
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"carol", false});
    expect_disconnected(h().next_event(), 1,
                        "Malformed server frame: frame length 5 is smaller than the 6-byte header",
                        std::chrono::seconds(1));
}

TEST_F(SignedIn, CleanAndAbruptClosesHaveTheirOwnTexts) {
    start([](ServerConnection& c) { c.close_notify(); }, {},
          [](ServerConnection& c) {
              if (sign_in(c)) c.close_abrupt();
          });
    expect_disconnected(h().next_event(), 1, "Server disconnected", std::chrono::seconds(1));
    h().advance(std::chrono::seconds(1));
    expect_signed_in(h(), 2);
    expect_disconnected(h().next_event(), 2, "Read failed: stream truncated",
                        std::chrono::seconds(1));
}

TEST_F(SignedIn, BackoffDelaysGrowAndASignInStartsThemAgain) {
    // After the first session every connection is reset once the client has begun securing it
    // (a reset before that may be seen by the connect itself on a busy machine).
    start([](ServerConnection& c) { c.close_notify(); });
    for (int i = 0; i < 6; ++i) {
        server_.add_script([](ServerConnection& c) {
            c.handshake();
            c.reset();
        });
    }
    server_.add_script([](ServerConnection& c) {
        if (sign_in(c)) c.close_notify();
    });
    const int delays[] = {1, 2, 4, 8, 16, 30, 30};
    std::uint64_t session = 1;
    expect_disconnected(h().next_event(), session, "Server disconnected", std::chrono::seconds(1));
    for (int i = 0; i < 6; ++i) {
        h().advance(std::chrono::seconds(delays[i]));
        ++session;
        expect_progress(h().next_event(), session, ConnectStep::Connecting);
        expect_progress(h().next_event(), session, ConnectStep::Securing);
        auto e = h().next_event();
        ASSERT_TRUE(e && e->is<NetEvent::Disconnected>()) << i;
        EXPECT_EQ(std::get<NetEvent::Disconnected>(e->value).retry_delay,
                  std::chrono::seconds(delays[i + 1]));
        EXPECT_EQ(std::get<NetEvent::Disconnected>(e->value).session, session);
    }
    // A successful sign-in starts the delays again at 1 s.
    h().advance(std::chrono::seconds(30));
    expect_signed_in(h(), ++session);
    expect_disconnected(h().next_event(), session, "Server disconnected", std::chrono::seconds(1));
}

TEST_F(SignedIn, ConnectWhileSignedInReportsConnectionChanged) {
    start([](ServerConnection& c) { c.wait_closed(); });
    TlsTestServer other;
    other.add_script([](ServerConnection& c) {
        sign_in(c, "bob");
        c.wait_closed();
    });
    h().connect(h().params(other, "bob"));
    expect_disconnected(h().next_event(), 1, "Connection changed", runtime::Duration::zero());
    expect_signed_in(h(), 2, "bob");
}

TEST_F(SignedIn, RequestDuringBackoffIsNotConnectedWhenTheWaitEnds) {
    start([](ServerConnection& c) { c.close_notify(); });
    server_.add_script([](ServerConnection& c) {
        sign_in(c);
        c.wait_closed();
    });
    expect_disconnected(h().next_event(), 1, "Server disconnected", std::chrono::seconds(1));
    h().request(ClientRequest::ListRooms{}, 1);
    EXPECT_TRUE(h().quiet());
    h().advance(std::chrono::seconds(1));
    expect_failed(h().next_event(), 1, "Not connected", std::nullopt);
    expect_signed_in(h(), 2);
}

TEST_F(SignedIn, ShutdownDuringBackoffFailsQueuedRequestsAndEnds) {
    start([](ServerConnection& c) { c.close_notify(); });
    expect_disconnected(h().next_event(), 1, "Server disconnected", std::chrono::seconds(1));
    h().request(ClientRequest::ListRooms{}, 1);
    h().shutdown();
    expect_failed(h().next_event(), 1, "Not connected", std::nullopt);
    EXPECT_TRUE(h().wait_finished());
}

// A request whose Sent event cannot be handed over before a Connect cuts the wait short was
// never written: it is failed with its id, before the old session's end is reported.
TEST_F(SignedIn, RequestCutShortBeforeItsWriteIsFailedWithItsId) {
    HarnessOptions o;
    o.event_capacity = 1;
    std::promise<void> pushed;
    std::promise<bool> written;
    start(
        [&](ServerConnection& c) {
            c.send(ServerMessage::PresenceChanged{"bob", true}, 0);
            pushed.set_value();
            written.set_value(c.read_frame().has_value());
        },
        o);
    pushed.get_future().wait();
    h().settle(100ms);  // the push fills the event queue
    h().request(ClientRequest::ListRooms{}, 1, protocol::ConversationKey::Room{9});
    h().settle(50ms);
    TlsTestServer other;
    other.add_script([](ServerConnection& c) {
        sign_in(c);
        c.wait_closed();
    });
    h().connect(h().params(other));
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    auto e = h().next_event();
    expect_failed(e, 1, "Connection ended before this request was sent", 3);
    ASSERT_TRUE(e);
    const auto& failed = std::get<NetEvent::Failed>(e->value);
    EXPECT_TRUE(failed.request == ClientRequest(ClientRequest::ListRooms{}));
    EXPECT_EQ(failed.conversation, protocol::ConversationKey(protocol::ConversationKey::Room{9}));
    expect_disconnected(h().next_event(), 1, "Connection changed", runtime::Duration::zero());
    expect_signed_in(h(), 2);
    EXPECT_FALSE(written.get_future().get()) << "the request reached the old server";
}

TEST_F(SignedIn, TaskEndsSilentlyWhenTheMainLoopStopsTakingEvents) {
    HarnessOptions o;
    o.event_capacity = 2;
    std::promise<void> pushed;
    start(
        [&](ServerConnection& c) {
            for (int i = 0; i < 3; ++i)
                c.send(ServerMessage::PresenceChanged{"bob", true}, 0);
            pushed.set_value();
            c.wait_closed();
        },
        o);
    // Nobody takes events now: two fit, the third waits for room for at most 5 s.
    pushed.get_future().wait();
    h().settle(100ms);
    h().advance(std::chrono::seconds(4));
    EXPECT_FALSE(h().task_finished());
    h().advance(std::chrono::seconds(1));
    EXPECT_TRUE(h().wait_finished());
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    expect_message(h().next_event(), 1, 0, ServerMessage::PresenceChanged{"bob", true});
    EXPECT_FALSE(h().next_event(50ms));
}

TEST_F(SignedIn, ClosedEventQueueEndsTheTask) {
    start([](ServerConnection& c) { c.wait_closed(); });
    h().close_events();
    EXPECT_TRUE(h().wait_finished());
}

// ---- registration ----

TEST(NetTask, RegistrationThenLoginOnTheNextSession) {
    TlsTestServer server;
    std::promise<protocol::Frame> first;
    std::promise<protocol::Frame> second;
    server.add_script([&](ServerConnection& c) {
        if (!c.handshake() || !greet(c, test::welcome())) return;
        auto reg = c.read_frame();
        if (!reg) return;
        first.set_value(*reg);
        c.send(authenticated("alice"), reg->request_id);
        c.close_notify();
    });
    server.add_script([&](ServerConnection& c) {
        if (!c.handshake() || !greet(c, test::welcome())) return;
        auto login = c.read_frame();
        if (!login) return;
        second.set_value(*login);
        c.send(authenticated("alice"), login->request_id);
        c.wait_closed();
    });
    NetHarness h;
    h.connect(h.params(server, "alice", "0123456789abcdef"));
    expect_signed_in(h, 1);
    expect_disconnected(h.next_event(), 1, "Server disconnected", std::chrono::seconds(1));
    h.advance(std::chrono::seconds(1));
    expect_signed_in(h, 2);
    EXPECT_EQ(
        first.get_future().get(),
        request_frame(ClientRequest::Register{"alice", "correct horse battery", "0123456789abcdef"},
                      2));
    EXPECT_EQ(second.get_future().get(),
              request_frame(ClientRequest::Login{"alice", "correct horse battery"}, 2));
}

TEST(NetTask, UnansweredRegistrationIsReportedInEverySession) {
    // Two attempts in a row whose Register was written and never answered: each reports the
    // unknown outcome (the flag of the first must not silence the second).
    TlsTestServer server;
    for (int i = 0; i < 2; ++i) {
        server.add_script([](ServerConnection& c) {
            if (!c.handshake() || !greet(c, test::welcome())) return;
            if (c.read_frame()) c.close_notify();
        });
    }
    NetHarness h;
    for (std::uint64_t session = 1; session <= 2; ++session) {
        h.connect(h.params(server, "alice", "0123456789abcdef"));
        for (int i = 0; i < 4; ++i)
            h.next_event();
        expect_closed(h.next_event(), session,
                      "Registration outcome unknown; the account may exist. Try logging in.", true);
        EXPECT_TRUE(h.quiet());
    }
}

TEST(NetTask, FailedFirstAttemptAfterAnUnknownRegistrationIsReported) {
    TlsTestServer server;
    server.add_script([](ServerConnection& c) {
        if (!c.handshake() || !greet(c, test::welcome())) return;
        if (c.read_frame()) c.close_notify();
    });
    server.add_script([](ServerConnection& c) {
        // A Login written and never answered is an ordinary failure.
        if (!c.handshake() || !greet(c, test::welcome())) return;
        if (c.read_frame()) c.close_notify();
    });
    NetHarness h;
    h.connect(h.params(server, "alice", "0123456789abcdef"));
    for (int i = 0; i < 4; ++i)
        h.next_event();
    expect_closed(h.next_event(), 1,
                  "Registration outcome unknown; the account may exist. Try logging in.", true);
    h.connect(h.params(server));
    expect_progress(h.next_event(), 2, ConnectStep::Connecting);
    expect_progress(h.next_event(), 2, ConnectStep::Securing);
    expect_message(h.next_event(), 2, 1, test::welcome());
    expect_progress(h.next_event(), 2, ConnectStep::SigningIn);
    expect_closed(h.next_event(), 2, "Server disconnected", false);
}

// ---- the request queue ----

TEST(NetTask, QueueHolds256RequestsAndRefusesThe257th) {
    TlsTestServer server;
    std::promise<void> release;
    server.add_script([&](ServerConnection& c) {
        if (c.handshake()) c.read_frame();  // Hello, never answered
        release.get_future().wait();
        c.close_notify();
    });
    NetHarness h;
    h.connect(h.params(server));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    h.settle(100ms);
    for (int i = 0; i < 257; ++i) {
        h.request(ClientRequest::GetRoomMembers{static_cast<std::uint64_t>(i)}, 1);
        if (i % 32 == 31) h.settle(5ms);
    }
    auto full = h.next_event();
    expect_failed(full, 1, "Network request queue is full", std::nullopt);
    ASSERT_TRUE(full);
    EXPECT_TRUE(std::get<NetEvent::Failed>(full->value).request ==
                ClientRequest(ClientRequest::GetRoomMembers{256}));
    release.set_value();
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
    TlsTestServer server;
    std::promise<void> go;
    server.add_script([&](ServerConnection& c) {
        if (!c.handshake() || !greet(c, test::welcome())) return;
        auto login = c.read_frame();
        if (!login) return;
        go.get_future().wait();
        c.send(authenticated("alice"), login->request_id);
        c.wait_closed();
    });
    NetHarness h;
    h.connect(h.params(server));
    for (int i = 0; i < 4; ++i)
        h.next_event();
    h.settle(50ms);
    h.request(ClientRequest::ListRooms{}, 1);
    h.settle(50ms);
    go.set_value();
    expect_message(h.next_event(), 1, 2, authenticated("alice"));
    expect_failed(h.next_event(), 1, "This request belongs to an inactive connection",
                  std::nullopt);
}

}  // namespace
}  // namespace lorvane::net::testing
