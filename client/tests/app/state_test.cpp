// The App at start, the status line and the small shared operations.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/conversations.hpp"

namespace lorvane::apptest {
namespace {

using namespace std::chrono_literals;
using app::ConversationLine;
using protocol::ClientRequest;
using protocol::ConversationKey;

// One row of the table below: the first three fields go into the settings, the last two are what
// the login form must then show.
struct ServerFieldCase {
    std::string host;
    std::uint16_t port;
    std::string username;
    std::string server_field;
    std::size_t focus;
};

// Each row builds its own harness, so no form state carries over from one case to the next.
TEST(AppCreate, LoginFormFromTheSettings) {
    // An IPv6 address is put in brackets, since its own colons would otherwise run into the one
    // before the port: "::1" and 6667 become "[::1]:6667". The focus goes to the first field still
    // to be filled, which is the username when the settings have none and the password otherwise.
    const ServerFieldCase cases[] = {
        {"::1", 6667, "", "[::1]:6667", app::kFocusUsername},
        {"example", 80, "", "example:80", app::kFocusUsername},
        {"example", 80, "alice", "example:80", app::kFocusPassword},
        {"fe80::1", 7000, "bob", "[fe80::1]:7000", app::kFocusPassword},
    };
    for (const ServerFieldCase& c : cases) {
        AppHarness h(test_config(c.host, c.port, c.username));
        EXPECT_EQ(h.app().login.server.text(), c.server_field) << c.host;
        EXPECT_EQ(h.app().login.username.text(), c.username);
        EXPECT_EQ(h.app().login.focus, c.focus) << c.host << " " << c.username;
        EXPECT_TRUE(h.app().login.password.empty());
        EXPECT_FALSE(h.app().login.register_mode);
    }
}

// The mouse flag and the certificate path come from the settings; the other values hold before any
// event has reached the App.
TEST(AppCreate, InitialValues) {
    config::ClientConfig config = test_config("example", 80, "");
    config.mouse = false;
    config.ca_cert = std::filesystem::path("/ca.pem");
    AppHarness h(config);
    const app::App& app = h.app();
    EXPECT_EQ(app.login.ca_cert, std::filesystem::path("/ca.pem"));
    EXPECT_FALSE(app.options.mouse_capture);
    EXPECT_EQ(app.connection.phase, app::ConnectionPhase(app::ConnectionPhase::Disconnected{}));
    // Both sides begin at the same start instant, and the App's time moves only when it is given a
    // tick.
    EXPECT_EQ(app.now, h.now());
    EXPECT_EQ(app.connection.server_name, "lorvane");
    EXPECT_EQ(app.connection.max_message_bytes, 4000u);
    EXPECT_EQ(app.frame.message_rows, 18u);
    EXPECT_EQ(app.frame.terminal_size, (term::Size{80, 24}));
    EXPECT_EQ(app.notices.next_id, 1u);
    EXPECT_EQ(app.radio.volume, 50);
    EXPECT_TRUE(app.options.share_typing);
    EXPECT_TRUE(app.images.enabled);
    EXPECT_EQ(app.voice.push_to_talk_key, "F9");
    EXPECT_EQ(app.voice.generation, 0u);
    EXPECT_FALSE(app.overlay.current.is_open());
}

// With the status set at T, the ticks land at T+4990, T+4999 and T+5000 ms. It survives the first
// two and is gone at the third, so reaching the expiry instant already counts as expired.
TEST(StatusLine, ExpiresFiveSecondsAfterTheTickItWasSetAt) {
    AppHarness h;
    h.tick(1234ms);
    app::set_status(h.app(), "hello");
    EXPECT_EQ(h.app().notices.status->expires, h.now() + 5s);
    h.tick(4990ms);
    EXPECT_TRUE(h.app().notices.status.has_value());
    h.tick(9ms);
    EXPECT_TRUE(h.app().notices.status.has_value());
    h.tick(1ms);
    EXPECT_FALSE(h.app().notices.status.has_value());
}

// Covers three situations: no current conversation, a listed one, and a key that has no row.
TEST(StatusLine, AnErrorIsAlsoALocalLineOfTheCurrentConversation) {
    AppHarness h;
    // With no conversation selected the error still reaches the status line; there is just nowhere
    // to add a local line.
    app::set_status_error(h.app(), "no conversation");
    EXPECT_TRUE(h.app().notices.status->error);
    EXPECT_TRUE(h.app().conversations.rooms.empty());

    h.sign_in();
    h.add_room(7, "lobby");
    h.app().conversations.current = ConversationKey::Room{7};
    // Fixes the wall clock so that the timestamp stored in the line can be compared exactly.
    h.set_wall_ms(42);
    app::set_status_error(h.app(), "oops");
    ASSERT_EQ(h.app().conversations.rooms[0].view.lines.size(), 1u);
    // The line holds the text, the tick time, the wall clock in milliseconds and its running
    // number.
    EXPECT_EQ(h.app().conversations.rooms[0].view.lines[0],
              ConversationLine(ConversationLine::Local{"oops", h.now(), 42, 1}));
    // The same text again within the tick: another line, told apart by its number.
    app::set_status_error(h.app(), "oops");
    ASSERT_EQ(h.app().conversations.rooms[0].view.lines.size(), 2u);
    EXPECT_EQ(h.app().conversations.rooms[0].view.lines[1],
              ConversationLine(ConversationLine::Local{"oops", h.now(), 42, 2}));

    // A current conversation whose row is gone gets no line.
    h.app().conversations.current = ConversationKey::Room{8};
    // The status is set whether or not the row is found, and the error does not fall back to the
    // lines of another room.
    app::set_status_error(h.app(), "gone");
    EXPECT_EQ(h.app().notices.status->text, "gone");
    EXPECT_EQ(h.app().conversations.rooms[0].view.lines.size(), 2u);
}

// Room 9 was never added, yet its id is returned: the answer comes from the current key alone,
// without a look at the room list. No selection and a direct conversation give the same error.
TEST(CurrentRoom, OnlyForARoom) {
    AppHarness h;
    EXPECT_EQ(app::current_room(h.app()).error(), "No room selected");
    h.app().conversations.current = ConversationKey::Direct{"bob"};
    EXPECT_EQ(app::current_room(h.app()).error(), "No room selected");
    h.app().conversations.current = ConversationKey::Room{9};
    EXPECT_EQ(app::current_room(h.app()).value(), 9u);
}

// All marks are set first and then cleared one kind at a time, so each step also shows which marks
// must stay.
TEST(ClearRequestMarks, UndoesTheLoadingMarksOfItsKind) {
    AppHarness h;
    app::RoomEntry& room = h.add_room(7, "lobby");
    room.members_loading = true;
    room.view.history_loading = true;
    h.add_direct("bob").view.history_loading = true;
    // Two ids, so that removing 7 can be told from emptying the set.
    h.app().members.in_flight = {7, 8};
    h.app().radio.session.queue_loading = {7};

    // For members the room id is read from the request itself, so the pending conversation may be
    // absent. Both the id in flight and the room's own mark go.
    app::clear_request_marks(h.app(), {ClientRequest::GetRoomMembers{7}, std::nullopt});
    EXPECT_EQ(h.app().members.in_flight, (std::set<std::uint64_t>{8}));
    EXPECT_FALSE(h.app().conversations.rooms[0].members_loading);
    EXPECT_TRUE(h.app().conversations.rooms[0].view.history_loading);

    // A history request concerns its pending conversation; one no longer listed changes nothing.
    app::clear_request_marks(h.app(), {ClientRequest::GetDirectHistory{"carol", {}, 100},
                                       ConversationKey::Direct{"carol"}});
    EXPECT_TRUE(h.app().conversations.directs[0].view.history_loading);
    app::clear_request_marks(
        h.app(), {ClientRequest::GetDirectHistory{"bob", {}, 100}, ConversationKey::Direct{"bob"}});
    EXPECT_FALSE(h.app().conversations.directs[0].view.history_loading);
    // Although the request names room 7, its mark stays because no pending conversation was given.
    // The next call supplies the key and clears it.
    app::clear_request_marks(h.app(), {ClientRequest::GetRoomHistory{7, {}, 100}, std::nullopt});
    EXPECT_TRUE(h.app().conversations.rooms[0].view.history_loading);
    app::clear_request_marks(h.app(),
                             {ClientRequest::GetRoomHistory{7, {}, 100}, ConversationKey::Room{7}});
    EXPECT_FALSE(h.app().conversations.rooms[0].view.history_loading);

    app::clear_request_marks(h.app(), {ClientRequest::GetRadioQueue{7}, std::nullopt});
    EXPECT_TRUE(h.app().radio.session.queue_loading.empty());
    // Sending a message has no loading mark, so the 8 still in flight for members is left alone
    // even though the room id is the same.
    app::clear_request_marks(h.app(), {ClientRequest::SendRoomMessage{8, "x"}, std::nullopt});
    EXPECT_EQ(h.app().members.in_flight, (std::set<std::uint64_t>{8}));
}

// The pending copy travels with the request so that a later Sent or Failed event can name what it
// was about.
TEST(QueueRequest, AppendsTheRequestWithAnIndependentPendingCopy) {
    app::Effects effects;
    app::queue_request(4, ConversationKey::Room{7}, ClientRequest::SendRoomMessage{7, "a"},
                       effects);
    app::queue_request(4, std::nullopt, ClientRequest::ListRooms{}, effects);
    ASSERT_EQ(effects.size(), 2u) << describe(effects);
    // This reference points into the effects list, so nothing may be queued after it while it is
    // in use.
    const auto& first = effects[0].get_if<app::Effect::Request>()->request;
    EXPECT_EQ(first.session, 4u);
    EXPECT_EQ(first.request, ClientRequest(ClientRequest::SendRoomMessage{7, "a"}));
    EXPECT_EQ(first.pending.request, first.request);
    // Equal values at different addresses: two separate objects, so moving from one leaves the
    // other whole.
    EXPECT_NE(&first.pending.request, &first.request);
    EXPECT_EQ(first.pending.conversation, ConversationKey(ConversationKey::Room{7}));
    EXPECT_EQ(effects[1].get_if<app::Effect::Request>()->request.request,
              ClientRequest(ClientRequest::ListRooms{}));
}

}  // namespace
}  // namespace lorvane::apptest
