/*
 * Drives a real App without a terminal, server or system clock. Each harness helper turns its
 * input into an AppEvent, passes it to the App's event handler and returns the effects, which
 * nothing performs unless a test hands them to FakeNetwork. FakeNetwork numbers the requests among
 * them, reports them as sent and keeps them so that a test can answer or fail one later. The App
 * shares its geometry and wall clock with the harness, so a test can change either while the App
 * runs. The remaining helpers build sample data and pick messages or requests out of results.
 */
#include "app/support/harness.hpp"

#include <deque>

#include "app/support/messages.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/gif.hpp"
#include "lorvane/app/radio.hpp"
#include "lorvane/app/voice.hpp"
#include "lorvane/common/utf8.hpp"

namespace lorvane::apptest {

using app::AppEvent;
using app::Effects;

// The area and flags are ignored: whatever layout the test stored is returned, so regions do not
// follow the terminal size.
app::ScreenLayout FakeGeometry::compute_layout(term::Rect, app::LayoutFlags) const {
    return layout;
}

app::SidebarScroll FakeGeometry::sidebar_scroll_offset(const app::App&, term::Rect, bool) const {
    return sidebar;
}

// A view callback, if set, answers for every link and the slots table is not consulted. Otherwise
// an unknown link gives an empty list, not an error.
std::vector<app::PreviewSlot> FakeGeometry::message_view_geometry(const app::App& app,
                                                                  std::string_view link) const {
    if (view) return view(app, link);
    const auto it = slots.find(link);
    return it == slots.end() ? std::vector<app::PreviewSlot>{} : it->second;
}

// Sets these three fields only; the others keep the defaults of ClientConfig.
config::ClientConfig test_config(std::string server, std::uint16_t port, std::string username) {
    config::ClientConfig config;
    config.server = std::move(server);
    config.port = port;
    config.username = std::move(username);
    return config;
}

namespace {

// An arbitrary start, far from the clock's epoch so that differences never go negative.
const app::Instant kStart = app::Instant{} + std::chrono::hours(1000);

// Geometry, clock and start time are injected here, which makes every time the tests compare
// predictable.
app::App make_app(config::ClientConfig config, std::shared_ptr<FakeGeometry> geometry,
                  std::shared_ptr<std::uint64_t> wall_ms) {
    app::AppServices services;
    services.geometry = std::move(geometry);
    // The lambda holds its own share of the counter and reads it at each call, so a later change
    // by the harness is seen by the App.
    services.wall_clock = [wall_ms] { return *wall_ms; };
    services.start = kStart;
    return app::App::create(std::move(config), std::move(services));
}

void append(Effects& to, Effects from) {
    for (app::Effect& e : from)
        to.push_back(std::move(e));
}

}  // namespace

// The App is built from geometry_ and wall_ms_, and members are initialised in the order of their
// declaration, so those two must be declared before app_. Both are passed as shared pointers and
// stay usable here.
AppHarness::AppHarness(config::ClientConfig config)
    : geometry_(std::make_shared<FakeGeometry>()),
      wall_ms_(std::make_shared<std::uint64_t>(1'700'000'000'000)),
      clock_(kStart),
      app_(make_app(std::move(config), geometry_, wall_ms_)) {
    // Takes effect although the App already exists, because both hold the same geometry object.
    geometry_->layout.roomy = true;
}

// The single way events enter the App from the harness; the other input helpers end up here.
Effects AppHarness::event(AppEvent event) {
    return app::handle_app_event(app_, std::move(event));
}

Effects AppHarness::key(term::KeyEvent key) {
    return event(AppEvent::Key{key});
}

Effects AppHarness::key(term::KeyCode code, term::Modifiers modifiers) {
    return key(term::key(code, modifiers));
}

// Sends one key event per decoded character, not per byte, so a two-byte letter is one key. The
// effects of all keys are joined in typing order.
Effects AppHarness::type(std::string_view text) {
    Effects all;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char ch = decode_utf8(text, pos);
        append(all, key(term::char_key(ch.cp)));
        pos += ch.len;
    }
    return all;
}

