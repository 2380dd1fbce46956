// The radio strip: tune state, what plays and how far, listeners, skip votes, volume and the
// mute and spectrum buttons, each clickable part reported as a region.
#include <algorithm>

#include "lorvane/app/radio.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/term/rect_cuts.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/media.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {

using term::Rect;
using term::Span;

namespace {

constexpr std::string_view kRadioCapability = "radio";
constexpr std::string_view kStateOff = "off";
constexpr std::string_view kStateOn = "on";
constexpr std::string_view kStateMuted = "muted";
// These three are strip widths in columns at which more parts appear: from 50 the mute button,
// from 70 the spectrum button, skip votes, volume and room name, from 90 the listener count.
constexpr std::size_t kMuteWidthMin = 50;
constexpr std::size_t kWideRow = 70;
constexpr std::size_t kListenersRow = 90;
// Columns held back from the details so that the status text keeps room: with a strip of 100 and
// 30 fixed columns the details may use 62, which leaves the status at least 8.
constexpr std::size_t kStatusReserve = 8;

// A piece of text and the target its region reports. Without a target it reports no region and is
// drawn in the secondary colour.
struct Segment {
    std::string text;
    std::optional<app::ClickTarget> target;
};

// Also true for empty text, since the search then finds no character either.
bool blank(std::string_view text) {
    return text.find_first_not_of(' ') == std::string_view::npos;
}

std::optional<std::uint64_t> open_room(const app::App& app) {
    if (!app.conversations.current) return std::nullopt;
    const auto* room =
        std::get_if<protocol::ConversationKey::Room>(&app.conversations.current->value);
    // The open conversation may be a direct one, and then get_if gives null.
    if (room == nullptr) return std::nullopt;
    return room->room_id;
}

}  // namespace

std::string room_label(const app::App& app, std::uint64_t room_id) {
    return conversation_label(app,
                              protocol::ConversationKey{protocol::ConversationKey::Room{room_id}});
}

std::string track_time(std::uint64_t ms) {
    // Part seconds are dropped and minutes don't roll over into hours: 3725000 ms gives 62 minutes
    // and 5 seconds, shown as "62:05".
    const std::uint64_t seconds = (ms / 1000) % 60;
    return std::to_string(ms / 60000) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds);
}

std::string radio_title(std::string_view state_word) {
    return " Radio " + std::string(state_word) + " ";
}

std::string listening_text(std::uint32_t listeners) {
    return std::to_string(listeners) + " listening";
}

std::string skip_text(std::uint32_t votes, std::uint32_t needed, bool voted) {
    // The asterisk marks a vote already cast: 2, 5 and true give "skip 2/5*".
    return "skip " + std::to_string(votes) + "/" + std::to_string(needed) + (voted ? "*" : "");
}

std::string radio_volume_text(unsigned volume) {
    return "Vol " + std::to_string(volume) + "%";
}

std::optional<std::uint64_t> radio_pane_visible(const app::App& app) {
    // The tuned room comes before the capability check and the open conversation, so the strip
    // stays on it while the user reads another conversation.
    if (app.radio.room) return app.radio.room;
    if (!app.connection.capabilities.contains(std::string(kRadioCapability))) return std::nullopt;
    return open_room(app);
}

namespace {

// What the strip shows for the room, the parts that depend on its width already chosen.
struct RadioRow {
    std::string title;
    // This and the spectrum label are empty when the strip leaves the button out; an empty label
    // takes no columns and reports no region.
    std::string_view mute;
    std::string_view spectrum;
    std::string status;
    std::vector<Segment> details;
};

// The details in the order they give way: track time, listeners, skip votes, volume, room.
std::vector<Segment> radio_details(const app::App& app, std::uint64_t room,
                                   const protocol::RadioQueueState* state, std::size_t w) {
    const bool tuned = app.radio.room.has_value();
    // Null both when the room has no state and when its state has no track, so one test covers
    // both cases below.
    const protocol::RadioTrack* playing = state && state->playing ? &*state->playing : nullptr;
    std::vector<Segment> details;
    if (playing != nullptr) {
        details.push_back(
            {track_time(app::radio_position_ms(app, room)) + "/" + track_time(playing->duration_ms),
             std::nullopt});
    }
    if (state != nullptr && w >= kListenersRow) {
        details.push_back({listening_text(state->listeners), std::nullopt});
    }
    if (playing != nullptr && w >= kWideRow) {
        std::optional<app::ClickTarget> skip;
        // When tuned, radio_pane_visible returned app.radio.room, so this is the same room as the
        // argument. Otherwise, or once the vote is cast, the count remains as plain text.
        if (tuned && !state->voted) skip = app::ClickTarget::RadioSkip{*app.radio.room};
        details.push_back({skip_text(state->skip_votes, state->skip_needed, state->voted), skip});
    }
    if (tuned && w >= kWideRow) {
        details.push_back({radio_volume_text(app.radio.volume), app::ClickTarget::RadioVolume{}});
    }
    const protocol::ConversationKey room_key{protocol::ConversationKey::Room{room}};
    // Below 70 columns the name is shown only when the tuned room differs from the open
    // conversation: at 60 columns, tuned to room 7 with room 3 open, it appears. Having no open
    // conversation also counts as different.
    if (w >= kWideRow || (tuned && app.conversations.current != room_key)) {
        details.push_back({room_label(app, room), std::nullopt});
    }
    return details;
}

RadioRow radio_row(const app::App& app, std::uint64_t room, std::size_t w) {
    const bool tuned = app.radio.room.has_value();
    const auto entry = app.radio.session.states.find(room);
    const protocol::RadioQueueState* state =
        entry != app.radio.session.states.end() ? &entry->second.state : nullptr;
    const protocol::RadioTrack* playing = state && state->playing ? &*state->playing : nullptr;
    RadioRow row;
    row.title = prefix_within_width(radio_title(!tuned            ? kStateOff
                                                : app.radio.muted ? kStateMuted
                                                                  : kStateOn),
                                    w);
    // Depends on the width and the muted flag, not on being tuned, so the button is there in the
    // off state too.
    row.mute = w < kMuteWidthMin ? std::string_view() : app.radio.muted ? kRadioUnmute : kRadioMute;
    row.spectrum = tuned && w >= kWideRow ? kRadioSpectrum : std::string_view();
    // No state for the room reads as loading, a state without a track as an empty queue; only then
    // is the title safe to read through the pointer.
    row.status = state == nullptr     ? std::string(kRadioLoading)
                 : playing == nullptr ? std::string(kRadioQueueEmpty)
                                      : sanitized(playing->title, false);
    row.details = radio_details(app, room, state, w);
    return row;
}

// The details that fit in `budget` columns, each after a separator; the first one cut ends the
// row and loses its target. A space closes the row when a column is left.
struct FittedDetails {
    std::vector<Segment> segments;
    std::size_t used = 0;  // columns
};

FittedDetails fit_details(const std::vector<Segment>& details, std::size_t budget) {
    std::vector<Segment> segments;
    std::size_t used = 0;
    for (const auto& detail : details) {
        // A detail needs 3 columns for its separator and at least 1 for text. This check also
        // keeps the subtraction below from wrapping under zero.
        if (budget < used + 4) break;
        segments.push_back({std::string(kDetailSeparator), std::nullopt});
        // With a budget of 20, "1:05/3:20" takes 3 + 9 = 12 columns; "12 listening" then gets 20 -
        // 12 - 3 = 5, is cut, and ends the loop.
        std::string cut = truncate_to_width(detail.text, budget - used - 3);
        const bool changed = cut != detail.text;
        // Measured before the move on the next line empties the string.
        used += 3 + text_width(cut);
        segments.push_back({std::move(cut), changed ? std::nullopt : detail.target});
        if (changed) break;
    }
    if (used < budget && !segments.empty()) {
        segments.push_back({" ", std::nullopt});
        ++used;
    }
    return {std::move(segments), used};
}

}  // namespace

