// Whole frames drawn from App states, the root drawing's order and feedback, and the geometry
// the App is given.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "conversation_fixture.hpp"
#include "frame_rows.hpp"
#include "golden.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/net/messages.hpp"
#include "lorvane/term/writer.hpp"
#include "lorvane/ui/login.hpp"
#include "lorvane/ui/message_pane.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/screen.hpp"
#include "lorvane/ui/sidebar.hpp"

namespace lorvane::ui {
namespace {

using protocol::ConversationKey;
using term::Rect;
using testing::kHour;
using testing::kMinute;
using testing::kToday;
using testing::message;
using testing::record_of;
using testing::rows;

// Shared by the bob line that carries the link, by the preview registered for it and by the
// geometry queries, so all of them must spell the URL identically for the preview to be found.
const std::string kShot = "https://img.example.com/shot.png";
// Room 7 is the first room the fixture adds, so it is also rooms.front() and index 0 for
// add_message.
const ConversationKey kLobby = ConversationKey::Room{7};

// Strings together a clear-screen escape, a C1 control as UTF-8, two bidirectional controls and a
// hyperlink opener ended by BEL, then piles 500 combining accents on the end. A text drawn raw
// could therefore wipe the screen, reorder a row or put a thousand bytes into one cell.
std::string hostile_text() {
    std::string text = "\x1b[2Jevil\xc2\x85\u202E\u2066x\x1b]8;;http://x\x07";
    for (int i = 0; i < 500; ++i)
        text += "\u0301";
    return text;
}

// Each test gets its own App, View and output. draw() leaves its results in buffer, out and
// cursor, so a test changes the App through h, draws, and reads those members. The View survives
// from one draw() to the next within a test, as it would in the program.
class Screen : public ::testing::Test {
protected:
    // A signed-in user in a room with history: a day change, a mention, a reply with
    // reactions, a notice, an image link with its preview, the "new" rule and a pending send.
    Screen() {
        h.sign_in("alice");
        // The clock stands at half past nine, later than every line and the pending send below.
        h.set_wall_ms(kToday + 9 * kHour + 30 * kMinute);
        auto& lobby = h.add_room(7, "lobby");
        lobby.info.topic = "general chat";
        lobby.info.member_count = 3;
        lobby.members = {{"alice", true}, {"bob", true}, {"carol", false}};
        lobby.members_loaded = true;
        lobby.view.history_loaded = true;
        auto& lines = lobby.view.lines;
        // Dated before kToday while the next line is dated after it, which is what puts a day
        // change between the two.
        lines.push_back(message(10, "carol", "anyone around?", kToday - 2 * kHour - 20 * kMinute));
        lines.push_back(message(11, "bob", "morning! @alice did you see the release notes?",
                                kToday + 9 * kHour + 12 * kMinute));
        lines.push_back(
            message(12, "alice", "yes, reading them now", kToday + 9 * kHour + 13 * kMinute));
        // Decorates message 12, the last line so far. The reply and the reactions must be set
        // before the next push_back, since lines.back() then means another line. The reply points
        // at id 11 and quotes the beginning of that message's text.
        record_of(lines.back()).reply =
            protocol::ReplyPreview{11, "bob", "morning! @alice did you"};
        record_of(lines.back()).reactions = {{"👍", {"bob", "carol"}}, {"👀", {"alice"}}};
        lines.push_back(testing::notice(h.app(), "carol left", kToday + 9 * kHour + 15 * kMinute));
        lines.push_back(
            message(13, "bob", "screenshot: " + kShot, kToday + 9 * kHour + 20 * kMinute));
        lobby.view.unread_marker = 13;
        h.add_room(8, "radio-fans").view.unread = 3;
        h.add_direct("bob").view.unread = 1;
        h.app().conversations.directs.back().view.mentioned = true;
        // The unread counts were written straight into the views, so the recount comes after the
        // last of them. add_message keeps the same order.
        app::recount_unread(h.app());
        h.app().members.presence["bob"] = true;
        h.app().conversations.current = kLobby;
        testing::preview_still(h.app(), kShot, 1280, 720);
        // One key serves both maps below: the pending request and the time it was sent are tied
        // together only by it. The send is dated 9:29, one minute before the clock.
        const app::RequestKey key{h.app().connection.session, 40};
        h.app().requests.pending.insert_or_assign(
            key,
            protocol::PendingRequest{protocol::ClientRequest::SendRoomMessage{7, "brb"}, kLobby});
        h.app().requests.sent_at.insert_or_assign(key, kToday + 9 * kHour + 29 * kMinute);
    }

    // Draws one frame of the given size. The App's terminal size and the buffer are set together
    // so they cannot disagree, and the buffer is new each time, so no cell of an earlier frame can
    // make a check pass. Only the View carries over.
    DrawOutput draw(std::uint16_t w, std::uint16_t rows_count) {
        h.app().frame.terminal_size = term::Size{w, rows_count};
        buffer = term::Buffer({0, 0, w, rows_count});
        term::Frame frame(buffer);
        out = ui::draw(frame, h.app(), view);
        // The frame ends with this function, so its cursor is copied out here. An empty optional
        // means that the drawing placed none, which differs from a cursor at 0,0.
        cursor = frame.has_cursor() ? std::optional(frame.cursor()) : std::nullopt;
        return out;
    }