Effects AppHarness::paste(std::string text) {
    return event(AppEvent::Paste{std::move(text)});
}

// Takes a step but reports the absolute time. The clock moves before the event is sent, so now()
// and the App agree once it returns.
Effects AppHarness::tick(app::Duration by) {
    clock_ += by;
    return event(AppEvent::Tick{clock_});
}

Effects AppHarness::net(net::NetEvent e) {
    return event(AppEvent::Network{std::move(e)});
}

// Replaces a drawing pass: the App learns from this event where things can be clicked.
Effects AppHarness::regions(std::vector<app::ClickRegion> regions,
                            std::optional<std::uint64_t> drawn_scroll) {
    return event(AppEvent::ClickRegions{
        drawn_scroll, std::make_shared<const std::vector<app::ClickRegion>>(std::move(regions))});
}

Effects AppHarness::mouse(term::MouseKind kind, term::MouseButton button, std::uint16_t column,
                          std::uint16_t row) {
    term::MouseEvent m;
    m.kind = kind;
    m.button = button;
    m.column = column;
    m.row = row;
    return event(AppEvent::Mouse{m});
}

namespace {

// One cell is enough, as click and wheel aim at exactly this position, column 5 and row 5.
constexpr term::Rect kTargetCell{5, 5, 1, 1};

// With an overlay open, its panel is listed first and covers all 80 by 24 cells. The target
// follows it, making it the later of the two regions that contain the cell.
std::vector<app::ClickRegion> frame_with(const app::App& app, app::ClickTarget target) {
    std::vector<app::ClickRegion> regions;
    if (app.overlay.current.is_open()) {
        regions.push_back({app::ClickTarget::OverlayPanel{}, term::Rect{0, 0, 80, 24}});
    }
    regions.push_back({std::move(target), kTargetCell});
    return regions;
}

}  // namespace

// The regions go in first, because the mouse event carries only a position and needs them to find
// its target. Only the press is sent, without a release. The effects of both events are returned.
Effects AppHarness::click(app::ClickTarget target, term::MouseButton button) {
    Effects all = regions(frame_with(app_, std::move(target)));
    append(all, mouse(term::MouseKind::Down, button, kTargetCell.x, kTargetCell.y));
    return all;
}

Effects AppHarness::wheel(app::ClickTarget target, bool up) {
    Effects all = regions(frame_with(app_, std::move(target)));
    append(all, mouse(up ? term::MouseKind::ScrollUp : term::MouseKind::ScrollDown,
                      term::MouseButton::None, kTargetCell.x, kTargetCell.y));
    return all;
}

// Fills the form directly, submits it with Enter and then plays the connection steps up to
// SigningIn. The effects are dropped, so a test that wants to inspect them must send these events
// itself.
void AppHarness::reach_sign_in(std::string username, std::uint64_t session) {
    app_.login.username.set_text(username);
    app_.login.password.set_text("password1");
    app_.login.focus = app::kFocusPassword;
    enter();
    net(progress(session, net::ConnectStep::Connecting));
    net(progress(session, net::ConnectStep::Securing));
    net(progress(session, net::ConnectStep::SigningIn));
}

// Sets the signed-in state by hand instead of delivering a server reply, so there are no rooms, no
// capabilities request and no history request. Tests add what they need. The name is copied for
// the form first and moved only afterwards.
void AppHarness::sign_in(std::string username, std::uint64_t session) {
    reach_sign_in(username, session);
    app_.connection.own_name = std::move(username);
    app_.connection.phase = app::ConnectionPhase::Connected{};
}

// Puts the row straight into the list without any event. Use the returned reference before adding
// another room, since growing the list may move its entries.
app::RoomEntry& AppHarness::add_room(std::uint64_t room_id, std::string name) {
    app::RoomEntry room;
    room.info.room_id = room_id;
    room.info.name = std::move(name);
    app_.conversations.rooms.push_back(std::move(room));
    return app_.conversations.rooms.back();
}

app::DirectEntry& AppHarness::add_direct(std::string peer) {
    app::DirectEntry direct;
    direct.peer = std::move(peer);
    app_.conversations.directs.push_back(std::move(direct));
    return app_.conversations.directs.back();
}

