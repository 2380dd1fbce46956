/*
 * Draws the message composer at the bottom of the chat: the status line, the banners above the
 * input and the input row itself. draw_composer is the entry point. It draws either the roomy
 * panel, with the status line in its border, or the compact status row, then gives the bottom row
 * of what is left to the input and the rows above it to the banners. Small text functions build
 * the strings, and the drawing functions cut them to the cells they have. Clickable parts are
 * registered with the ClickSink by the same code that draws them, so a region and its text must
 * change together.
 */
#include "lorvane/ui/composer.hpp"

#include <algorithm>
#include <limits>

#include "lorvane/app/drafts.hpp"
#include "lorvane/app/finder.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/term/rect_cuts.hpp"
#include "lorvane/ui/input.hpp"
#include "lorvane/ui/login.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui {

using term::Rect;
using term::sat_add16;
using term::Span;
using term::Style;

namespace {

constexpr std::string_view kPromptMark = "▸";

std::string_view draft_label(app::DraftState state) {
    switch (state) {
        case app::DraftState::Failed:
            return "Attachment failed";
        case app::DraftState::DeliveryUnknown:
            return "Delivery unknown";
        case app::DraftState::Preparing:
            return "Preparing";
        case app::DraftState::Attached:
            return "Attached";
        case app::DraftState::Reserving:
        case app::DraftState::Uploading:
            return "Uploading";
    }
    // Reached only by a state that no case above names, since each case returns.
    return "Preparing";
}

// Gives the connection phase as the first item of the status line, or nothing for a phase not
// tested here. The retry countdown is computed from app.now, so it moves on only when the line is
// drawn again with a later time.
std::optional<Span> phase_item(const app::App& app) {
    using P = app::ConnectionPhase;
    const Style yellow = term::fg(palette::kYellow);
    if (app.connection.phase.is<P::Connecting>())
        return Span(std::string(kPhaseConnecting), yellow);
    if (app.connection.phase.is<P::Securing>()) return Span(std::string(kPhaseSecuring), yellow);
    if (app.connection.phase.is<P::SigningIn>()) return Span(std::string(kPhaseSigningIn), yellow);
    if (app.connection.phase.is<P::Connected>()) {
        return Span(std::string(kPhaseConnected), term::fg(palette::kGreen));
    }
    if (const auto* retry = app.connection.phase.get_if<P::RetryAt>()) {
        return Span(phase_retry_text(retry_seconds(app.now, retry->at)), term::fg(palette::kRed));
    }
    return std::nullopt;
}

void draw_draft_bar(const app::App& app, const app::AttachmentDraft& draft, term::Buffer& buf,
                    Rect row, ClickSink& out) {
    const auto* prepared = draft.prepared.get();
    // The file name is known only once the attachment is prepared; until then a fixed image name
    // takes its place and the size is left out.
    const std::string name =
        prepared ? sanitized(prepared->file_name, false) : std::string(kImageName);
    // Owns the cleaned message while draft_bar_text reads it, because that function takes only a
    // view.
    std::optional<std::string> error;
    if (draft.message) error = sanitized(*draft.message, false);
    const std::string text =
        draft_bar_text(draft_label(draft.state), name,
                       prepared ? std::optional<std::uint64_t>(prepared->size()) : std::nullopt,
                       error ? std::optional<std::string_view>(*error) : std::nullopt);
    // The close button takes three columns, and the row must have four so that at least one stays
    // for the text: width 4 gives 1 and 3. A draft that is being sent has no button; the split is
    // then at the full width, which leaves close_cell without columns.
    const bool close = !app::is_being_sent(draft.state) && row.width >= 4;
    const auto [text_cell, close_cell] =
        term::split_columns(row, close ? clamp_u16(row.width - 3u) : row.width);
    buf.fill(row, term::fg(palette::kAccent));
    buf.set_string(row.x, row.y, truncate_to_width(text, text_cell.width),
                   term::fg(palette::kAccent), text_cell.width);
    // A preview needs both the prepared data and image support, so without either the text is
    // drawn but cannot be clicked.
    if (prepared != nullptr && app.images.enabled) {
        out.push_click_region(text_cell, app::ClickTarget::DraftPreview{draft.draft_id});
    }
    if (close) {
        buf.set_string(close_cell.x, row.y, kCloseButton, term::fg(palette::kSecondary));
        out.push_click_region(close_cell, app::ClickTarget::ClearDraft{});
    }
}

void draw_reply_banner(const app::ReplyTarget& reply, term::Buffer& buf, Rect row, ClickSink& out) {
    const std::string text =
        reply_banner_text(sanitized(reply.author, false), sanitized(reply.text, false));
    const std::string_view close = row.width >= 3 ? kCloseButton : kCloseButtonNarrow;
    // The byte length of the close text is used as its width in columns, which holds only while
    // both variants use one byte per column. The saturating subtraction gives the text no columns
    // when the button needs the whole row.
    const auto [text_cell, close_cell] =
        term::split_columns(row, clamp_u16(sat_sub<std::size_t>(row.width, close.size())));
    buf.fill(row, term::fg(palette::kAccent));
    buf.set_string(row.x, row.y, truncate_to_width(text, text_cell.width),
                   term::fg(palette::kAccent), text_cell.width);
    // Without a column there is nothing to click, so this must come before the close button's
    // region is registered.
    if (row.width == 0) return;
    buf.set_string(close_cell.x, row.y, close, term::fg(palette::kSecondary), row.width);
    out.push_click_region(close_cell, app::ClickTarget::CancelReply{});
}

// Tells whether the text has reached four fifths of the limit. With max 2000 the counter appears
// at 1600 bytes (8000 >= 8000) and not at 1599 (7995). Integers keep the threshold exact.
bool counter_shown(std::size_t len, std::size_t max) {
    // 5 * len >= 4 * max, where an overflowing product is larger than any other.
    constexpr std::size_t limit = std::numeric_limits<std::size_t>::max();
    const bool len_big = len > limit / 5;
    const bool max_big = max > limit / 4;
    // If only 5 * len overflows it is the larger one, and if only 4 * max does the counter stays
    // hidden. If both do, the lengths are compared directly, so the counter then starts at max
    // itself.
    if (len_big || max_big) return len_big && (!max_big || len >= max);
    return 5 * len >= 4 * max;
}

}  // namespace

