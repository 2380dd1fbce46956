// One sign-in, a lost connection, a closed registration, a refused request and the status
// line's expiry, as the main loop would drive them.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/requests.hpp"

namespace lorvane::apptest {
namespace {

using namespace std::chrono_literals;
using app::ConnectionPhase;
using app::Effect;
using app::Effects;
using protocol::ClientRequest;
using protocol::ConversationKey;

TEST(LoginLifecycle, SignInDisconnectCloseFailureExpiryAndQuit) {
    AppHarness h(test_config("::1", 6667, ""));
    app::App& app = h.app();
    EXPECT_EQ(app.login.server.text(), "[::1]:6667");
    EXPECT_EQ(app.login.focus, app::kFocusUsername);

    // The form: user name, Tab, password, Enter.
    EXPECT_TRUE(h.type("alice").empty());
    h.tab();
    EXPECT_EQ(app.login.focus, app::kFocusPassword);
    h.type("correct horse");
    const Effects submitted = h.enter();
    ASSERT_FALSE(submitted.empty()) << describe(submitted);
    ASSERT_TRUE(submitted.back().is<Effect::Connect>()) << describe(submitted);
    EXPECT_EQ(std::count_if(submitted.begin(), submitted.end(),
                            [](const Effect& e) { return e.is<Effect::Connect>(); }),
              1)
        << describe(submitted);
    const net::ConnectParams& params = submitted.back().get_if<Effect::Connect>()->params;
    EXPECT_EQ(params.host, "::1");
    EXPECT_EQ(params.port, 6667);
    EXPECT_EQ(params.username, "alice");
    EXPECT_EQ(params.password, "correct horse");
    EXPECT_FALSE(params.invite.has_value());
    EXPECT_EQ(app.connection.phase, ConnectionPhase(ConnectionPhase::Connecting{}));

    // Progress of session 1 to the sign-in step; a late Progress of session 0 changes nothing.
    EXPECT_TRUE(h.net(progress(1, net::ConnectStep::SigningIn)).empty());
    EXPECT_EQ(app.connection.phase, ConnectionPhase(ConnectionPhase::SigningIn{}));
    EXPECT_EQ(app.connection.session, 1u);
    EXPECT_TRUE(h.net(progress(0, net::ConnectStep::Connecting)).empty());
    EXPECT_EQ(app.connection.phase, ConnectionPhase(ConnectionPhase::SigningIn{}));
    EXPECT_EQ(app.connection.session, 1u);

    // A message numbered in session 1, then the connection drops with a 2 s retry delay.
    const ClientRequest hi = ClientRequest::SendRoomMessage{7, "hi"};
    h.net(net::NetEvent::Sent{hi, ConversationKey::Room{7}, 1, 3});
    EXPECT_EQ(app.requests.pending.size(), 1u);
    h.net(net::NetEvent::Disconnected{"reset", 2s, 1});
    EXPECT_EQ(app.connection.phase, ConnectionPhase(ConnectionPhase::RetryAt{h.now() + 2s}));
    ASSERT_TRUE(app.notices.status.has_value());
    EXPECT_EQ(app.notices.status->text, "disconnected: reset");
    EXPECT_FALSE(app.notices.status->error);
    ASSERT_EQ(app.notices.delivery.size(), 1u);
    EXPECT_EQ(app.notices.delivery[0].text, "hi");
    EXPECT_EQ(app.notices.delivery[0].outcome, "delivery unknown");
    EXPECT_EQ(app.notices.delivery[0].id, 1u);
    EXPECT_EQ(app.notices.delivery[0].request, hi);
    EXPECT_EQ(app.notices.delivery[0].host, "::1");
    EXPECT_EQ(app.notices.delivery[0].username, "alice");
    EXPECT_EQ(app.notices.delivery[0].port, 6667);
    EXPECT_TRUE(app.requests.pending.empty());

    // Session 2 ends for good while registering: back to the login form, in log-in mode.
    app.login.register_mode = true;
    app.login.focus = app::kFocusModeSwitch;
    h.net(net::NetEvent::Closed{"ignored text", 2, true});
    EXPECT_EQ(app.connection.phase, ConnectionPhase(ConnectionPhase::Disconnected{}));
    EXPECT_EQ(app.connection.session, 2u);
    EXPECT_FALSE(app.login.register_mode);
    EXPECT_EQ(app.login.focus, app::kFocusPassword);
    EXPECT_EQ(app.login.error,
              "Registration outcome unknown; the account may exist. Try logging in.");

    // The dispatcher could not hand a request over.
    h.net(net::NetEvent::Failed{hi, ConversationKey::Room{7}, std::string(main::kNetworkQueueFull),
                                std::nullopt, 2});
    ASSERT_TRUE(app.notices.status.has_value());
    EXPECT_EQ(app.notices.status->text,
              "could not send message: not sent (Network queue is full; request was not sent.)");
    EXPECT_TRUE(app.notices.status->error);

    // The status line lives 5 s from the tick time at which it was set.
    h.tick(4990ms);
    EXPECT_TRUE(app.notices.status.has_value());
    h.tick(10ms);
    EXPECT_FALSE(app.notices.status.has_value());

    EXPECT_EQ(h.key(term::char_key(U'c', term::kControl)), Effects{Effect::Quit{}});
}

}  // namespace
}  // namespace lorvane::apptest
