// The overlay frame: box size and place, border titles, search row, selection highlight,
// scrolling and the click regions of every overlay kind drawn here.
#include <algorithm>
#include <utility>

#include "lorvane/app/voice_state.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/input.hpp"
#include "lorvane/ui/media.hpp"
#include "lorvane/ui/overlays.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"
#include "overlay_bodies.hpp"

namespace lorvane::ui {

using app::Overlay;
using term::Line;
using term::Rect;
using term::Span;

namespace {

// These kinds have a search row above the list, which costs one more row of box height and takes
// the first inner row away from the list.
bool searchable(const Overlay& overlay) {
    return overlay.is<Overlay::Emoji>() || overlay.is<Overlay::Conversations>();
}

// The box within the area, before it is cut at cell 65535.
Rect place_box(const Overlay& overlay, Rect area, std::size_t width, std::size_t height) {
    // Centres the box; width and height must not exceed the area or the unsigned subtraction
    // wraps, and draw_overlay limits both beforehand. A box of 60 in an area of 80 at column 0
    // starts at column 10.
    std::size_t left = area.x + (area.width - width) / 2;
    std::size_t top = area.y + (area.height - height) / 2;
    // The action menu opens at its own cell instead of the centre, pulled back as far as needed to
    // fit. At column 70, a box 24 wide in an area of 80 moves to column 56.
    if (const auto* menu = overlay.get_if<Overlay::MessageActions>()) {
        const std::size_t max_left = area.x + (area.width - width);
        const std::size_t max_top = area.y + (area.height - height);
        left = std::clamp<std::size_t>(menu->column, area.x, max_left);
        top = std::clamp<std::size_t>(menu->row, area.y, max_top);
    }
    const std::size_t x = std::min<std::size_t>(left, 0xFFFF);
    const std::size_t y = std::min<std::size_t>(top, 0xFFFF);
    // The size is cut as well, so that position plus size stays within 16 bits.
    return Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                clamp_u16(std::min(width, 0xFFFF - x)), clamp_u16(std::min(height, 0xFFFF - y))};
}

// The item of each line, and the first and one-past-last line of each item.
struct FlatLines {
    std::vector<Line> lines;
    // Parallel to lines: both grow together, and a click on a line finds its item here.
    std::vector<std::size_t> item_of_line;
    std::vector<std::pair<std::size_t, std::size_t>> item_lines;
};

// Moves the lines out of the body, so body.items must not be read for text afterwards; title, hint
// and selection stay usable. A selected index past the last item highlights nothing.
FlatLines flatten(OverlayBody& body, std::size_t inner_width) {
    FlatLines flat;
    for (std::size_t i = 0; i < body.items.size(); ++i) {
        const std::size_t first = flat.lines.size();
        const bool highlighted = body.selectable && i == body.selected;
        for (auto& line : body.items[i]) {
            if (highlighted) {
                for (auto& span : line.spans)
                    span.style = span.style.with_bg(palette::kHighlight);
                // Blanks carry the highlight to the right edge: a line of 20 columns in 58 gets 38
                // more. A line that already fills the width is left alone, which also avoids a
                // wrapped length.
                const std::size_t width = line.width();
                if (width < inner_width) {
                    line.spans.emplace_back(std::string(inner_width - width, ' '),
                                            term::Style{}.with_bg(palette::kHighlight));
                }
            }
            flat.lines.push_back(std::move(line));
            flat.item_of_line.push_back(i);
        }
        flat.item_lines.emplace_back(first, flat.lines.size());
    }
    return flat;
}

// The columns of each span of a line from `left`, cut to `width`.
template <class F>
void for_each_span_cell(const Line& line, std::uint16_t left, std::size_t width, F&& f) {
    // The rects have y 0, and the caller puts in the real row. For spans of 4, 8 and 6 columns cut
    // to 15, the widths are 4, 8 and 3; spans that start past the cut are skipped.
    std::size_t used = 0;
    for (const auto& span : line.spans) {
        const std::size_t w = span.width();
        if (used < width)
            f(span, Rect{clamp_u16(left + used), 0, clamp_u16(std::min(w, width - used)), 1});
        used += w;
    }
}

// Handles one visible line. The item index counts the body's items, headings included, so the
// offsets below must stay in step with the order in which the body functions build them.
void push_row_regions(const app::App& app, const Overlay& overlay, const Line& line,
                      std::size_t item, Rect row, ClickSink& out, bool emoji_results) {
    using T = app::ClickTarget;
    // The buttons are found by comparing span text, so they have to be drawn as whole spans with
    // exactly these labels. The rest of the dialog's rows gets no item region.
    if (overlay.is<Overlay::RetryConfirm>()) {
        for_each_span_cell(line, row.x, row.width, [&](const Span& span, Rect cells) {
            cells.y = row.y;
            if (span.text == kRetryButton) out.push_click_region(cells, T::OverlayItem{1});
            if (span.text == kCancelButton) out.push_click_region(cells, T::OverlayItem{0});
        });
        return;
    }
    if (!overlay.is<Overlay::Emoji>() || emoji_results) {
        out.push_click_region(row, T::OverlayItem{item});
    }
    // Comes on top of the general item region. The bound keeps rows beyond the action table from
    // getting an action.
    if (overlay.is<Overlay::MessageActions>() && item < kMessageActions.size()) {
        out.push_click_region(row, T::MessageAction{static_cast<std::uint8_t>(item)});
    }
    if (const auto* voice = overlay.get_if<Overlay::VoiceMembers>()) {
        // The first item is the row of buttons. Their places are computed again from the label
        // widths, so the order and spacing must equal what the body draws.
        if (item == 0) {
            std::size_t used = 0;
            for (const auto& button : voice_buttons(app, voice->room)) {
                // A skipped button does not add to used, so the next one takes its columns.
                if (button.target.is<T::VoiceMembers>()) continue;
                const std::size_t w = text_width(button.label);
                if (used < row.width) {
                    out.push_click_region(
                        {clamp_u16(row.x + used), row.y,
                         clamp_u16(std::min<std::size_t>(w, row.width - used)), 1},
                        button.target);
                }
                used += w;
            }
            return;
        }
        const auto participants = sorted_participants(app, voice->room);
        // Item 1 is the first participant. The check covers items past the list, and also a line
        // without spans, for which there is no last span to measure from.
        if (item - 1 >= participants.size() || line.spans.empty()) return;
        const auto& p = participants[item - 1];
        // The user's own row gets no volume region.
        if (app.connection.own_name && *app.connection.own_name == p.user) return;
        std::size_t others = 0;
        // Adds up the spans before the last one; the region runs from there to the end of the row.
        // With spans of 2, 20 and 10 in a row of 58 it starts at column 22 and is 36 wide.
        for (std::size_t i = 0; i + 1 < line.spans.size(); ++i)
            others += line.spans[i].width();
        if (others >= row.width) return;
        out.push_click_region({clamp_u16(row.x + others), row.y, clamp_u16(row.width - others), 1},
                              T::VoiceUserVolume{p.user});
    }
    // Two lists follow each other, each led by a row that stands for no particular device. With 2
    // inputs and 3 outputs, item 1 is the input without a device, 2 and 3 are inputs, 5 is the
    // output without a device and 6 to 8 are outputs; items 0 and 4 get no device region.
    if (overlay.is<Overlay::VoiceDevices>() && app.voice.devices_listed) {
        const std::size_t n = app.voice.input_devices.size();
        const std::size_t m = app.voice.output_devices.size();
        if (item == 1) out.push_click_region(row, T::VoiceInputDevice{std::nullopt});
        if (item >= 2 && item <= n + 1) {
            out.push_click_region(row, T::VoiceInputDevice{app.voice.input_devices[item - 2]});
        }
        if (item == n + 3) out.push_click_region(row, T::VoiceOutputDevice{std::nullopt});
        if (item >= n + 4 && item <= n + 3 + m) {
            out.push_click_region(row,
                                  T::VoiceOutputDevice{app.voice.output_devices[item - n - 4]});
        }
    }
}

}  // namespace