// Works through the effects first in, first out, and appends what each answer causes. If A and B
// go in and A leads to X, the result is A, B, X. It ends once no answer produces further effects,
// and the returned list includes the follow-ups.
Effects FakeNetwork::deliver(AppHarness& h, Effects effects) {
    Effects all;
    std::deque<app::Effect> queue(effects.begin(), effects.end());
    while (!queue.empty()) {
        app::Effect effect = std::move(queue.front());
        queue.pop_front();
        all.push_back(effect);
        const auto* request = effect.get_if<app::Effect::Request>();
        if (request == nullptr) continue;
        const net::OutgoingRequest& out = request->request;
        Effects more;
        // A request queued for an earlier session fails at once. It gets no id, so the event
        // carries none, and it is not recorded in numbered_.
        if (out.session != h.app().connection.session) {
            more = h.net(net::NetEvent::Failed{out.pending.request, out.pending.conversation,
                                               std::string(net::text::kInactiveConnection),
                                               std::nullopt, out.session});
        } else {
            // Ids count separately for each session and begin at 3: try_emplace sets the counter
            // on first use and leaves it alone later, giving 3, 4, 5. A new session starts again
            // at 3, so an id identifies a request only together with its session.
            auto [it, fresh] = next_id_.try_emplace(out.session, 3);
            const std::uint32_t id = it->second++;
            // Recorded with the pending copy, so that a test can look the request up and pass it
            // to reply or fail.
            numbered_.push_back(
                Numbered{out.session, id, out.pending.request, out.pending.conversation});
            more = h.net(net::NetEvent::Sent{out.pending.request, out.pending.conversation,
                                             out.session, id});
        }
        queue.insert(queue.end(), more.begin(), more.end());
    }
    return all;
}

// For a request that never left the client: it gets no id and is not recorded, unlike one passed
// to deliver.
Effects FakeNetwork::refuse(AppHarness& h, const app::Effect::Request& request,
                            std::string_view error) {
    // As the effect dispatcher reports it: the App withdraws its intents, then hears of the
    // failure.
    Effects all = h.event(AppEvent::RequestUnsent{request.request.pending.request});
    append(all, h.net(app::refused_request_event(request.request, std::string(error))));
    return all;
}

// For a request that was already numbered: the failure carries its id, which the two earlier kinds
// of failure lack.
Effects FakeNetwork::fail(AppHarness& h, const Numbered& request, std::string_view error) {
    return h.net(net::NetEvent::Failed{request.request, request.conversation, std::string(error),
                                       request.request_id, request.session});
}

// The message is tied to its request by session and id alone, so a test may answer with any
// message, even an unfitting one. Requests among the returned effects are numbered only if they
// are passed to deliver.
Effects FakeNetwork::reply(AppHarness& h, const Numbered& request,
                           protocol::ServerMessage message) {
    return h.net(net::NetEvent::Message{std::move(message), request.session, request.request_id});
}

// Starts in room 1 with room 2 beside it, so tests can check both the open room and one in the
// background.
RoomRig::RoomRig(std::set<std::string> capabilities) {
    h.sign_in("alice");
    h.add_room(1, "general");
    h.add_room(2, "random");
    h.app().conversations.current = protocol::ConversationKey::Room{1};
    h.app().connection.capabilities = std::move(capabilities);
}

// Replaces whatever the composer held and submits it with Enter, without key events for the single
// characters. Requests are delivered, so they are numbered by the time this returns.
Effects RoomRig::command(std::string text) {
    h.app().composer.field.set_text(text);
    return network.deliver(h, h.enter());
}

// An absent status and an empty one look the same here; a test that must tell them apart has to
// read the optional.
std::string RoomRig::status() const {
    return h.app().notices.status ? h.app().notices.status->text : std::string();
}