void draw_radio_pane(const app::App& app, term::Buffer& buf, Rect area, ClickSink& out) {
    const auto room = radio_pane_visible(app);
    if (!room || area.empty()) return;
    const std::size_t w = area.width;
    const bool tuned = app.radio.room.has_value();
    const RadioRow row = radio_row(app, *room, w);

    // size() counts bytes, which equal columns only while the two button labels are plain ASCII;
    // the title is measured properly because it may have been cut.
    const std::size_t fixed = text_width(row.title) + row.mute.size() + row.spectrum.size();
    const auto [segments, used] = fit_details(row.details, sat_sub(w, fixed + kStatusReserve));
    // The status takes what the other parts leave: width 100, fixed 30 and details 40 give it 30.
    // sat_sub makes it 0 when the fixed parts alone fill the strip.
    const std::size_t status_width = sat_sub(w, fixed + used);
    const std::string status_cut = truncate_to_width(row.status, status_width);

    term::Line line;
    line.style = term::fg_bg(palette::kText, palette::kHighlight);
    line.spans.emplace_back(row.title,
                            term::fg(tuned ? palette::kGreen : palette::kSecondary).with_bold());
    line.spans.emplace_back(std::string(row.mute), term::fg(palette::kAccent));
    term::Style spectrum_style = term::fg(palette::kAccent);
    if (app.radio.spectrum_enabled) spectrum_style = spectrum_style.with_bold();
    line.spans.emplace_back(std::string(row.spectrum), spectrum_style);
    // Padding to the full status width pushes the details to the right edge and keeps the columns
    // in step with the regions cut below.
    line.spans.emplace_back(pad_right(status_cut, status_width), term::fg(palette::kText));
    for (const auto& segment : segments) {
        line.spans.emplace_back(segment.text,
                                term::fg(segment.target ? palette::kAccent : palette::kSecondary));
    }
    term::draw_line(buf, area, line);

    // The clickable parts, from the left, in the columns the line gave them.
    Rect free = term::take_top(area, 1).taken;
    // Takes the next cell from the left and moves free past it. The calls must follow the order
    // and widths of the spans above, or regions drift away from their text.
    const auto next = [&](std::size_t width) {
        const auto [cell, rest] = term::split_columns(free, clamp_u16(width));
        free = rest;
        return cell;
    };
    // The cell is an argument, so next has already advanced even when the condition is false and
    // no region is reported.
    const auto push = [&](Rect cell, bool when, app::ClickTarget target) {
        if (when) out.push_click_region(cell, std::move(target));
    };
    // A title cut down to its leading space shows nothing to click, so it reports no region.
    push(next(text_width(row.title)), !blank(row.title), app::ClickTarget::RadioTune{*room});
    push(next(row.mute.size()), !row.mute.empty(), app::ClickTarget::RadioMute{});
    push(next(row.spectrum.size()), !row.spectrum.empty(), app::ClickTarget::RadioSpectrum{});
    const Rect status = next(status_width);
    // The region covers only the text, not its padding, though next consumed the whole status
    // width.
    push(term::split_columns(status, clamp_u16(text_width(status_cut))).taken, !blank(status_cut),
         app::ClickTarget::RadioQueue{*room});
    for (const auto& segment : segments) {
        // Separators and plain details must be stepped over too, so the cell is taken before the
        // target is tested.
        const Rect cell = next(text_width(segment.text));
        if (segment.target) push(cell, true, *segment.target);
    }
}

}  // namespace lorvane::ui
