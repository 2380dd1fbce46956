// Drives one App as the main loop would, without a terminal, threads or a real clock:
//
//   AppHarness h;                  // App::create with test_config(), clock at its start
//   h.type("alice"); h.tab();      // one Key event per character
//   Effects e = h.enter();         // every call returns the effects of its events, in order
//   h.net(progress(1, net::ConnectStep::SigningIn));
//   h.tick(5s);                    // moves the clock and delivers AppEvent::Tick
//
// FakeNetwork stands for the network task behind the effect dispatcher: it numbers each
// Effect::Request of the current session and feeds NetEvent::Sent back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/dispatch.hpp"
#include "lorvane/app/geometry.hpp"
#include "lorvane/main/effect_texts.hpp"
#include "lorvane/protocol/gif.hpp"
#include "lorvane/term/event.hpp"

namespace lorvane::apptest {

// A screen geometry with fixed answers, and the preview slots of each link set by the test.
class FakeGeometry : public app::ScreenGeometry {
public:
    app::ScreenLayout layout;  // what compute_layout gives
    app::SidebarScroll sidebar;
    std::map<std::string, std::vector<app::PreviewSlot>, std::less<>> slots;
    // When set, answers message_view_geometry instead of `slots` (for views that change).
    std::function<std::vector<app::PreviewSlot>(const app::App&, std::string_view)> view;

    app::ScreenLayout compute_layout(term::Rect area, app::LayoutFlags flags) const override;
    app::SidebarScroll sidebar_scroll_offset(const app::App& app, term::Rect sidebar,
                                             bool border) const override;
    std::vector<app::PreviewSlot> message_view_geometry(const app::App& app,
                                                        std::string_view link) const override;
};

// Settings for App::create: server, port, user name; mouse capture on.
config::ClientConfig test_config(std::string server = "::1", std::uint16_t port = 6667,
                                 std::string username = "");

class AppHarness {
public:
    explicit AppHarness(config::ClientConfig config = test_config());

    app::App& app() { return app_; }
    const app::App& app() const { return app_; }
    FakeGeometry& geometry() { return *geometry_; }
    app::Instant now() const { return clock_; }
    // What the wall clock reads from now on (milliseconds since the Unix epoch).
    void set_wall_ms(std::uint64_t ms) { *wall_ms_ = ms; }

    app::Effects event(app::AppEvent event);
    app::Effects key(term::KeyEvent key);
    app::Effects key(term::KeyCode code, term::Modifiers modifiers = {});
    // One Char key per character of the UTF-8 text.
    app::Effects type(std::string_view text);
    app::Effects enter() { return key(term::KeyCode::Enter); }
    app::Effects tab() { return key(term::KeyCode::Tab); }
    app::Effects paste(std::string text);
    // Moves the clock forward and delivers the tick.
    app::Effects tick(app::Duration by);
    app::Effects net(net::NetEvent event);

    // A frame report with these regions.
    app::Effects regions(std::vector<app::ClickRegion> regions,
                         std::optional<std::uint64_t> drawn_scroll = std::nullopt);
    app::Effects mouse(term::MouseKind kind, term::MouseButton button, std::uint16_t column,
                       std::uint16_t row);
    // A frame whose only target is this one (inside a panel over the whole screen while an
    // overlay is open), then a button press or a wheel notch on it.
    app::Effects click(app::ClickTarget target, term::MouseButton button = term::MouseButton::Left);
    app::Effects wheel(app::ClickTarget target, bool up);

    // Submits the login form as `username` and follows the connection to the sign-in step of
    // `session`, where the App waits for the sign-in reply.
    void reach_sign_in(std::string username = "alice", std::uint64_t session = 1);
    // reach_sign_in, then marks the App signed in (own name, Connected) without the reply.
    void sign_in(std::string username = "alice", std::uint64_t session = 1);
    // Adds a joined room (no lines, nothing loaded).
    app::RoomEntry& add_room(std::uint64_t room_id, std::string name);
    app::DirectEntry& add_direct(std::string peer);

private:
    std::shared_ptr<FakeGeometry> geometry_;
    std::shared_ptr<std::uint64_t> wall_ms_;
    app::Instant clock_;
    app::App app_;
};

class FakeNetwork {
public:
    struct Numbered {
        std::uint64_t session = 0;
        std::uint32_t request_id = 0;
        protocol::ClientRequest request;
        std::optional<protocol::ConversationKey> conversation;
    };

    // Carries out `effects` as far as the network goes: each Effect::Request of the App's
    // session gets the next id of that session (from 3: the Hello and the sign-in took 1 and 2)
    // and NetEvent::Sent goes back to the App; a request of another session fails as the
    // network task fails it. Effects of those calls are carried out after the given ones.
    // Returns every effect seen, in that order.
    app::Effects deliver(AppHarness& h, app::Effects effects);
    // The dispatcher could not hand the request over: the event it feeds back, built by the
    // same function (the four unsent-request hooks, then NetEvent::Failed without a request id).
    app::Effects refuse(AppHarness& h, const app::Effect::Request& request,
                        std::string_view error = main::kNetworkQueueFull);
    app::Effects fail(AppHarness& h, const Numbered& request, std::string_view error);
    app::Effects reply(AppHarness& h, const Numbered& request, protocol::ServerMessage message);

    const std::vector<Numbered>& numbered() const { return numbered_; }
    const Numbered& last() const { return numbered_.back(); }
    void set_next_id(std::uint64_t session, std::uint32_t id) { next_id_[session] = id; }

private:
    std::map<std::uint64_t, std::uint32_t> next_id_;
    std::vector<Numbered> numbered_;
};

// A signed-in App (session 1) on #general (room 1; #random is room 2) with these server
// capabilities, and the network behind it.
class RoomRig {
public:
    explicit RoomRig(std::set<std::string> capabilities);

    AppHarness h;
    FakeNetwork network;

    app::App& app() { return h.app(); }
    // A command line submitted with Enter; the network numbers what it sends.
    app::Effects command(std::string text);
    // The status line's text; "" without one.
    std::string status() const;
};

// Prepared data named "a.png" whose preview is a blank image of that size (4 bytes a pixel),
// with `file_bytes` bytes to send.
attachments::SharedPrepared prepared_of(std::uint32_t width, std::uint32_t height,
                                        std::size_t file_bytes = 0);
// Prepared data of a GIF of that name: an animation of two 2x2 frames, the first the preview.
attachments::SharedPrepared animated_of(std::string file_name, std::size_t file_bytes);

// A valid search hit with that identifier and a GIPHY media link.
protocol::GifHit gif_hit(std::string id);

// The attachment service's results, as the App receives them.
app::AppEvent prepared_event(protocol::ConversationKey conversation, std::uint64_t session,
                             std::uint64_t draft_id, Result<attachments::SharedPrepared> result);
app::AppEvent uploaded_event(std::uint64_t session, std::uint64_t draft_id, Result<void> result,
                             bool delivery_unknown = false);

// A loading GIF search session of that conversation, search id and connection session.
app::GifSession gif_session(protocol::ConversationKey conversation, std::uint64_t id,
                            std::uint64_t session);

// The ids of a conversation's message lines, in list order.
std::vector<std::uint64_t> message_ids(const app::ConversationView& view);

// The requests among the effects, in order.
std::vector<protocol::ClientRequest> requests_in(const app::Effects& effects);

}  // namespace lorvane::apptest