attachments::SharedPrepared prepared_of(std::uint32_t width, std::uint32_t height,
                                        std::size_t file_bytes) {
    auto image = std::make_shared<images::RgbaImage>();
    image->width = width;
    image->height = height;
    // Four bytes per pixel, so 2 by 3 gives 24 zero bytes. The cast comes first so that the
    // product is computed as size_t and not in 32 bits.
    image->pixels.resize(std::size_t{width} * height * 4);
    auto prepared = std::make_shared<attachments::PreparedAttachment>();
    prepared->file_name = "a.png";
    // One byte value repeated file_bytes times. The contents do not encode the preview, so file
    // size and picture size can be chosen independently.
    prepared->bytes = std::make_shared<const std::vector<std::uint8_t>>(file_bytes, 0x47);
    prepared->preview = image;
    return prepared;
}

// Two frames are the fewest that make a change of frame observable.
attachments::SharedPrepared animated_of(std::string file_name, std::size_t file_bytes) {
    auto animation = std::make_shared<images::Animation>();
    for (int i = 0; i < 2; ++i) {
        auto frame = std::make_shared<images::RgbaImage>();
        frame->width = 2;
        frame->height = 2;
        frame->pixels.resize(16);
        animation->frames.push_back(frame);
        // These are end times counted from the start, not durations: 100 for the first frame and
        // 200 for the second.
        animation->ends_ms.push_back(100 * (i + 1));
    }
    auto prepared = std::make_shared<attachments::PreparedAttachment>();
    prepared->file_name = std::move(file_name);
    prepared->bytes = std::make_shared<const std::vector<std::uint8_t>>(file_bytes, 0x47);
    // The preview is the first frame itself, shared and not copied.
    prepared->preview = animation->frames.front();
    prepared->animation = animation;
    return prepared;
}

protocol::GifHit gif_hit(std::string id) {
    // Built before the id is moved into the result below; afterwards the id could no longer be
    // read.
    std::string url = "https://media.giphy.com/media/" + id + "/giphy.gif";
    return protocol::GifHit{std::move(id), "a cat", std::move(url), 200, 150, 40'000};
}

// The session and draft id together form the key that ties the result to its draft. Passing
// another pair produces a result for a draft that is not the current one.
app::AppEvent prepared_event(protocol::ConversationKey conversation, std::uint64_t session,
                             std::uint64_t draft_id, Result<attachments::SharedPrepared> result) {
    return AppEvent::Attachment{attachments::AttachmentEvent::Prepared{
        std::move(conversation), std::move(result), attachments::AttachmentKey{session, draft_id}}};
}

// The unknown-delivery flag is separate from the result, so a failed upload can be reported with
// or without it.
app::AppEvent uploaded_event(std::uint64_t session, std::uint64_t draft_id, Result<void> result,
                             bool delivery_unknown) {
    return AppEvent::Attachment{attachments::AttachmentEvent::Uploaded{
        std::move(result), delivery_unknown, session, draft_id}};
}

// The values are positional and must follow the field order of GifSession; inserting a field there
// shifts the meaning of those after it.
app::GifSession gif_session(protocol::ConversationKey conversation, std::uint64_t id,
                            std::uint64_t session) {
    return app::GifSession{std::nullopt, std::nullopt, "", {},      std::move(conversation),
                           std::nullopt, std::nullopt, id, session, 0,
                           true};
}

// Local lines have no message id and are skipped, so the result can be shorter than the view. The
// order of the view is kept.
std::vector<std::uint64_t> message_ids(const app::ConversationView& view) {
    std::vector<std::uint64_t> ids;
    for (const app::ConversationLine& line : view.lines) {
        if (const auto* m = line.get_if<app::ConversationLine::Message>())
            ids.push_back(m->record.message_id);
    }
    return ids;
}

// Other effects are dropped and the order is kept, so tests can compare the whole list and notice
// a request that is extra, absent or out of place.
std::vector<protocol::ClientRequest> requests_in(const Effects& effects) {
    std::vector<protocol::ClientRequest> requests;
    for (const app::Effect& effect : effects) {
        if (const auto* r = effect.get_if<app::Effect::Request>()) {
            requests.push_back(r->request.request);
        }
    }
    return requests;
}

}  // namespace lorvane::apptest
