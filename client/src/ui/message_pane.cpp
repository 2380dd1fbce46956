/*
 * Works out what the message pane shows, where it sits on screen and what can be clicked in it,
 * then paints it. Line numbers are absolute within the laid-out conversation: place_pane picks the
 * top line from scroll and selection, and fill_pane asks the cache for that window and maps its
 * lines to screen cells. Painting is a separate step that reads nothing but MessagePaneContent.
 * MessageLineCache is the shared state, and it has to be updated for the current text width before
 * its lines or slots are read. The MessagePaneKept variant compares the new place with the last
 * frame and skips the fill when they match.
 */
#include "lorvane/ui/message_pane.hpp"

#include <algorithm>

#include "lorvane/app/conversations.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/screen.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {

using term::Rect;
using term::sat_add16;
using term::Span;
using term::Style;

namespace {

Style title_style() {
    return term::fg(palette::kAccent).with_bold();
}

// The rect of rows [first, end) of the window, `columns` wide from column `x` of the text area.
Rect area_rect(Rect text, std::size_t top, std::size_t x, std::size_t columns, std::size_t first,
               std::size_t end) {
    // Needs top <= first <= end, as the subtractions are unsigned and would wrap. With text.y 5,
    // top 100 and lines [103, 106), the result starts at row 8 and is 3 rows high.
    return Rect{sat_add16(text.x, clamp_u16(x)), sat_add16(text.y, clamp_u16(first - top)),
                clamp_u16(columns), clamp_u16(end - first)};
}

// A half-open range of absolute lines. An end below first is a legal value and means nothing is
// visible, so test empty() before subtracting.
struct Visible {
    std::size_t first = 0;
    std::size_t end = 0;
    bool empty() const { return end <= first; }
};

// Intersects [first, end) with the window without normalising the result. With top 12 and 20 rows,
// lines [10, 14) give [12, 14), while [2, 5) gives [12, 5), which empty() reports as empty.
Visible visible_part(std::size_t first, std::size_t end, std::size_t top, std::size_t rows) {
    return {std::max(first, top), std::min(end, top + rows)};
}

// Handles the slot's link line and its image rows separately, since either can be scrolled out
// while the other is in view. Besides adding regions it may rewrite a line of the window, so it
// has to run before the lines are moved into the content.
void push_slot_regions(const MessageExtent& extent, const ImageSlot& slot, Rect text,
                       std::size_t top, MessageWindow& window, MessagePaneOutput& out,
                       ClickSink& sink) {
    const std::size_t rows = text.height;
    if (slot.link_line >= top && slot.link_line < top + rows) {
        const auto row = [&](std::size_t x, std::size_t w) {
            return area_rect(text, top, x, w, slot.link_line, slot.link_line + 1);
        };
        // The regions on the link line are all one row high and differ in their columns; the hide
        // and pause ones exist only when the slot has those controls.
        sink.push_click_region(row(slot.x, slot.width),
                               app::ClickTarget::ImagePreview{extent.message_id, slot.url});
        if (slot.hide) {
            sink.push_click_region(row(slot.hide->first, slot.hide->end - slot.hide->first),
                                   app::ClickTarget::HidePreview{slot.url});
        }
        if (slot.pause_toggle) {
            sink.push_click_region(
                row(slot.pause_toggle->first, slot.pause_toggle->end - slot.pause_toggle->first),
                app::ClickTarget::TogglePause{slot.url});
        }
    }
    const Visible part = visible_part(slot.rows_first, slot.rows_end, top, rows);
    // Zero columns means there is no image area to click or paint, even if the slot has rows.
    if (part.empty() || slot.columns == 0) return;
    const Rect image = area_rect(text, top, slot.x, slot.columns, part.first, part.end);
    sink.push_click_region(image, app::ClickTarget::ImagePreview{extent.message_id, slot.url});
    // Only an image whose rows all lie in the window gets a placement. With top 100 and 20 rows,
    // rows [108, 120) are placed, but [112, 124) falls through to the text notice.
    if (slot.rows_first >= top && slot.rows_end <= top + rows) {
        out.image_placements.push_back(ImagePlacement{slot.url, image});
        return;
    }
    // An image cut by an edge is not painted; its first visible row says so.
    term::Line& line = window.lines[part.first - window.first_line];
    // Built aside because it takes over the style of the line it replaces. The old spans of that
    // row are dropped, and the blanks move the notice to the column where the image would start.
    term::Line replaced;
    replaced.style = line.style;
    replaced.spans.emplace_back(std::string(slot.x, ' '));
    replaced.spans.emplace_back(truncate_to_width(kPartiallyVisible, slot.width),
                                term::fg(palette::kSecondary));
    line = std::move(replaced);
}

}  // namespace

