// A signed-in session as the server and the user drive it: the sign-in reply, capabilities,
// typed sends and pushes, a direct message, history pages, a room lost through an error, and a
// reconnection.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/replies.hpp"

namespace lorvane::apptest {
namespace {

using app::ConnectionPhase;
using app::Effect;
using app::Effects;
using protocol::ClientRequest;
using protocol::ConversationKey;

constexpr std::uint32_t kSignInId = 2;
const ConversationKey kGeneral = ConversationKey::Room{1};
const ConversationKey kRandom = ConversationKey::Room{2};
const protocol::ConversationTarget kGeneralTarget = protocol::ConversationTarget::Room{1};

const FakeNetwork::Numbered& numbered(const FakeNetwork& network, const ClientRequest& request) {
    for (const FakeNetwork::Numbered& n : network.numbered()) {
        if (n.request == request) return n;
    }
    throw std::runtime_error("request was not numbered: " + describe(request));
}

// Queues a request as a command would and lets the network number it.
Effects send(AppHarness& h, FakeNetwork& network, ClientRequest request,
             std::optional<ConversationKey> conversation) {
    Effects effects;
    app::queue_request(h.app().connection.session, std::move(conversation), std::move(request),
                       effects);
    return network.deliver(h, std::move(effects));
}

std::size_t message_count(const app::App& app, const ConversationKey& key) {
    return app::conversation_summary(app, key)->lines.size();
}

TEST(SignedInSession, SignInMessagesHistoryRoomLossAndReconnect) {
    AppHarness h;
    FakeNetwork network;
    app::App& app = h.app();
    h.reach_sign_in("alice", 1);
    ASSERT_EQ(app.connection.phase, ConnectionPhase(ConnectionPhase::SigningIn{}));

    // The sign-in reply: Connected, then capabilities, the open room's history, both member
    // lists and the settings, in this order and nothing else.
    const Effects signed_in = network.deliver(
        h, h.net(net_message(
               authenticated("alice", {room_info(1, "general"), room_info(2, "random")}, {"bob"}),
               1, kSignInId)));
    EXPECT_EQ(app.connection.phase, ConnectionPhase(ConnectionPhase::Connected{}));
    EXPECT_EQ(app.connection.own_name, "alice");
    EXPECT_EQ(app.conversations.current, kGeneral);
    EXPECT_EQ(
        requests_in(signed_in),
        (std::vector<ClientRequest>{
            ClientRequest::GetCapabilities{}, ClientRequest::GetRoomHistory{1, std::nullopt, 100},
            ClientRequest::GetRoomMembers{1}, ClientRequest::GetRoomMembers{2}}))
        << describe(signed_in);
    ASSERT_EQ(signed_in.size(), 5u) << describe(signed_in);
    EXPECT_EQ(
        signed_in[4],
        Effect(Effect::SaveConfig{config::ClientConfig{"::1", 6667, "alice", std::nullopt, true}}));
    EXPECT_EQ(app.conversations.directs.size(), 1u);
    EXPECT_EQ(app.conversations.directs[0].peer, "bob");

    network.deliver(h, network.reply(h, numbered(network, ClientRequest::GetCapabilities{}),
                                     capabilities({"typing", "replies"})));
    EXPECT_EQ(app.connection.capabilities, (std::set<std::string>{"typing", "replies"}));

    // "hello" and Enter send it to the open room; on its way it is shown pending; its
    // acceptance and the push give one line.
    network.deliver(h, h.type("hello"));
    const Effects submitted = network.deliver(h, h.enter());
    // Sending also ends the typing announcement the keystrokes began.
    EXPECT_EQ(requests_in(submitted),
              (std::vector<ClientRequest>{ClientRequest::SendRoomMessage{1, "hello"},
                                          ClientRequest::SetTyping{kGeneralTarget, false}}))
        << describe(submitted);
    EXPECT_EQ(app.composer.field.text(), "");
    const auto waiting = app::pending_notices(app, kGeneral);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].text, "hello");
    network.deliver(h,
                    network.reply(h, numbered(network, ClientRequest::SendRoomMessage{1, "hello"}),
                                  message_accepted(10)));
    EXPECT_TRUE(app::pending_notices(app, kGeneral).empty());
    network.deliver(h, h.net(net_message(room_message(1, record(10, "alice", "hello")), 1)));
    EXPECT_EQ(message_count(app, kGeneral), 1u);
    EXPECT_EQ(app.conversations.rooms[0].view.unread, 0u);

    // Someone names the user in the other room.
    network.deliver(h, h.net(net_message(room_message(2, record(11, "bob", "hey @Alice")), 1)));
    EXPECT_EQ(app.conversations.rooms[1].view.unread, 1u);
    EXPECT_TRUE(app.conversations.rooms[1].view.mentioned);
    EXPECT_EQ(app.conversations.rooms[1].view.first_unread, 11u);