std::string conversation_label(const app::App& app, const protocol::ConversationKey& key) {
    return sanitized(app::conversation_title(app, key), false);
}

std::string composer_title(std::string_view label) {
    return " " + std::string(label) + " ";
}

std::string compact_prompt(std::string_view label) {
    return std::string(label) + " " + std::string(kPromptMark) + " ";
}

std::string draft_bar_text(std::string_view label, std::string_view name,
                           std::optional<std::uint64_t> size,
                           std::optional<std::string_view> error) {
    std::string text = " " + std::string(label) + ": " + std::string(name);
    // Rounds up to whole KiB: 1 byte shows as 1, 1024 as 1 and 1025 as 2. Adding the remainder
    // test after the division, not 1023 before it, avoids overflow for sizes near the 64-bit
    // maximum.
    if (size) text += " (" + std::to_string(*size / 1024 + (*size % 1024 != 0)) + " KiB)";
    if (error) text += ": " + std::string(*error);
    return text;
}

std::string reply_banner_text(std::string_view author, std::string_view text) {
    return " reply to " + std::string(author) + ": " + std::string(text);
}

std::string typing_line_text(std::string_view text) {
    return " " + std::string(text);
}

std::string length_counter_text(std::size_t len, std::size_t max) {
    return std::to_string(len) + "/" + std::to_string(max);
}

std::string phase_retry_text(std::uint64_t seconds) {
    return " ○ offline · retry in " + std::to_string(seconds) + "s ";
}

std::string status_message_text(std::string_view text, bool error) {
    if (error) return " ✗ " + std::string(text) + " ";
    return " " + std::string(text) + " ";
}

std::string account_text(std::string_view username, std::string_view host) {
    return " " + std::string(username) + "@" + std::string(host) + " ";
}

std::string unread_text(std::uint32_t unread) {
    return " " + std::to_string(unread) + " unread ";
}

std::string notices_text(std::size_t count) {
    return " ⚠ " + std::to_string(count) + " notice" + (count == 1 ? "" : "s") + " ";
}

std::string clock_text(std::string_view clock) {
    return " " + std::string(clock) + " ";
}

// Puts the separator before the item even when spans is empty, which is why draw_status_line adds
// the phase, the first item, directly. An absent item adds no separator either.
void push_status_item(std::vector<Span>& spans, std::string_view separator,
                      const std::optional<Span>& item) {
    if (!item) return;
    spans.emplace_back(std::string(separator), term::fg(palette::kBorder));
    spans.push_back(*item);
}