std::string server_title(std::string_view server_name) {
    return " " + std::string(server_name) + " ";
}
std::string room_title(std::string_view name) {
    return " #" + std::string(name) + " ";
}
std::string topic_title(std::string_view topic) {
    return "· " + std::string(topic) + " ";
}
std::string direct_title(std::string_view peer) {
    return " @" + std::string(peer) + " ";
}
// For 3 of 12 members this gives " 3/12 online "; the outer blanks keep the text off the border or
// its neighbours.
std::string online_count_text(std::size_t online, std::size_t members) {
    return " " + std::to_string(online) + "/" + std::to_string(members) + " online ";
}
std::string member_count_text(std::uint32_t members) {
    return " " + std::to_string(members) + " members ";
}
std::string new_below_text(std::uint32_t count) {
    return " ↓ " + std::to_string(count) + " new · Esc ";
}

// Fills three groups of spans: left names the conversation, right counts room members, status
// holds a hint. A room that find_room does not know leaves left and right empty, so callers must
// accept empty groups.
MessagePaneTitle message_pane_title(const app::App& app) {
    MessagePaneTitle t;
    const Style secondary = term::fg(palette::kSecondary);
    // With no conversation open the server's name stands in as the title. Names and topics go
    // through sanitized before they become spans.
    if (!app.conversations.current) {
        t.left.emplace_back(server_title(sanitized(app.connection.server_name, false)),
                            title_style());
    } else if (const auto* room = std::get_if<protocol::ConversationKey::Room>(
                   &app.conversations.current->value)) {
        if (const app::RoomEntry* entry = app::find_room(app, room->room_id)) {
            t.left.emplace_back(room_title(sanitized(entry->info.name, false)), title_style());
            if (!entry->info.topic.empty()) {
                t.left.emplace_back(topic_title(sanitized(entry->info.topic, false)), secondary);
            }
            // The online figure needs the member list itself; until that is loaded, the total from
            // the room info is shown instead.
            if (entry->members_loaded) {
                const auto online = static_cast<std::size_t>(
                    std::count_if(entry->members.begin(), entry->members.end(),
                                  [](const protocol::RoomMember& m) { return m.online; }));
                t.right.emplace_back(online_count_text(online, entry->members.size()), secondary);
            } else {
                t.right.emplace_back(member_count_text(entry->info.member_count), secondary);
            }
        }
    } else {
        const auto& peer =
            std::get<protocol::ConversationKey::Direct>(app.conversations.current->value).peer;
        t.left.emplace_back(direct_title(sanitized(peer, false)), title_style());
        // A peer without a presence entry gets no mark at all, which keeps unknown apart from
        // offline.
        if (auto it = app.members.presence.find(peer); it != app.members.presence.end()) {
            t.left.emplace_back(std::string(it->second ? kOnlineMark : kOfflineMark),
                                term::fg(it->second ? palette::kGreen : palette::kDim));
        }
    }

    std::optional<app::ConversationSummary> summary;
    if (app.conversations.current)
        summary = app::conversation_summary(app, *app.conversations.current);
    // One status at most, by priority: a selection hides the new-message count, and that count
    // hides the plain scrolled hint.
    if (app.conversations.selected_message_id) {
        t.status.emplace_back(std::string(kSelectionHint), term::fg(palette::kAccent));
    } else if (summary && summary->new_below > 0) {
        t.status.emplace_back(new_below_text(summary->new_below), term::fg(palette::kAccent));
    } else if (summary && summary->scroll > 0) {
        t.status.emplace_back(std::string(kScrolledHint), secondary);
    }
    return t;
}

// Painting, placing and message_view_geometry all take the text area from here, so wrapping width,
// click regions and painted cells agree. Without roomy the top row is kept for the header: a rect
// of 80 by 24 at 0,0 gives 79 by 23 at 1,1.
Rect message_text_area(Rect rect, bool roomy) {
    Rect inner = rect;
    if (roomy) {
        inner = panel_inner(rect);
    } else if (rect.height > 0) {
        inner = Rect{rect.x, sat_add16(rect.y, 1), rect.width,
                     static_cast<std::uint16_t>(rect.height - 1)};
    }
    // One column is left blank at the left edge, unless that would use up the last column there
    // is.
    if (inner.width >= 2) {
        inner = Rect{sat_add16(inner.x, 1), inner.y, static_cast<std::uint16_t>(inner.width - 1),
                     inner.height};
    }
    return inner;
}