// The widest box for each kind, borders included. Zero marks a kind that draw_overlay does not
// draw, and a kind added to the variant without a case here ends up there too.
std::uint16_t overlay_width_cap(const Overlay& overlay) {
    return std::visit(Overloaded{
                          [](const Overlay::Emoji&) -> std::uint16_t { return 60; },
                          [](const Overlay::MessageActions&) -> std::uint16_t { return 24; },
                          [](const Overlay::Conversations&) -> std::uint16_t { return 52; },
                          [](const Overlay::Reactions&) -> std::uint16_t { return 38; },
                          [](const Overlay::Members&) -> std::uint16_t { return 40; },
                          [](const Overlay::RadioQueue&) -> std::uint16_t { return 72; },
                          [](const Overlay::VoiceMembers&) -> std::uint16_t { return 60; },
                          [](const Overlay::VoiceDevices&) -> std::uint16_t { return 64; },
                          [](const Overlay::Rooms&) -> std::uint16_t { return 54; },
                          [](const Overlay::Help&) -> std::uint16_t { return 64; },
                          [](const Overlay::Notices&) -> std::uint16_t { return 68; },
                          [](const Overlay::RetryConfirm&) -> std::uint16_t { return 56; },
                          [](const auto&) -> std::uint16_t { return 0; },
                      },
                      overlay.value);
}