    // Declared first, so UTC is in force before the harness is built and until after it is
    // destroyed. Times in the golden frames would otherwise follow the machine's time zone.
    testing::ScopedUtc utc;
    apptest::AppHarness h;
    View view;
    term::Buffer buffer;
    DrawOutput out;
    std::optional<term::Position> cursor;
};

TEST_F(Screen, RoomyAt80x24) {
    draw(80, 24);
    testing::expect_golden(buffer, "main_80x24");
    EXPECT_EQ(out.message_viewport.visible_rows, 18u);
    // The scroll is an optional: this asks that it is set and zero, at the newest lines. With no
    // area to draw in, it is empty instead, as ZeroAreaAndLoginScreen checks.
    EXPECT_EQ(out.sink.selection_scroll, 0u);
    // The image is whole in view: one placement, inside the message pane's text area.
    ASSERT_EQ(out.image_placements.size(), 1u);
    EXPECT_EQ(out.image_placements[0].url, kShot);
    EXPECT_EQ(testing::hit(out.sink, 5, 1),
              (app::ClickTarget{app::ClickTarget::Conversation{kLobby}}));
    // The composer's text cursor is placed on the frame, after the prompt.
    EXPECT_EQ(cursor, (term::Position{4, 22}));
}

TEST_F(Screen, RoomyAt120x40) {
    draw(120, 40);
    testing::expect_golden(buffer, "main_120x40");
    // The same six rows go to everything but message text as at 80x24: 24 - 18 and 40 - 34. The
    // extra height all goes to the messages.
    EXPECT_EQ(out.message_viewport.visible_rows, 34u);
}

TEST_F(Screen, CompactAt60x20WithTheCommandPopup) {
    // An unfinished command in the draft is enough to open the popup; nothing is submitted.
    h.type("/jo");
    draw(60, 20);
    testing::expect_golden(buffer, "main_60x20_popup");
    // Row 19 is the last of the 20, whereas at 80x24 the cursor sits one row above the last.
    EXPECT_EQ(cursor, (term::Position{12, 19}));
    // The popup covers the pane's images: none are painted under it.
    EXPECT_TRUE(out.image_placements.empty());
    const auto popup = std::find_if(
        out.sink.click_regions.begin(), out.sink.click_regions.end(),
        [](const app::ClickRegion& r) { return r.target.is<app::ClickTarget::CommandPopup>(); });
    // The iterator is dereferenced next, so a frame without a popup region has to stop the test
    // here.
    ASSERT_NE(popup, out.sink.click_regions.end());
    // Takes the cell one in and one down from the popup's corner. Whatever regions overlap there,
    // the click must not reach a message drawn underneath.
    EXPECT_EQ(testing::hit(out.sink, popup->rect.x + 1, popup->rect.y + 1)
                  ->is<app::ClickTarget::Message>(),
              false);
}

TEST_F(Screen, HostileRoomNameAndMessageAreDrawnInert) {
    // The text goes into each place where another user's words are drawn: room name, topic, author
    // and message body. The sidebar, the pane's title and its lines are thus tried in one frame.
    h.app().conversations.rooms.front().info.name = hostile_text();
    h.app().conversations.rooms.front().info.topic = hostile_text();
    h.app().conversations.rooms.front().view.lines.push_back(
        message(14, hostile_text(), hostile_text(), kToday + 9 * kHour + 25 * kMinute));
    draw(80, 24);
    testing::expect_golden(buffer, "main_hostile_80x24");
    testing::expect_inert(buffer);
    // The border stays whole on every row of the message pane.
    for (std::uint16_t y = 0; y < 19; ++y)
        EXPECT_TRUE(buffer.at(79, y).symbol == "│" || buffer.at(79, y).symbol == "╮" ||
                    buffer.at(79, y).symbol == "╯")
            << y;
}

TEST_F(Screen, ZeroAreaAndLoginScreen) {
    // With zero width there is nothing to point at: no regions, and a scroll that is empty rather
    // than 0.
    draw(0, 24);
    EXPECT_TRUE(out.sink.click_regions.empty());
    EXPECT_FALSE(out.sink.selection_scroll);

    // Signed out: the login screen over the whole area and nothing else.
    h.app().connection.own_name.reset();
    draw(80, 24);
    term::Buffer expected({0, 0, 80, 24});
    expected.fill(expected.area(), palette::kBase);
    term::Frame frame(expected);
    ClickSink login;
    // The expected frame is built by hand: the base style over the whole area, then the login
    // screen drawn by its own function into its own sink. Comparing both the rows and the regions
    // shows that draw() adds nothing of the main screen.
    draw_login_screen(h.app(), frame, expected.area(), login);
    EXPECT_EQ(rows(buffer), rows(expected));
    EXPECT_EQ(out.sink.click_regions, login.click_regions);
    EXPECT_TRUE(out.image_placements.empty());
    EXPECT_EQ(out.message_viewport, (MessageViewport{0, 0}));
    EXPECT_EQ(buffer.at(0, 0).style, palette::kBase);
}

// The pane that pushes regions of this kind.
std::string pane_of(const app::ClickTarget& target) {
    using T = app::ClickTarget;
    // A lambda that names its type is preferred to the generic one, so the last entry catches just
    // the kinds not listed. A newly added kind comes out as "other" and fails the order comparison
    // once it is pushed, which is the reminder to list it here.
    return std::visit(Overloaded{
                          [](const T::Sidebar&) { return "sidebar"; },
                          [](const T::Conversation&) { return "sidebar"; },
                          [](const T::MessagePane&) { return "messages"; },
                          [](const T::Message&) { return "messages"; },
                          [](const T::ImagePreview&) { return "messages"; },
                          [](const T::HidePreview&) { return "messages"; },
                          [](const T::TogglePause&) { return "messages"; },
                          [](const T::Reaction&) { return "messages"; },
                          [](const T::RadioTune&) { return "radio"; },
                          [](const T::RadioMute&) { return "radio"; },
                          [](const T::RadioSkip&) { return "radio"; },
                          [](const T::RadioQueue&) { return "radio"; },
                          [](const T::RadioVolume&) { return "radio"; },
                          [](const T::RadioSpectrum&) { return "radio"; },
                          [](const T::VoiceJoin&) { return "voice"; },
                          [](const T::VoiceLeave&) { return "voice"; },
                          [](const T::VoiceMute&) { return "voice"; },
                          [](const T::VoiceDeafen&) { return "voice"; },
                          [](const T::VoiceMembers&) { return "voice"; },
                          [](const T::TextCursor&) { return "composer"; },
                          [](const T::EmojiButton&) { return "composer"; },
                          [](const T::CancelReply&) { return "composer"; },
                          [](const T::ClearDraft&) { return "composer"; },
                          [](const T::DraftPreview&) { return "composer"; },
                          [](const T::CommandPopup&) { return "popup"; },
                          [](const T::CommandSuggestion&) { return "popup"; },
                          [](const T::DismissCommandPopup&) { return "popup"; },
                          [](const T::OverlayPanel&) { return "overlay"; },
                          [](const T::OverlayItem&) { return "overlay"; },
                          [](const T::CloseOverlay&) { return "overlay"; },
                          [](const auto&) { return "other"; },
                      },
                      target.value);
}

// The panes in the order their regions were pushed (each pane's regions in one run).
std::vector<std::string> pane_order(const ClickSink& sink) {
    // Neighbouring regions of one pane collapse into a single entry, but a pane that is
    // interrupted and resumed appears twice: messages, radio, messages gives three entries.
    // Comparing the result thus checks both the order and that each pane pushes its regions in one
    // go.
    std::vector<std::string> order;
    for (const app::ClickRegion& r : sink.click_regions) {
        const std::string pane = pane_of(r.target);
        if (order.empty() || order.back() != pane) order.push_back(pane);
    }
    return order;
}

TEST_F(Screen, RegionsArePushedPaneByPane) {
    // Every strip shown: the radio and the voice strip of the room.
    h.app().connection.capabilities = {"radio", "voice"};
    h.app().radio.room = 7;
    draw(120, 40);
    // Asserted first so that a layout without room for the voice pane is reported as such and not
    // as a wrong order of regions.
    ASSERT_TRUE(compute_layout(Rect{0, 0, 120, 40}, layout_flags(h.app())).voice.has_value());
    EXPECT_EQ(pane_order(out.sink),
              (std::vector<std::string>{"sidebar", "messages", "radio", "voice", "composer"}));
    // Floating over them, last: the command popup, or an open overlay.
    h.type("/jo");
    draw(120, 40);
    EXPECT_EQ(pane_order(out.sink), (std::vector<std::string>{"sidebar", "messages", "radio",
                                                              "voice", "composer", "popup"}));
    // An open overlay takes the composer's keys: the composer offers no regions under it.
    h.app().composer.field.clear();
    h.app().overlay.current = app::Overlay::Help{};
    draw(120, 40);
    EXPECT_EQ(pane_order(out.sink),
              (std::vector<std::string>{"sidebar", "messages", "radio", "voice", "overlay"}));
}

// The first draw is the control: the same state at the same size does place the image, so its
// absence in the second frame can only come from the overlay.
TEST_F(Screen, AnOpenOverlayDropsTheMessagePaneImages) {
    draw(80, 24);
    ASSERT_EQ(out.image_placements.size(), 1u);
    h.app().overlay.current = app::Overlay::Help{};
    draw(80, 24);
    EXPECT_TRUE(out.image_placements.empty());
}

// The steps build on each other. The reply target set at the start is never cleared, so the first
// flag stays true in every later full comparison.
TEST_F(Screen, LayoutFlagsFromTheApp) {
    EXPECT_EQ(layout_flags(h.app()), app::LayoutFlags{});
    h.app().composer.reply_target = app::ReplyTarget{"bob", "hi", 11};
    h.app().connection.capabilities = {"radio"};
    EXPECT_EQ(layout_flags(h.app()), (app::LayoutFlags{true, true, false, false, false}));
    h.app().radio.spectrum_enabled = true;
    EXPECT_FALSE(layout_flags(h.app()).spectrum);  // not tuned in
    h.app().radio.room = 8;
    // Tuned to room 8 with no conversation open, the spectrum is still on: it depends on the tuned
    // room and the setting, not on what is being read.
    h.app().conversations.current.reset();
    EXPECT_EQ(layout_flags(h.app()), (app::LayoutFlags{true, true, true, false, false}));
    // Replaces the capabilities instead of adding to them, so the radio flag goes off as the voice
    // one comes on.
    h.app().connection.capabilities = {"voice"};
    h.app().conversations.current = kLobby;
    h.app().radio.room.reset();
    EXPECT_EQ(layout_flags(h.app()), (app::LayoutFlags{true, false, false, true, false}));
    h.app().conversations.current = ConversationKey{ConversationKey::Direct{"bob"}};
    EXPECT_FALSE(layout_flags(h.app()).voice_strip);
    // A microphone test shows the strip even in a direct conversation, where the capability alone
    // does not. The end time equals the present instant, so this also pins the boundary as
    // inclusive.
    h.app().voice.mic_test_until = h.now();
    EXPECT_TRUE(layout_flags(h.app()).voice_strip);
}

// What a View keeps between frames never shows: through a run of changes, each frame drawn with
// the program's one View equals the frame a fresh View draws.
TEST_F(Screen, AKeptViewDrawsWhatAFreshOneDraws) {
    // Draws with the kept View first, through draw(), which also sets the terminal size. The
    // second drawing then sees exactly the same App, and the View is the only thing that differs.
    // The step's name is traced because all steps fail on the same lines.
    const auto same_as_fresh = [&](std::uint16_t w, std::uint16_t r, const std::string& step) {
        SCOPED_TRACE(step);
        draw(w, r);
        term::Buffer other({0, 0, w, r});
        View fresh;
        const DrawOutput again = ui::draw(other, h.app(), fresh);
        EXPECT_EQ(rows(other), rows(buffer));
        EXPECT_EQ(again.sink.click_regions, out.sink.click_regions);
        EXPECT_EQ(again.sink.selection_scroll, out.sink.selection_scroll);
        EXPECT_EQ(again.image_placements, out.image_placements);
        EXPECT_EQ(again.message_viewport, out.message_viewport);
    };
    // A reference into the first room, used down to the insertion of the older page. No room may
    // be added in between, as that could move the room it points into.
    auto& lines = h.app().conversations.rooms.front().view.lines;
    same_as_fresh(80, 24, "first frame");
    // Forty messages, more than the pane shows at any size used here. Odd ids are from bob and
    // even ones from carol, so the author changes on every line; id 20 is dated 10:20 and id 59 is
    // dated 10:59.
    for (std::uint64_t id = 20; id < 60; ++id)
        lines.push_back(message(id, id % 2 ? "bob" : "carol", "line " + std::to_string(id),
                                kToday + 10 * kHour + id * kMinute));
    same_as_fresh(80, 24, "new messages");
    // Only the width changes, and by the least possible amount, so lines wrapped for 80 columns
    // must not be used again.
    same_as_fresh(79, 24, "one column narrower");
    same_as_fresh(120, 40, "larger");
    h.app().conversations.rooms.front().view.scroll = 12;
    same_as_fresh(120, 40, "scrolled up");
    h.app().conversations.selected_message_id = 11;
    same_as_fresh(120, 40, "an older message selected");
    h.app().conversations.selected_message_id.reset();
    // Inserting at the front moves every line to the next index while ids stay as they were.
    // Anything kept by position would now belong to the neighbouring message.
    lines.insert(lines.begin(), message(2, "dave", "from the older page", kToday - kHour));
    same_as_fresh(120, 40, "an older page");
    h.app().conversations.current = ConversationKey{ConversationKey::Direct{"bob"}};
    same_as_fresh(120, 40, "a direct conversation");
    h.app().conversations.current = kLobby;
    same_as_fresh(60, 20, "back, compact");
}

// The App's geometry is the drawing's: the same layout, sidebar scrolling and image slots.
TEST_F(Screen, TheAppsGeometryMatchesTheFrame) {
    std::shared_ptr<const app::ScreenGeometry> geometry = make_screen_geometry();
    h.app().geometry = geometry;
    // The program's, which counts with the lines that drawing keeps, answers the same.
    const std::shared_ptr<const app::ScreenGeometry> kept = make_screen_geometry(view);
    // Counts the sizes at which an image was really painted. The loop skips the comparison for the
    // others, and without the final check it could pass having compared nothing.
    std::size_t placed = 0;
    for (const term::Size size :
         {term::Size{80, 24}, term::Size{120, 40}, term::Size{60, 20}, term::Size{2, 3}}) {
        draw(size.columns, size.rows);
        const Rect area{0, 0, size.columns, size.rows};
        const app::ScreenLayout layout = geometry->compute_layout(area, layout_flags(h.app()));
        EXPECT_EQ(layout, compute_layout(area, layout_flags(h.app())));
        if (layout.sidebar) {
            EXPECT_EQ(geometry->sidebar_scroll_offset(h.app(), *layout.sidebar, layout.roomy),
                      sidebar_scroll_offset(h.app(), *layout.sidebar, layout.roomy));
        }
        // Asked for at every size, including 2x3: the slot is a matter of the laid out lines, so
        // there is one even when no image is painted.
        const auto slots = geometry->message_view_geometry(h.app(), kShot);
        ASSERT_EQ(slots.size(), 1u) << size.columns;
        EXPECT_EQ(kept->message_view_geometry(h.app(), kShot), slots) << size.columns;
        if (out.image_placements.empty()) continue;
        // The painted image sits on the slot's reserved rows, counted from the first line shown.
        const Rect image = out.image_placements[0].rect;
        const Rect text = message_text_area(layout.messages, layout.roomy);
        // The index of the first line on screen: 30 lines with 18 visible and a scroll of 5 give
        // 30 - 18 - 5 = 7. The subtraction saturates because a conversation shorter than the pane
        // would otherwise wrap round to a huge index; 10 lines in 34 rows give 0.
        const std::uint64_t top =
            sat_sub(sat_sub(out.message_viewport.total_lines, out.message_viewport.visible_rows),
                    *out.sink.selection_scroll);
        EXPECT_EQ(slots[0].first_line + 1, top + (image.y - text.y)) << size.columns;
        EXPECT_EQ(slots[0].height, image.height) << size.columns;
        ++placed;
    }
    EXPECT_GE(placed, 2u);
}

// Two writers fed the same App states: one draws over its last frame through the program's one
// View (in part where it can), the other draws every frame whole through a fresh View. After
// every change both hold the same cells and cursor, report the same, and write the same bytes.
class PartialFrames : public Screen {
protected:
    enum class Drawn { Whole, InPart };
    // What frame() reports about the kept writer. The rectangles matter for a frame drawn in part;
    // for a whole one the tests look at drawn alone.
    struct Frame {
        Drawn drawn = Drawn::Whole;
        std::vector<Rect> redrawn;
    };