MessagePaneOutput draw_message_pane(const app::App& app, term::Buffer& buf, Rect rect, bool roomy,
                                    MessageLineCache& cache) {
    MessagePaneContent content;
    MessagePaneOutput out = message_pane(app, rect, roomy, cache, content);
    paint_message_pane(buf, content);
    return out;
}

// Works from the content alone, without the app or the cache, so kept content can be painted again
// as it is.
void paint_message_pane(term::Buffer& buf, const MessagePaneContent& content) {
    const Rect rect = content.rect;
    if (rect.empty()) return;
    const MessagePaneTitle& title = content.title;
    if (content.roomy) {
        PanelSpec spec;
        spec.top_left = title.left;
        spec.top_right = title.right;
        spec.bottom_right = title.status;
        spec.border_style = term::fg(palette::kBorder);
        draw_panel(buf, spec, rect);
    } else {
        // The one-row header has no bottom border to carry the status, so a status takes the place
        // of the right-hand text.
        const auto& right = title.status.empty() ? title.right : title.status;
        auto [left, fitted_right] = fit_left_right(title.left, right, rect.width);
        std::vector<Span> header = std::move(left);
        // Blanks push the right part to the edge: in 40 columns, a left part of 12 and a right
        // part of 10 leave 18. The saturating subtraction gives no blanks rather than a wrapped
        // length when the two parts fill the row.
        header.emplace_back(std::string(
            sat_sub(std::size_t{rect.width}, spans_width(header) + spans_width(fitted_right)),
            ' '));
        header.insert(header.end(), fitted_right.begin(), fitted_right.end());
        term::draw_spans(buf, rect.x, rect.y, header, rect.width);
    }
    const Rect text = message_text_area(rect, content.roomy);
    for (std::size_t i = 0; i < content.lines.size() && i < text.height; ++i) {
        term::draw_line(buf, Rect{text.x, sat_add16(text.y, clamp_u16(i)), text.width, 1},
                        content.lines[i]);
    }
}

namespace {

// Where the pane stands this frame, before its lines are asked for.
struct PanePlace {
    MessagePaneTitle title;
    Rect text;
    std::size_t rows = 0;
    std::size_t total = 0;
    // The top line when the view rests at the bottom; 0 when everything fits.
    std::size_t last_top = 0;
    std::size_t top = 0;
};

// Settles the top line without fetching any lines, which lets the caller compare it with the last
// frame first.
PanePlace place_pane(const app::App& app, Rect rect, bool roomy, MessageLineCache& cache) {
    PanePlace p;
    p.title = message_pane_title(app);
    p.text = message_text_area(rect, roomy);
    p.rows = p.text.height;

    // This update comes before every other use of the cache in a frame: the totals, the selected
    // range and the later window all depend on this width and day.
    const MessageOutline outline = cache.update(app, p.text.width, app_today(app));
    p.total = outline.total_lines;
    p.last_top = sat_sub(p.total, p.rows);
    std::uint64_t scroll = 0;
    if (app.conversations.current) {
        if (const auto summary = app::conversation_summary(app, *app.conversations.current))
            scroll = summary->scroll;
    }
    // Scroll counts lines up from the bottom. With 100 lines and 20 rows last_top is 80, so scroll
    // 15 gives top 65 and scroll 500 stops at 0. The minimum is taken in 64 bits, before the cast
    // could cut the value.
    std::size_t top =
        p.last_top - static_cast<std::size_t>(std::min<std::uint64_t>(scroll, p.last_top));
    // The selected message overrides the scroll if part of it lies outside the window.
    if (const auto& sel = outline.selected_range) {
        if (sel->first < top) {
            top = sel->first;
        } else if (sel->end > top + p.rows) {
            // Moves down just far enough: with 20 rows and top 65, a selection of [83, 88) gives
            // top 68. One taller than the pane, such as [83, 110), gives 83, so its beginning is
            // shown.
            top = std::min(sel->first, sat_sub(sel->end, p.rows));
        }
    }
    p.top = top;
    return p;
}

// Expects the cache to be updated already by place_pane. Regions are pushed from the whole pane to
// the message to its images and reactions, so the narrower ones come later in the list.
MessagePaneOutput fill_pane(const app::App& app, Rect rect, MessageLineCache& cache,
                            const PanePlace& place, MessagePaneContent& content) {
    MessagePaneOutput out;
    const Rect text = place.text;
    const std::size_t rows = place.rows;
    const std::size_t top = place.top;

    ClickSink sink;
    sink.push_click_region(rect, app::ClickTarget::MessagePane{});
    MessageWindow window = cache.window(app, top, rows);
    for (const auto& extent : window.extents) {
        const Visible part = visible_part(extent.first_line, extent.end_line, top, rows);
        if (!part.empty()) {
            sink.push_click_region(area_rect(text, top, 0, text.width, part.first, part.end),
                                   app::ClickTarget::Message{extent.message_id});
        }
        // Runs even if the message has no visible part, as push_slot_regions does its own test
        // against the window.
        for (const auto& slot : extent.images)
            push_slot_regions(extent, slot, text, top, window, out, sink);
        for (const auto& chip : extent.reactions) {
            // Skipping chips that start past the right edge also keeps text.width - chip.x from
            // wrapping. In 79 columns, a chip at 70 that is 12 wide is cut to 9.
            if (chip.line < top || chip.line >= top + rows || chip.x >= text.width) continue;
            sink.push_click_region(
                area_rect(text, top, chip.x, std::min<std::size_t>(chip.width, text.width - chip.x),
                          chip.line, chip.line + 1),
                app::ClickTarget::Reaction{extent.message_id, chip.key});
        }
    }

    if (window.lines.size() > rows) window.lines.resize(rows);
    content.lines = std::move(window.lines);

    // The scroll value that would give the top line shown: last_top 80 and top 68 make 12. It
    // differs from the stored scroll when the selection moved the window.
    out.selection_scroll = place.last_top >= top ? place.last_top - top : 0;
    out.click_regions = std::move(sink.click_regions);
    out.viewport = MessageViewport{rows, place.total};
    return out;
}

}  // namespace

