// Every click target: drawn by some pane of a whole frame, and a press or wheel notch on it, fed
// to the App as the main loop feeds it, does what the target stands for.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/support/harness.hpp"
#include "conversation_fixture.hpp"
#include "frame_rows.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/ui/screen.hpp"

namespace lorvane::ui {
namespace {

using app::Overlay;
using protocol::ConversationKey;
using term::MouseButton;
using term::MouseKind;
using T = app::ClickTarget;

// Room 7 runs through the whole table: main_screen adds it, tuned and joined write the bare
// number, and the radio and voice targets carry it. Changing it here alone would leave those rows
// pointing at a room that is not open.
const ConversationKey kLobby = ConversationKey::Room{7};
// Message 11 in main_screen carries this link, which is why the ImagePreview row expects the pair
// of 11 and this address.
const std::string kShot = "https://img.example.com/shot.png";
// No message contains this link and no setup stores a preview for it, so the LoadImage row starts
// with nothing loaded.
const std::string kOther = "https://img.example.com/other.png";
// Shown only through the image overlay of the TogglePause row, after an animated preview has been
// stored under it.
const std::string kAnim = "https://img.example.com/anim.gif";

// The test turns each value into one mouse event. The two wheel values are sent with
// MouseButton::None, since a notch has no button.
enum class Press { Left, WheelUp, WheelDown };

// One case of the table. The test runs setup, draws a frame, looks for a cell whose target
// satisfies match, sends press to that cell, and hands check the harness together with the effects
// the press returned.
struct Row {
    std::string name;
    // Runs on a new harness before the frame is drawn, so it has to bring the app into a state in
    // which the target is drawn at all.
    std::function<void(apptest::AppHarness&)> setup;
    // Asked twice for a cell: first about a region's own target, then about the target the hit
    // test gives there.
    std::function<bool(const app::ClickTarget&)> match;
    Press press;
    // Returns void because the ASSERT macros need that. A failed ASSERT inside it leaves only this
    // function, and the loop goes on to the next row.
    std::function<void(apptest::AppHarness&, const app::Effects&)> check;
    // Index into T::Value. It is compared with the index of the target found, and collected to
    // prove that no kind is left out.
    std::size_t kind;  // the variant this row covers
};

// Matches the kind and its payload: is(T::Message{10}) rejects Message{11}. The wanted value is
// captured by copy because the returned function outlives this call.
template <class V>
std::function<bool(const app::ClickTarget&)> is(V want) {
    return [want](const app::ClickTarget& t) { return t == T(want); };
}
// Matches the kind whatever its payload. There is no argument to deduce V from, so callers have to
// name it.
template <class V>
std::function<bool(const app::ClickTarget&)> any() {
    return [](const app::ClickTarget& t) { return t.is<V>(); };
}
// Finds the position of V among the variant's alternatives at compile time by trying I = 0, 1, 2
// and so on. For the third alternative, the calls with 0 and 1 pass on and the call with 2 returns
// 2. A type that is not an alternative runs past the end and does not compile.
template <class V, std::size_t I = 0>
constexpr std::size_t kind_of() {
    // Has to be if constexpr: with a plain if the recursive branch would be instantiated even
    // after a match, and would go on past the last alternative.
    if constexpr (std::is_same_v<std::variant_alternative_t<I, T::Value>, V>) {
        return I;
    } else {
        return kind_of<V, I + 1>();
    }
}

// Tells only that some request was sent, not which one, so rows using it do not pin the request's
// contents.
bool has_request(const app::Effects& effects) {
    return !apptest::requests_in(effects).empty();
}

// The main screen: signed in, two rooms, the lobby open with three messages.
void main_screen(apptest::AppHarness& h) {
    h.sign_in("alice");
    h.set_wall_ms(testing::kToday + 9 * testing::kHour);
    // A reference to the room the harness holds. Its last use comes before the second add_room, so
    // nothing here depends on it staying valid after that call.
    auto& lobby = h.add_room(7, "lobby");
    lobby.view.history_loaded = true;
    lobby.members = {{"alice", true}, {"bob", true}};
    lobby.members_loaded = true;
    lobby.view.lines.push_back(testing::message(10, "bob", "hello", testing::kToday));
    // The link in the text ties message 11 to the previews that the ImagePreview and HidePreview
    // rows store under the same address.
    lobby.view.lines.push_back(testing::message(11, "bob", "look " + kShot, testing::kToday));
    // Kept in a local first so that the reaction can be added to its record before the line is
    // stored. Only bob has reacted, not the signed-in alice, and the Reaction row looks for
    // exactly message 12 with "like".
    auto line = testing::message(12, "carol", "nice", testing::kToday);
    testing::record_of(line).reactions = {{"like", {"bob"}}};
    lobby.view.lines.push_back(line);
    h.add_room(8, "random");
    // One list serves all rows, so no single setup has to announce capabilities for its own
    // target.
    h.app().connection.capabilities = {"radio",           "voice",       "reactions",
                                       "emoji-reactions", "attachments", "replies"};
    // The lobby is open from the start, so the rows that switch to room 8 can see a change.
    h.app().conversations.current = kLobby;
}

// Goes through app::set_overlay instead of assigning overlay.current, so the overlay is opened by
// the app's own function.
void overlay(apptest::AppHarness& h, Overlay o) {
    app::set_overlay(h.app(), std::move(o));
}

// Puts an attached draft in the open lobby. It copies the connection's session as it stands at the
// call, so rows call it after main_screen has signed in.
void draft(apptest::AppHarness& h) {
    app::AttachmentDraft d;
    // The DraftPreview row relies on this number twice: in its target and in the name
    // "lorvane-draft:5" of the image it opens.
    d.draft_id = 5;
    d.state = app::DraftState::Attached;
    d.prepared = apptest::prepared_of(4, 4);
    d.session = h.app().connection.session;
    h.app().attachments.drafts.emplace(kLobby, d);
}

// Writes the state of a radio already playing in room 7 straight into the app, with no request
// sent. Volume, mute and spectrum are left alone, so the rows that press those controls start from
// the app's own values.
void tuned(apptest::AppHarness& h) {
    h.app().radio.room = 7;
    protocol::RadioQueueState state;
    state.room_id = 7;
    state.skip_needed = 2;
    state.playing = protocol::RadioTrack{3, "Song", "bob", 200000, 0};
    // The state is stored together with the app's current time, taken from the harness and not
    // from the real clock.
    h.app().radio.session.states[7] = {state, h.app().now};
}

// Marks the voice room as joined and connected without going through the join itself, which the
// VoiceJoin row exercises.
void joined(apptest::AppHarness& h) {
    h.app().voice.room = 7;
    h.app().voice.connected = true;
}

// Builds the table, one row for each kind of click target. The order does not matter, because
// every row gets its own harness. A new kind needs a row here, and a second row for a kind already
// present fails the size check at the end of the test.
std::vector<Row> rows() {
    using H = apptest::AppHarness;
    using E = app::Effects;
    return {
        {"GifAction",
         [](H& h) {
             main_screen(h);
             // The same 4 stands in the session, the overlay and the target. The press is expected
             // to end both the overlay and the session.
             auto session = apptest::gif_session(kLobby, 4, h.app().connection.session);
             session.loading = false;
             h.app().gif.session = session;
             overlay(h, Overlay::Gif{4});
         },
         is(T::GifAction{4, 3}), Press::Left,
         [](H& h, const E&) {
             EXPECT_FALSE(h.app().overlay.current.is_open());
             EXPECT_FALSE(h.app().gif.session.has_value());
         },
         kind_of<T::GifAction>()},
        {"EmojiButton", main_screen, any<T::EmojiButton>(), Press::Left,
         [](H& h, const E&) {
             // Asserted before picker->react is read, since the pointer is null unless the emoji
             // overlay is the one open.
             const auto* picker = h.app().overlay.current.get_if<Overlay::Emoji>();
             ASSERT_NE(picker, nullptr);
             EXPECT_FALSE(picker->react);
         },
         kind_of<T::EmojiButton>()},
        {"Sidebar",
         [](H& h) {
             main_screen(h);
             // The test passes only click regions and selection scroll from the drawn frame to the
             // harness, so the sidebar geometry is set by hand.
             h.geometry().sidebar = {0, 10};
         },
         any<T::Sidebar>(), Press::WheelDown,
         [](H& h, const E&) {
             EXPECT_EQ(h.app().frame.sidebar_scroll, std::optional<std::uint64_t>(3));
         },
         kind_of<T::Sidebar>()},
        {"MessagePane",
         [](H& h) {
             main_screen(h);
             // With 100 lines against 10 rows, 90 lie outside the pane, far more than the 3 that
             // one notch is expected to scroll.
             h.app().frame.message_lines = 100;
             h.app().frame.message_rows = 10;
         },
         any<T::MessagePane>(), Press::WheelUp,
         [](H& h, const E&) { EXPECT_EQ(app::conversation_scroll(h.app()), 3u); },
         kind_of<T::MessagePane>()},
        {"OverlayPanel",
         [](H& h) {
             main_screen(h);
             // The CloseOverlay row uses this same setup with the opposite result: a press on the
             // panel itself must leave the help open.
             overlay(h, Overlay::Help{});
         },
         any<T::OverlayPanel>(), Press::Left,
         [](H& h, const E&) { EXPECT_TRUE(h.app().overlay.current.is<Overlay::Help>()); },
         kind_of<T::OverlayPanel>()},
        {"Conversation", main_screen, is(T::Conversation{ConversationKey::Room{8}}), Press::Left,
         [](H& h, const E&) {
             EXPECT_EQ(h.app().conversations.current, ConversationKey(ConversationKey::Room{8}));
         },
         kind_of<T::Conversation>()},
        {"Message", main_screen, is(T::Message{10}), Press::Left,
         [](H& h, const E&) {
             EXPECT_EQ(h.app().conversations.selected_message_id, std::optional<std::uint64_t>(10));
         },
         kind_of<T::Message>()},
        {"ImagePreview",
         [](H& h) {
             main_screen(h);
             testing::preview_still(h.app(), kShot, 8, 4);
         },
         is(T::ImagePreview{11, kShot}), Press::Left,
         [](H& h, const E&) {
             // One press has two results here: the image opens, and message 11, which carries the
             // link, becomes the selected one.
             EXPECT_EQ(h.app().overlay.current, Overlay(Overlay::Image{kShot}));
             EXPECT_EQ(h.app().conversations.selected_message_id, std::optional<std::uint64_t>(11));
         },
         kind_of<T::ImagePreview>()},
        {"HidePreview",
         [](H& h) {
             main_screen(h);
             testing::preview_still(h.app(), kShot, 8, 4);
         },
         is(T::HidePreview{kShot}), Press::Left,
         [](H& h, const E&) { EXPECT_EQ(h.app().images.previews.get(kShot), nullptr); },
         kind_of<T::HidePreview>()},
        {"LoadImage",
         [](H& h) {
             main_screen(h);
             overlay(h, Overlay::Image{kOther});
         },
         is(T::LoadImage{kOther}), Press::Left,
         [](H& h, const E&) {
             const auto* state = h.app().images.previews.get(kOther);
             ASSERT_NE(state, nullptr);
             // Loading is the state right after the press, since no image data is ever fed in.
             EXPECT_TRUE(state->is<images::PreviewState::Loading>());
         },
         kind_of<T::LoadImage>()},
        {"TogglePause",
         [](H& h) {
             main_screen(h);
             // The preview is stored before the overlay opens on the same address, so the frame
             // has an animation to offer a pause for.
             testing::preview_animated(h.app(), kAnim, 8, 4);
             overlay(h, Overlay::Image{kAnim});
         },
         is(T::TogglePause{kAnim}), Press::Left,
         [](H& h, const E&) { EXPECT_TRUE(h.app().images.previews.is_paused(kAnim)); },
         kind_of<T::TogglePause>()},
        {"ClearDraft",
         [](H& h) {
             main_screen(h);
             draft(h);
         },
         any<T::ClearDraft>(), Press::Left,
         [](H& h, const E&) { EXPECT_TRUE(h.app().attachments.drafts.empty()); },
         kind_of<T::ClearDraft>()},
        {"DraftPreview",
         [](H& h) {
             main_screen(h);
             draft(h);
         },
         is(T::DraftPreview{5}), Press::Left,
         [](H& h, const E&) {
             // The draft is opened through the ordinary image overlay, under a name made of a
             // fixed prefix and the draft's id, here 5.
             EXPECT_EQ(h.app().overlay.current, Overlay(Overlay::Image{"lorvane-draft:5"}));
         },
         kind_of<T::DraftPreview>()},
        {"Reaction", main_screen, is(T::Reaction{12, "like"}), Press::Left,
         [](H&, const E& e) { EXPECT_TRUE(has_request(e)); }, kind_of<T::Reaction>()},
        {"TextCursor",
         [](H& h) {
             main_screen(h);
             h.app().composer.field.set_text("hello world");
         },
         is(T::TextCursor{0, std::nullopt}), Press::Left,
         [](H& h, const E&) { EXPECT_EQ(h.app().composer.field.cursor(), 0u); },
         kind_of<T::TextCursor>()},
        {"LoginMode", [](H&) {}, is(T::LoginMode{true}), Press::Left,
         [](H& h, const E&) { EXPECT_TRUE(h.app().login.register_mode); }, kind_of<T::LoginMode>()},
        {"LoginSubmit",
         [](H& h) {
             // There is no sign-in here, nor in the LoginMode and Quit rows, because their targets
             // are looked for on the frame of a new harness. Both fields are filled so that the
             // submit can move the connection out of Disconnected.
             h.app().login.username.set_text("alice");
             h.app().login.password.set_text("correct horse");
         },
         any<T::LoginSubmit>(), Press::Left,
         [](H& h, const E& e) {
             EXPECT_FALSE(e.empty());
             EXPECT_FALSE(h.app().connection.phase.is<app::ConnectionPhase::Disconnected>());
         },
         kind_of<T::LoginSubmit>()},
        {"Quit", [](H&) {}, any<T::Quit>(), Press::Left,
         [](H&, const E& e) {
             // back() on an empty list is undefined, so emptiness is asserted first. Quit has to
             // be the last effect, and others may come before it.
             ASSERT_FALSE(e.empty());
             EXPECT_TRUE(e.back().is<app::Effect::Quit>());
         },
         kind_of<T::Quit>()},
        {"OverlayItem",
         [](H& h) {
             main_screen(h);
             overlay(h, Overlay::Conversations{"", 0});
         },
         is(T::OverlayItem{1}), Press::Left,
         [](H& h, const E&) {
             // Items count from zero: with the rooms 7 and 8 listed, item 1 leads to room 8.
             // Choosing it also has to close the list.
             EXPECT_EQ(h.app().conversations.current, ConversationKey(ConversationKey::Room{8}));
             EXPECT_FALSE(h.app().overlay.current.is_open());
         },
         kind_of<T::OverlayItem>()},
        {"CloseOverlay",
         [](H& h) {
             main_screen(h);
             overlay(h, Overlay::Help{});
         },
         any<T::CloseOverlay>(), Press::Left,
         [](H& h, const E&) { EXPECT_FALSE(h.app().overlay.current.is_open()); },
         kind_of<T::CloseOverlay>()},
        {"CancelReply",
         [](H& h) {
             main_screen(h);
             h.app().composer.reply_target = app::ReplyTarget{"bob", "hello", 10};
         },
         any<T::CancelReply>(), Press::Left,
         [](H& h, const E&) { EXPECT_FALSE(h.app().composer.reply_target.has_value()); },
         kind_of<T::CancelReply>()},
        {"CommandPopup",
         [](H& h) {
             main_screen(h);
             // A lone slash brings up the command popup. The CommandSuggestion and
             // DismissCommandPopup rows open it the same way.
             h.app().composer.field.set_text("/");
         },
         any<T::CommandPopup>(), Press::WheelDown,
         [](H& h, const E&) { EXPECT_EQ(h.app().completion.selection, 1u); },
         kind_of<T::CommandPopup>()},
        {"CommandSuggestion",
         [](H& h) {
             main_screen(h);
             h.app().composer.field.set_text("/");
         },
         is(T::CommandSuggestion{1}), Press::Left,
         [](H& h, const E&) {
             // Checks only that the text changed and still begins with a slash, so the row does
             // not depend on which command is second in the list.
             EXPECT_NE(h.app().composer.field.text(), "/");
             EXPECT_EQ(h.app().composer.field.text().front(), '/');
         },
         kind_of<T::CommandSuggestion>()},
        {"DismissCommandPopup",
         [](H& h) {
             main_screen(h);
             h.app().composer.field.set_text("/");
         },
         any<T::DismissCommandPopup>(), Press::Left,
         [](H& h, const E&) { EXPECT_TRUE(h.app().completion.dismissed); },
         kind_of<T::DismissCommandPopup>()},
        {"MessageAction",
         [](H& h) {
             main_screen(h);
             h.app().conversations.selected_message_id = 10;
             // The menu belongs to message 10, and its action 0 is expected to start a reply to
             // that same message.
             overlay(h, Overlay::MessageActions{10, 0, 30, 5});
         },
         is(T::MessageAction{0}), Press::Left,
         [](H& h, const E&) {
             ASSERT_TRUE(h.app().composer.reply_target.has_value());
             EXPECT_EQ(h.app().composer.reply_target->message_id, 10u);
         },
         kind_of<T::MessageAction>()},
        {"RadioTune", main_screen, is(T::RadioTune{7}), Press::Left,
         [](H& h, const E& e) { EXPECT_TRUE(has_request(e) || h.app().radio.room == 7u); },
         kind_of<T::RadioTune>()},
        {"RadioMute",
         [](H& h) {
             main_screen(h);
             tuned(h);
         },
         any<T::RadioMute>(), Press::Left, [](H& h, const E&) { EXPECT_TRUE(h.app().radio.muted); },
         kind_of<T::RadioMute>()},
        {"RadioSkip",
         [](H& h) {
             main_screen(h);
             tuned(h);
         },
         is(T::RadioSkip{7}), Press::Left, [](H&, const E& e) { EXPECT_TRUE(has_request(e)); },
         kind_of<T::RadioSkip>()},
        {"RadioQueue",
         [](H& h) {
             main_screen(h);
             tuned(h);
         },
         is(T::RadioQueue{7}), Press::Left,
         [](H& h, const E&) {
             EXPECT_EQ(h.app().overlay.current, Overlay(Overlay::RadioQueue{7}));
         },
         kind_of<T::RadioQueue>()},
        {"RadioVolume",
         [](H& h) {
             main_screen(h);
             // Neither this row nor tuned sets a volume, so the expected 45 follows from the app's
             // starting volume and the size of one notch. Changing either means changing this row.
             tuned(h);
         },
         any<T::RadioVolume>(), Press::WheelDown,
         [](H& h, const E&) { EXPECT_EQ(h.app().radio.volume, 45u); }, kind_of<T::RadioVolume>()},
        {"RadioSpectrum",
         [](H& h) {
             main_screen(h);
             tuned(h);
         },
         any<T::RadioSpectrum>(), Press::Left,
         [](H& h, const E&) { EXPECT_TRUE(h.app().radio.spectrum_enabled); },
         kind_of<T::RadioSpectrum>()},
        {"VoiceJoin", main_screen, is(T::VoiceJoin{7}), Press::Left,
         [](H& h, const E& e) {
             EXPECT_TRUE(has_request(e));
             // The room is expected to be set straight after the press, with no server answer fed
             // in.
             EXPECT_EQ(h.app().voice.room, std::optional<std::uint64_t>(7));
         },
         kind_of<T::VoiceJoin>()},
        {"VoiceLeave",
         [](H& h) {
             main_screen(h);
             joined(h);
         },
         any<T::VoiceLeave>(), Press::Left,
         [](H& h, const E&) { EXPECT_FALSE(h.app().voice.room.has_value()); },
         kind_of<T::VoiceLeave>()},
        {"VoiceMute",
         [](H& h) {
             main_screen(h);
             joined(h);
         },
         any<T::VoiceMute>(), Press::Left, [](H& h, const E&) { EXPECT_TRUE(h.app().voice.muted); },
         kind_of<T::VoiceMute>()},
        {"VoiceDeafen",
         [](H& h) {
             main_screen(h);
             joined(h);
         },
         any<T::VoiceDeafen>(), Press::Left,
         [](H& h, const E&) { EXPECT_TRUE(h.app().voice.deafened); }, kind_of<T::VoiceDeafen>()},
        {"VoiceMembers", main_screen, is(T::VoiceMembers{7}), Press::Left,
         [](H& h, const E&) {
             EXPECT_EQ(h.app().overlay.current, Overlay(Overlay::VoiceMembers{7}));
         },
         kind_of<T::VoiceMembers>()},
        {"VoiceUserVolume",
         [](H& h) {
             main_screen(h);
             // The target and user_volumes go by the name "bob", not by the participant number 2.
             h.app().voice.participants[7] = {{1, "alice", false, false}, {2, "bob", false, false}};
             overlay(h, Overlay::VoiceMembers{7});
         },
         is(T::VoiceUserVolume{"bob"}), Press::WheelUp,
         [](H& h, const E&) { EXPECT_EQ(h.app().voice.user_volumes["bob"], 110u); },
         kind_of<T::VoiceUserVolume>()},
        {"VoiceInputDevice",
         [](H& h) {
             main_screen(h);
             auto& voice = h.app().voice;
             // The device lists are filled in by hand and marked as listed, so the row needs no
             // real audio hardware. No input device is chosen here, which lets the check see "Mic"
             // being picked.
             voice.devices_listed = true;
             voice.input_devices = {"Mic"};
             voice.output_devices = {"Spk"};
             voice.output_device = "Spk";
             overlay(h, Overlay::VoiceDevices{});
         },
         is(T::VoiceInputDevice{"Mic"}), Press::Left,
         [](H& h, const E&) {
             EXPECT_EQ(h.app().voice.input_device, std::optional<std::string>("Mic"));
         },
         kind_of<T::VoiceInputDevice>()},
        {"VoiceOutputDevice",
         [](H& h) {
             main_screen(h);
             auto& voice = h.app().voice;
             voice.devices_listed = true;
             voice.output_devices = {"Spk"};
             // Starts on a named device because the target stands for having none named. Starting
             // from nullopt, the check would pass even if the press did nothing.
             voice.output_device = "Spk";
             overlay(h, Overlay::VoiceDevices{});
         },
         is(T::VoiceOutputDevice{std::nullopt}), Press::Left,
         [](H& h, const E&) { EXPECT_EQ(h.app().voice.output_device, std::nullopt); },
         kind_of<T::VoiceOutputDevice>()},
    };
}

// A cell where the frame's hit test gives a matching target, and that target.
std::optional<std::pair<term::Position, app::ClickTarget>> find_cell(
    const ClickSink& sink, const std::function<bool(const app::ClickTarget&)>& match) {
    // Regions are taken in the order they were pushed, and the first one with a usable cell
    // decides the result.
    for (const auto& region : sink.click_regions) {
        if (!match(region.target)) continue;
        // bottom() and right() are one past the last cell, so a region with no width or height
        // gives no cell.
        for (std::uint16_t y = region.rect.y; y < region.rect.bottom(); ++y) {
            for (std::uint16_t x = region.rect.x; x < region.rect.right(); ++x) {
                // Asks the hit test again, because another region may lie over this cell and take
                // the press. Such cells are skipped until one really answers with a matching
                // target.
                if (const auto target = testing::hit(sink, x, y); target && match(*target)) {
                    return std::pair{term::Position{x, y}, *target};
                }
            }
        }
    }
    // Reached both when no matching region was pushed and when every cell of the matching ones
    // answers with something else.
    return std::nullopt;
}

// Takes each row through the same path: set up, draw, find a cell, hand the regions to the
// harness, press, check. The counts at the end then show that the table covers every kind exactly
// once.
TEST(ClickTargets, EveryTargetIsDrawnAndDoesWhatItSays) {
    testing::ScopedUtc utc;
    const auto table = rows();
    std::set<std::size_t> covered;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        covered.insert(row.kind);
        // New for every row, so overlays, drafts or joined rooms from one row cannot leak into the
        // next.
        apptest::AppHarness h;
        row.setup(h);
        term::Buffer buffer({0, 0, 80, 24});
        View view;
        const DrawOutput out = draw(buffer, h.app(), view);
        const auto cell = find_cell(out.sink, row.match);
        // This ASSERT stands in the test body, so a target that cannot be found ends the whole
        // test, and neither the remaining rows nor the final counts run.
        ASSERT_TRUE(cell.has_value()) << "no drawer pushed it where it can be hit";
        // Catches a row whose matcher and kind disagree, such as any<T::VoiceMute>() beside
        // kind_of<T::VoiceDeafen>(), which would otherwise count a kind that was never pressed.
        EXPECT_EQ(cell->second.value.index(), row.kind);
        // Has to come before the press: the harness gets this frame's regions here, and the mouse
        // event that follows is meant to land on them.
        h.regions(out.sink.click_regions, out.sink.selection_scroll);
        const auto [x, y] = cell->first;
        app::Effects effects;
        switch (row.press) {
            case Press::Left:
                effects = h.mouse(MouseKind::Down, MouseButton::Left, x, y);
                break;
            case Press::WheelUp:
                effects = h.mouse(MouseKind::ScrollUp, MouseButton::None, x, y);
                break;
            case Press::WheelDown:
                effects = h.mouse(MouseKind::ScrollDown, MouseButton::None, x, y);
                break;
        }
        row.check(h, effects);
    }
    // The set drops duplicates, so this count shows that no kind is missing, while the next one
    // shows that none has two rows. A table with one kind doubled and another forgotten would have
    // the right size but one kind too few here.
    EXPECT_EQ(covered.size(), app::CLICK_TARGET_KINDS);
    EXPECT_EQ(table.size(), app::CLICK_TARGET_KINDS);
}

}  // namespace
}  // namespace lorvane::ui