    PartialFrames() { size(120, 40); }

    // The App and both writers have to change size together, since layout() reads the App's size
    // while the frames take theirs from the writers.
    void size(std::uint16_t w, std::uint16_t r) {
        h.app().frame.terminal_size = term::Size{w, r};
        kept.resize(term::Size{w, r});
        whole.resize(term::Size{w, r});
    }

    // One frame on both writers, compared; what the kept writer's frame was.
    Frame frame(const std::string& step) {
        SCOPED_TRACE(step);
        // Begins with the cells of the writer's last frame, which is what allows the drawing to
        // leave panes alone. The other writer's begin_frame() offers no such start.
        term::Frame& part = kept.begin_frame_over_last();
        const DrawOutput part_out = ui::draw(part, h.app(), view);
        // Read after ui::draw, because it is the drawing that decides whether the frame is partial
        // and which rectangles it touches. It is copied before end_frame() finishes the frame that
        // part refers to.
        Frame f{part.partial() ? Drawn::InPart : Drawn::Whole, part.redrawn()};
        term::Frame& all = whole.begin_frame();
        // A View with nothing kept: what the kept one keeps never shows either.
        View fresh;
        const DrawOutput all_out = ui::draw(all, h.app(), fresh);
        // Guards the reference itself: if this frame were partial too, both sides could share the
        // same mistake.
        EXPECT_FALSE(all.partial());
        // Comparing cells covers more than text but says little on failure, so the rows are
        // compared as well for a readable difference.
        EXPECT_TRUE(part.buffer().cells() == all.buffer().cells()) << rows(part.buffer())[0];
        EXPECT_EQ(rows(part.buffer()), rows(all.buffer()));
        EXPECT_EQ(part.has_cursor(), all.has_cursor());
        if (part.has_cursor() && all.has_cursor()) EXPECT_EQ(part.cursor(), all.cursor());
        EXPECT_EQ(part_out.sink.click_regions, all_out.sink.click_regions);
        EXPECT_EQ(part_out.sink.selection_scroll, all_out.sink.selection_scroll);
        EXPECT_EQ(part_out.image_placements, all_out.image_placements);
        EXPECT_EQ(part_out.message_viewport, all_out.message_viewport);
        EXPECT_EQ(part_out.overlay_scroll_limit, all_out.overlay_scroll_limit);
        // Both writers must end every frame, as each works out its bytes against its own previous
        // one. Equal bytes show that the partial frame leaves the writer in the same state, not
        // just that the cells look the same.
        const std::string part_bytes = kept.end_frame();
        EXPECT_EQ(part_bytes, whole.end_frame());
        return f;
    }

