// One whole frame per overlay kind and media pane, kept as readable text files.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "conversation_fixture.hpp"
#include "golden.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/ui/screen.hpp"
#include "overlay_support.hpp"

namespace lorvane::ui {
namespace {

using app::Overlay;
using protocol::ConversationKey;
using term::Rect;
using namespace std::chrono_literals;

// Puts the same signed-in world under each golden: room 7 with four members, an unread count and
// one message with two reactions, a second room and a direct conversation. A test then adds just
// the state its own overlay needs. The stored files show these values, so changing a name, count
// or time in the constructor can break several goldens at once.
class Golden : public testing::PaneTest {
protected:
    Golden() {
        auto& general = h.add_room(7, "general");
        general.info.owner = "alice";
        general.members = {{"alice", true}, {"bob", false}, {"carol", true}, {"dave", true}};
        // While this is false the member overlay shows a loading line instead of the four members,
        // three of whom are online.
        general.members_loaded = true;
        general.view.unread = 2;
        // The count above is written straight into the room's view, so the app's unread figures
        // are recounted after it.
        app::recount_unread(h.app());
        protocol::MessageRecord record;
        record.message_id = 41;
        record.author = "bob";
        record.text = "lunch?";
        record.reactions = {{"like", {"alice", "carol"}}, {"laugh", {"dave"}}};
        general.view.lines.push_back(app::ConversationLine::Message{record});
        general.view.history_loaded = true;
        record.sent_at_ms = testing::kToday + 9 * testing::kHour;
        // Replaces the line pushed above, which was built before sent_at_ms was set. The message
        // then stands at hour 9 and the wall clock below at hour 10 of the same day.
        general.view.lines.back() = app::ConversationLine::Message{record};
        h.set_wall_ms(testing::kToday + 10 * testing::kHour);
        h.add_room(8, "random");
        h.add_direct("carol");
        // The emoji-reactions entry is what gives the quick reactions their seventh row, "More
        // emoji...".
        h.app().connection.capabilities = {"radio", "voice", "emoji-reactions", "attachments"};
        open_room(7);
        // The reaction overlays read the selected message; MediaStrips clears this again for its
        // plain screen.
        h.app().conversations.selected_message_id = 41;
    }

    // The rect in which the root drawing floats overlays on a screen of that size.
    static Rect anchor(std::uint16_t width, std::uint16_t height) {
        // Uses the real layout code, so the goldens follow a change of layout. A roomy layout
        // loses one cell on each side of the message pane.
        const app::ScreenLayout layout = compute_layout({0, 0, width, height}, {});
        return layout.roomy ? layout.messages.inner(1) : layout.messages;
    }

    void expect_overlay(const std::string& name, std::uint16_t width = 80,
                        std::uint16_t height = 24) {
        // Draws the overlay alone: the cells around it keep the base fill from reset, unlike in
        // expect_screen.
        overlay(anchor(width, height), {0, 0, width, height});
        testing::expect_golden(buffer, name);
    }

    // Room 7 with one track 83000 ms into its 337000 ms, which is 1:23 of 5:37, and two tracks
    // waiting behind it.
    void radio_state() {
        protocol::RadioQueueState state;
        state.room_id = 7;
        state.listeners = 4;
        state.skip_votes = 1;
        state.skip_needed = 3;
        state.position_ms = 83000;
        state.playing = protocol::RadioTrack{7, "Blue in Green", "bob", 337000, 0};
        state.queue = {protocol::RadioTrack{9, "So What", "carol", 562000, 0},
                       protocol::RadioTrack{12, "Freddie Freeloader", "dave", 589000, 0}};
        // Stamped with the app's current time, so no time lies between the state and the frame and
        // the drawn position does not depend on how fast the test runs.
        h.app().radio.session.states[7] = {state, h.app().now};
    }

    // The whole screen as the root drawing draws it.
    void expect_screen(const std::string& name, std::uint16_t width, std::uint16_t height) {
        // The buffer must have the new size before the draw, and the app is told the same size.
        reset({0, 0, width, height});
        h.app().frame.terminal_size = {width, height};
        View view;
        const DrawOutput out = draw(buffer, h.app(), view);
        // Kept so a test can look at the click regions after the draw, as CompactScreenWithOverlay
        // does.
        sink = out.sink;
        testing::expect_golden(buffer, name);
    }

