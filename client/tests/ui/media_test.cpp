/*
 * Checks the panes for sound and pictures: the spectrum chart, the radio and voice strips, the
 * image viewer and the GIF picker. The fixtures set the state of an application harness, draw one
 * pane into a fresh buffer, and then compare three results: the cells, the click regions and the
 * places reserved for images. Many cases sit on either side of a width or height at which a button
 * or detail appears, and others feed control characters, extreme numbers or areas without cells.
 * Since a drawn buffer does not follow the state, each change has to be followed by another draw
 * before its effect can be checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lorvane/app/drafts.hpp"
#include "lorvane/app/radio.hpp"
#include "lorvane/ui/text.hpp"
#include "overlay_support.hpp"

namespace lorvane::ui {
namespace {

using app::Overlay;
using protocol::ConversationKey;
using term::Rect;
using testing::cells_text;
using testing::hit;
using T = app::ClickTarget;
using namespace std::chrono_literals;

// A line of `width` spaces with each label at its column.
std::string labels_at(std::size_t width, std::vector<std::pair<std::size_t, std::string>> at) {
    std::string out(width, ' ');
    // Labels overwrite blanks of the same length, so the line keeps its width as long as each
    // label ends inside it. The lengths are bytes, which equal columns here because the labels are
    // ASCII.
    for (const auto& [column, label] : at)
        out.replace(column, label.size(), label);
    return out;
}

TEST(Spectrum, AxisLabels) {
    // The axis is logarithmic: at width 80 each tenfold step, from 20 to 200 to 2k to 20k, takes
    // 25 to 27 columns. The last label is moved left to end at the edge, 77 + 3 = 80.
    EXPECT_EQ(spectrum_axis_labels(80), labels_at(80, {{0, "20"},
                                                       {12, "63"},
                                                       {25, "200"},
                                                       {39, "630"},
                                                       {52, "2k"},
                                                       {64, "6.3k"},
                                                       {77, "20k"}}));
    EXPECT_EQ(spectrum_axis_labels(40), labels_at(40, {{0, "20"},
                                                       {6, "63"},
                                                       {12, "200"},
                                                       {19, "630"},
                                                       {25, "2k"},
                                                       {31, "6.3k"},
                                                       {37, "20k"}}));
    // In 12 columns most labels would touch a neighbour, so some are left out and a blank stays
    // between the rest: "20" ends at column 1, "200" covers 3 to 5 and "6.3k" covers 7 to 10. With
    // one column not even "20" fits, and a blank remains.
    EXPECT_EQ(spectrum_axis_labels(12), labels_at(12, {{0, "20"}, {3, "200"}, {7, "6.3k"}}));
    EXPECT_EQ(spectrum_axis_labels(2), "20");
    EXPECT_EQ(spectrum_axis_labels(1), " ");
    EXPECT_EQ(spectrum_axis_labels(0), "");
}

TEST(Spectrum, LevelsAreClampedAndNanIsZero) {
    // NaN needs a case of its own, since comparisons with it are false and a plain clamp would let
    // it through. Infinities do compare and end at the limits. The value 0.25 is exact in binary,
    // so it can be compared without a tolerance.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(spectrum_level(nan), 0.0);
    EXPECT_EQ(spectrum_level(-nan), 0.0);
    EXPECT_EQ(spectrum_level(2.0f), 1.0);
    EXPECT_EQ(spectrum_level(-0.5f), 0.0);
    EXPECT_EQ(spectrum_level(inf), 1.0);
    EXPECT_EQ(spectrum_level(-inf), 0.0);
    EXPECT_EQ(spectrum_level(0.25f), 0.25);
}

class Media : public testing::PaneTest {
protected:
    // The buffer and the sink are reset first, so what an earlier draw left behind cannot satisfy
    // a check. The screen may be larger than the area, which shows whether a pane writes outside
    // its own cells.
    std::vector<std::string> draw(void (*drawer)(const app::App&, term::Buffer&, Rect, ClickSink&),
                                  Rect area, Rect screen = {0, 0, 80, 1}) {
        reset(screen);
        drawer(h.app(), buffer, area, sink);
        return testing::rows(buffer);
    }
    void spectrum(Rect area) {
        reset({0, 0, area.width, area.height});
        draw_spectrum(h.app(), buffer, area);
    }
    // Any symbol other than a blank counts, so the checks do not depend on which dot pattern the
    // chart picks.
    bool row_has_dots(std::uint16_t y) const {
        for (std::uint16_t x = 0; x < buffer.area().width; ++x)
            if (buffer.at(x, y).symbol != " ") return true;
        return false;
    }
};

TEST_F(Media, SpectrumStripRows) {
    spectrum({0, 0, 40, 6});
    // No levels yet: a flat line along the bottom of the five chart rows.
    EXPECT_TRUE(row_has_dots(4));
    for (std::uint16_t y = 0; y < 4; ++y)
        EXPECT_FALSE(row_has_dots(y)) << y;
    EXPECT_EQ(buffer.row_text(5), spectrum_axis_labels(40));
    EXPECT_EQ(buffer.at(0, 5).style, term::fg_bg(palette::kSecondary, palette::kHighlight));
    EXPECT_EQ(buffer.at(0, 4).style.fg, palette::kAccent);
    EXPECT_EQ(buffer.at(20, 2).style.bg, palette::kHighlight);
    // The chart without data is kept as the reference for level 0. NaN levels and a list that is
    // too short must give the same cells.
    const auto flat = testing::rows(buffer);

    // NaN levels draw exactly as level 0.
    h.app().radio.spectrum = std::vector<float>(128, std::numeric_limits<float>::quiet_NaN());
    spectrum({0, 0, 40, 6});
    EXPECT_EQ(testing::rows(buffer), flat);
    // A short list: the missing levels are 0.
    h.app().radio.spectrum = std::vector<float>(3, 0.0f);
    spectrum({0, 0, 40, 6});
    EXPECT_EQ(testing::rows(buffer), flat);

    // Levels above 1 run along the top edge.
    h.app().radio.spectrum = std::vector<float>(128, 7.5f);
    spectrum({0, 0, 40, 6});
    // The chart draws a line and not filled columns, so levels at the top leave the middle row
    // empty.
    EXPECT_TRUE(row_has_dots(0));
    EXPECT_FALSE(row_has_dots(2));

    // One row: only the labels; zero rows: nothing.
    spectrum({0, 0, 40, 1});
    EXPECT_EQ(buffer.row_text(0), spectrum_axis_labels(40));
    // The screen has a row although the area has none, so anything drawn by mistake would land in
    // a cell that can be looked at.
    reset({0, 0, 40, 1});
    draw_spectrum(h.app(), buffer, {0, 0, 40, 0});
    EXPECT_EQ(buffer.at(0, 0).style, palette::kBase);
}

// Rooms 7 and 9, room 7 open, on a server that has the strip's feature.
class Strip : public Media {
protected:
    // The capability comes from the derived fixture, as the radio and voice strips need the same
    // rooms but a different feature of the server.
    explicit Strip(const char* capability) {
        h.add_room(7, "general");
        h.add_room(9, "dev");
        h.app().connection.capabilities.insert(capability);
        open_room(7);
    }
};

class RadioPane : public Strip {
protected:
    RadioPane() : Strip("radio") {}
    // Replaces the state of room 7 with a track of 200000 ms, shown as 3:20. The position belongs
    // to the moment given in arrived, and time since then is added when it is read. The title
    // contains an escape character, so rows with it also show that such characters come out as
    // "?".
    void playing(std::uint64_t position_ms, app::Instant arrived) {
        protocol::RadioQueueState state;
        state.room_id = 7;
        state.listeners = 3;
        state.skip_votes = 1;
        state.skip_needed = 3;
        state.position_ms = position_ms;
        protocol::RadioTrack track;
        track.track_id = 5;
        track.title = "So\x1bng";
        track.duration_ms = 200000;
        state.playing = track;
        h.app().radio.session.states[7] = {state, arrived};
    }
    std::string row(std::uint16_t width) {
        return draw(draw_radio_pane, {0, 0, width, 1}, {0, 0, width, 1}).front();
    }
};

TEST_F(RadioPane, TunedInAtEightyColumns) {
    h.app().radio.room = 7;
    playing(65000, h.app().now);
    // The buttons take 10 + 6 + 10 = 26 columns and the title starts right behind them. The
    // details are set against the right edge and need 12 + 11 + 10 + 11 columns and a final blank,
    // 45 in all, so they start at column 35.
    EXPECT_EQ(row(80),
              " Radio on  Mute  Spectrum So?ng     | 1:05/3:20 | skip 1/3 | Vol 50% | "
              "#general ");
    // Regions cover the words and not the " | " before them. The time fills columns 35 to 46, so
    // the skip detail starts at 47 and its region at 50, and the volume's region starts at 58 + 3
    // = 61.
    EXPECT_EQ(sink.click_regions, (std::vector<app::ClickRegion>{
                                      {T::RadioTune{7}, {0, 0, 10, 1}},
                                      {T::RadioMute{}, {10, 0, 6, 1}},
                                      {T::RadioSpectrum{}, {16, 0, 10, 1}},
                                      {T::RadioQueue{7}, {26, 0, 5, 1}},
                                      {T::RadioSkip{7}, {50, 0, 8, 1}},
                                      {T::RadioVolume{}, {61, 0, 7, 1}},
                                  }));
    EXPECT_EQ(buffer.at(1, 0).style, term::fg_bg(palette::kGreen, palette::kHighlight).with_bold());
    EXPECT_EQ(buffer.at(40, 0).style.fg, palette::kSecondary);
    EXPECT_EQ(buffer.at(51, 0).style.fg, palette::kAccent);
    EXPECT_FALSE(buffer.at(17, 0).style.bold);
    h.app().radio.spectrum_enabled = true;
    // The style is read from the buffer, so the row has to be drawn again before the changed
    // setting can be seen.
    row(80);
    EXPECT_TRUE(buffer.at(17, 0).style.bold);
}

TEST_F(RadioPane, PositionRunsOnAndStopsAtTheTrackEnd) {
    // The state is ten seconds old, so 65000 + 10000 = 75000. The next case would reach 220000 and
    // is held at the track's 200000.
    playing(65000, h.app().now - 10s);
    EXPECT_EQ(app::radio_position_ms(h.app(), 7), 75000u);
    // A track shorter than the position it would have reached.
    playing(190000, h.app().now - 30s);
    EXPECT_EQ(app::radio_position_ms(h.app(), 7), 200000u);
    EXPECT_NE(row(60).find("3:20/3:20"), std::string::npos);
    // Adding ten seconds to this position would wrap round 64 bits to 9994, which looks like a
    // valid early position. The expected result is the end of the track instead.
    playing(std::numeric_limits<std::uint64_t>::max() - 5, h.app().now - 10s);
    EXPECT_EQ(app::radio_position_ms(h.app(), 7), 200000u);
    // A state that arrived "later" than now counts no elapsed time.
    playing(1000, h.app().now + 10s);
    EXPECT_EQ(app::radio_position_ms(h.app(), 7), 1000u);
    // Room 9 has no state at all and reads as position 0.
    EXPECT_EQ(app::radio_position_ms(h.app(), 9), 0u);
}

TEST_F(RadioPane, VisibilityAndEmptyAreas) {
    EXPECT_EQ(radio_pane_visible(h.app()), std::optional<std::uint64_t>(7));
    row(80);
    EXPECT_FALSE(sink.click_regions.empty());
    draw(draw_radio_pane, {0, 0, 0, 1});
    EXPECT_TRUE(sink.click_regions.empty());
    // A direct conversation has no room to take a radio from, and no room is tuned in, so the
    // strip stays blank and without regions.
    h.app().conversations.current = ConversationKey{ConversationKey::Direct{"bob"}};
    EXPECT_EQ(radio_pane_visible(h.app()), std::nullopt);
    EXPECT_EQ(row(80), std::string(80, ' '));
    EXPECT_TRUE(sink.click_regions.empty());
    open_room(7);
    h.app().connection.capabilities.clear();
    EXPECT_EQ(radio_pane_visible(h.app()), std::nullopt);
    // A tuned room keeps the strip visible even though the capabilities were just cleared. The
    // check for the feature applies to the open room alone.
    h.app().radio.room = 9;
    EXPECT_EQ(radio_pane_visible(h.app()), std::optional<std::uint64_t>(9));
}

TEST_F(RadioPane, WidthsDecideTheButtonsAndDetails) {
    h.app().radio.room = 7;
    playing(0, h.app().now);
    // Each limit is tested on both sides: Mute appears at 50 columns, Spectrum, skip votes and
    // volume at 70, and the number of listeners at 90.
    EXPECT_TRUE(row(49).find("Mute") == std::string::npos);
    EXPECT_TRUE(rects_of(T::RadioMute{}).empty());
    EXPECT_EQ(row(50).substr(0, 16), " Radio on  Mute ");
    h.app().radio.muted = true;
    EXPECT_EQ(row(50).substr(0, 21), " Radio muted  Unmute ");
    // The longer labels " Radio muted " and " Unmute " would take room from what follows, so the
    // state goes back before the wider rows are measured.
    h.app().radio.muted = false;

    const auto r69 = row(69);
    EXPECT_TRUE(r69.find("Spectrum") == std::string::npos);
    EXPECT_TRUE(r69.find("skip") == std::string::npos);
    EXPECT_TRUE(r69.find("Vol") == std::string::npos);
    const auto r70 = row(70);
    EXPECT_NE(r70.find("Spectrum"), std::string::npos);
    EXPECT_NE(r70.find("skip 1/3"), std::string::npos);
    EXPECT_NE(r70.find("Vol 50%"), std::string::npos);
    EXPECT_TRUE(row(89).find("listening") == std::string::npos);
    EXPECT_NE(row(90).find("3 listening"), std::string::npos);
}

TEST_F(RadioPane, StatusWithoutStateOrTrack) {
    // " Radio off " and " Mute " take 11 + 6 = 17 columns, which is where the status text and its
    // region begin. The region is 7 wide, the length of "Loading".
    EXPECT_EQ(row(80), " Radio off  Mute Loading" + std::string(44, ' ') + " | #general ");
    EXPECT_EQ(rects_of(T::RadioQueue{7}), (std::vector<Rect>{{17, 0, 7, 1}}));
    // A state without a track differs from no state: the queue is known and empty. No other part
    // of this row contains a colon, so finding none proves that the time is left out.
    h.app().radio.session.states[7] = {protocol::RadioQueueState{}, h.app().now};
    const auto r = row(80);
    EXPECT_NE(r.find("Queue empty"), std::string::npos);
    EXPECT_TRUE(r.find("skip") == std::string::npos);
    EXPECT_TRUE(r.find(":") == std::string::npos);
}

TEST_F(RadioPane, TunedElsewhereOffersTheRoomLabel) {
    // At 60 columns the room label is left out while the tuned room is also the open one. With
    // another room open it is shown, as the strip would otherwise seem to belong to that room.
    h.app().radio.room = 7;
    open_room(9);
    EXPECT_EQ(row(60), " Radio on  Mute Loading" + std::string(25, ' ') + " | #general ");
    EXPECT_EQ(buffer.at(1, 0).style.fg, palette::kGreen);
    open_room(7);
    EXPECT_TRUE(row(60).find("#general") == std::string::npos);
}

TEST_F(RadioPane, SkipVotesWithoutRegions) {
    h.app().radio.room = 7;
    playing(0, h.app().now);
    // The reference points into the stored state, so changes made through it show up in the next
    // row without another call to playing().
    auto& state = h.app().radio.session.states[7].state;
    state.voted = true;
    // A vote already given is marked with a star and cannot be clicked again. After it is taken
    // back, the room is no longer tuned in, and the votes are still shown without a region.
    EXPECT_NE(row(80).find("skip 1/3*"), std::string::npos);
    for (const auto& region : sink.click_regions)
        EXPECT_FALSE(region.target.is<T::RadioSkip>());
    state.voted = false;
    h.app().radio.room.reset();
    h.app().connection.capabilities.insert("radio");
    EXPECT_NE(row(80).find("skip 1/3"), std::string::npos);
    for (const auto& region : sink.click_regions)
        EXPECT_FALSE(region.target.is<T::RadioSkip>());
}

TEST_F(RadioPane, CutDetailLosesItsRegionAndEndsTheRow) {
    h.app().radio.room = 7;
    playing(0, h.app().now);
    // 75 columns: budget 75 - 34 = 41; time (12), skip (11), volume (10), then 8 left.
    const auto r = row(75);
    // The sizes are in bytes, and the ellipsis takes three of them although it fills one column.
    // Measuring the expected text itself gives the right number of bytes to compare.
    EXPECT_EQ(r.substr(r.size() - std::string(" | #gen…").size()), " | #gen…");
    EXPECT_EQ(rects_of(T::RadioVolume{}).size(), 1u);
    // 72 columns: budget 38; time (13), skip (15), then 10 left for "Vol 100%".
    auto& state = h.app().radio.session.states[7].state;
    // The larger numbers make the earlier details wider: "0:00/75:00" with its separator takes 13
    // columns, since minutes run on past 59, and "skip 100/300" takes 15. That leaves 38 - 28 = 10
    // columns for a volume that needs 11.
    state.playing->duration_ms = 4500000;
    state.skip_votes = 100;
    state.skip_needed = 300;
    h.app().radio.volume = 100;
    const auto cut = row(72);
    EXPECT_EQ(cut.substr(cut.size() - std::string(" | Vol 10…").size()), " | Vol 10…");
    // The cut volume is still drawn but no longer answers a click, and the room label behind it is
    // dropped. The first detail that does not fit whole ends the row.
    EXPECT_TRUE(rects_of(T::RadioVolume{}).empty());
    EXPECT_TRUE(cut.find("#gen") == std::string::npos);
}

TEST_F(RadioPane, VeryNarrowRowShowsTheTitleOnly) {
    // The button is cut to the row, and its region with it: 5 columns instead of the 11 of " Radio
    // off ".
    EXPECT_EQ(row(5), " Radi");
    EXPECT_EQ(sink.click_regions, (std::vector<app::ClickRegion>{{T::RadioTune{7}, {0, 0, 5, 1}}}));
}

class VoicePane : public Strip {
protected:
    VoicePane() : Strip("voice") {}
    std::string row(std::uint16_t width) {
        return draw(draw_voice_pane, {0, 0, width, 1}, {0, 0, width, 1}).front();
    }
};

TEST(LevelMeter, Bars) {
    // One bar stands for up to 20 steps, rounded up, so level 1 already shows a bar and 21 shows
    // two. From 81 on all five are lit, and 255 stays within the brackets.
    EXPECT_EQ(level_meter(0), "[.....]");
    EXPECT_EQ(level_meter(1), "[|....]");
    EXPECT_EQ(level_meter(20), "[|....]");
    EXPECT_EQ(level_meter(21), "[||...]");
    EXPECT_EQ(level_meter(81), "[|||||]");
    EXPECT_EQ(level_meter(100), "[|||||]");
    EXPECT_EQ(level_meter(255), "[|||||]");
}

TEST_F(VoicePane, MicTestAndVisibility) {
    h.app().voice.mic_test_until = h.app().now + 5s;
    h.app().voice.mic_test_level = 55;
    // A microphone test belongs to no room, so the strip must show it in a direct conversation
    // too. The row has a meter and nothing to click.
    h.app().conversations.current = ConversationKey{ConversationKey::Direct{"bob"}};
    EXPECT_EQ(row(40), " Mic test (local) [|||..]" + std::string(15, ' '));
    EXPECT_EQ(buffer.at(2, 0).style, term::fg_bg(palette::kYellow, palette::kBackground));
    EXPECT_TRUE(sink.click_regions.empty());
    EXPECT_TRUE(voice_pane_visible(h.app()));

    h.app().voice.mic_test_until.reset();
    EXPECT_FALSE(voice_pane_visible(h.app()));
    EXPECT_EQ(row(40), std::string(40, ' '));
    EXPECT_TRUE(sink.click_regions.empty());
    open_room(7);
    // The strip is visible again with room 7 open, so here it is the missing height that keeps the
    // regions away.
    draw(draw_voice_pane, {0, 0, 40, 0});
    EXPECT_TRUE(sink.click_regions.empty());
}

TEST_F(VoicePane, NotJoinedAtEightyColumns) {
    // The state takes a fixed 16 columns, so the room name starts at 16 whatever the state says.
    // It ends at column 23, one blank follows, and the Join button starts at 25 with its own
    // padding inside the region.
    EXPECT_EQ(row(80), " Voice off      #general  Join  Members " + std::string(40, ' '));
    EXPECT_EQ(sink.click_regions,
              (std::vector<app::ClickRegion>{{T::VoiceJoin{7}, {25, 0, 6, 1}},
                                             {T::VoiceMembers{7}, {31, 0, 9, 1}}}));
    EXPECT_EQ(buffer.at(1, 0).style.fg, palette::kSecondary);
    EXPECT_EQ(buffer.at(26, 0).style,
              term::fg_bg(palette::kAccent, palette::kBackground).with_bold());
}

TEST_F(VoicePane, JoinedAtFortyColumns) {
    auto& voice = h.app().voice;
    voice.room = 7;
    voice.connected = true;
    // At 40 columns the state shrinks to " Voice " and the name starts at column 7. The Mute
    // button is 8 columns wide, as many as " Unmute " needs, and its padding is part of the
    // region.
    EXPECT_EQ(row(40), " Voice #general [F9]  Leave  Mute    " + std::string(3, ' '));
    EXPECT_EQ(sink.click_regions, (std::vector<app::ClickRegion>{{T::VoiceLeave{}, {21, 0, 7, 1}},
                                                                 {T::VoiceMute{}, {28, 0, 8, 1}}}));
    EXPECT_EQ(buffer.at(1, 0).style.fg, palette::kAccent);
    // Wide enough, the meter follows the key.
    voice.input_level = 30;
    EXPECT_NE(row(120).find("#general [F9] [||...]"), std::string::npos);
    voice.muted = true;
    EXPECT_EQ(row(120).substr(0, 16), " Voice muted    ");
    EXPECT_EQ(buffer.at(1, 0).style.fg, palette::kYellow);
}

TEST_F(VoicePane, TransmitChip) {
    auto& voice = h.app().voice;
    voice.room = 7;
    voice.transmitting = true;
    // The warning shrinks with the row instead of disappearing: one sign at 2 columns, "TX" at 44
    // and the full word at 70. The full form fills all 16 columns of the state, so the last of
    // them is red as well.
    EXPECT_EQ(row(2), "! ");
    EXPECT_EQ(buffer.at(0, 0).style, term::fg_bg(palette::kBackground, palette::kRed).with_bold());
    EXPECT_EQ(row(44).substr(0, 3), "TX ");
    EXPECT_EQ(row(70).substr(0, 16), " TRANSMITTING   ");
    EXPECT_EQ(buffer.at(15, 0).style.bg, palette::kRed);
}

TEST_F(VoicePane, JoinedRoomWinsOverTheOpenOne) {
    // The joined room decides what the strip shows and what its buttons act on, so Members must
    // carry 7 although room 9 is open.
    h.app().voice.room = 7;
    open_room(9);
    const auto r = row(80);
    EXPECT_NE(r.find("#general"), std::string::npos);
    EXPECT_TRUE(r.find("#dev") == std::string::npos);
    EXPECT_EQ(rects_of(T::VoiceMembers{7}).size(), 1u);
    EXPECT_EQ(rects_of(T::VoiceLeave{}).size(), 1u);
}

class ImageViewer : public Media {
protected:
    static constexpr std::string_view kUrl = "https://example.org/pics/cat.gif";

    void view(std::string url = std::string(kUrl)) { open(Overlay::Image{std::move(url)}); }
    std::vector<std::string> draw_viewer(Rect area, Rect screen = {0, 0, 80, 24}) {
        reset(screen);
        draw_image_viewer(h.app(), buffer, area, sink, placements);
        return testing::rows(buffer);
    }
    void load(images::DecodedImage image) {
        // A result has to carry the id its request was given, so the request comes first. A failed
        // ASSERT returns from this helper alone and not from the calling test, and it needs a
        // helper that returns void.
        auto request = h.app().images.previews.request(kUrl);
        ASSERT_TRUE(request && *request);
        h.app().images.previews.complete(
            {std::string(kUrl), (*request)->request_id, std::move(image)});
    }
    static images::DecodedImage still() {
        return images::DecodedImage::Still{images::RgbaImage{1, 1, std::vector<std::uint8_t>(4)}};
    }
    static images::DecodedImage animated() {
        // Both frames share the same single pixel of four bytes, as the tests look at the controls
        // and not at the picture. Each frame has its own entry in ends_ms, and the values rise.
        auto frame = std::make_shared<const images::RgbaImage>(
            images::RgbaImage{1, 1, std::vector<std::uint8_t>(4)});
        images::Animation animation;
        animation.frames = {frame, frame};
        animation.ends_ms = {100, 200};
        return images::DecodedImage::Animated{animation};
    }
};

TEST_F(ImageViewer, StillImage) {
    view();
    load(still());
    const auto r = draw_viewer({0, 0, 80, 24});
    // The prefix is taken by its length in bytes, because the border characters take several bytes
    // for one column. Checks at a fixed column go through cells_text instead.
    EXPECT_EQ(r[0].substr(0, std::string("╭ cat.gif ─").size()), "╭ cat.gif ─");
    EXPECT_EQ(cells_text(buffer, 76, 0, 4), " x ╮");
    EXPECT_EQ(r[1], "│https://example.org/pics/cat.gif" + std::string(46, ' ') + "│");
    // The picture gets what the border and the address line leave: 24 - 2 - 1 = 21 rows from row 2
    // and 80 - 2 = 78 columns.
    EXPECT_EQ(placements, (std::vector<ImagePlacement>{{std::string(kUrl), {1, 2, 78, 21}}}));
    EXPECT_EQ(sink.click_regions,
              (std::vector<app::ClickRegion>{{T::OverlayPanel{}, {0, 0, 80, 24}},
                                             {T::CloseOverlay{}, {76, 0, 3, 1}}}));
}

TEST_F(ImageViewer, AnimatedPauseMarkNeedsEighteenColumns) {
    view();
    load(animated());
    draw_viewer({0, 0, 17, 10});
    // One column below the limit the pause mark goes first and the close button stays. At 18
    // columns both fit beside the title.
    EXPECT_TRUE(rects_of(T::TogglePause{std::string(kUrl)}).empty());
    EXPECT_EQ(cells_text(buffer, 13, 0, 4), " x ╮");
    draw_viewer({0, 0, 18, 10});
    EXPECT_EQ(rects_of(T::TogglePause{std::string(kUrl)}), (std::vector<Rect>{{9, 0, 4, 1}}));
    EXPECT_EQ(cells_text(buffer, 9, 0, 9), " [||] x ╮");
    // The running and the paused mark take the same five columns, so the close button does not
    // move. A paused image keeps its place on the screen.
    h.app().images.previews.toggle_pause(kUrl);
    draw_viewer({0, 0, 18, 10});
    EXPECT_EQ(cells_text(buffer, 9, 0, 9), " [>]  x ╮");
    EXPECT_EQ(placements.size(), 1u);
}

TEST_F(ImageViewer, BodyLinesByPreviewState) {
    view();
    draw_viewer({10, 2, 60, 10});
    EXPECT_EQ(cells_text(buffer, 11, 4, 10), "Load image");
    EXPECT_EQ(buffer.at(11, 4).style.fg, palette::kAccent);
    // The region is as wide as the words, 10 columns, and not the whole line. While the image is
    // loading there is no region, so it cannot be asked for twice.
    EXPECT_EQ(rects_of(T::LoadImage{std::string(kUrl)}), (std::vector<Rect>{{11, 4, 10, 1}}));
    EXPECT_TRUE(placements.empty());

    auto request = h.app().images.previews.request(kUrl);
    ASSERT_TRUE(request && *request);
    draw_viewer({10, 2, 60, 10});
    EXPECT_EQ(cells_text(buffer, 11, 4, 16), "Loading image...");
    EXPECT_EQ(buffer.at(11, 4).style.fg, palette::kSecondary);
    EXPECT_TRUE(rects_of(T::LoadImage{std::string(kUrl)}).empty());

    h.app().images.previews.complete(
        {std::string(kUrl), (*request)->request_id, err(std::string(100, 'e') + "\x07")});
    draw_viewer({0, 0, 100, 10}, {0, 0, 100, 10});
    // The error is cut to 80 columns, 79 letters and the ellipsis, even though the panel has 98.
    // With the 13 columns of "Retry image: " the line and its region are 93 wide.
    const std::string shown = "Retry image: " + std::string(79, 'e') + "…";
    EXPECT_EQ(cells_text(buffer, 1, 2, 98), shown + std::string(98 - text_width(shown), ' '));
    EXPECT_EQ(rects_of(T::LoadImage{std::string(kUrl)}),
              (std::vector<Rect>{{1, 2, static_cast<std::uint16_t>(text_width(shown)), 1}}));
    EXPECT_TRUE(placements.empty());
}

TEST_F(ImageViewer, TinyViewerClosesOnAnyClick) {
    view();
    const auto r = draw_viewer({0, 0, 30, 3}, {0, 0, 30, 3});
    // Three rows are too few for a border with content, so a bare word is drawn. The second region
    // lies on top of the panel's and closes the viewer wherever it is clicked.
    EXPECT_EQ(r[0], "Image" + std::string(25, ' '));
    EXPECT_EQ(hit(sink, 20, 2), T(T::CloseOverlay{}));
    EXPECT_EQ(sink.click_regions.size(), 2u);
}

TEST_F(ImageViewer, DraftLinkShowsTheDraft) {
    open_room(7);
    h.add_room(7, "general");
    // The shared attachment is copied so that its name and bytes can be changed for this test
    // alone.
    auto prepared = std::make_shared<attachments::PreparedAttachment>(*apptest::prepared_of(2, 2));
    prepared->file_name = "snap\x1b.png";
    // One byte more than 1 KiB, so the shown size must be rounded up to 2 KiB.
    prepared->bytes = std::make_shared<const std::vector<std::uint8_t>>(1025);
    app::AttachmentDraft draft;
    draft.draft_id = 3;
    draft.prepared = prepared;
    draft.state = app::DraftState::Attached;
    h.app().attachments.drafts.emplace(ConversationKey{ConversationKey::Room{7}}, draft);
    // The link names the draft by its id, 3, while the drafts are stored by conversation. Once the
    // draft is gone the same link is handled like any other address and can be loaded.
    view(app::draft_link(3));
    const auto r = draw_viewer({0, 0, 80, 24});
    EXPECT_EQ(r[0].substr(0, std::string("╭ snap?.png ─").size()), "╭ snap?.png ─");
    EXPECT_EQ(cells_text(buffer, 1, 1, 16), "Not sent - 2 KiB");
    EXPECT_EQ(placements, (std::vector<ImagePlacement>{{"lorvane-draft:3", {1, 2, 78, 21}}}));
    // The draft gone: a plain link that was never loaded.
    h.app().attachments.drafts.clear();
    draw_viewer({0, 0, 80, 24});
    EXPECT_EQ(cells_text(buffer, 1, 1, 15), "lorvane-draft:3");
    EXPECT_EQ(cells_text(buffer, 1, 2, 10), "Load image");
    EXPECT_TRUE(placements.empty());
}

// A picker opened for search 4, with the matching session in place and room 7 as its conversation.
// Tests add results and a staged draft as they need them, so the bare fixture stands for a
// finished search without hits.
class GifPicker : public Media {
protected:
    GifPicker() {
        h.add_room(7, "general");
        open_room(7);
        h.app().connection.capabilities.insert("attachments");
        auto session = apptest::gif_session(ConversationKey{ConversationKey::Room{7}}, 4,
                                            h.app().connection.session);
        session.query = "cats";
        session.loading = false;
        h.app().gif.session = session;
        open(Overlay::Gif{4});
    }
    app::GifSession& gif() { return *h.app().gif.session; }
    // The title holds a bell character that must be shown as "?", so the summary reads "Cat? 0".
    // The default size is an odd number of bytes on purpose, as it does not divide evenly into
    // KiB.
    void results(std::size_t n, std::uint64_t size = 1500000) {
        gif().results.clear();
        for (std::size_t i = 0; i < n; ++i)
            gif().results.push_back({"id" + std::to_string(i), "Cat\x07 " + std::to_string(i),
                                     "https://media.giphy.com/a.gif", 480, 270, size});
    }
    // The draft's id is also put into the session, as that is how the picker finds it. Calling
    // this again replaces the room's draft, and the returned reference points into the map. A
    // prepared draft has 1048576 bytes, exactly 1024 KiB.
    app::AttachmentDraft& stage(app::DraftState state, bool prepared) {
        app::AttachmentDraft draft;
        draft.draft_id = 11;
        draft.state = state;
        if (prepared) {
            auto p = std::make_shared<attachments::PreparedAttachment>(*apptest::prepared_of(2, 2));
            p->bytes = std::make_shared<const std::vector<std::uint8_t>>(1048576);
            draft.prepared = p;
        }
        gif().staged_draft = 11;
        return h.app()
            .attachments.drafts.insert_or_assign(ConversationKey{ConversationKey::Room{7}}, draft)
            .first->second;
    }
    std::vector<std::string> picker(Rect area, Rect screen = {0, 0, 80, 24}) {
        reset(screen);
        draw_gif_picker(h.app(), buffer, area, sink, placements);
        return testing::rows(buffer);
    }
    // The action numbers in the order in which the regions were added. As the button tests show, 0
    // is Send, 1 is ">", 2 is "<", 3 closes and 4 pauses. The first entry comes from the border's
    // x, which is why 3 can appear twice.
    std::vector<std::uint8_t> actions() const {
        std::vector<std::uint8_t> out;
        for (const auto& r : sink.click_regions)
            if (const auto* a = r.target.get_if<T::GifAction>()) out.push_back(a->action);
        return out;
    }
};

TEST_F(GifPicker, NothingWithoutItsSearch) {
    // The overlay names search 5 while the session is search 4, so nothing may be drawn. The same
    // goes for a matching overlay whose session is gone.
    open(Overlay::Gif{5});
    picker({0, 0, 80, 24});
    EXPECT_TRUE(sink.click_regions.empty());
    open(Overlay::Gif{4});
    h.app().gif.session.reset();
    picker({0, 0, 80, 24});
    EXPECT_TRUE(sink.click_regions.empty());
}

TEST_F(GifPicker, PanelWidthAndTinyPanel) {
    // The panel is at most 100 columns wide and centred: (120 - 100) / 2 = 10. An area of 60 is
    // used in full.
    picker({0, 0, 120, 24}, {0, 0, 120, 24});
    EXPECT_EQ(sink.click_regions.front(), (app::ClickRegion{T::OverlayPanel{}, {10, 0, 100, 24}}));
    picker({5, 0, 60, 24});
    EXPECT_EQ(sink.click_regions.front(), (app::ClickRegion{T::OverlayPanel{}, {5, 0, 60, 24}}));
    const auto r = picker({0, 0, 60, 3});
    EXPECT_EQ(r[0].substr(0, 5), "GIPHY");
    // In the tiny panel a click anywhere closes the picker, and it does so through the picker's
    // own action 3 rather than a plain CloseOverlay.
    EXPECT_EQ(hit(sink, 40, 2), T(T::GifAction{4, 3}));
}

TEST_F(GifPicker, NoResults) {
    const auto r = picker({0, 0, 80, 24});
    EXPECT_EQ(r[0], "╭ GIPHY: cats " + testing::repeat("─", 62) + " x ╮");
    EXPECT_EQ(cells_text(buffer, 1, 1, 8), "#general");
    EXPECT_EQ(cells_text(buffer, 1, 2, 13), "No GIFs found");
    // Buttons that cannot be used are dimmed but keep their place. "Send  <  >  " takes 12
    // columns, so Cancel starts at 1 + 12 = 13 and is 6 wide.
    EXPECT_EQ(cells_text(buffer, 1, 22, 18), "Send  <  >  Cancel");
    EXPECT_EQ(buffer.at(1, 22).style.fg, palette::kDim);
    EXPECT_EQ(buffer.at(13, 22).style.fg, palette::kAccent);
    EXPECT_EQ(actions(), (std::vector<std::uint8_t>{3, 3}));  // the border's x and Cancel
    EXPECT_EQ(rects_of(T::GifAction{4, 3}), (std::vector<Rect>{{76, 0, 3, 1}, {13, 22, 6, 1}}));
    EXPECT_EQ(cells_text(buffer, 1, 23, 18), " Powered by GIPHY ");
}

TEST_F(GifPicker, CounterSummaryAndSizes) {
    results(25);
    gif().selection = 2;
    const auto r = picker({0, 0, 80, 24});
    // The selection counts from 0 and the counter from 1, so index 2 is shown as 3.
    EXPECT_EQ(cells_text(buffer, 70, 0, 10), " 3/25  x ╮");
    // The tilde marks a size taken from the search result. Once a prepared draft is staged, its
    // real byte count replaces the estimate and the tilde goes.
    EXPECT_EQ(cells_text(buffer, 1, 1, 34), "Cat? 2 | 480x270 | ~1465 KiB      ");
    EXPECT_EQ(cells_text(buffer, 1, 2, 32), std::string(kGifDraftGone));
    // Without a staged draft there is nothing to send or pause, but moving through the results
    // still works.
    EXPECT_EQ(actions(), (std::vector<std::uint8_t>{3, 2, 1, 3}));

    stage(app::DraftState::Attached, true);
    picker({0, 0, 80, 24});
    EXPECT_EQ(cells_text(buffer, 1, 1, 28), "Cat? 2 | 480x270 | 1024 KiB ");
    // The summary and the button row each take one of the 22 inner rows, which leaves 20 for the
    // picture.
    EXPECT_EQ(placements, (std::vector<ImagePlacement>{{"lorvane-draft:11", {1, 2, 78, 20}}}));
    EXPECT_EQ(cells_text(buffer, 1, 22, 25), "Send  <  >  Pause  Cancel");
    EXPECT_EQ(actions(), (std::vector<std::uint8_t>{3, 0, 2, 1, 4, 3}));
    h.app().attachments.drafts.begin()->second.preview_paused = true;
    picker({0, 0, 80, 24});
    EXPECT_EQ(cells_text(buffer, 1, 22, 24), "Send  <  >  Play  Cancel");
}

TEST_F(GifPicker, KibRoundUp) {
    EXPECT_EQ(kib_rounded_up(0), 0u);
    EXPECT_EQ(kib_rounded_up(1), 1u);
    EXPECT_EQ(kib_rounded_up(1024), 1u);
    EXPECT_EQ(kib_rounded_up(1025), 2u);
    // 1464 KiB are 1499136 bytes, which is too little, so the answer is 1465.
    EXPECT_EQ(kib_rounded_up(1500000), 1465u);
}

TEST_F(GifPicker, SearchingAndSendingDisableButtons) {
    results(5);
    gif().loading = true;
    picker({0, 0, 80, 24});
    EXPECT_EQ(cells_text(buffer, 1, 2, 12), "Searching...");
    // During a search the results still in the list cannot be used, and both ways to close stay.
    EXPECT_EQ(actions(), (std::vector<std::uint8_t>{3, 3}));

    gif().loading = false;
    stage(app::DraftState::Uploading, true);
    picker({0, 0, 80, 24});
    // While uploading, the Cancel button is off as well, and the remaining 3 is the border's x.
    // With previews switched off the pause button goes too.
    EXPECT_EQ(actions(), (std::vector<std::uint8_t>{3, 4}));  // only the pause button
    h.app().images.enabled = false;
    picker({0, 0, 80, 24});
    EXPECT_EQ(actions(), (std::vector<std::uint8_t>{3}));
}

// A picker running past the last row: the button row stays below the panel's top, never
// wrapping round to the first rows of the screen.
TEST_F(GifPicker, FarCornerKeepsEveryRegionWithinThePicker) {
    results(3);
    // The panel starts at row 65520 and is 24 rows high, so its bottom would be 65544. In 16 bits
    // the button row at 65542 would wrap round to row 6, which the check below rules out.
    picker({65500, 65520, 80, 24}, {65480, 65480, 55, 55});
    ASSERT_GE(sink.click_regions.size(), 3u);
    for (const auto& region : sink.click_regions)
        EXPECT_GE(region.rect.y, 65520u);
}

TEST_F(GifPicker, HitWithoutPreviewYetAndPreviewsOff) {
    results(2);
    stage(app::DraftState::Preparing, false);
    picker({0, 0, 80, 24});
    EXPECT_EQ(cells_text(buffer, 1, 2, 14), "Loading GIF...");
    // There is no pause button before the preview has been prepared, so Cancel follows the arrows
    // directly.
    EXPECT_EQ(cells_text(buffer, 1, 22, 18), "Send  <  >  Cancel");
    EXPECT_TRUE(placements.empty());

    stage(app::DraftState::Attached, true);
    h.app().images.enabled = false;
    picker({0, 0, 80, 24});
    EXPECT_EQ(cells_text(buffer, 1, 2, 16), "Preview disabled");
    EXPECT_TRUE(placements.empty());
    EXPECT_EQ(cells_text(buffer, 1, 22, 25), "Send  <  >  Pause  Cancel");
    // With previews off the pause button is shown but dimmed, since no animation is there to stop.
    EXPECT_EQ(buffer.at(13, 22).style.fg, palette::kDim);

    auto& draft = h.app().attachments.drafts.begin()->second;
    // A message on the draft takes the place of the picture line, even though the draft is
    // prepared and previews are on again.
    draft.message = "upload failed\x1b";
    h.app().images.enabled = true;
    picker({0, 0, 80, 24});
    EXPECT_EQ(cells_text(buffer, 1, 2, 14), "upload failed?");
}

TEST_F(GifPicker, ReplyLineAndShortPanels) {
    results(1);
    // The reply line goes between the summary and the picture, so what was in row 2 moves to row
    // 3. When the panel is too low, the reply and the picture give way before the summary and the
    // buttons do.
    gif().reply = app::ReplyTarget{"bob", "hello", 41};
    picker({0, 0, 80, 24});
    EXPECT_EQ(cells_text(buffer, 1, 2, 19), "Reply to bob: hello");
    EXPECT_EQ(cells_text(buffer, 1, 3, 32), std::string(kGifDraftGone));

    // Inner height 2: summary and buttons; 1: the summary alone.
    picker({0, 0, 80, 4});
    EXPECT_EQ(cells_text(buffer, 1, 1, 6), "Cat? 0");
    EXPECT_EQ(cells_text(buffer, 1, 2, 4), "Send");
    picker({0, 0, 80, 3});  // three rows are the tiny panel
    EXPECT_EQ(cells_text(buffer, 0, 0, 5), "GIPHY");
}

TEST_F(GifPicker, NarrowPanelSkipsButtonsThatDoNotFit) {
    results(2);
    stage(app::DraftState::Attached, true);
    // Inner width 19: "Pause" ends at column 18, "Cancel" would pass the edge.
    picker({0, 0, 21, 10}, {0, 0, 21, 10});
    // Pause starts after 12 columns and ends at 17, within the 19 available. Cancel would need 17
    // + 2 + 6 = 25.
    EXPECT_EQ(cells_text(buffer, 1, 8, 19), "Send  <  >  Pause  ");
    EXPECT_EQ(actions().back(), 4u);
    // Inner width 16: neither fits.
    picker({0, 0, 18, 10}, {0, 0, 18, 10});
    EXPECT_EQ(cells_text(buffer, 1, 8, 16), "Send  <  >      ");
    // With 16 columns Pause would end at 17, one too many, and Cancel at 18. The last region is
    // then the one for ">", so a skipped button leaves no region behind.
    EXPECT_EQ(actions().back(), 1u);
}

}  // namespace
}  // namespace lorvane::ui