namespace {

// The items of the status line when no status message is shown, each absent when it has
// nothing to say.
struct IdleItems {
    std::optional<Span> account;
    std::optional<Span> unread;
    std::optional<Span> notices;
};

IdleItems idle_items(const app::App& app) {
    IdleItems items;
    if (app.connection.identity) {
        items.account = Span(account_text(sanitized(app.connection.identity->username, false),
                                          sanitized(app.connection.identity->host, false)),
                             term::fg(palette::kSecondary));
    }
    // The App keeps the totals: a frame does not visit every conversation.
    const auto unread = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        app.conversations.unread_total, std::numeric_limits<std::uint32_t>::max()));
    // A mention changes only the colour of the unread item; with an unread total of zero it shows
    // nothing.
    const bool mention = app.conversations.mentioned_total > 0;
    // The total was capped before it was narrowed to 32 bits. Without the cap, 4294967296 would
    // wrap to 0 and the item would vanish.
    if (unread != 0) {
        items.unread =
            Span(unread_text(unread), term::fg(mention ? palette::kRed : palette::kAccent));
    }
    if (!app.notices.delivery.empty()) {
        items.notices = Span(notices_text(app.notices.delivery.size()), term::fg(palette::kYellow));
    }
    return items;
}

}  // namespace

StatusLine draw_status_line(const app::App& app, std::uint16_t width, std::string_view separator,
                            std::string_view clock) {
    const std::optional<Span> phase = phase_item(app);
    std::vector<Span> left;
    if (phase) left.push_back(*phase);

    // A status message takes the place of the account, unread count, notices and clock; only the
    // phase stays beside it.
    if (app.notices.status) {
        const Style style = term::fg(app.notices.status->error ? palette::kRed : palette::kYellow);
        push_status_item(left, separator,
                         Span(status_message_text(sanitized(app.notices.status->text, false),
                                                  app.notices.status->error),
                              style));
        auto [l, r] = fit_left_right(left, {}, width);
        return {std::move(l), std::move(r)};
    }

    const IdleItems items = idle_items(app);
    const std::vector<Span> clock_group = {Span(clock_text(clock), term::fg(palette::kSecondary))};
    // Each candidate starts from a fresh copy of the phase part, so a rejected one leaves no trace
    // in the next. Notices have no switch: they are kept at every width tried here.
    const auto build = [&](bool with_account, bool with_unread) {
        std::vector<Span> spans = left;
        if (with_account) push_status_item(spans, separator, items.account);
        if (with_unread) push_status_item(spans, separator, items.unread);
        push_status_item(spans, separator, items.notices);
        return spans;
    };
    // The account goes first, then the clock, then the unread count, as the width shrinks.
    std::vector<Span> l;
    std::vector<Span> r;
    // The extra 1 is the gap between the left group and the clock. A left group of 40 columns and
    // a clock of 7 need a width of 48; at 47 the account is dropped.
    if (auto s0 = build(true, true); width >= spans_width(s0) + spans_width(clock_group) + 1) {
        l = std::move(s0);
        r = clock_group;
    } else if (auto s1 = build(false, true);
               width >= spans_width(s1) + spans_width(clock_group) + 1) {
        l = std::move(s1);
        r = clock_group;
    } else if (auto s2 = build(false, true); width >= spans_width(s2)) {
        // The same items as the step before, now without the clock, so r stays empty. If they take
        // 30 columns and the clock 7, widths from 38 keep the clock, 30 to 37 lose it, and below
        // 30 the unread count goes too.
        l = std::move(s2);
    } else {
        l = build(false, false);
    }
    // The last candidate was not measured and may still be wider than the line, so the width is
    // applied once more here.
    auto [fl, fr] = fit_left_right(l, r, width);
    return {std::move(fl), std::move(fr)};
}