    // Asks for an exact match with a redrawn rectangle; mere overlap does not count. A pane the
    // layout does not have counts as not redrawn, so compact sizes need no special case.
    bool redrawn(const Frame& f, std::optional<Rect> rect) const {
        return rect && std::find(f.redrawn.begin(), f.redrawn.end(), *rect) != f.redrawn.end();
    }
    app::ScreenLayout layout() const {
        const term::Size s = h.app().frame.terminal_size;
        return compute_layout({0, 0, s.columns, s.rows}, layout_flags(h.app()));
    }

    // Takes the room's index, not its id. Index 0 stands for the room being read and gains no
    // unread count, whichever conversation is actually open; radio-fans at index 1 goes from 3 to
    // 4 on its first message.
    void add_message(std::uint64_t room_index, std::uint64_t id, std::string text) {
        auto& room = h.app().conversations.rooms.at(room_index);
        room.view.lines.push_back(
            message(id, "bob", std::move(text), kToday + 9 * kHour + 25 * kMinute));
        if (room_index != 0) ++room.view.unread;
        app::recount_unread(h.app());
    }

    term::Screen kept{term::Size{120, 40}};
    term::Screen whole{term::Size{120, 40}};
};

// Which panes a change draws again, and that the frame is the whole draw's all the same.
TEST_F(PartialFrames, EachChangeDrawsItsPanesAndTheSameFrame) {
    // Bits, so a case can name both panes with Sidebar | Messages. The values must stay distinct
    // powers of two.
    enum Pane : unsigned { Sidebar = 1, Messages = 2 };
    struct Case {
        std::string name;
        std::function<void()> change;
        Drawn drawn;
        unsigned panes;  // drawn again, with the composer and the status line (InPart only)
    };
    // The cases capture this by reference and advance it when they run, not when the list is
    // built, so ids rise in step order.
    std::uint64_t next_id = 100;
    // The image preview of the fixture is drawn by the painter: away until its own step.
    h.app().images.enabled = false;
    // The order is part of the test: each case starts from the state and the frame that the
    // previous one left. A step with an empty change checks what follows, for example that the
    // frame after a closed overlay is partial again although the closing one was whole. Inserting
    // or moving a case can change what its neighbours should expect.
    const std::vector<Case> cases = {
        {"first frame", [] {}, Drawn::Whole, 0},
        {"nothing changed", [] {}, Drawn::InPart, 0},
        {"a key typed", [&] { h.type("h"); }, Drawn::InPart, 0},
        {"more keys typed", [&] { h.type("ello"); }, Drawn::InPart, 0},
        {"a message in the open room", [&] { add_message(0, next_id++, "hi there"); },
         Drawn::InPart, Messages},
        {"a message in another room", [&] { add_message(1, next_id++, "elsewhere"); },
         Drawn::InPart, Sidebar},
        // Clusters whose width terminals disagree on make the writer write the cells after
        // them again, past the sidebar's edge.
        {"a room named with joined emoji",
         [&] {
             h.app().conversations.rooms.at(1).info.name =
                 "fans👍🏽🇫🇷é́中文字幕字幕字幕";
         },
         Drawn::InPart, Sidebar},
        {"its unread count", [&] { add_message(1, next_id++, "again"); }, Drawn::InPart, Sidebar},
        {"a direct conversation's unread count",
         [&] { h.app().conversations.directs.back().view.unread = 7; }, Drawn::InPart, Sidebar},
        {"someone typing",
         [&] {
             h.app().typing.others[app::TypingKey{kLobby, "bob"}] =
                 h.now() + std::chrono::seconds(5);
         },
         Drawn::InPart, 0},
        {"typing ended", [&] { h.app().typing.others.clear(); }, Drawn::InPart, 0},
        {"a status line", [&] { app::set_status(h.app(), "saved"); }, Drawn::InPart, 0},
        {"the status line expires", [&] { h.tick(std::chrono::seconds(6)); }, Drawn::InPart, 0},
        {"the clock's minute", [&] { h.set_wall_ms(kToday + 9 * kHour + 31 * kMinute); },
         Drawn::InPart, 0},
        {"the next day", [&] { h.set_wall_ms(kToday + 33 * kHour); }, Drawn::InPart, Messages},
        {"scrolled up", [&] { h.app().conversations.rooms.front().view.scroll = 2; }, Drawn::InPart,
         Messages},
        {"scrolled back", [&] { h.app().conversations.rooms.front().view.scroll = 0; },
         Drawn::InPart, Messages},
        {"a message selected", [&] { h.app().conversations.selected_message_id = 11; },
         Drawn::InPart, Messages},
        {"selection cleared", [&] { h.app().conversations.selected_message_id.reset(); },
         Drawn::InPart, Messages},
        {"the topic", [&] { h.app().conversations.rooms.front().info.topic = "new topic"; },
         Drawn::InPart, Messages},
        {"presence", [&] { h.app().conversations.rooms.front().members[2].online = true; },
         Drawn::InPart, Messages},
        {"a reaction",
         [&] {
             auto& view = h.app().conversations.rooms.front().view;
             record_of(view.lines[1]).reactions = {{"🎉", {"carol"}}};
             // The reaction changes inside an existing line, so neither the number of lines nor
             // their ids reveal it. The edit counter and the id of the edited message tell the
             // drawing; lines[1] is message 11, and the two must agree.
             ++view.edits;
             view.last_edited = 11;
         },
         Drawn::InPart, Messages},
        {"a reaction's count",
         [&] {
             auto& view = h.app().conversations.rooms.front().view;
             // The emoji stays and only its count goes from 1 to 2, so the row keeps its shape
             // while its content changes.
             record_of(view.lines[1]).reactions = {{"🎉", {"carol", "bob"}}};
             ++view.edits;
             view.last_edited = 11;
         },
         Drawn::InPart, Messages},
        {"another conversation",
         [&] { h.app().conversations.current = ConversationKey{ConversationKey::Direct{"bob"}}; },
         Drawn::InPart, Sidebar | Messages},
        // Errors are local lines of the open conversation, this one without lines yet; two in
        // one tick, the first over two rows.
        {"an error there", [&] { app::set_status_error(h.app(), std::string(150, 'e')); },
         Drawn::InPart, Messages},
        {"another in the same tick", [&] { app::set_status_error(h.app(), "short"); },
         Drawn::InPart, Messages},
        {"back", [&] { h.app().conversations.current = kLobby; }, Drawn::InPart,
         Sidebar | Messages},
        {"an overlay opens", [&] { h.app().overlay.current = app::Overlay::Help{}; }, Drawn::Whole,
         0},
        {"still open", [] {}, Drawn::Whole, 0},
        {"the overlay closes", [&] { h.app().overlay.current = app::Overlay::None{}; },
         Drawn::Whole, 0},
        {"after it", [] {}, Drawn::InPart, 0},
        {"the command popup", [&] { h.app().composer.field.set_text("/jo"); }, Drawn::Whole, 0},
        {"the popup gone", [&] { h.app().composer.field.set_text("plain"); }, Drawn::Whole, 0},
        {"a reply banner",
         [&] {
             h.app().composer.reply_target = app::ReplyTarget{"bob", "hi", 11};
         },
         Drawn::Whole, 0},
        {"after the banner", [] {}, Drawn::InPart, 0},
        {"the banner gone", [&] { h.app().composer.reply_target.reset(); }, Drawn::Whole, 0},
        {"resized", [&] { size(100, 30); }, Drawn::Whole, 0},
        {"after the resize", [&] { h.type("!"); }, Drawn::InPart, 0},
        {"image previews shown", [&] { h.app().images.enabled = true; }, Drawn::Whole, 0},
        {"an image on screen", [] {}, Drawn::Whole, 0},
        {"image previews hidden", [&] { h.app().images.enabled = false; }, Drawn::Whole, 0},
        {"after the image", [] {}, Drawn::InPart, 0},
        {"the voice pane",
         [&] {
             // Grants the radio capability along with voice, which the radio step further down
             // relies on. The microphone test runs for three seconds, so the 50 ms tick of the
             // next step does not end it.
             h.app().connection.capabilities = {"voice", "radio"};
             h.app().voice.mic_test_until = h.now() + std::chrono::seconds(3);
         },
         Drawn::Whole, 0},
        {"the voice pane stays", [&] { h.tick(std::chrono::milliseconds(50)); }, Drawn::InPart, 0},
        {"the radio pane and spectrum",
         [&] {
             // Tuned to room 8 while the lobby, room 7, is the one on screen. The pane appearing
             // changes the layout, hence a whole frame.
             h.app().radio.room = 8;
             h.app().radio.spectrum_enabled = true;
         },
         Drawn::Whole, 0},
        {"the radio plays on", [&] { h.tick(std::chrono::milliseconds(50)); }, Drawn::InPart, 0},
        {"compact", [&] { size(60, 20); }, Drawn::Whole, 0},
        {"a key typed, compact", [&] { h.type("x"); }, Drawn::InPart, 0},
        {"a message, compact", [&] { add_message(0, next_id++, "small"); }, Drawn::InPart,
         Messages},
        {"signed out", [&] { h.app().connection.phase = app::ConnectionPhase::Disconnected{}; },
         Drawn::Whole, 0},
        {"still signed out", [] {}, Drawn::Whole, 0},
        {"signed in again", [&] { h.app().connection.phase = app::ConnectionPhase::Connected{}; },
         Drawn::Whole, 0},
        {"the screen disturbed",
         [&] {
             // Both writers are disturbed, otherwise their bytes could not match. The frame is
             // still expected in part: what has to be written again is a separate question from
             // which panes have to be drawn again.
             kept.invalidate();
             whole.invalidate();
         },
         Drawn::InPart, 0},
    };
    for (const Case& c : cases) {
        c.change();
        // Taken after the change, so the rectangles are those of the frame about to be drawn and
        // not of the one before.
        const app::ScreenLayout l = layout();
        const Frame f = frame(c.name);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.drawn, c.drawn);
        if (f.drawn != Drawn::InPart) continue;
        // Compared as booleans in both directions: a pane drawn without need fails just as one
        // left stale does.
        EXPECT_EQ(redrawn(f, l.sidebar), (c.panes & Sidebar) != 0);
        EXPECT_EQ(redrawn(f, l.messages), (c.panes & Messages) != 0);
        EXPECT_TRUE(redrawn(f, l.composer));
    }
}

// A seeded random run of the same kinds of change, a few at a time, each frame compared.
TEST_F(PartialFrames, RandomChangesDrawTheSameFrames) {
    // An image on screen makes every frame whole, as the previous test shows, and would leave few
    // partial frames to compare here.
    h.app().images.enabled = false;
    // A fixed seed keeps the run repeatable, so the step named in a failure can be reached again.
    // Adding a change to the list, or one more call to random(), alters everything that follows.
    std::mt19937 random(27);
    std::uint64_t next_id = 200;
    std::size_t in_part = 0;
    const std::vector<std::function<void()>> changes = {
        [&] { h.type(std::string(1, static_cast<char>('a' + random() % 26))); },
        [&] { h.key(term::KeyCode::Backspace); },
        [&] {
            // Taken once, so the message's id and the number in its text are the same.
            const std::uint64_t id = next_id++;
            add_message(random() % 2, id, "line " + std::to_string(id));
        },
        [&] {
            // Ranges over 0 to 119, so the count takes one to three digits and also disappears.
            h.app().conversations.directs.back().view.unread =
                static_cast<std::uint32_t>(random() % 120);
        },
        [&] { h.app().conversations.rooms.front().view.scroll = random() % 4; },
        [&] { h.tick(std::chrono::milliseconds(50 + random() % 3000)); },
        [&] { h.set_wall_ms(kToday + 9 * kHour + (random() % 600) * kMinute); },
        [&] { app::set_status(h.app(), "status " + std::to_string(random() % 10)); },
        [&] {
            // Toggles, so a selection does not last for the rest of the run. The ids chosen are 10
            // to 13, the fixture's own messages.
            if (h.app().conversations.selected_message_id)
                h.app().conversations.selected_message_id.reset();
            else
                h.app().conversations.selected_message_id = 10 + random() % 4;
        },
        [&] {
            h.app().overlay.current = h.app().overlay.current.is_open()
                                          ? app::Overlay{app::Overlay::None{}}
                                          : app::Overlay{app::Overlay::Help{}};
        },
        [&] { h.app().members.presence["bob"] = random() % 2 == 0; },
        [&] {
            h.app().conversations.current =
                random() % 3 == 0 ? ConversationKey{ConversationKey::Direct{"bob"}} : kLobby;
        },
        [&] { size(random() % 2 ? 120 : 90, random() % 2 ? 40 : 30); },
        // A local line of one to three rows, often several in one tick, some of them the first
        // lines of the direct conversation.
        [&] { app::set_status_error(h.app(), std::string(1 + random() % 250, 'e')); },
        [] {},
    };
    // One to three changes share each frame, which tests combinations that the case list, with one
    // change per frame, does not reach.
    for (int step = 0; step < 300; ++step) {
        const int n = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < n; ++i)
            changes[random() % changes.size()]();
        if (frame("step " + std::to_string(step)).drawn == Drawn::InPart) ++in_part;
        // The two writers carry their state forward, so after the first difference later steps
        // would only repeat it.
        if (HasFailure()) return;
    }
    // Many frames were drawn in part (overlays and resizes draw whole ones).
    EXPECT_GT(in_part, 100u);
}