// The offset starts from a base that brings the selected item into view, and the user's scroll is
// added to it. With 50 lines, 10 rows and a selection of [24, 26), the base is 16 and the limit
// 24, so scroll 5 gives offset 21 and scroll 100 gives 40. An item taller than the list is shown
// from its first line.
OverlayScroll overlay_scroll_limit(std::uint64_t total_lines, std::uint64_t rows,
                                   std::optional<SelectedLines> selected,
                                   std::uint64_t user_scroll) {
    const std::uint64_t base =
        selected ? std::min(selected->first, sat_sub(selected->end, rows)) : 0;
    const std::uint64_t limit = sat_sub(sat_sub(total_lines, rows), base);
    return {base + std::min(limit, user_scroll), limit};
}

// Each body is built for the width inside the borders. The kinds listed here and in
// overlay_width_cap have to match, or a kind would get a box with nothing in it.
OverlayBody draw_overlay_body(const app::App& app, std::uint16_t inner_width) {
    const std::size_t w = inner_width;
    return std::visit(
        Overloaded{
            [&](const Overlay::Help&) { return help_body(w); },
            [&](const Overlay::MessageActions& m) { return message_actions_body(m); },
            [&](const Overlay::Reactions& r) { return reactions_body(app, r, w); },
            [&](const Overlay::Emoji& e) { return emoji_body(app, e, w); },
            [&](const Overlay::Conversations& c) { return finder_body(app, c, w); },
            [&](const Overlay::Rooms& r) { return rooms_body(app, r, w); },
            [&](const Overlay::Members&) { return members_body(app, w); },
            [&](const Overlay::VoiceMembers& v) { return voice_members_body(app, v, w); },
            [&](const Overlay::VoiceDevices&) { return devices_body(app, w); },
            [&](const Overlay::RadioQueue& r) { return radio_queue_body(app, r, w); },
            [&](const Overlay::Notices& n) { return notices_body(app, n, w); },
            [&](const Overlay::RetryConfirm& r) { return retry_body(app, r, w); },
            [](const auto&) { return OverlayBody{}; },
        },
        app.overlay.current.value);
}