namespace {

// The roomy composer's border: the conversation in the title, the emoji button, the status
// line along the bottom. Returns the rows inside.
Rect draw_composer_panel(const app::App& app, term::Buffer& buf, Rect rect,
                         const std::optional<std::string>& label, std::string_view clock,
                         ClickSink& out) {
    // Two columns are kept back for the left and right borders; a rect narrower than that gives
    // the status line a width of 0.
    const StatusLine line = draw_status_line(app, clamp_u16(sat_sub<std::size_t>(rect.width, 2)),
                                             kRoomySeparator, clock);
    PanelSpec spec;
    if (label) {
        spec.top_left.emplace_back(composer_title(*label), term::fg(palette::kAccent).with_bold());
    } else {
        spec.top_left.emplace_back(std::string(kNoConversationTitle),
                                   term::fg(palette::kSecondary));
    }
    if (!app.connection.phase.is<app::ConnectionPhase::Connected>()) {
        spec.top_left.emplace_back(std::string(kOfflineTitleMark), term::fg(palette::kSecondary));
    }
    // The button needs room in the top border, a known own name and no open overlay. The same flag
    // decides about its click region below, so the two appear and disappear together.
    const bool emoji = rect.height >= 3 && rect.width >= 24 && app.connection.own_name &&
                       !app.overlay.current.is_open();
    if (emoji) spec.top_right.emplace_back(std::string(kEmojiButton), term::fg(palette::kAccent));
    spec.bottom_left = line.left;
    spec.bottom_right = line.right;
    spec.border_style = term::fg(palette::kBorder);
    const Rect inner = draw_panel(buf, spec, rect);
    if (emoji) {
        // Four columns that end one short of the right edge: with x 0 and width 24 they are 19 to
        // 22, and 23 is left to the corner. The position is worked out here and not returned by
        // draw_panel, so it must follow any change to the button's text or place.
        out.push_click_region({clamp_u16(rect.x + rect.width - 5u), rect.y, 4, 1},
                              app::ClickTarget::EmojiButton{});
    }
    return inner;
}

// The compact layout's status row: the status on the left, the clock on the right.
void draw_compact_status(const app::App& app, term::Buffer& buf, Rect status,
                         std::string_view clock) {
    const StatusLine line = draw_status_line(app, status.width, kCompactSeparator, clock);
    // Spaces between the two groups push the right one to the edge: width 80 with 30 columns on
    // the left and 7 on the right gives 43 spaces. If the groups fill the row, the padding is
    // empty.
    std::vector<Span> spans = line.left;
    spans.emplace_back(std::string(
        sat_sub(std::size_t{status.width}, spans_width(line.left) + spans_width(line.right)), ' '));
    spans.insert(spans.end(), line.right.begin(), line.right.end());
    term::draw_spans(buf, status.x, status.y, spans, status.width);
}

// Banners from the top: draft bar, reply banner, typing line, each while a row is left.
void draw_banners(const app::App& app, const app::AttachmentDraft* draft, term::Buffer& buf,
                  Rect rows, ClickSink& out) {
    // Each call uses up one row of the local copy of rows, so call it only when there is a banner
    // to draw. With a single row, a draft takes it and the reply and typing line are not shown.
    const auto next_banner = [&]() -> std::optional<Rect> {
        if (rows.height == 0) return std::nullopt;
        const auto [row, rest] = term::take_top(rows, 1);
        rows = rest;
        return row;
    };
    if (draft != nullptr) {
        if (auto b = next_banner()) draw_draft_bar(app, *draft, buf, *b, out);
    }
    if (app.composer.reply_target) {
        if (auto b = next_banner()) draw_reply_banner(*app.composer.reply_target, buf, *b, out);
    }
    if (const auto typing = app::typing_text(app)) {
        if (auto b = next_banner()) {
            buf.set_string(b->x, b->y,
                           truncate_to_width(typing_line_text(sanitized(*typing, false)), b->width),
                           term::fg(palette::kSecondary), b->width);
        }
    }
}

// With one row there is no place for banners, so the prompt itself tells of a draft or a reply.
// The draft is tested first, the same precedence as in draw_banners.
std::string prompt_text(const app::App& app, const app::AttachmentDraft* draft, bool one_row,
                        bool roomy, const std::optional<std::string>& label) {
    if (one_row && draft != nullptr) return std::string(kDraftPromptOneRow);
    if (one_row && app.composer.reply_target) return std::string(kReplyPromptOneRow);
    if (roomy) return std::string(kRoomyPrompt);
    return label ? compact_prompt(*label) : std::string(kCompactPrompt);
}

// The input row: the prompt, the text field and, near the size limit, the length counter.
void draw_input_row(const app::App& app, term::Frame& frame, Rect row, std::string_view prompt,
                    ClickSink& out) {
    term::Buffer& buf = frame.buffer();
    const bool overlay_open = app.overlay.current.is_open();
    // The field gives up focus while an overlay is open or a message is selected; the prompt is
    // then dimmed and the text input is told so too.
    const bool focused = !overlay_open && !app.conversations.selected_message_id;
    const std::size_t w = row.width;
    // Leaves at least one column for the input: a 10-column prompt in a row of 8 is cut to 7. The
    // row must not be empty, as w - 1 would wrap around to a huge number; draw_composer makes sure
    // of that.
    const std::size_t prompt_width = std::min<std::size_t>(text_width(prompt), w - 1u);
    buf.set_string(row.x, row.y, prefix_within_width(prompt, prompt_width),
                   term::fg(focused ? palette::kAccent : palette::kDim).with_bold(),
                   clamp_u16(prompt_width));

    // Bytes, not characters, because the limit is in bytes: a letter that takes two bytes in UTF-8
    // counts twice.
    const std::size_t len = app.composer.field.text().size();
    const std::string counter = length_counter_text(len, app.connection.max_message_bytes);
    // The counter holds only digits and a slash, so its byte count is also its width.
    const std::size_t counter_width = counter.size();
    // The strict comparison keeps an input column free beside the prompt, the gap and the counter;
    // in a narrower row the counter gives way, even when the text is over the limit.
    const bool counter_on = counter_shown(len, app.connection.max_message_bytes) &&
                            prompt_width + counter_width + 1 < w;
    // In a row of 40 with a prompt of 2 and the counter "1700/2000" (9 columns), the input gets 40
    // - 12 = 28. After one blank column the counter then ends exactly at the right edge.
    const std::size_t input_width =
        sat_sub<std::size_t>(w, prompt_width + (counter_on ? counter_width + 1 : 0));
    const Rect after_prompt = term::split_columns(row, clamp_u16(prompt_width)).rest;
    const auto [input, after_input] = term::split_columns(after_prompt, clamp_u16(input_width));
    if (counter_on) {
        buf.set_string(
            sat_add16(after_input.x, 1), row.y, counter,
            term::fg(len > app.connection.max_message_bytes ? palette::kRed : palette::kYellow));
    }

    // One window serves both the drawing and the cursor regions below, so clicks are matched to
    // the part of the text that is on screen. It stays unset when the input has no columns.
    std::optional<InputWindow> window;
    if (!input.empty()) {
        window = input_window(app.composer.field, input.width, false);
        draw_text_input(frame, *window, input, focused, term::fg(palette::kText), true);
    }
    if (!overlay_open) {
        // Covers the prompt and the counter too and carries the cursor's present position, so a
        // click there asks for no move. The finer regions for positions in the text are added
        // after it.
        out.push_click_region(
            row, app::ClickTarget::TextCursor{app.composer.field.cursor(), std::nullopt});
        if (window) push_cursor_regions(*window, input, std::nullopt, out);
    }
}

}  // namespace

