// The network task over real TLS connections to scripted servers on loopback, for what only a
// real connection shows: the handshake and the trust decisions, how TLS errors and endings are
// told apart, and reconnection across real connections. Deadlines still follow the test clock.
#include <poll.h>

#include <future>

#include "lorvane/protocol/frame.hpp"
#include "net_harness.hpp"
#include "support/server_messages.hpp"

namespace lorvane::net::testing {
namespace {

using std::chrono::seconds;
using test::ServerConnection;
using test::TlsTestServer;

HarnessOptions over_tls() {
    HarnessOptions o;
    o.transport = Transport::Tls;
    return o;
}

// Resets the connection once the ClientHello is there, so the client has seen its connect
// succeed and the reset hits the handshake (a reset before that fails the connect instead).
void reset_after_client_hello(ServerConnection& c) {
    pollfd readable{c.fd(), POLLIN, 0};
    ::poll(&readable, 1, 10000);
    c.reset();
}

TEST(NetTaskOverTls, SignsInWithHelloThenLogin) {
    TlsTestServer server;
    std::promise<std::vector<protocol::Frame>> seen;
    server.add_script([&](ServerConnection& c) {
        sign_in(c);
        seen.set_value(c.frames());
        c.wait_closed();
    });
    NetHarness h(over_tls());
    h.connect(h.params(server));
    expect_signed_in(h, 1);
    auto frames = seen.get_future().get();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], *protocol::encode_request(ClientRequest::Hello{1}, 1));
    EXPECT_EQ(frames[1],
              *protocol::encode_request(ClientRequest::Login{"alice", "correct horse battery"}, 2));
}

TEST(NetTaskOverTls, IpLiteralHostsConnect) {
    TlsTestServer server;
    server.add_script([](ServerConnection& c) {
        sign_in(c);
        c.wait_closed();
    });
    NetHarness h(over_tls());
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

// The text of the Closed event that ends a first attempt on `server` after Securing.
std::string closed_after_securing(TlsTestServer& server, const std::string& host = "localhost") {
    NetHarness h(over_tls());
    auto params = h.params(server);
    params.host = host;
    h.connect(std::move(params));
    expect_progress(h.next_event(), 1, ConnectStep::Connecting);
    expect_progress(h.next_event(), 1, ConnectStep::Securing);
    auto e = h.next_event();
    EXPECT_TRUE(e && e->is<NetEvent::Closed>());
    if (!e || !e->is<NetEvent::Closed>()) return {};
    return std::get<NetEvent::Closed>(e->value).error;
}

TEST(NetTaskOverTls, CertificateFailuresAreFinalAndResetsRetryable) {
    {
        TlsTestServer server({.cert = test::test_pki().expired});
        const std::string text = closed_after_securing(server);
        EXPECT_TRUE(text.starts_with("TLS handshake failed: ")) << text;
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    }
    {
        TlsTestServer server;
        server.add_script(reset_after_client_hello);
        const std::string text = closed_after_securing(server);
        EXPECT_TRUE(text.starts_with("TLS handshake failed: ")) << text;
    }
}

// The text of a refused certificate says what verification found, so that an expired certificate
// and a missing extra CA read differently.
TEST(NetTaskOverTls, ARefusedCertificateNamesWhatVerificationFound) {
    struct Case {
        const char* what;
        test::CertAndKey cert;
        std::string host;
        std::string text;
    };
    const std::string failed = "TLS handshake failed: certificate verify failed: ";
    const Case cases[] = {
        {"expired", test::test_pki().expired, "localhost", failed + "certificate has expired"},
        {"not yet valid", test::test_pki().not_yet_valid, "localhost",
         failed + "certificate is not yet valid"},
        {"wrong name", test::test_pki().wrong_name, "localhost", failed + "hostname mismatch"},
        {"wrong address", test::test_pki().wrong_name, "127.0.0.1", failed + "IP address mismatch"},
        {"unknown CA", test::test_pki().other_ca, "localhost",
         failed + "unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsTestServer server({.cert = c.cert});
        EXPECT_EQ(closed_after_securing(server, c.host), c.text);
    }
}

// Handshake and trust failures seen by an account that has signed in: the retryable ones are
// retried with backoff, the final ones return to the login form at once.
TEST(NetTaskOverTls, HandshakeAndTrustFailuresAfterASignInAreRetriedOrFinalByKind) {
    const std::string handshake_failed = "TLS handshake failed: ";
    test::TempDir dir;
    TlsTestServer server;
    NetHarness h(over_tls());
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
    server.add_script(reset_after_client_hello);
    h.connect(params());
    expect_signed_in(h, 1);
    expect_disconnected(h.next_event(), 1, "Server disconnected", seconds(1));
    h.advance(seconds(1));
    expect_progress(h.next_event(), 2, ConnectStep::Connecting);
    expect_progress(h.next_event(), 2, ConnectStep::Securing);
    auto reset = h.next_event();
    ASSERT_TRUE(reset && reset->is<NetEvent::Disconnected>()) << "a reset is retried";
    const auto& retried = std::get<NetEvent::Disconnected>(reset->value);
    EXPECT_TRUE(retried.error.starts_with(handshake_failed)) << retried.error;
    EXPECT_GT(retried.error.size(), handshake_failed.size());
    EXPECT_EQ(retried.retry_delay, seconds(2));
    EXPECT_EQ(retried.session, 2u);

    // The extra CA file has gone: final.
    std::filesystem::remove(dir.path() / "ca.pem");
    h.advance(seconds(2));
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
    expect_disconnected(h.next_event(), 4, "Server disconnected", seconds(1));
    dir.write("ca.pem", test::test_pki().second_ca_pem);
    h.advance(seconds(1));
    expect_progress(h.next_event(), 5, ConnectStep::Connecting);
    expect_progress(h.next_event(), 5, ConnectStep::Securing);
    expect_closed(h.next_event(), 5,
                  "TLS handshake failed: certificate verify failed: unable to get local issuer "
                  "certificate");
    EXPECT_TRUE(h.quiet());
}

TEST(NetTaskOverTls, CleanAndAbruptClosesHaveTheirOwnTexts) {
    TlsTestServer server;
    server.add_script([](ServerConnection& c) {
        if (sign_in(c)) c.close_notify();
    });
    server.add_script([](ServerConnection& c) {
        if (sign_in(c)) c.close_abrupt();
    });
    NetHarness h(over_tls());
    h.connect(h.params(server));
    expect_signed_in(h, 1);
    expect_disconnected(h.next_event(), 1, "Server disconnected", seconds(1));
    h.advance(seconds(1));
    expect_signed_in(h, 2);
    expect_disconnected(h.next_event(), 2, "Read failed: stream truncated", seconds(1));
}

}  // namespace
}  // namespace lorvane::net::testing