// Draws the current overlay and returns how far the user can scroll, or 0 if nothing was drawn.
// The width is settled first, because the body wraps to it, and the number of lines it yields then
// sets the height.
std::uint64_t draw_overlay(const app::App& app, term::Frame& frame, Rect area, ClickSink& out) {
    const Overlay& overlay = app.overlay.current;
    const std::uint16_t cap = overlay_width_cap(overlay);
    // Below 3 by 3 cells the borders would leave no cell inside.
    if (cap == 0 || area.width < 3 || area.height < 3) return 0;
    term::Buffer& buf = frame.buffer();

    const std::size_t box_width = std::min(area.width, cap);
    OverlayBody body = draw_overlay_body(app, clamp_u16(box_width - 2));
    std::size_t total = 0;
    for (const auto& item : body.items)
        total += item.size();
    const bool search = searchable(overlay);
    // Two rows go to the borders and a third to the search row, so 10 lines with search want 13
    // rows. The minimum of 5 gives way in turn when the area is lower than that.
    const std::size_t wanted = std::max<std::size_t>(
        std::min<std::size_t>(sat_add<std::size_t>(total, search ? 3 : 2), 0xFFFF), 5);
    // From 12 rows up, two stay free around the box: 24 rows allow 22.
    const std::size_t room = area.height >= 12 ? area.height - 2u : area.height;
    const std::size_t box_height = std::min({wanted, room, kOverlayMaxHeight});
    const Rect box = place_box(overlay, area, box_width, box_height);

    // The region for the whole box is pushed before those for the close button and the rows inside
    // it.
    out.push_click_region(box, app::ClickTarget::OverlayPanel{});
    buf.clear(box);
    buf.fill(box, palette::kBase);

    const bool narrow = area.width < 5;
    const std::string_view close = narrow ? kCloseButtonNarrow : kCloseButton;
    const std::size_t inner_width = sat_sub<std::size_t>(box.width, 2);
    PanelSpec spec;
    spec.border_style = term::fg(palette::kAccent);
    spec.top_left = {Span(body.title, term::fg(palette::kAccent).with_bold())};
    // The right title is fitted to what the close button leaves over, since the button is appended
    // after it and must not be pushed out.
    spec.top_right = fit_spans(body.title_right, sat_sub<std::size_t>(inner_width, narrow ? 2 : 4));
    spec.top_right.emplace_back(std::string(close), term::fg(palette::kSecondary));
    spec.bottom_left = {Span(body.hint, term::fg(palette::kSecondary))};
    const Rect inner = draw_panel(buf, spec, box);
    if (box.y != 0xFFFF && box.right() != close.size()) {
        const std::uint16_t len = clamp_u16(close.size());
        // Ends one cell before the right edge of the box, leaving out the corner.
        out.push_click_region(
            {clamp_u16(sat_sub<std::size_t>(box.right(), len + 1u)), box.y, len, 1},
            app::ClickTarget::CloseOverlay{});
    }

    Rect list = inner;
    if (search && inner.height > 0) {
        const std::uint16_t prompt = std::min<std::uint16_t>(3, inner.width);
        buf.set_string(inner.x, inner.y, kSearchPrompt, term::fg(palette::kAccent), prompt);
        // A temporary field filled from the stored query at each draw; the overlay state keeps the
        // text itself.
        input::TextField field;
        if (const auto* e = overlay.get_if<Overlay::Emoji>()) field.set_text(e->query);
        if (const auto* c = overlay.get_if<Overlay::Conversations>()) field.set_text(c->query);
        // The first three columns belong to the prompt, so a narrower box shows no query.
        if (inner.width > 3) {
            draw_text_input(frame, field,
                            {term::sat_add16(inner.x, 3), inner.y,
                             static_cast<std::uint16_t>(inner.width - 3), 1},
                            false, true, palette::kBase, false);
        }
        list = {inner.x, term::sat_add16(inner.y, 1), inner.width,
                static_cast<std::uint16_t>(inner.height - 1)};
    }

    FlatLines flat = flatten(body, inner.width);
    std::optional<SelectedLines> selected;
    // The range stays unset when the selection points past the items, and the list then scrolls
    // from its first line.
    if (body.selectable && body.selected < flat.item_lines.size()) {
        selected = SelectedLines{flat.item_lines[body.selected].first,
                                 flat.item_lines[body.selected].second};
    }
    const auto scroll =
        overlay_scroll_limit(flat.lines.size(), list.height, selected, app.overlay.scroll);
    // Holds the start within the lines, so that the pointer and the count below stay valid for an
    // empty list too.
    const std::size_t first = std::min<std::size_t>(scroll.offset, flat.lines.size());
    const std::size_t count = std::min<std::size_t>(flat.lines.size() - first, list.height);
    term::draw_lines(buf, list, std::span<const Line>(flat.lines.data() + first, count),
                     palette::kBase);

    // The emoji picker's rows are clickable only while they are results.
    const bool emoji_results = overlay.is<Overlay::Emoji>() && body.selectable;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t y = list.y + i;
        if (y >= 0xFFFF) break;
        // Lines are looked up by their scrolled index, while the row on screen counts from the top
        // of the list.
        push_row_regions(app, overlay, flat.lines[first + i], flat.item_of_line[first + i],
                         {list.x, static_cast<std::uint16_t>(y), list.width, 1}, out,
                         emoji_results);
    }
    return scroll.limit;
}

}  // namespace lorvane::ui