void draw_composer(const app::App& app, term::Frame& frame, Rect rect, std::optional<Rect> status,
                   bool roomy, ClickSink& out) {
    // This also skips the compact status row, even if status has room of its own.
    if (rect.empty()) return;
    term::Buffer& buf = frame.buffer();
    const std::string clock = local_clock_time(app.unix_ms());
    const std::optional<std::string> label =
        app.conversations.current
            ? std::optional<std::string>(conversation_label(app, *app.conversations.current))
            : std::nullopt;

    Rect inner = rect;
    if (roomy) {
        // The panel shows the status line in its bottom border, so the status argument is not used
        // in the roomy layout.
        inner = draw_composer_panel(app, buf, rect, label, clock, out);
    } else if (status) {
        draw_compact_status(app, buf, *status, clock);
    }
    // A panel can be too small to have rows inside; its border and status are already drawn by
    // now.
    if (inner.empty()) return;

    // Columns past the coordinate range are never used; the input row is the last one.
    const Rect fitted{inner.x, inner.y, term::within_range(inner).width, inner.height};
    // Cutting to the coordinate range can leave no columns even though inner was not empty, and
    // draw_input_row relies on a width of at least 1.
    if (fitted.width == 0) return;
    // The input row is taken before the banners get any, so it survives when only one row is left.
    const auto [input_row, banner_rows] = term::take_bottom(fitted, 1);
    const app::AttachmentDraft* draft = app::current_draft(app);
    draw_banners(app, draft, buf, term::within_range(banner_rows), out);
    // A height of 1 means the banners got no rows, which is when the prompt has to stand in for
    // them.
    draw_input_row(app, frame, input_row, prompt_text(app, draft, inner.height == 1, roomy, label),
                   out);
}

}  // namespace lorvane::ui
