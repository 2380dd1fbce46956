/*
 * Checks overlays at three depths: helpers that compute a scroll offset or a single row, the body
 * that draw_overlay_body builds from the app's state, and the finished frame with its cells, click
 * regions and cursor. Tests write state straight into the harness app, draw, and often change the
 * state and draw again, which works because overlay() starts from a fresh buffer and sink. Cell
 * positions are absolute on the screen, while widths passed to the body functions are those inside
 * the border, so a box of 64 columns has a body of 62.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lorvane/app/conversations.hpp"
#include "lorvane/emoji/search.hpp"
#include "lorvane/protocol/emoji.hpp"
#include "lorvane/ui/text.hpp"
#include "overlay_bodies.hpp"
#include "overlay_support.hpp"

namespace lorvane::ui {
namespace {

using app::Overlay;
using protocol::ConversationKey;
using term::Rect;
using testing::cells_text;
using testing::hit;
using T = app::ClickTarget;

// Joins the spans and drops their styles, so a test that cares about colour or bold has to look at
// the spans themselves.
std::string line_text(const term::Line& line) {
    std::string out;
    for (const auto& span : line.spans)
        out += span.text;
    return out;
}

// Flattens the items into lines, so an index into the result counts lines and not items. With
// notices of three lines each, the second notice starts at index 3.
std::vector<std::string> item_texts(const OverlayBody& body) {
    std::vector<std::string> out;
    for (const auto& item : body.items)
        for (const auto& line : item)
            out.push_back(line_text(line));
    return out;
}

protocol::RoomInfo room_info(std::uint64_t id, std::string name, std::uint32_t members = 0) {
    protocol::RoomInfo info;
    info.room_id = id;
    info.name = std::move(name);
    info.member_count = members;
    return info;
}

// The host, user and port are the identity that RetryPossibleOnlyWithTheSameIdentity compares
// against. The text and outcome describe a room listing whatever the request is, so NoticesList
// overwrites both for its room messages.
app::DeliveryNotice make_notice(std::uint64_t id, protocol::ClientRequest request,
                                std::optional<ConversationKey> where = std::nullopt) {
    return {std::move(request),
            std::move(where),
            "example.org",
            "alice",
            6667,
            "list rooms",
            "outcome unknown",
            id};
}

const protocol::ClientRequest kListRooms{protocol::ClientRequest::ListRooms{}};

TEST(OverlayScroll, LimitsForEmptyShortAndLongLists) {
    struct Case {
        std::uint64_t total, rows;
        std::optional<SelectedLines> selected;
        std::uint64_t user;
        OverlayScroll want;
    };
    const Case cases[] = {
        {0, 10, std::nullopt, 5, {0, 0}},         // nothing to scroll
        {1, 10, std::nullopt, 5, {0, 0}},         // one row fits
        {0, 10, SelectedLines{0, 0}, 5, {0, 0}},  // a selection in an empty list
        {40, 20, std::nullopt, 3, {3, 20}},
        {40, 20, std::nullopt, 100, {20, 20}},        // the App's offset is clamped
        {30, 10, SelectedLines{29, 30}, 7, {20, 0}},  // last selected: at the bottom row
        {50, 10, SelectedLines{5, 20}, 0, {5, 35}},   // taller than the list: its top line
        {5, 0, std::nullopt, 9, {5, 5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(overlay_scroll_limit(c.total, c.rows, c.selected, c.user), c.want)
            << c.total << " lines, " << c.rows << " rows";
    }
}

class Overlays : public testing::PaneTest {};

// Two rows leave no room for a box with content. The draw must then leave the limit at zero and
// add no regions, since a region without visible cells would still catch clicks.
TEST_F(Overlays, TooSmallAreaDrawsNothing) {
    open(Overlay::Help{});
    const auto before = testing::rows(term::Buffer({0, 0, 80, 24}));
    overlay({0, 0, 40, 2});
    EXPECT_EQ(limit, 0u);
    EXPECT_TRUE(sink.click_regions.empty());
    for (const auto& row : testing::rows(buffer))
        EXPECT_EQ(row, std::string(80, ' '));
    (void)before;
}

// The box is 64 x 22 in 80 x 24, so it starts at column (80 - 64) / 2 = 8 and row 1. The border
// takes two rows, which leaves 20 for the 40 help lines and gives a limit of 20.
TEST_F(Overlays, HelpBoxPlacementScrollAndRegions) {
    open(Overlay::Help{});
    auto r = overlay({0, 0, 80, 24});
    EXPECT_EQ(limit, 20u);
    EXPECT_EQ(buffer.at(8, 1).symbol, "╭");
    EXPECT_EQ(buffer.at(71, 1).symbol, "╮");
    EXPECT_EQ(buffer.at(8, 22).symbol, "╰");
    EXPECT_EQ(cells_text(buffer, 9, 1, 6), " help ");
    // The close control takes the three cells just left of the corner at column 71, and its click
    // region covers exactly those cells.
    EXPECT_EQ(cells_text(buffer, 68, 1, 3), " x ");
    EXPECT_EQ(cells_text(buffer, 9, 22, 11), " Esc close ");
    EXPECT_EQ(buffer.at(10, 1).style.fg, palette::kAccent);
    EXPECT_TRUE(buffer.at(10, 1).style.bold);
    EXPECT_EQ(rects_of(T::OverlayPanel{}), (std::vector<Rect>{{8, 1, 64, 22}}));
    EXPECT_EQ(rects_of(T::CloseOverlay{}), (std::vector<Rect>{{68, 1, 3, 1}}));
    EXPECT_EQ(cells_text(buffer, 9, 2, 31), "  /join name         join or sw");
    EXPECT_EQ(rects_of(T::OverlayItem{0}), (std::vector<Rect>{{9, 2, 62, 1}}));

    h.app().overlay.scroll = 5;
    overlay({0, 0, 80, 24});
    EXPECT_EQ(cells_text(buffer, 9, 2, 20), "  /list             ");
    // The region carries the item's index in the whole list and not its row on the screen, so the
    // first row now reports item 5.
    EXPECT_EQ(hit(sink, 20, 2), T(T::OverlayItem{5}));

    // Past the limit the last line is on the bottom row and nothing more scrolls.
    h.app().overlay.scroll = 1000;
    overlay({0, 0, 80, 24});
    // The offset is held at 20, so items 20 to 39 fill rows 2 to 21.
    EXPECT_EQ(cells_text(buffer, 9, 21, 8), "  Ctrl-C");
}

// Coordinates are 16 bits wide, so a box near the end must be shortened before its far edge passes
// 65535.
TEST_F(Overlays, BoxIsCutAtTheLastCell) {
    open(Overlay::Help{});
    reset({65500, 65500, 35, 35});
    term::Frame frame(buffer);
    // An area reaching past the last cell: the box keeps to columns and rows below 65535.
    limit = draw_overlay(h.app(), frame, {65530, 65520, 20, 24}, sink);
    ASSERT_FALSE(sink.click_regions.empty());
    // The width is 65535 - 65530 = 5 of the 20 asked for. The box starts one row into the area
    // because 22 rows are centred in 24, and its height is cut to 65535 - 65521 = 14.
    EXPECT_EQ(sink.click_regions.front().rect, (Rect{65530, 65521, 5, 14}));
    for (const auto& region : sink.click_regions) {
        EXPECT_LE(std::size_t{region.rect.x} + region.rect.width, 65535u);
        EXPECT_LE(std::size_t{region.rect.y} + region.rect.height, 65535u);
    }
}

// A selection can outlive the rows it pointed at. The index stays as it is, and the drawing must
// neither highlight a row nor scroll towards a line that does not exist.
TEST_F(Overlays, SelectionPastTheListHighlightsNothing) {
    h.add_room(7, "general");
    h.add_room(8, "random");
    open(Overlay::Conversations{"", 7});
    overlay({0, 0, 80, 24});
    EXPECT_EQ(limit, 0u);
    // Column 40 runs through the middle of the box, and a highlight fills the whole row, so one
    // column is enough to find it.
    for (std::uint16_t y = 0; y < 24; ++y)
        EXPECT_NE(buffer.at(40, y).style.bg, palette::kHighlight) << y;
    EXPECT_EQ(cells_text(buffer, 15, 11, 10), "  #general");

    // The quick reactions' seventh row gone with its capability, the selection still on it.
    open(Overlay::Reactions{6});
    // Without the emoji-reactions capability there are six rows, 0 to 5, so selection 6 is one
    // past the end and no row gets the marker.
    const OverlayBody body = draw_overlay_body(h.app(), 36);
    ASSERT_EQ(body.items.size(), 6u);
    for (const auto& item : body.items)
        EXPECT_EQ(item.front().spans[0].text, "  ");
    overlay({0, 0, 80, 24});
    EXPECT_EQ(limit, 0u);
}

// One line and two borders would need three rows; the box is raised to five and centred at row (24
// - 5) / 2 = 9.
TEST_F(Overlays, OneItemListStillGetsAFiveRowBox) {
    open(Overlay::Members{});
    overlay({0, 0, 80, 24});
    EXPECT_EQ(rects_of(T::OverlayPanel{}), (std::vector<Rect>{{20, 9, 40, 5}}));
    EXPECT_EQ(cells_text(buffer, 21, 10, 15), " No active room");
    EXPECT_EQ(limit, 0u);
}

// With four columns, two are corners, so the close control shrinks from three cells to one and its
// region shrinks with it.
TEST_F(Overlays, NarrowAreaHasTheShortCloseControl) {
    h.app().notices.delivery.push_back(make_notice(1, kListRooms));
    open(Overlay::Notices{});
    const auto r = overlay({0, 0, 4, 10});
    // Box 4 x 5 centred in the 10 rows: the title gets no room beside "x".
    EXPECT_EQ(r[2].substr(0, std::string("╭─x╮").size()), "╭─x╮");
    EXPECT_EQ(rects_of(T::CloseOverlay{}), (std::vector<Rect>{{2, 2, 1, 1}}));
}

// Thirty rooms in ten rows put the selected room 29 on the bottom row only when the list starts at
// 20. The user's offset of 5 has no effect because nothing lies below.
TEST_F(Overlays, LastSelectedItemSitsOnTheBottomRow) {
    std::vector<protocol::RoomInfo> rooms;
    for (std::uint64_t i = 0; i < 30; ++i)
        rooms.push_back(room_info(i + 1, "r" + std::to_string(i)));
    open(Overlay::Rooms{rooms, 29});
    h.app().overlay.scroll = 5;
    overlay({0, 0, 80, 14});  // box 12 rows high: 10 list rows from row 2
    EXPECT_EQ(limit, 0u);
    EXPECT_EQ(cells_text(buffer, 14, 2, 6), "  #r20");
    EXPECT_EQ(cells_text(buffer, 14, 11, 6), "▸ #r29");
    EXPECT_EQ(hit(sink, 20, 11), T(T::OverlayItem{29}));
    EXPECT_EQ(hit(sink, 20, 2), T(T::OverlayItem{20}));
    // The selection background spans the whole row.
    EXPECT_EQ(buffer.at(14, 11).style.bg, palette::kHighlight);
    EXPECT_EQ(buffer.at(65, 11).style.bg, palette::kHighlight);
    EXPECT_EQ(buffer.at(65, 10).style.bg, palette::kBackground);
    EXPECT_EQ(buffer.at(66, 11).symbol, "│");
}

// The box is 24 x 5 and is asked for at (78, 22), where it would run off the screen. It is moved
// back to column 80 - 24 = 56 and row 24 - 5 = 19 instead of being cut. Its rows report
// MessageAction targets and not OverlayItem ones.
TEST_F(Overlays, MessageActionsStayInsideTheArea) {
    open(Overlay::MessageActions{1, 1, 78, 22});
    overlay({0, 0, 80, 24});
    EXPECT_EQ(rects_of(T::OverlayPanel{}), (std::vector<Rect>{{56, 19, 24, 5}}));
    EXPECT_EQ(hit(sink, 60, 20), T(T::MessageAction{0}));
    EXPECT_EQ(hit(sink, 60, 21), T(T::MessageAction{1}));
    EXPECT_EQ(hit(sink, 60, 22), T(T::MessageAction{2}));
    EXPECT_EQ(cells_text(buffer, 57, 21, 10), "▸ React   ");
    EXPECT_EQ(buffer.at(57, 21).style.bg, palette::kHighlight);

    open(Overlay::MessageActions{1, 0, 0, 0});
    overlay({5, 3, 70, 18});
    // The same rule at the other corner: a position above and left of the area is moved to the
    // area's own origin, which is not that of the screen.
    EXPECT_EQ(rects_of(T::OverlayPanel{}), (std::vector<Rect>{{5, 3, 24, 5}}));
}

// The participants are stored as carol, alice, bob and are drawn by name. The button row is item
// 0, so the first person is item 1.
TEST_F(Overlays, VoiceMembersRegions) {
    h.add_room(7, "general");
    h.app().voice.participants[7] = {
        {1, "carol", false, false}, {2, "alice", false, false}, {3, "bob", true, false}};
    h.app().voice.user_volumes["bob"] = 150;
    open(Overlay::VoiceMembers{7});
    overlay({0, 0, 80, 24});
    // Box 60 x 6 at (10, 9): buttons, then alice, bob, carol.
    EXPECT_EQ(rects_of(T::VoiceJoin{7}), (std::vector<Rect>{{11, 10, 6, 1}}));
    EXPECT_TRUE(rects_of(T::VoiceMembers{7}).empty());
    EXPECT_EQ(cells_text(buffer, 11, 11, 10), " ○ alice  ");
    EXPECT_EQ(hit(sink, 65, 11), T(T::OverlayItem{1}));
    // Alice is the signed-in user and has no volume for herself. The others have a field of six
    // cells ending next to the border, with the same columns in every row.
    EXPECT_TRUE(rects_of(T::VoiceUserVolume{"alice"}).empty());
    EXPECT_EQ(cells_text(buffer, 63, 12, 6), " 150% ");
    EXPECT_EQ(rects_of(T::VoiceUserVolume{"bob"}), (std::vector<Rect>{{63, 12, 6, 1}}));
    EXPECT_EQ(rects_of(T::VoiceUserVolume{"carol"}), (std::vector<Rect>{{63, 13, 6, 1}}));
    EXPECT_EQ(cells_text(buffer, 11, 12, 12), " ○ bob  mute");

    // Joined: mute, deafen and leave, side by side.
    h.app().voice.room = 7;
    overlay({0, 0, 80, 24});
    EXPECT_EQ(cells_text(buffer, 11, 10, 23), " Mute    Deafen  Leave ");
    // The labels are 8, 8 and 7 cells wide and touch one another, so each region starts where the
    // last one ends: 11, 19, 27.
    EXPECT_EQ(rects_of(T::VoiceMute{}), (std::vector<Rect>{{11, 10, 8, 1}}));
    EXPECT_EQ(rects_of(T::VoiceDeafen{}), (std::vector<Rect>{{19, 10, 8, 1}}));
    EXPECT_EQ(rects_of(T::VoiceLeave{}), (std::vector<Rect>{{27, 10, 7, 1}}));
}

// No notice 4 exists, so the box takes the form in which retry is impossible. OverlayItem 0 and 1
// mean the two buttons here and not lines of the list, so the lines must not add regions with the
// same targets.
TEST_F(Overlays, RetryButtonsAreTheOnlyRegionsOfTheConfirmation) {
    open(Overlay::RetryConfirm{4, false});
    overlay({0, 0, 80, 24});
    // Box 56 x 7 at (12, 8): two warning lines, a blank, the buttons, the explanation.
    EXPECT_EQ(rects_of(T::OverlayItem{0}), (std::vector<Rect>{{14, 12, 10, 1}}));
    EXPECT_EQ(rects_of(T::OverlayItem{1}), (std::vector<Rect>{{26, 12, 9, 1}}));
    EXPECT_EQ(sink.click_regions.size(), 4u);  // panel, close, the two buttons
    EXPECT_EQ(cells_text(buffer, 13, 9, 16), " The original ma");
    EXPECT_EQ(cells_text(buffer, 13, 13, 44), std::string(kRetryNeedsOriginal));
    EXPECT_EQ(buffer.at(26, 12).style.fg, palette::kDim);  // retry not possible: grey
    EXPECT_EQ(buffer.at(14, 12).style,
              term::fg_bg(palette::kBackground, palette::kAccent).with_bold());
}

// Headings and default rows are items too: heading, default, Mic A, heading, default, Spk 1, Spk
// 2. Seven items and the border give nine rows. A region computed from the device's index alone
// would be off by the rows above it.
TEST_F(Overlays, DeviceRegionsFollowTheItemPositions) {
    auto& voice = h.app().voice;
    voice.devices_listed = true;
    voice.input_devices = {"Mic A"};
    voice.output_devices = {"Spk 1", "Spk 2"};
    voice.input_device = "Mic A";
    open(Overlay::VoiceDevices{});
    const auto r = overlay({0, 0, 80, 24});
    // Box 64 x 9 at (8, 7); list rows 8 to 14.
    EXPECT_EQ(hit(sink, 30, 8), T(T::OverlayItem{0}));
    // A target without a name stands for the default device of that section.
    EXPECT_EQ(hit(sink, 30, 9), T(T::VoiceInputDevice{std::nullopt}));
    EXPECT_EQ(hit(sink, 30, 10), T(T::VoiceInputDevice{"Mic A"}));
    EXPECT_EQ(hit(sink, 30, 11), T(T::OverlayItem{3}));
    EXPECT_EQ(hit(sink, 30, 12), T(T::VoiceOutputDevice{std::nullopt}));
    EXPECT_EQ(hit(sink, 30, 14), T(T::VoiceOutputDevice{"Spk 2"}));
    EXPECT_EQ(cells_text(buffer, 9, 10, 8), " ▸ Mic A");
    EXPECT_EQ(buffer.at(12, 10).style.fg, palette::kAccent);
    EXPECT_EQ(cells_text(buffer, 9, 9, 10), "   default");
    EXPECT_EQ(cells_text(buffer, 9, 12, 10), " ▸ default");
    EXPECT_EQ(buffer.at(12, 12).style.fg, palette::kAccent);  // no output chosen

    // Before the lists arrive: one loading line and no device regions.
    voice.devices_listed = false;
    overlay({0, 0, 80, 24});
    EXPECT_TRUE(rects_of(T::VoiceInputDevice{std::nullopt}).empty());
    // With one line the box falls back to five rows and starts at row 9, so the loading text is on
    // row 10.
    EXPECT_EQ(cells_text(buffer, 9, 10, 25), std::string(kLoadingDevices));
}

// The selection of 3 has no result to point at. The line that reports no match is not an item, so
// it must add no OverlayItem region.
TEST_F(Overlays, EmojiSearchWithoutResults) {
    open(Overlay::Emoji{"zzqqxxvv", 3, false});
    overlay({0, 0, 80, 24});
    // Box 60 x 5 at (10, 9): search row, one line.
    EXPECT_EQ(cells_text(buffer, 11, 10, 11), " > zzqqxxvv");
    // The inside starts at column 11, the prompt takes three columns and the query eight, so the
    // cursor is at 11 + 3 + 8 = 22.
    EXPECT_EQ(cursor, (term::Position{22, 10}));
    EXPECT_EQ(cells_text(buffer, 11, 11, 18), std::string(kNoMatchingEmoji));
    // The result count stands directly left of the close control in the top border.
    EXPECT_EQ(cells_text(buffer, 63, 9, 6), " 0  x ");
    // With nothing selected there is no shortcode to name, and the hint is two blanks cut into the
    // bottom border.
    EXPECT_EQ(cells_text(buffer, 10, 13, 4), "╰  ─");
    for (const auto& region : sink.click_regions)
        EXPECT_FALSE(region.target.is<T::OverlayItem>());
}

// A query longer than its row is shown from the end, so the place where the user types stays
// visible.
TEST_F(Overlays, EmojiQueryOfSixtyFourBytesShowsItsTail) {
    std::string query;
    for (int i = 0; i < 64; ++i)
        query += static_cast<char>('0' + i % 10);
    open(Overlay::Emoji{query, 0, false});
    overlay({0, 0, 50, 24});  // box 50 wide: the query row has 45 columns
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(cursor->y, 10u);
    // The right border is at column 49, so the cursor has to stop inside it.
    EXPECT_LE(cursor->x, 48u);
    // The digits repeat every ten, so characters 60 to 63 are 0123, and they must be the four
    // cells before the cursor.
    EXPECT_EQ(cells_text(buffer, static_cast<std::uint16_t>(cursor->x - 4), 10, 4), "0123");
    EXPECT_EQ(cells_text(buffer, 1, 10, 3), " > ");
}

// A row is two blank columns, a label column of 19 and the text. At width 40 that leaves 40 - 21 =
// 19 columns, and the cut text fills them with its ellipsis included. At width 20 nothing is left
// and the text is empty.
TEST(HelpBody, ColumnsAndCuts) {
    const OverlayBody wide = help_body(62);
    ASSERT_EQ(wide.items.size(), 40u);
    EXPECT_FALSE(wide.selectable);
    EXPECT_EQ(wide.title, " help ");
    EXPECT_EQ(wide.hint, " Esc close ");
    const auto& ban = wide.items[7].front();
    EXPECT_EQ(ban.spans[2].text, "remove and block a user (owner only)");
    EXPECT_EQ(ban.spans[1].style.fg, palette::kAccent);
    EXPECT_EQ(wide.items[39].front().spans[1].style.fg, palette::kYellow);
    // An empty line between groups has no spans, so code that reads spans by index must check for
    // it.
    EXPECT_TRUE(wide.items[28].front().spans.empty());

    const OverlayBody narrow = help_body(40);
    EXPECT_EQ(narrow.items[7].front().spans[2].text, "remove and block a…");
    EXPECT_EQ(help_body(20).items[0].front().spans[2].text, "");
}

// A label of 19 columns or more is followed by one space, and its text gets what is left.
TEST(HelpBody, LongLabelsKeepASpaceBeforeTheirText) {
    struct Case {
        std::size_t width;
        std::size_t item;
        std::string label;
        std::string text;
    };
    const Case cases[] = {
        {62, 13, "/attach path|clipboard ", "stage an image or GIF; Enter sends"},
        {40, 13, "/attach path|clipboard ", "stage an image…"},
        {62, 24, "/radio volume 0-100; /radio mute ", "personal listening controls"},
        {40, 24, "/radio volume 0-100; /radio mute ", "pers…"},
        {35, 24, "/radio volume 0-100; /radio mute ", ""},
        {20, 24, "/radio volume 0-100; /radio mute ", ""},
        // The other rows keep their 19 columns.
        {62, 12, "/image [url|clear] ", "load a selected image or clear previews"},
        {40, 18, "/radio upload path ", "add a local audio …"},
        {40, 32, "Ctrl-Up Ctrl-Down  ", "select older, newe…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + " at " + std::to_string(c.width));
        const OverlayBody body = help_body(c.width);
        const auto& spans = body.items[c.item].front().spans;
        ASSERT_EQ(spans.size(), 3u);
        EXPECT_EQ(spans[0].text, "  ");
        EXPECT_EQ(spans[1].text, c.label);
        EXPECT_EQ(spans[2].text, c.text);
        const std::size_t label_end = text_width(spans[0].text + spans[1].text);
        // Checked only where the label itself fits. At width 20 the radio label ends at column 35
        // and is already wider than the body, though it is not shortened here.
        if (label_end <= c.width) EXPECT_LE(label_end + text_width(spans[2].text), c.width);
    }
}

// A row is always four spans: marker, text, fill and suffix. A part that is left out stays as an
// empty span, so the suffix can be read at index 3 at any width.
TEST(OverlayListRow, MarkerSuffixAndFill) {
    const auto row = overlay_list_row(2, 2, "👍 thumbs up", "12 added", true, 36);
    EXPECT_EQ(row.width(), 36u);
    EXPECT_EQ(row.spans[0].text, "▸ ");
    EXPECT_EQ(row.spans[3].text, "12 added");
    // The flag before the width asks for bold accent text; the reaction rows use it for reactions
    // the user has added.
    EXPECT_EQ(row.spans[1].style, term::fg(palette::kAccent).with_bold());
    // Under 6 columns: no marker; a suffix that leaves no 8 columns is dropped.
    const auto tiny = overlay_list_row(0, 0, "abc", "3", false, 5);
    EXPECT_EQ(tiny.spans[0].text, "");
    EXPECT_EQ(tiny.spans[3].text, "");
    EXPECT_EQ(line_text(tiny), "abc  ");
    // The marker takes 2 columns and the suffix 7. At width 16 the text would have 7 columns, so
    // the suffix goes; at 17 it has the required 8 and the suffix stays.
    EXPECT_EQ(overlay_list_row(1, 0, "abc", "3 added", false, 16).spans[3].text, "");
    EXPECT_EQ(line_text(overlay_list_row(1, 0, "abc", "3 added", false, 17)), "  abc     3 added");
}

// Adds a room with one selected message, since the reaction overlays take their title and counts
// from the selected message.
class MessageOverlays : public testing::PaneTest {
protected:
    void add_message(std::vector<protocol::ReactionSummary> reactions) {
        auto& room = h.add_room(7, "general");
        protocol::MessageRecord record;
        record.message_id = 41;
        // The name holds an escape byte, which must reach the title as a question mark and never
        // as a control character for the terminal.
        record.author =
            "b\x1b"
            "ob";
        record.text = "hi";
        record.reactions = std::move(reactions);
        room.view.lines.push_back(app::ConversationLine::Message{record});
        open_room(7);
        h.app().conversations.selected_message_id = 41;
    }
};

// Eleven users and alice make twelve, and because alice is signed in the count is followed by
// "added" and the row is bold. "love" was given by someone else, so it has the bare count, and a
// reaction nobody used has an empty suffix.
TEST_F(MessageOverlays, QuickReactionsRowsAndCounts) {
    std::vector<std::string> users;
    for (int i = 0; i < 11; ++i)
        users.push_back("u" + std::to_string(i));
    users.push_back("alice");
    add_message({{"like", users}, {"love", {"bob"}}});
    open(Overlay::Reactions{0});
    OverlayBody body = draw_overlay_body(h.app(), 36);
    ASSERT_EQ(body.items.size(), 6u);
    EXPECT_EQ(body.title, " react · b?ob ");
    EXPECT_EQ(body.hint, " Enter toggle · Esc close ");
    const auto& like = body.items[0].front();
    EXPECT_EQ(like.width(), 36u);
    EXPECT_EQ(like.spans[3].text, "12 added");
    EXPECT_TRUE(like.spans[1].style.bold);
    EXPECT_EQ(body.items[1].front().spans[3].text, "1");
    EXPECT_FALSE(body.items[1].front().spans[1].style.bold);
    EXPECT_EQ(body.items[2].front().spans[3].text, "");
    const auto laugh = protocol::lookup_shortcode("laugh");
    ASSERT_TRUE(laugh.has_value());
    EXPECT_EQ(body.items[2].front().spans[1].text,
              protocol::expand_shortcode("laugh") + " " + std::string(laugh->name()));

    h.app().connection.capabilities.insert("emoji-reactions");
    // The capability is read each time a body is built, so the extra row appears without opening
    // the overlay again.
    body = draw_overlay_body(h.app(), 36);
    ASSERT_EQ(body.items.size(), 7u);
    EXPECT_EQ(body.items[6].front().spans[1].text, "More emoji...");
}

// In react mode the hint names who used the selected emoji: three names, then 5 - 3 = 2 for the
// rest.
TEST_F(MessageOverlays, EmojiReactModeNamesTheFirstThreeUsers) {
    add_message({{"like", {"amy", "bea", "cy", "dan", "eve"}}});
    const auto results = emoji::search_emoji("thumbsup", emoji::kMaxSearchResults);
    ASSERT_FALSE(results.empty());
    // The lookup depends on this link from the emoji to the reaction stored under "like", so it is
    // confirmed before the body is tested.
    ASSERT_EQ(protocol::reaction_key(results[0]->text), std::optional<std::string_view>("like"));
    open(Overlay::Emoji{"thumbsup", 0, true});
    const OverlayBody body = draw_overlay_body(h.app(), 58);
    EXPECT_EQ(body.title, " react with emoji ");
    EXPECT_EQ(body.hint, " amy, bea, cy +2 ");
    EXPECT_EQ(body.items[0].front().spans[3].text, "5");

    // No reaction under the selected emoji.
    h.app().overlay.current = Overlay::Emoji{"grinning", 0, true};
    EXPECT_EQ(draw_overlay_body(h.app(), 58).hint, " No reactions ");
}

// Here a selection past the end is moved to the last result, unlike in the finder, where it
// highlights nothing. The hint has to follow the moved selection and not the stored 999.
TEST_F(Overlays, EmojiInsertModeHintAndSelectionPastTheEnd) {
    const auto results = emoji::search_emoji("cat", emoji::kMaxSearchResults);
    ASSERT_GT(results.size(), 1u);
    open(Overlay::Emoji{"cat", 999, false});
    const OverlayBody body = draw_overlay_body(h.app(), 58);
    EXPECT_TRUE(body.selectable);
    EXPECT_EQ(body.selected, results.size() - 1);
    EXPECT_EQ(body.title, " emoji ");
    EXPECT_EQ(line_text(std::vector<term::Line>{term::Line(body.title_right)}.front()),
              " " + std::to_string(results.size()) + " ");
    const auto& last = *results.back();
    // An emoji without shortcodes leaves two blanks as its hint.
    EXPECT_EQ(body.hint, last.shortcodes.empty() ? "  " : " :" + last.shortcodes.front() + ": ");
    EXPECT_EQ(body.items.back().front().spans[0].text, "▸ ");
}

// Checks the fixed widths of both row kinds: the name gives way, and the row is filled up so that
// its suffix ends at the right edge.
TEST_F(Overlays, FinderAndRoomBrowserRows) {
    h.add_room(7, "general").view.unread = 3;
    app::recount_unread(h.app());
    h.add_room(8, std::string(60, 'n'));
    // Room 9 was never added, so there is no name and the row falls back to its number.
    EXPECT_EQ(line_text(conversation_finder_row(h.app(), ConversationKey{ConversationKey::Room{9}},
                                                0, 1, 20)),
              "  room 9            ");
    const auto unread =
        conversation_finder_row(h.app(), ConversationKey{ConversationKey::Room{7}}, 0, 0, 50);
    EXPECT_EQ(unread.width(), 50u);
    EXPECT_EQ(unread.spans.back().text, " 3 unread ");
    EXPECT_EQ(unread.spans.back().style.fg, palette::kAccent);
    const auto long_name =
        conversation_finder_row(h.app(), ConversationKey{ConversationKey::Room{8}}, 1, 0, 50);
    // Two columns go to the marker, so the name is cut to 50 - 2 = 48. A room with no unread
    // messages has an empty suffix and takes no space for it.
    EXPECT_EQ(text_width(long_name.spans[1].text), 48u);
    EXPECT_EQ(long_name.spans.back().text, "");

    const auto joined = room_browser_row(h.app(), room_info(7, "general", 4), 0, 0, 52);
    // The marker and name take 10 columns and the suffix 11, so the gap is 52 - 21 = 31.
    EXPECT_EQ(line_text(joined), "▸ #general" + std::string(31, ' ') + "joined · 4 ");
    EXPECT_EQ(joined.width(), 52u);
    EXPECT_EQ(line_text(room_browser_row(h.app(), room_info(5, "gen\aeral", 12), 1, 0, 20)),
              "  #gen?eral      12 ");

    open(Overlay::Rooms{{}, 0});
    overlay({0, 0, 80, 24});
    EXPECT_EQ(cells_text(buffer, 14, 10, 9), " No rooms");
    EXPECT_EQ(buffer.at(14, 10).style.bg, palette::kBackground);
    // The line for an empty list is still an item: it is not highlighted, but a click on it
    // reports index 0 although there is no room 0 in the list. Code that handles the click has to
    // check the index.
    EXPECT_EQ(hit(sink, 20, 10), T(T::OverlayItem{0}));
}

// Until the list is loaded the body shows one loading line and no online count, so an unloaded
// list cannot be taken for an empty room.
TEST_F(Overlays, MemberList) {
    auto& room = h.add_room(7, "general");
    room.info.owner = "Zed";
    open_room(7);
    open(Overlay::Members{});
    OverlayBody body = draw_overlay_body(h.app(), 38);
    EXPECT_EQ(body.title, " members · #general ");
    EXPECT_EQ(item_texts(body), (std::vector<std::string>{" ◌ loading members…"}));
    EXPECT_TRUE(body.title_right.empty());
    EXPECT_EQ(body.hint, " ↑↓ scroll · Esc close ");

    room.members = {{"bob", false}, {"amy", true}, {"Zed", true}};
    room.members_loaded = true;
    body = draw_overlay_body(h.app(), 38);
    // Stored as bob, amy, Zed and shown as the online owner Zed, then amy who is online, then bob
    // who is not. Two of the three are online, which gives the 2/3 in the title.
    ASSERT_EQ(body.items.size(), 3u);
    EXPECT_EQ(line_text(body.items[0].front()), " ● Zed" + std::string(26, ' ') + "owner ");
    EXPECT_EQ(body.items[0].front().width(), 38u);
    EXPECT_EQ(line_text(body.items[1].front()), " ● amy");
    EXPECT_EQ(line_text(body.items[2].front()), " ○ bob");
    EXPECT_EQ(body.items[2].front().spans[1].style.fg, palette::kDim);
    EXPECT_EQ(line_text(term::Line(body.title_right)), " 2/3 online ");

    const auto long_owner = member_row({std::string(50, 'o'), true}, std::string(50, 'o'), 38);
    // The dot takes 3 columns, "owner " takes 6 and one blank is kept between, so the name is cut
    // to 38 - 3 - 6 - 1 = 28.
    EXPECT_EQ(text_width(long_owner.spans[1].text), 28u);
    EXPECT_EQ(long_owner.spans[2].text, " ");
    EXPECT_EQ(long_owner.width(), 38u);
}

// Talking ends at the stored moment itself: bob's time equals now and he is silent, while cy has
// one millisecond left and is talking.
TEST_F(Overlays, VoiceParticipantRows) {
    auto& voice = h.app().voice;
    voice.talking_until["bob"] = h.app().now;
    voice.talking_until["cy"] = h.app().now + std::chrono::milliseconds(1);
    const auto bob = voice_participant_row(h.app(), {1, "bob", true, false}, 30);
    EXPECT_EQ(line_text(bob), " ○ bob  muted" + std::string(11, ' ') + " 100% ");
    EXPECT_EQ(bob.width(), 30u);
    const auto cy = voice_participant_row(h.app(), {2, "cy", false, true}, 30);
    EXPECT_EQ(cy.spans[0].text, " ● ");
    EXPECT_EQ(cy.spans[0].style.fg, palette::kGreen);
    EXPECT_EQ(cy.spans[1].text, "cy  talking");

    voice.muted = true;
    voice.transmitting = true;
    // The signed-in user's row is taken from the app's own voice state and not from the
    // participant's flags, which are both false here. Transmitting wins over muted, so the row
    // says muted only after transmission stops. It ends in "you" where others have a volume.
    const auto me = voice_participant_row(h.app(), {3, "alice", false, false}, 30);
    EXPECT_EQ(line_text(me), " ● alice  talking" + std::string(8, ' ') + " you ");
    EXPECT_EQ(me.spans[0].style.fg, palette::kGreen);
    voice.transmitting = false;
    EXPECT_EQ(voice_participant_row(h.app(), {3, "alice", false, false}, 30).spans[1].text,
              "alice  muted");
}

// The button row, eight people and the border make 11 rows, so the box starts at row (24 - 11) / 2
// = 6 and the first person is on row 8.
TEST_F(Overlays, VoiceMembersWithEightTalkers) {
    h.add_room(7, "general");
    auto& voice = h.app().voice;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "user" + std::to_string(i);
        voice.participants[7].push_back({static_cast<std::uint64_t>(i), name, false, false});
        voice.talking_until[name] = h.app().now + std::chrono::seconds(1);
    }
    open(Overlay::VoiceMembers{7});
    overlay({0, 0, 80, 24});
    // Box 60 x 11 at (10, 6): the button row, then eight talking rows.
    EXPECT_EQ(rects_of(T::OverlayPanel{}), (std::vector<Rect>{{10, 6, 60, 11}}));
    for (std::uint16_t i = 0; i < 8; ++i) {
        const std::uint16_t row = 8 + i;
        EXPECT_EQ(cells_text(buffer, 11, row, 17), " ● user" + std::to_string(i) + "  talking");
        EXPECT_EQ(buffer.at(12, row).style.fg, palette::kGreen);
        EXPECT_EQ(rects_of(T::VoiceUserVolume{"user" + std::to_string(i)}),
                  (std::vector<Rect>{{63, row, 6, 1}}));
    }
    EXPECT_EQ(limit, 0u);

    voice.participants[7].clear();
    // An entry with nobody in it means the room is empty; no entry at all means the list has not
    // arrived. Index 0 is the button row, so the message is at 1.
    EXPECT_EQ(item_texts(draw_overlay_body(h.app(), 58))[1], " Nobody in voice");
    voice.participants.clear();
    EXPECT_EQ(item_texts(draw_overlay_body(h.app(), 58))[1], " Loading voice participants...");
}

// With no input devices the section still has its default row, marked as chosen. The chosen output
// is matched by its raw name, and only the drawn text has the control byte replaced.
TEST_F(Overlays, DevicesWithoutInputs) {
    auto& voice = h.app().voice;
    voice.devices_listed = true;
    voice.output_devices = {"Spk\x07"};
    voice.output_device = "Spk\x07";
    open(Overlay::VoiceDevices{});
    const OverlayBody body = draw_overlay_body(h.app(), 62);
    EXPECT_EQ(item_texts(body), (std::vector<std::string>{" Input", " ▸ default", " Output",
                                                          "   default", " ▸ Spk?"}));
    EXPECT_TRUE(body.items[0].front().spans[0].style.bold);
}

// Times are cut to whole seconds and not rounded, so 59999 ms is 0:59. Minutes are not turned into
// hours: 4503 seconds are 75 minutes and 3 seconds.
TEST(RadioQueue, TrackTimes) {
    EXPECT_EQ(track_time(75 * 60000 + 3000), "75:03");
    EXPECT_EQ(track_time(59999), "0:59");
    EXPECT_EQ(track_time(5000), "0:05");
    EXPECT_EQ(track_time(187000), "3:07");
    EXPECT_EQ(track_time(4500000), "75:00");
}

// Goes through three states: no entry for the room, which reads as loading; an entry with nothing
// in it; and a full queue. The summary, the current track and each waiting track are one item
// each.
TEST_F(Overlays, RadioQueueItems) {
    h.add_room(7, "general");
    open(Overlay::RadioQueue{7});
    OverlayBody body = draw_overlay_body(h.app(), 70);
    EXPECT_EQ(body.title, " radio #general ");
    EXPECT_EQ(item_texts(body), (std::vector<std::string>{"Loading radio queue"}));

    protocol::RadioQueueState state;
    state.listeners = 3;
    state.skip_votes = 1;
    state.skip_needed = 2;
    h.app().radio.session.states[7] = {state, h.app().now};
    body = draw_overlay_body(h.app(), 70);
    EXPECT_EQ(item_texts(body), (std::vector<std::string>{"3 listening | Skip votes: 1/2",
                                                          "Nothing playing", "Queue empty"}));

    const auto track = [](std::uint64_t id, std::string title) {
        protocol::RadioTrack t;
        t.track_id = id;
        t.title = std::move(title);
        t.added_by = "bob";
        t.duration_ms = 200000;
        return t;
    };
    state.voted = true;
    state.playing = track(7, "Song");
    state.queue = {track(9, "Next"), track(12, std::string(50, 'x') + " end")};
    h.app().radio.session.states[7] = {state, h.app().now};
    body = draw_overlay_body(h.app(), 40);
    ASSERT_EQ(body.items.size(), 4u);
    // The vote note does not fit in 40 columns, so the summary wraps between words and this is
    // just its first line.
    EXPECT_EQ(item_texts(body)[0], "3 listening | Skip votes: 1/2 (you");
    EXPECT_EQ(body.items[1].front().spans[0].text, "Now [7] Song");
    EXPECT_EQ(body.items[1].front().spans[0].style, term::fg(palette::kGreen).with_bold());
    // The last line of a track's item has its length and who added it: 200000 ms is 3:20.
    EXPECT_EQ(body.items[1].back().spans[0].text, "3:20 | added by bob");
    EXPECT_EQ(body.items[2].front().spans[0].text, "1. [9] Next");
    EXPECT_EQ(body.items[3].front().spans[0].text, "2. [12]");
    EXPECT_EQ(body.items[3].size(), 4u);  // the long title wraps; one item all the same
}

// Each notice is one item of three lines: what was asked and where, the outcome with the account,
// and the quoted text. A line break in the text becomes a space, as it would otherwise break the
// three lines.
TEST_F(Overlays, NoticesList) {
    h.add_room(7, "general");
    const auto notice = [](std::uint64_t id, std::optional<ConversationKey> where) {
        // The presence of a conversation decides the request, text and outcome together, so the
        // notices stay consistent.
        app::DeliveryNotice n = make_notice(
            id,
            where ? protocol::ClientRequest{protocol::ClientRequest::SendRoomMessage{7, "hi"}}
                  : kListRooms,
            where);
        n.text = where ? "hi\nthere" : "list rooms";
        n.outcome = where ? "delivery unknown" : "outcome unknown";
        return n;
    };
    h.app().notices.delivery = {notice(1, ConversationKey{ConversationKey::Room{7}}),
                                notice(2, std::nullopt), notice(3, std::nullopt)};
    open(Overlay::Notices{1});
    OverlayBody body = draw_overlay_body(h.app(), 66);
    EXPECT_EQ(line_text(term::Line(body.title_right)), " ⚠ 3 unresolved ");
    EXPECT_EQ(body.title_right.front().style.fg, palette::kYellow);
    EXPECT_EQ(body.hint, " R retry · D dismiss · Esc close ");
    EXPECT_EQ(item_texts(body)[0], "  send message → #general");
    EXPECT_EQ(item_texts(body)[1], "   delivery unknown · alice@example.org:6667");
    EXPECT_EQ(item_texts(body)[2], "   \"hi there\"");
    EXPECT_EQ(item_texts(body)[3], "▸ list rooms → account");
    EXPECT_TRUE(body.selectable);
    EXPECT_EQ(body.selected, 1u);

    // Seven notices: the seventh selected is scrolled wholly into view.
    for (std::uint64_t id = 4; id <= 7; ++id)
        h.app().notices.delivery.push_back(notice(id, std::nullopt));
    open(Overlay::Notices{6});
    overlay({0, 0, 80, 24});
    EXPECT_EQ(limit, 0u);
    // Lines 18 to 20 of 21 are the selected notice: one line is skipped.
    EXPECT_EQ(cells_text(buffer, 7, 19, 14), "▸ list rooms →");
    EXPECT_EQ(cells_text(buffer, 7, 2, 14), "   delivery un");
    // Row 21 has the last line of the notice, and it reports the same item as the heading.
    EXPECT_EQ(hit(sink, 30, 22 - 1), T(T::OverlayItem{6}));

    // The list emptied under an open overlay.
    h.app().notices.delivery.clear();
    // The stored selection is still 6, so the body must turn selection off instead of pointing
    // past the end.
    body = draw_overlay_body(h.app(), 66);
    EXPECT_EQ(item_texts(body), (std::vector<std::string>{" No unresolved outcomes"}));
    EXPECT_FALSE(body.selectable);
    EXPECT_TRUE(body.title_right.empty());
    overlay({0, 0, 80, 24});
    EXPECT_EQ(limit, 0u);
}

// Host, user and port must all equal those of the notice; the second half changes the port alone
// and retry is no longer possible.
TEST_F(Overlays, RetryPossibleOnlyWithTheSameIdentity) {
    h.app().notices.delivery = {make_notice(4, kListRooms)};
    h.app().connection.identity = app::Identity{"example.org", "alice", 6667};
    open(Overlay::RetryConfirm{4, true});
    OverlayBody body = draw_overlay_body(h.app(), 54);
    // Two warning lines, a blank and the buttons. When retry is impossible a fifth item explains
    // why.
    ASSERT_EQ(body.items.size(), 4u);
    EXPECT_EQ(item_texts(body)[0], " The original may already have been delivered.");
    EXPECT_EQ(item_texts(body)[1], " Retrying can create a duplicate.");
    const auto& buttons = body.items[3].front();
    EXPECT_EQ(line_text(buttons), " [ Cancel ]  [ Retry ]");
    EXPECT_EQ(buttons.spans[1].style, term::fg(palette::kAccent).with_bold());
    // The true in RetryConfirm puts the focus on Retry, so it has the filled style and Cancel the
    // plain one.
    EXPECT_EQ(buttons.spans[3].style,
              term::fg_bg(palette::kBackground, palette::kAccent).with_bold());
    EXPECT_EQ(body.title, " retry? ");
    EXPECT_EQ(body.hint, " Tab switch · Enter confirm · Esc cancel ");

    h.app().connection.identity = app::Identity{"example.org", "alice", 6668};
    body = draw_overlay_body(h.app(), 54);
    ASSERT_EQ(body.items.size(), 5u);
    // Retry still has the focus, but the grey style for an impossible retry takes precedence over
    // the filled one.
    EXPECT_EQ(body.items[3].front().spans[3].style, term::fg(palette::kDim));
}

}  // namespace
}  // namespace lorvane::ui