    // As a member it is built before the constructor's body runs and lasts until the test ends, so
    // it covers both the setup and the drawing.
    testing::ScopedUtc utc;
};

TEST_F(Golden, Help) {
    open(Overlay::Help{});
    expect_overlay("overlay_help_80x24");
}

// Scrolled to the two labels wider than their column: each keeps a space before its text, at
// the box's full width and in a narrow one.
TEST_F(Golden, HelpLongLabels) {
    open(Overlay::Help{});
    // The list has 20 rows at this height, so an offset of 5 shows items 5 to 24. The long labels
    // are items 13 and 24; with a smaller offset the second would be below the box.
    h.app().overlay.scroll = 5;
    for (const std::uint16_t width : {64, 40}) {
        const std::string name = "overlay_help_scrolled_" + std::to_string(width) + "x24";
        SCOPED_TRACE(name);
        overlay({0, 0, width, 24}, {0, 0, width, 24});
        testing::expect_golden(buffer, name);
    }
}

TEST_F(Golden, MessageActions) {
    open(Overlay::MessageActions{41, 1, 30, 6});
    expect_overlay("overlay_message_actions_80x24");
}

TEST_F(Golden, QuickReactions) {
    // The signed-in alice is among the two users of "like", so that row reads as added by her,
    // while "laugh" has just a count.
    open(Overlay::Reactions{0});
    expect_overlay("overlay_reactions_80x24");
}

TEST_F(Golden, EmojiPicker) {
    open(Overlay::Emoji{"cat", 1, false});
    expect_overlay("overlay_emoji_80x24");
}

TEST_F(Golden, ConversationFinder) {
    open(Overlay::Conversations{"r", 0});
    expect_overlay("overlay_conversations_80x24");
}

TEST_F(Golden, RoomBrowser) {
    // Room 7 is already in the app and gets the joined mark; room 11 is not, and is the selected
    // row.
    open(Overlay::Rooms{{{7, "general", "", "alice", 4}, {11, "jazz", "", "eve", 12}}, 1});
    expect_overlay("overlay_rooms_80x24");
}

TEST_F(Golden, Members) {
    open(Overlay::Members{});
    expect_overlay("overlay_members_80x24");
}

TEST_F(Golden, VoiceMembers) {
    auto& voice = h.app().voice;
    voice.room = 7;
    voice.connected = true;
    voice.participants[7] = {
        {1, "alice", false, false}, {2, "bob", true, false}, {3, "carol", false, false}};
    // Still in the future when the frame is drawn, so carol shows as talking; bob is muted and has
    // his own volume.
    voice.talking_until["carol"] = h.app().now + 1s;
    voice.user_volumes["bob"] = 60;
    open(Overlay::VoiceMembers{7});
    expect_overlay("overlay_voice_members_80x24");
}

TEST_F(Golden, VoiceDevices) {
    auto& voice = h.app().voice;
    voice.devices_listed = true;
    voice.input_devices = {"USB Microphone", "Headset Mic"};
    voice.output_devices = {"Speakers"};
    // An input is chosen but no output, so one section marks a named device and the other its
    // default row.
    voice.input_device = "Headset Mic";
    open(Overlay::VoiceDevices{});
    expect_overlay("overlay_voice_devices_80x24");
}

TEST_F(Golden, RadioQueue) {
    radio_state();
    open(Overlay::RadioQueue{7});
    expect_overlay("overlay_radio_queue_80x24");
}

TEST_F(Golden, Notices) {
    // One notice belongs to a room and one to no conversation, which gives both forms of the
    // destination: a room name and "account".
    h.app().notices.delivery = {
        {protocol::ClientRequest{protocol::ClientRequest::SendRoomMessage{7, "see you at 6"}},
         ConversationKey{ConversationKey::Room{7}}, "chat.example.org", "alice", 6667,
         "see you at 6", "delivery unknown", 1},
        {protocol::ClientRequest{protocol::ClientRequest::ListRooms{}}, std::nullopt,
         "chat.example.org", "alice", 6667, "list rooms", "outcome unknown", 2},
    };
    open(Overlay::Notices{0});
    expect_overlay("overlay_notices_80x24");
}

TEST_F(Golden, RetryConfirm) {
    // No notice with this id is stored, so the box shows the form in which retry is not possible.
    open(Overlay::RetryConfirm{1, false});
    expect_overlay("overlay_retry_80x24");
}

TEST_F(Golden, CompactScreenWithOverlay) {
    open(Overlay::Conversations{"", 1});
    expect_screen("screen_overlay_60x20", 60, 20);
    // The three conversations are items 0 to 2. The overlay is drawn over the rest of the screen,
    // so its last item is the last region added.
    EXPECT_EQ(sink.click_regions.back().target, app::ClickTarget(app::ClickTarget::OverlayItem{2}));
}

TEST_F(Golden, ImageViewer) {
    open(Overlay::Image{"https://example.org/pics/sunset.png"});
    // The media panes are drawn by their own functions, which also take the image placements, so
    // the frame is prepared here instead of through overlay().
    reset({0, 0, 80, 24});
    draw_image_viewer(h.app(), buffer, anchor(80, 24), sink, placements);
    testing::expect_golden(buffer, "image_viewer_80x24");
}

TEST_F(Golden, GifPicker) {
    auto session = apptest::gif_session(ConversationKey{ConversationKey::Room{7}}, 4,
                                        h.app().connection.session);
    session.query = "cats";
    session.loading = false;
    session.selection = 1;
    session.reply = app::ReplyTarget{"bob", "lunch?", 41};
    for (int i = 0; i < 3; ++i)
        session.results.push_back({"g" + std::to_string(i), "Cat typing " + std::to_string(i),
                                   "https://media.giphy.com/a.gif", 480, 270, 734003});
    // Matches the draft_id of the draft stored below for the same room; that link lets the picker
    // find the draft being prepared.
    session.staged_draft = 11;
    h.app().gif.session = session;
    app::AttachmentDraft draft;
    draft.draft_id = 11;
    draft.state = app::DraftState::Preparing;
    h.app().attachments.drafts.emplace(ConversationKey{ConversationKey::Room{7}}, draft);
    open(Overlay::Gif{4});
    reset({0, 0, 80, 24});
    draw_gif_picker(h.app(), buffer, anchor(80, 24), sink, placements);
    testing::expect_golden(buffer, "gif_picker_80x24");
}

// The whole screen with the three strips: spectrum, radio, voice.
TEST_F(Golden, MediaStrips) {
    radio_state();
    h.app().radio.room = 7;
    h.app().radio.spectrum_enabled = true;
    std::vector<float> levels(128);
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = static_cast<float>((i % 32) / 31.0);
    h.app().radio.spectrum = levels;
    auto& voice = h.app().voice;
    voice.room = 7;
    voice.connected = true;
    voice.input_level = 45;
    voice.transmitting = true;
    h.app().conversations.selected_message_id.reset();
    expect_screen("screen_media_strips_80x24", 80, 24);
}

}  // namespace
}  // namespace lorvane::ui