    // The first history page overlaps the pushed message: no duplicate, ids in order.
    network.deliver(
        h, network.reply(
               h, numbered(network, ClientRequest::GetRoomHistory{1, std::nullopt, 100}),
               history({record(8, "bob", "a"), record(9, "bob", "b"), record(10, "alice", "hello")},
                       true)));
    const app::ConversationView& general = app.conversations.rooms[0].view;
    ASSERT_EQ(general.lines.size(), 3u);
    EXPECT_EQ(std::get<app::ConversationLine::Message>(general.lines[0].value).record.message_id,
              8u);
    EXPECT_EQ(std::get<app::ConversationLine::Message>(general.lines[2].value).record.message_id,
              10u);
    EXPECT_TRUE(general.more_history);
    EXPECT_TRUE(general.history_loaded);
    EXPECT_FALSE(general.history_loading);

    // An empty older page ends the history even though the server says there is more.
    Effects older;
    app::request_history(app, kGeneral, 8, older);
    network.deliver(h, std::move(older));
    network.deliver(h, network.reply(h, network.last(), history({}, true)));
    EXPECT_FALSE(app.conversations.rooms[0].view.more_history);
    EXPECT_EQ(app.conversations.rooms[0].view.lines.size(), 3u);

    // Error 9 to a message for the other room forgets that room.
    send(h, network, ClientRequest::SendRoomMessage{2, "anyone?"}, kRandom);
    network.deliver(h, network.reply(h, network.last(), error(9, "not a member")));
    ASSERT_EQ(app.conversations.rooms.size(), 1u);
    EXPECT_EQ(app.conversations.rooms[0].info.room_id, 1u);
    ASSERT_TRUE(app.notices.status.has_value());
    EXPECT_EQ(app.notices.status->text, "could not send message: not a member");
    EXPECT_TRUE(app.notices.status->error);

    // A new connection session: the second sign-in keeps the open room and says so.
    h.net(progress(2, net::ConnectStep::Connecting));
    h.net(progress(2, net::ConnectStep::SigningIn));
    network.deliver(
        h, h.net(net_message(authenticated("alice", {room_info(1, "general")}), 2, kSignInId)));
    EXPECT_EQ(app.conversations.current, kGeneral);
    ASSERT_TRUE(app.notices.status.has_value());
    EXPECT_EQ(app.notices.status->text, "reconnected");
    EXPECT_FALSE(app.notices.status->error);
    const auto& lines = app.conversations.rooms[0].view.lines;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::get<app::ConversationLine::Local>(lines[0].value).text, "reconnected");

    // "/msg bob hi" opens the direct conversation, first in the list, and sends there.
    network.deliver(h, h.type("/msg bob hi"));
    const Effects direct = network.deliver(h, h.enter());
    EXPECT_EQ(requests_in(direct),
              (std::vector<ClientRequest>{ClientRequest::GetDirectHistory{"bob", std::nullopt, 100},
                                          ClientRequest::SendDirectMessage{"bob", "hi"}}))
        << describe(direct);
    const ConversationKey bob = ConversationKey::Direct{"bob"};
    EXPECT_EQ(app.conversations.current, bob);
    ASSERT_FALSE(app.conversations.directs.empty());
    EXPECT_EQ(app.conversations.directs.front().peer, "bob");
}

// The sign-in reply counts only while the connection signs in: later, a server cannot rename
// the user or have another name written into the settings.
TEST(SignedInSession, ASignInReplyOutsideTheSignInIsIgnored) {
    AppHarness h;
    FakeNetwork network;
    app::App& app = h.app();
    h.reach_sign_in("alice", 1);
    network.deliver(
        h, h.net(net_message(authenticated("alice", {room_info(1, "general")}), 1, kSignInId)));
    ASSERT_TRUE(app.connected());

    for (const std::uint32_t request_id : {0u, kSignInId, 77u}) {
        const Effects effects = network.deliver(
            h, h.net(net_message(authenticated("mallory", {room_info(5, "trap")}), 1, request_id)));
        EXPECT_EQ(app.connection.own_name, "alice") << request_id;
        EXPECT_EQ(app.connection.identity->username, "alice") << request_id;
        EXPECT_EQ(app.login.username.text(), "alice") << request_id;
        ASSERT_EQ(app.conversations.rooms.size(), 1u) << request_id;
        EXPECT_EQ(app.conversations.rooms[0].info.room_id, 1u) << request_id;
        for (const Effect& effect : effects)
            EXPECT_FALSE(effect.is<Effect::SaveConfig>()) << describe(effects);
    }

    // Nor after the connection was lost, while it waits to retry.
    h.net(net::NetEvent::Disconnected{"reset", std::chrono::seconds(5), 1});
    network.deliver(h, h.net(net_message(authenticated("mallory"), 1, 0)));
    EXPECT_EQ(app.connection.own_name, "alice");
    EXPECT_FALSE(app.connected());
}

}  // namespace
}  // namespace lorvane::apptest
