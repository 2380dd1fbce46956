// The radio queue overlay: listeners and skip votes, the playing track and the queue.
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/media.hpp"
#include "lorvane/ui/overlays.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"
#include "overlay_bodies.hpp"

namespace lorvane::ui {

using term::Line;
using term::Span;

namespace {

constexpr std::string_view kNowPosition = "Now";

// Each wrapped part becomes a line in the same style, so long titles run over several lines
// instead of being cut.
std::vector<Line> wrapped(std::string_view text, std::size_t width, term::Style style) {
    std::vector<Line> lines;
    for (auto& part : wrap_text(text, width))
        lines.push_back(Line({Span(std::move(part), style)}));
    return lines;
}

}  // namespace

std::string radio_queue_title(std::string_view label) {
    return " radio " + std::string(label) + " ";
}

// For example "3 listening | Skip votes: 1/2 (you voted)"; the last part appears only if
// state.voted is set.
std::string radio_queue_header(const protocol::RadioQueueState& state) {
    return std::to_string(state.listeners) +
           " listening | Skip votes: " + std::to_string(state.skip_votes) + "/" +
           std::to_string(state.skip_needed) + (state.voted ? " (you voted)" : "");
}

// The number in brackets is the track id, as in "2. [17] Title", and is unrelated to the position
// before it.
std::string queue_track_title(std::string_view position, const protocol::RadioTrack& track) {
    return std::string(position) + " [" + std::to_string(track.track_id) + "] " +
           sanitized(track.title, false);
}

std::string queue_track_detail(const protocol::RadioTrack& track) {
    return track_time(track.duration_ms) + " | added by " + sanitized(track.added_by, false);
}

// Shows the header, then the playing track, then the queue. A room without an entry in the session
// states gets a loading line instead.
OverlayBody radio_queue_body(const app::App& app, const app::Overlay::RadioQueue& queue,
                             std::size_t width) {
    OverlayBody body;
    body.title = radio_queue_title(room_label(app, queue.room_id));
    body.hint = std::string(kScrollHint);
    const auto entry = app.radio.session.states.find(queue.room_id);
    if (entry == app.radio.session.states.end()) {
        body.items.push_back(dim_item(kLoadingRadioQueue, palette::kSecondary));
        return body;
    }
    const auto& state = entry->second.state;
    const term::Style dim = term::fg(palette::kSecondary);
    body.items.push_back(wrapped(radio_queue_header(state), width, dim));
    if (!state.playing) body.items.push_back(dim_item(kNothingPlaying, palette::kSecondary));
    // Adds a track as one item, with the detail lines after the title lines, so that both stay
    // together in the list.
    const auto push_track = [&](const protocol::RadioTrack& track, std::string position) {
        // A queue entry with the id of the playing track is shown as "Now" in green and loses its
        // number. The test on state.playing comes first because it may be empty.
        const bool now = state.playing && track.track_id == state.playing->track_id;
        if (now) position = std::string(kNowPosition);
        auto lines =
            wrapped(queue_track_title(position, track), width,
                    now ? term::fg(palette::kGreen).with_bold() : term::fg(palette::kText));
        for (auto& line : wrapped(queue_track_detail(track), width, dim))
            lines.push_back(std::move(line));
        body.items.push_back(std::move(lines));
    };
    if (state.playing) push_track(*state.playing, std::string(kNowPosition));
    // Positions count from 1 and follow the index in the queue, so the first entry is "1.".
    for (std::size_t i = 0; i < state.queue.size(); ++i)
        push_track(state.queue[i], std::to_string(i + 1) + ".");
    // Depends on the queue alone, so the line can also appear below a playing track.
    if (state.queue.empty()) body.items.push_back(dim_item(kQueueEmpty, palette::kSecondary));
    return body;
}

}  // namespace lorvane::ui
