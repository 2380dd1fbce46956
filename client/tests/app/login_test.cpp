// The login and registration form: focus ring, checks in order, the identity comparison and
// what a submission starts.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/requests.hpp"

namespace lorvane::apptest {
namespace {

using app::ConnectionPhase;
using app::Effect;
using app::Effects;
using protocol::ConversationKey;
using term::KeyCode;
using T = app::ClickTarget;

// Accepts the effect at any position, for tests that do not care what else a submission produces.
bool has_connect(const Effects& effects) {
    return std::any_of(effects.begin(), effects.end(),
                       [](const Effect& e) { return e.is<Effect::Connect>(); });
}

struct RingCase {
    bool register_mode;
    std::size_t from;
    KeyCode key;
    std::size_t to;
};

// The log-in ring has items 0 to 5 and registration adds one, so Tab wraps from 5 in one mode and
// from 6 in the other. The same number can therefore mean different items: 5 is Quit when logging
// in but the submit item when registering.
TEST(LoginForm, FocusRingInBothModes) {
    const RingCase cases[] = {
        {false, 0, KeyCode::Tab, 1},     {false, 3, KeyCode::Tab, 4},
        {false, 4, KeyCode::Tab, 5},     {false, 5, KeyCode::Tab, 0},
        {false, 0, KeyCode::BackTab, 5}, {false, 1, KeyCode::BackTab, 0},
        {true, 4, KeyCode::Tab, 5},      {true, 5, KeyCode::Tab, 6},
        {true, 6, KeyCode::Tab, 0},      {true, 0, KeyCode::BackTab, 6},
        {true, 6, KeyCode::BackTab, 5},
    };
    for (const RingCase& c : cases) {
        AppHarness h;
        h.app().login.register_mode = c.register_mode;
        h.app().login.focus = c.from;
        EXPECT_TRUE(h.key(c.key).empty());
        EXPECT_EQ(h.app().login.focus, c.to) << (c.register_mode ? "register " : "login ") << c.from
                                             << " " << (c.key == KeyCode::Tab ? "Tab" : "BackTab");
    }
}

TEST(LoginForm, ModeSwitchAndButtonsTakeNoText) {
    AppHarness h;
    h.app().login.error = "old error";
    h.app().login.focus = app::kFocusModeSwitch;
    // On the mode switch an arrow key changes the mode and leaves the focus where it is. The old
    // error goes too, since it belonged to the form as it was before the switch.
    h.key(KeyCode::Left);
    EXPECT_TRUE(h.app().login.register_mode);
    EXPECT_FALSE(h.app().login.error.has_value());
    EXPECT_EQ(h.app().login.focus, app::kFocusModeSwitch);
    h.key(KeyCode::Right);
    EXPECT_FALSE(h.app().login.register_mode);

    // The mode is back to logging in here, so 4 and 5 are the buttons of the shorter ring. Typed
    // letters must neither start an effect nor leak into one of the four fields checked below.
    for (std::size_t item : {std::size_t{0}, std::size_t{4}, std::size_t{5}}) {
        h.app().login.focus = item;
        EXPECT_TRUE(h.type("xy").empty());
    }
    // An IPv6 host is shown in brackets so that its own colons cannot be confused with the one
    // before the port.
    EXPECT_EQ(h.app().login.server.text(), "[::1]:6667");
    EXPECT_TRUE(h.app().login.username.empty());
    EXPECT_TRUE(h.app().login.password.empty());
    EXPECT_TRUE(h.app().login.invite.empty());
}

struct SubmitCase {
    std::string server;
    std::string username;
    std::string password;
    std::optional<std::string> invite;  // present: register mode
    std::optional<std::string> error;   // none: accepted
};

// Checks run in the order server, user name, password, invite, and stop at the first failure: the
// first row breaks the first three rules but reports the server alone. The rows also pin the
// limits from both sides. A user name of 32 characters passes and 33 fails, a password passes with
// 8 and 128 characters and fails with 7 and 129, and an invite passes with 16 and fails with 15.
TEST(LoginForm, TheFirstFailingCheckIsTheOnlyError) {
    std::string two_byte_invite;  // 16 characters, 32 bytes
    // Counted in characters this reaches the 16 that an accepted invite has in the last row, yet
    // it must be refused.
    for (int i = 0; i < 16; ++i)
        two_byte_invite += "\xC3\xA9";
    const std::string server_error(config::kServerAddressError);
    const SubmitCase cases[] = {
        {"bad server name", "Bad Name", "x", std::nullopt, server_error},
        {"host:0", "alice", "password1", std::nullopt, server_error},
        {"host", "Al", "x", std::nullopt, std::string(app::kUsernameRule)},
        {"host", "a", "password1", std::nullopt, std::string(app::kUsernameRule)},
        {"host", std::string(33, 'a'), "password1", std::nullopt, std::string(app::kUsernameRule)},
        {"host", "al-ice", "password1", std::nullopt, std::string(app::kUsernameRule)},
        {"host", std::string(32, 'a'), "1234567", std::nullopt, std::string(app::kPasswordRule)},
        {"host", "alice", std::string(129, 'p'), std::nullopt, std::string(app::kPasswordRule)},
        {"host", "alice", std::string(128, 'p'), std::nullopt, std::nullopt},
        {"host", "a_1", "12345678", std::nullopt, std::nullopt},
        {"host", "alice", "password1", two_byte_invite, std::string(app::kInviteRule)},
        {"host", "alice", "password1", std::string(15, 'i'), std::string(app::kInviteRule)},
        {"host", "alice", "password1", std::string(16, 'i'), std::nullopt},
    };
    for (const SubmitCase& c : cases) {
        // A new app per row keeps an error or identity left by one case from deciding the next.
        AppHarness h;
        app::LoginForm& form = h.app().login;
        form.server.set_text(c.server);
        form.username.set_text(c.username);
        form.password.set_text(c.password);
        // Whether an invite is present selects the mode, and the connect parameters must carry an
        // invite in exactly those cases.
        form.register_mode = c.invite.has_value();
        if (c.invite) form.invite.set_text(*c.invite);
        // Enter is pressed in the first text field, which shows that submitting does not depend on
        // reaching the submit item.
        form.focus = app::kFocusServer;
        const Effects effects = h.enter();
        if (c.error) {
            EXPECT_EQ(form.error, c.error) << c.server << " / " << c.username;
            // A refused form leaves no trace: no effect, no change of phase, and no identity that
            // a later submission could be compared with.
            EXPECT_TRUE(effects.empty()) << describe(effects);
            EXPECT_EQ(h.app().connection.phase, ConnectionPhase(ConnectionPhase::Disconnected{}));
            EXPECT_FALSE(h.app().connection.identity.has_value());
        } else {
            // The error is dereferenced only when the expectation fails, and then it holds a
            // value.
            EXPECT_FALSE(form.error.has_value()) << *form.error;
            ASSERT_EQ(effects.size(), 1u) << describe(effects);
            const auto* connect = effects.back().get_if<Effect::Connect>();
            ASSERT_NE(connect, nullptr);
            EXPECT_EQ(connect->params.invite.has_value(), c.invite.has_value());
            if (c.invite) EXPECT_EQ(*connect->params.invite, *c.invite);
            EXPECT_EQ(connect->params.password, c.password);
        }
    }
}

TEST(LoginForm, SubmissionPreparesTheAppAndConnectsLast) {
    // The mixed-case host separates two uses of the name: the connect parameters and the field
    // keep it as written, while the identity stores it in lower case.
    config::ClientConfig config = test_config("Example.COM", 7000, "alice");
    config.ca_cert = std::filesystem::path("/ca.pem");
    AppHarness h(config);
    app::App& app = h.app();
    app.login.password.set_text("password1");
    app.login.error = "old";
    // From here to the overlay, the app is filled with remains of an earlier connection. The
    // submission has to clear them, and the message limit has to return from 100 to 4000.
    app.connection.max_message_bytes = 100;
    app.connection.own_name = "someone";
    app.voice.room = 5;
    app.voice.participants[5] = {participant(1, "bob")};
    app.voice.join_intents.push({0, 5});
    app.overlay.current = app::Overlay::VoiceDevices{};

    const Effects effects = h.enter();
    ASSERT_EQ(effects.size(), 2u) << describe(effects);
    // Order matters: the voice room is left first and the connect effect comes last. The lifecycle
    // of a submission relies on Connect being the final effect, and tests read it from the back.
    EXPECT_EQ(effects[0], Effect(Effect::Voice{voice::VoiceCommand::Leave{}}));
    const auto* connect = effects[1].get_if<Effect::Connect>();
    ASSERT_NE(connect, nullptr) << describe(effects);
    EXPECT_EQ(connect->params.host, "Example.COM");
    EXPECT_EQ(connect->params.port, 7000);
    EXPECT_EQ(connect->params.ca_cert, std::filesystem::path("/ca.pem"));
    EXPECT_EQ(app.connection.phase, ConnectionPhase(ConnectionPhase::Connecting{}));
    EXPECT_EQ(app.connection.identity, (app::Identity{"example.com", "alice", 7000}));
    EXPECT_FALSE(app.connection.own_name.has_value());
    EXPECT_FALSE(app.login.error.has_value());
    EXPECT_EQ(app.connection.max_message_bytes, 4000u);
    EXPECT_FALSE(app.voice.room.has_value());
    EXPECT_TRUE(app.voice.participants.empty());
    EXPECT_EQ(app.voice.join_intents.outstanding(), 0u);
    EXPECT_FALSE(app.overlay.current.is_open());
    // The fields keep their text for the next attempt.
    EXPECT_EQ(app.login.password.text(), "password1");
    EXPECT_EQ(app.login.server.text(), "Example.COM:7000");
}

struct IdentityCase {
    std::string server;
    std::string username;
    bool keeps;
};

// An identity is the host without regard to case, the port and the user name. Changing just the
// port from 7000 to 7001, or just the name from alice to bob, is enough to drop the conversations,
// drafts, composer text and queue; writing the host in capitals is not.
TEST(LoginForm, TheSameIdentityKeepsConversationsAnotherDropsThem) {
    const IdentityCase cases[] = {
        {"example.com:7000", "alice", true},  {"EXAMPLE.com:7000", "alice", true},
        {"example.com:7001", "alice", false}, {"example.com:7000", "bob", false},
        {"other.com:7000", "alice", false},
    };
    for (const IdentityCase& c : cases) {
        AppHarness h(test_config("example.com", 7000, "alice"));
        app::App& app = h.app();
        app.login.password.set_text("password1");
        // This first submission stores the identity that the second one is compared with.
        h.enter();
        h.add_room(7, "lobby");
        h.add_direct("carol");
        app.conversations.current = ConversationKey::Room{7};
        app.attachments.drafts[ConversationKey::Room{7}] = app::AttachmentDraft{};
        app.composer.field.set_text("draft text");
        app.connection.signed_in_before = true;
        // Ends the first attempt. While it is still running, Enter in a text field starts nothing,
        // so the second submission would never happen.
        h.net(net::NetEvent::Closed{"gone", 0, false});
        // Filled after the close, so the count at the end reflects what the second submission does
        // and not what closing does.
        app.members.queue.push_back(7);

        app.login.server.set_text(c.server);
        app.login.username.set_text(c.username);
        app.login.focus = app::kFocusServer;
        ASSERT_TRUE(has_connect(h.enter())) << c.server;
        EXPECT_EQ(app.conversations.rooms.size(), c.keeps ? 1u : 0u)
            << c.server << " " << c.username;
        EXPECT_EQ(app.conversations.directs.size(), c.keeps ? 1u : 0u);
        EXPECT_EQ(app.attachments.drafts.size(), c.keeps ? 1u : 0u);
        EXPECT_EQ(app.conversations.current.has_value(), c.keeps);
        EXPECT_EQ(app.composer.field.text(), c.keeps ? "draft text" : "");
        EXPECT_EQ(app.members.queue.size(), c.keeps ? 1u : 0u);
        EXPECT_EQ(app.connection.signed_in_before, c.keeps);
    }
}

TEST(LoginForm, WhileConnectingOnlyQuitAndTheWayToIt) {
    AppHarness h(test_config("host", 6667, "alice"));
    h.app().login.password.set_text("password1");
    ASSERT_TRUE(has_connect(h.enter()));
    // Covers the whole log-in ring. Tab leads to Quit from all six items, including Quit itself,
    // because nothing else can be used during the attempt.
    for (std::size_t item = 0; item < 6; ++item) {
        h.app().login.focus = item;
        EXPECT_TRUE(h.key(KeyCode::Tab).empty());
        EXPECT_EQ(h.app().login.focus, 5u) << item;
    }
    h.app().login.focus = app::kFocusPassword;
    // A second Enter must not start another connection, and typing must not alter the password.
    EXPECT_TRUE(h.enter().empty());
    EXPECT_TRUE(h.type("abc").empty());
    EXPECT_EQ(h.app().login.password.text(), "password1");
    h.app().login.focus = 5;
    EXPECT_EQ(h.enter(), Effects{Effect::Quit{}});
    h.app().login.focus = app::kFocusServer;
    EXPECT_EQ(h.key(KeyCode::Esc), Effects{Effect::Quit{}});
}

TEST(LoginForm, PasteGoesIntoTheFocusedFieldAndTheCopyIsWiped) {
    AppHarness h;
    h.app().login.focus = app::kFocusPassword;
    std::string pasted = "pasted secret";
    // Called directly rather than through the harness so that the test can look at its own string
    // afterwards. The function takes it by reference and empties it, so the secret does not stay
    // behind in the caller's copy.
    app::paste_into_login_form(h.app(), pasted);
    EXPECT_EQ(h.app().login.password.text(), "pasted secret");
    EXPECT_TRUE(pasted.empty());

    // The invite takes a paste only in register mode; the buttons none.
    h.app().login.focus = app::kFocusInvite;
    h.paste("invite");
    EXPECT_TRUE(h.app().login.invite.empty());
    h.app().login.register_mode = true;
    h.paste("invite");
    EXPECT_EQ(h.app().login.invite.text(), "invite");

    // During a connection attempt a paste is dropped.
    h.app().login.register_mode = false;
    // The attempt below must really start, or the paste would be accepted. The password pasted
    // earlier has 13 characters and passes; register mode had to be switched off because the
    // six-character invite would be refused.
    h.app().login.username.set_text("alice");
    h.app().login.focus = app::kFocusUsername;
    h.enter();
    h.paste("zzz");
    EXPECT_EQ(h.app().login.username.text(), "alice");
}

TEST(LoginForm, Clicks) {
    AppHarness h;
    app::App& app = h.app();
    app.login.username.set_text("alice");
    // The first number is the cursor position within the text, the second the form item that holds
    // it.
    h.click(T::TextCursor{2, 2});
    EXPECT_EQ(app.login.focus, app::kFocusUsername);
    EXPECT_EQ(app.login.username.cursor(), 2u);
    EXPECT_TRUE(app.frame.click_regions.empty());
    // The invite field exists only in register mode.
    h.click(T::TextCursor{0, 4});
    EXPECT_EQ(app.login.focus, app::kFocusUsername);

    app.login.error = "old";
    h.click(T::LoginMode{true});
    EXPECT_TRUE(app.login.register_mode);
    EXPECT_EQ(app.login.focus, app::kFocusModeSwitch);
    EXPECT_FALSE(app.login.error.has_value());
    h.click(T::TextCursor{0, 4});
    EXPECT_EQ(app.login.focus, app::kFocusInvite);

    // Submit: the focus moves to the submit item, then the form is submitted (and refused).
    h.click(T::LoginSubmit{});
    EXPECT_EQ(app.login.focus, 5u);
    EXPECT_EQ(app.login.error, std::string(app::kPasswordRule));

    // Quit works in any phase, the other targets only while disconnected.
    app.login.password.set_text("password1");
    app.login.invite.set_text(std::string(16, 'i'));
    ASSERT_TRUE(has_connect(h.click(T::LoginSubmit{})));
    h.click(T::LoginMode{false});
    EXPECT_TRUE(app.login.register_mode);
    EXPECT_EQ(h.click(T::Quit{}), Effects{Effect::Quit{}});
    // The right button on the same target does nothing, even though Quit itself is available.
    EXPECT_TRUE(h.click(T::Quit{}, term::MouseButton::Right).empty());
}

}  // namespace
}  // namespace lorvane::apptest