// A room without messages whose history is loading, and two requests the network could not
// send, reported in two turns of one tick with a frame after each: two local lines at one
// instant, the first over two rows.
TEST_F(PartialFrames, RequestsFailedWithinOneTickInARoomWithoutMessages) {
    h.app().images.enabled = false;
    // The third room added, so it is rooms.back() when the lines are read at the end.
    h.add_room(9, "quiet").view.history_loading = true;
    const ConversationKey quiet = ConversationKey::Room{9};
    h.app().conversations.current = quiet;
    // Gives the kept writer a last frame that shows the empty room, over which the next two are
    // drawn.
    frame("the room");
    // Both events differ only in the request and its conversation; the reason and the current
    // session are the same.
    const auto failed = [&](protocol::ClientRequest request,
                            std::optional<ConversationKey> conversation) {
        return net::NetEvent::Failed{std::move(request), std::move(conversation),
                                     std::string(net::text::kEndedBeforeSent), std::nullopt,
                                     h.app().connection.session};
    };
    // Belongs to no conversation, yet its line is expected in the open room, next to that of the
    // second request, which names the room.
    h.net(failed(protocol::ClientRequest::CreateRoom{std::string(100, 'n')}, std::nullopt));
    frame("a room not created");
    h.net(failed(protocol::ClientRequest::KickMember{9, "bob"}, quiet));
    frame("a member not kicked");
    const app::ConversationLines& lines = h.app().conversations.rooms.back().view.lines;
    // Without the count, an empty list would pass the loop below unchecked.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_TRUE(line.is<app::ConversationLine::Local>());
}

}  // namespace
}  // namespace lorvane::ui