// Rebuilds everything on each call. The content is reset first, so an empty rect leaves no lines
// of an earlier frame behind.
MessagePaneOutput message_pane(const app::App& app, Rect rect, bool roomy, MessageLineCache& cache,
                               MessagePaneContent& content) {
    content = MessagePaneContent{};
    content.rect = rect;
    content.roomy = roomy;
    if (rect.empty()) return {};
    PanePlace place = place_pane(app, rect, roomy, cache);
    // The title can be moved out here because fill_pane does not read it from the place.
    content.title = std::move(place.title);
    return fill_pane(app, rect, cache, place, content);
}

void message_pane(const app::App& app, Rect rect, bool roomy, MessageLineCache& cache,
                  MessagePaneKept& kept) {
    MessagePaneContent content;
    content.rect = rect;
    content.roomy = roomy;
    MessagePaneOutput out;
    // Zero stands for no window. An empty rect stores it, which forces a full rebuild on the next
    // non-empty frame.
    std::uint64_t window = 0;
    std::size_t total = 0;
    if (!rect.empty()) {
        PanePlace place = place_pane(app, rect, roomy, cache);
        // The same place over the same lines as the last frame: the same content and output.
        // The window's key holds its first line, which is never past the total.
        if (kept.window != 0 && kept.content.rect == rect && kept.content.roomy == roomy &&
            kept.total == place.total && kept.content.title == place.title &&
            cache.same_window(app, place.top, place.rows) == kept.window) {
            return;
        }
        content.title = std::move(place.title);
        out = fill_pane(app, rect, cache, place, content);
        // Read after fill_pane, since that is where the cache hands out the window this key
        // belongs to.
        window = cache.last_window();
        total = place.total;
    }
    // The generation counts changes of painted content, so a rebuild that ends in equal content
    // does not raise it. The output is replaced either way, because click regions or placements
    // can differ under equal lines.
    if (!(content == kept.content)) {
        kept.content = std::move(content);
        ++kept.generation;
    }
    kept.output = std::move(out);
    kept.window = window;
    kept.total = total;
}

// Repeats the layout of the real screen to find the text width, then updates the cache before
// reading slots, so line numbers match what the pane would show. A slot with rows [40, 52) is
// reported as 12 rows high.
std::vector<app::PreviewSlot> message_view_geometry(const app::App& app, std::string_view link,
                                                    MessageLineCache& cache) {
    const Rect screen{0, 0, app.frame.terminal_size.columns, app.frame.terminal_size.rows};
    const app::ScreenLayout layout = compute_layout(screen, layout_flags(app));
    const Rect text = message_text_area(layout.messages, layout.roomy);
    cache.update(app, text.width, app_today(app));
    std::vector<app::PreviewSlot> out;
    for (const auto& slot : cache.slots(app, link))
        out.push_back(app::PreviewSlot{slot.link_line, slot.rows_end - slot.rows_first});
    return out;
}

}  // namespace lorvane::ui
