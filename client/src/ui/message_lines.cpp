// One message's lines, and the whole conversation's: how a message, a notice, a pending send
// and the header are laid out in styled lines (times, author column, rules, reply previews,
// reactions, image links and their reserved rows), and build_message_lines, which lays out
// every line at once and is the measure of the line cache.
#include "lorvane/ui/message_lines.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <string_view>
#include <utility>

#include "lorvane/app/conversations.hpp"
#include "lorvane/app/mentions.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/images/cache.hpp"
#include "lorvane/protocol/emoji.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"
#include "message_blocks.hpp"

namespace lorvane::ui {

using term::Line;
using term::Span;
using term::Style;

namespace {

using blocks::link_state_of;
using blocks::LinkState;

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::size_t kMaxErrorWidth = 80;
// Upper bounds on an image's reserved area. image_rows fits the picture to the columns first, and
// narrows it only when that would need more than the allowed rows.
constexpr std::size_t kImageColumnsMax = 40;
constexpr std::size_t kImageRowsMax = 8;
// Both minimums are compared with the body width ctx.x, not the full width. At 22 columns an
// animated link with both controls keeps 22 - 5 - 7 = 10 for its label; from 16 to 21 only the
// hide control is drawn.
constexpr std::size_t kToggleMinWidth = 22;
constexpr std::size_t kHideMinWidth = 16;
constexpr std::size_t kToggleWidth = 5;
constexpr std::size_t kHideWidth = 7;  // " [hide]"
constexpr std::size_t kChipSeparatorWidth = 3;

std::string spaces(std::size_t n) {
    return std::string(n, ' ');
}

Style dim() {
    return term::fg(palette::kDim);
}
Style secondary() {
    return term::fg(palette::kSecondary);
}
Style accent() {
    return term::fg(palette::kAccent);
}

// A centred line of one text cut to the width.
Line centred(std::string_view text, std::size_t width, const Style& style) {
    return Line({Span(pad_center(truncate_to_width(text, width), width), style)});
}

void push_span(Line& line, std::string text, const Style& style = {}) {
    if (!text.empty()) line.spans.emplace_back(std::move(text), style);
}

// The body text of one row, with the tokens that name `mention` highlighted.
void push_body(Line& line, std::string_view text, const Style& body,
               const std::optional<std::string>& mention) {
    if (!mention) {
        push_span(line, std::string(text), body);
        return;
    }
    const Style highlight = term::fg_bg(palette::kYellow, palette::kHighlight).with_bold();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const bool word = app::is_mention_char(text[pos]);
        std::size_t end = pos;
        // The first pass through this test holds for text[pos] itself, so end moves on by at least
        // one and the outer loop terminates.
        while (end < text.size() && app::is_mention_char(text[end]) == word)
            ++end;
        const std::string_view run = text.substr(pos, end - pos);
        const bool named = word && app::mentions_user(run, *mention);
        push_span(line, std::string(run), named ? highlight : body);
        pos = end;
    }
}

LinkState link_state(const app::App& app, std::string_view url) {
    return link_state_of(app.images.previews.get(url));
}

// A link without a size (not requested, loading or failed) reserves nothing, so the conversation
// grows by these rows once the picture has arrived.
ImageRows reserved_rows(const LinkState& link, std::size_t body_width) {
    if (!link.sized) return {};
    return image_rows(link.pixel_width, link.pixel_height, body_width);
}

// The label follows the cache entry: no entry offers to load, a failure offers a retry with its
// error. The error is sanitized before it is cut to 80 columns, and append_image cuts the whole
// label again to the room left.
std::string link_text(const LinkState& link, std::string_view url) {
    const std::string name = image_display_name(url);
    if (link.state == nullptr) return load_image_text(name);
    return std::visit(
        Overloaded{
            [&](const images::PreviewState::Loading&) { return loading_image_text(name); },
            [&](const images::PreviewState::Still&) { return open_image_text(name); },
            [&](const images::PreviewState::Animated&) { return open_gif_text(name); },
            [&](const images::PreviewState::Failed& f) {
                return retry_image_text(
                    name, truncate_to_width(sanitized(f.error, false), kMaxErrorWidth));
            },
        },
        link.state->value);
}

// Adds one label line, then the blank rows the picture will occupy, and records both in an
// ImageSlot. The number of lines pushed here must stay equal to what message_image_lines counts
// for the same link.
void append_image(const blocks::Context& ctx, std::string_view url, blocks::Sink sink,
                  MessageExtent& extent) {
    const LinkState link = link_state(*ctx.app, url);
    const bool toggle = link.state != nullptr && link.state->is<images::PreviewState::Animated>() &&
                        ctx.x >= kToggleMinWidth;
    const bool hide = link.state != nullptr && ctx.x >= kHideMinWidth;
    // v is the label's room once the controls are taken off. With a body of 40 columns and an
    // animated preview it is 40 - 5 - 7 = 28, so the toggle starts 28 columns into the body
    // whatever the label's length.
    std::size_t v = ctx.x;
    if (link.state != nullptr) {
        v = sat_sub(v, toggle ? kToggleWidth : 0);
        v = sat_sub(v, ctx.x >= kHideMinWidth ? kHideWidth : 0);
    }

    ImageSlot slot;
    slot.url = std::string(url);
    // Taken before the line is pushed, so it is the number that line is about to get. The same
    // holds for the other next_line calls that precede a push.
    slot.link_line = sink.next_line();
    slot.x = ctx.g;
    slot.width = ctx.x;

    Line line;
    push_span(line, spaces(ctx.g));
    const std::string text = truncate_to_width(link_text(link, url), v);
    const std::size_t text_cols = text_width(text);
    push_span(line, text, accent());
    // Padding the label to v keeps the controls at fixed columns; the ranges stored in the slot
    // are computed from v and ctx.width, not from the text, and would miss the controls without
    // it.
    if (toggle || hide) push_span(line, spaces(sat_sub(v, text_cols)));
    if (toggle) {
        const bool paused = ctx.app->images.previews.is_paused(url);
        push_span(line, std::string(paused ? kPlayToggle : kPauseToggle), accent());
        // The range starts one column after the end of the label area and is four columns wide,
        // half open like the hide range below.
        slot.pause_toggle = ColumnRange{ctx.g + v + 1, ctx.g + v + kToggleWidth};
    }
    if (hide) {
        push_span(line, " ");
        push_span(line, std::string(kHideControl), secondary());
        slot.hide = ColumnRange{sat_sub<std::size_t>(ctx.width, kHideControl.size()), ctx.width};
    }
    sink.out.lines.push_back(std::move(line));

    // The rows are left as empty lines. For a link without a size the loop does not run, and
    // rows_first equals rows_end.
    const ImageRows rows = reserved_rows(link, ctx.x);
    slot.rows_first = sink.next_line();
    for (std::size_t i = 0; i < rows.rows; ++i)
        sink.out.lines.emplace_back();
    slot.rows_end = sink.next_line();
    slot.columns = rows.columns;
    extent.images.push_back(std::move(slot));
}

// Packs chips from left to right and breaks when the next one does not fit. With a body of 20 and
// three chips of 8, the first two take 8 + 3 + 8 = 19 and the third would need 30, so it starts a
// second line. reaction_line_count repeats these decisions and must be changed together with this
// function.
void append_reactions(const blocks::Context& ctx, const app::StoredMessage& record,
                      blocks::Sink sink, MessageExtent& extent) {
    const auto over = [&](std::size_t need) { return need > ctx.x; };
    Line line;
    std::size_t used = 0;
    bool holds_chip = false;
    // Closes the current line and opens an indented one. The first call, made before any chip,
    // only opens a line; a line that holds no chip is not pushed, so a message without reactions
    // adds nothing.
    const auto finish = [&] {
        if (holds_chip) sink.out.lines.push_back(std::move(line));
        line = Line();
        push_span(line, spaces(ctx.g));
        used = 0;
        holds_chip = false;
    };
    finish();
    for (const auto& summary : record.reactions) {
        // A reaction whose users have all gone takes no space; reaction_line_count skips it too.
        if (summary.users.empty()) continue;
        const std::string whole = reaction_chip_text(
            sanitized(protocol::expand_shortcode(summary.key), false), summary.users.size());
        const std::string chip = truncate_to_width(whole, ctx.x);
        const std::size_t chip_width = text_width(chip);
        if (holds_chip) {
            if (over(used + kChipSeparatorWidth + chip_width)) {
                finish();
            } else {
                push_span(line, std::string(kChipSeparator), dim());
                used += kChipSeparatorWidth;
            }
        }
        // ctx.own is filled by make_context only when own_name is set, so the emptiness test also
        // guards the dereference of own_name.
        const bool own =
            !ctx.own.empty() && std::find(summary.users.begin(), summary.users.end(),
                                          *ctx.app->connection.own_name) != summary.users.end();
        push_span(line, chip, own ? accent().with_bold() : secondary());
        // The chip keeps the raw key, not the expanded emoji that is shown. Its line number is
        // that of the line still being built, which holds because nothing else is pushed before
        // that line is.
        extent.reactions.push_back(
            ReactionChip{summary.key, sink.next_line(), ctx.g + used, chip_width});
        used += chip_width;
        holds_chip = true;
    }
    if (holds_chip) sink.out.lines.push_back(std::move(line));
}

void append_rows(const blocks::Context& ctx, const MessageRow& row, blocks::Sink sink) {
    auto rows = layout_message_row(ctx.gutter, row, ctx.width);
    for (auto& r : rows)
        sink.out.lines.push_back(std::move(r));
}

// The reply preview, the rows and the reactions; the image links go between rows and reactions.
struct MessageParts {
    bool own = false;
    bool mentions = false;
    std::string author;
    std::string body;
};

// Works on sanitized author and body, which are also what is drawn. The user's own messages do not
// count as mentions, and without an own name neither flag can be set.
MessageParts message_parts(const blocks::Context& ctx, const app::StoredMessage& record) {
    MessageParts p;
    p.author = sanitized(record.author, false);
    p.own = ctx.app->connection.own_name && p.author == *ctx.app->connection.own_name;
    p.body = sanitized(record.text, true);
    p.mentions = !p.own && ctx.app->connection.own_name &&
                 app::mentions_user(p.body, *ctx.app->connection.own_name);
    return p;
}

void append_preview_and_rows(const blocks::Context& ctx, const app::StoredMessage& record,
                             const MessageParts& p, blocks::Sink sink) {
    if (record.reply) {
        Line line;
        push_span(line, spaces(ctx.g));
        push_span(line,
                  truncate_to_width(reply_preview_text(sanitized(record.reply->author, false),
                                                       sanitized(record.reply->excerpt, false)),
                                    ctx.x),
                  secondary());
        sink.out.lines.push_back(std::move(line));
    }
    MessageRow row;
    row.time = local_clock_time(record.sent_at_ms);
    row.author = p.author;
    row.author_style = term::fg(p.own ? palette::kAccent : author_colour(p.author));
    row.body = p.body;
    // The background of a mentioning body also makes layout_message_row fill each row up to the
    // wrap width, so the message shows as a solid block.
    row.body_style =
        p.mentions ? term::fg_bg(palette::kText, palette::kMentionBody) : term::fg(palette::kText);
    // Set only for messages that do mention the user; for others push_body takes its short path
    // and emits the row as one span. p.mentions implies that own_name is set.
    if (p.mentions) row.mention = *ctx.app->connection.own_name;
    append_rows(ctx, row, sink);
}

// Takes positions in out.lines, with end excluded, not conversation line numbers. Spans carry
// their own background, so the line and each span have to be overwritten for an even highlight.
void select_lines(MessageLines& out, std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
        Line& line = out.lines[i];
        line.style.bg = palette::kHighlight;
        for (auto& span : line.spans)
            span.style.bg = palette::kHighlight;
    }
}

}  // namespace

std::string welcome_text(std::string_view server_name) {
    return "Welcome to " + std::string(server_name);
}
std::string beginning_text(std::string_view label) {
    return "beginning of " + std::string(label);
}
std::string load_image_text(std::string_view name) {
    return "Load image: " + std::string(name);
}
std::string loading_image_text(std::string_view name) {
    return "Loading image: " + std::string(name);
}
std::string open_image_text(std::string_view name) {
    return "Open image: " + std::string(name);
}
std::string open_gif_text(std::string_view name) {
    return "Open GIF: " + std::string(name);
}
std::string retry_image_text(std::string_view name, std::string_view error) {
    return "Retry image: " + std::string(name) + " (" + std::string(error) + ")";
}
std::string reply_preview_text(std::string_view author, std::string_view excerpt) {
    return "> " + std::string(author) + ": " + std::string(excerpt);
}
std::string reaction_chip_text(std::string_view emoji, std::size_t count) {
    return std::string(emoji) + " " + std::to_string(count);
}

// Gives the calendar day in the process's local time zone, or nothing when the time is past the
// supported limit or cannot be converted. Callers treat a missing date as no day rule.
std::optional<LocalDate> local_date(std::uint64_t unix_ms) {
    if (unix_ms > blocks::kLatestLocalMs) return std::nullopt;
    const auto seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
    // tm_year counts from 1900 and tm_mon from 0, while LocalDate holds the full year and months
    // from 1.
    return LocalDate{std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                     static_cast<unsigned>(tm.tm_mday)};
}

// Compares day numbers rather than fields, so 31 December is yesterday on 1 January. Other days
// read like "Fri 2 Jan", with the year added only when it differs from today's.
std::string day_label(LocalDate date, LocalDate today) {
    const std::int64_t days = blocks::days_from_civil(date);
    if (date == today) return std::string(kToday);
    if (days + 1 == blocks::days_from_civil(today)) return std::string(kYesterday);
    // 1970-01-01 was a Thursday.
    const auto weekday = static_cast<std::size_t>(((days % 7) + 7 + 4) % 7);
    std::string out = std::string(kWeekdays[weekday]) + " " + std::to_string(date.day) + " " +
                      std::string(kMonths[(date.month - 1) % 12]);
    if (date.year != today.year) out += " " + std::to_string(date.year);
    return out;
}

// A 64-bit FNV-1a hash of the name picks the colour, so a name keeps its colour between runs
// without anything being stored. Changing the size or order of the palette reassigns colours.
term::Rgb author_colour(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : name) {
        // The cast stops bytes above 127 from being sign-extended where char is signed, which
        // would give different colours on different platforms.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return palette::kAuthorColours[hash % palette::kAuthorColours.size()];
}

std::vector<Line> layout_message_row(const MessageGutter& gutter, const MessageRow& row,
                                     std::size_t width) {
    const std::size_t full = gutter.width();
    // The mark's column and its leading blank are taken from every row, not just the first, so the
    // body keeps one right edge. With width 60, a gutter of 21 and a mark 3 wide, the text wraps
    // at 60 - 21 - 4 = 35.
    const std::size_t mark = row.mark ? text_width(*row.mark) + 1 : 0;
    // At least one column, so wrapping still has room when the gutter is as wide as the window.
    const std::size_t wrap = std::max<std::size_t>(sat_sub(width, full + mark), 1);
    std::vector<std::string> wrapped = wrap_text(row.body, wrap);
    // An empty body still yields one row, so that its time, author and mark are shown.
    if (wrapped.empty()) wrapped.emplace_back();

    std::vector<Line> out;
    out.reserve(wrapped.size());
    for (std::size_t i = 0; i < wrapped.size(); ++i) {
        Line line;
        if (i == 0) {
            if (gutter.show_time) {
                push_span(line, row.time, dim());
                push_span(line, spaces(gutter.gap));
            }
            push_span(
                line,
                pad_left(truncate_to_width(row.author, gutter.author_width), gutter.author_width),
                row.author_style);
            push_span(line, spaces(gutter.gap));
        } else {
            // Continuation rows are indented by the whole gutter, which lines their text up with
            // the first row's body.
            push_span(line, spaces(full));
        }
        push_body(line, wrapped[i], row.body_style, row.mention);
        const std::size_t trailing = sat_sub(wrap, text_width(wrapped[i]));
        // Blanks are added only where they matter: to carry a background to the wrap width on each
        // row, or on the first row to push the mark to the right edge.
        if (row.body_style.bg) {
            push_span(line, spaces(trailing), row.body_style);
        } else if (i == 0 && row.mark) {
            push_span(line, spaces(trailing));
        }
        if (i == 0 && row.mark) push_span(line, " " + *row.mark, secondary());
        out.push_back(std::move(line));
    }
    return out;
}

// Cutting the label to width - 4 leaves room for a blank and a rule glyph on each side. A 5-column
// label at width 20 is framed to 7, leaving 13: six glyphs go left and the odd one makes seven on
// the right.
Line rule_line(std::string_view label, std::size_t width, const Style& style) {
    const std::string framed = " " + truncate_to_width(label, sat_sub<std::size_t>(width, 4)) + " ";
    const std::size_t rest = sat_sub(width, text_width(framed));
    std::string text;
    // The glyph's size is counted in bytes here, while rest counts columns.
    text.reserve(rest * kRuleGlyph.size() + framed.size());
    for (std::size_t i = 0; i < rest / 2; ++i)
        text += kRuleGlyph;
    text += framed;
    for (std::size_t i = rest / 2; i < rest; ++i)
        text += kRuleGlyph;
    return Line({Span(std::move(text), style)}, style);
}

// Treats a cell as twice as tall as it is wide and rounds up. An 800x200 picture over 40 columns
// needs 200 * 40 / 1600 = 5 rows. An 800x600 one would need 15, so it is held to 8 rows and
// narrowed to 22 columns.
ImageRows image_rows(std::uint32_t pixel_width, std::uint32_t pixel_height,
                     std::size_t body_width) {
    // The arithmetic is done in 64 bits because a height times the column count can exceed 32.
    // Sizes of zero are raised to 1, which keeps both divisions valid.
    const std::uint64_t c = std::min(body_width, kImageColumnsMax);
    const std::uint64_t w = std::max<std::uint32_t>(pixel_width, 1);
    const std::uint64_t h = std::max<std::uint32_t>(pixel_height, 1);
    const std::uint64_t rows = (h * c + 2 * w - 1) / (2 * w);
    if (rows > kImageRowsMax) {
        // The 16 is twice the 8 rows allowed, the inverse of the row formula. The clamp needs c to
        // be at least 1, and it is: with c at 0 the row count is 0 and this branch is not taken.
        const std::uint64_t columns = std::clamp<std::uint64_t>((16 * w + h - 1) / h, 1, c);
        return {kImageRowsMax, static_cast<std::uint16_t>(columns)};
    }
    return {static_cast<std::size_t>(std::max<std::uint64_t>(rows, 1)),
            static_cast<std::uint16_t>(c)};
}

// Falls back to a default LocalDate when the clock's time cannot be converted.
LocalDate app_today(const app::App& app) {
    return local_date(app.unix_ms()).value_or(LocalDate{});
}

namespace blocks {

// Counts days from 1 January 1970, which is day 0. Years are taken to start in March, so the leap
// day comes last and month lengths follow one formula. For 1970-01-01, y is 1969, era 4, yoe 369
// and doy 306; doe is 135080, and 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(const LocalDate& d) {
    const std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
    // Division truncates toward zero, so 399 is taken off negative years to round down and keep
    // yoe between 0 and 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<std::uint64_t>(y - era * 400);
    const std::uint64_t mp = (d.month + 9) % 12;
    const std::uint64_t doy = (153 * mp + 2) / 5 + d.day - 1;
    const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::vector<std::string> image_urls(std::string_view text) {
    // A cheap way out for the many texts that cannot hold a link, since a URL needs a colon after
    // its scheme.
    if (text.find(':') == std::string_view::npos) return {};
    return images::message_image_urls(text);
}

// The result borrows the state pointer, so it must not outlive the preview it came from. A still
// or animated preview counts as sized even when it has no pixels to measure; an animation is
// measured by its first frame.
LinkState link_state_of(const images::PreviewState* state) {
    LinkState out;
    out.state = state;
    if (out.state == nullptr) return out;
    const images::RgbaImage* image = nullptr;
    if (const auto* still = out.state->get_if<images::PreviewState::Still>()) {
        image = still->image.get();
        out.sized = true;
    } else if (const auto* anim = out.state->get_if<images::PreviewState::Animated>()) {
        if (anim->animation && !anim->animation->frames.empty()) {
            image = anim->animation->first_frame().get();
        }
        out.sized = true;
    }
    if (image != nullptr) {
        out.pixel_width = std::max<std::uint32_t>(image->width, 1);
        out.pixel_height = std::max<std::uint32_t>(image->height, 1);
    }
    return out;
}

// Counts the lines append_reactions would push and narrows `same` to the body widths that give the
// same count. With a body of 20 and three chips of 8, the fits at 8 and 19 raise least to 19 and
// the miss at 30 lowers most to 29, so the answer of 2 holds from 19 to 29.
std::size_t reaction_line_count(const Context& ctx, const app::StoredMessage& record,
                                WidthRange& same, ChipWidths& widths) {
    // Every comparison with ctx.x has to go through here; one made directly would leave `same` too
    // wide, and a count could be reused at a width where it is wrong.
    const auto over = [&](std::size_t need) {
        const bool exceeds = need > ctx.x;
        if (exceeds) {
            same.most = std::min(same.most, need - 1);
        } else {
            same.least = std::max(same.least, need);
        }
        return exceeds;
    };
    std::size_t lines = 0;
    std::size_t used = 0;
    bool holds_chip = false;
    for (const auto& summary : record.reactions) {
        if (summary.users.empty()) continue;
        const auto whole = [&] {
            return reaction_chip_text(sanitized(protocol::expand_shortcode(summary.key), false),
                                      summary.users.size());
        };
        // A chip's text depends only on the user count and the key, so its width is remembered
        // under both. The count is all digits and ends at the first space, so two different pairs
        // cannot share an entry.
        auto [known, added] =
            widths.try_emplace(std::to_string(summary.users.size()) + " " + summary.key, 0);
        if (added) known->second = text_width(whole());
        const std::size_t whole_width = known->second;
        const bool cut = over(whole_width);
        // A chip that is cut is as wide as the cut allows at this width only.
        if (cut) same = WidthRange{ctx.x, ctx.x};
        const std::size_t chip_width =
            cut ? text_width(truncate_to_width(whole(), ctx.x)) : whole_width;
        if (holds_chip) {
            if (over(used + kChipSeparatorWidth + chip_width)) {
                ++lines;
                used = 0;
            } else {
                used += kChipSeparatorWidth;
            }
        }
        used += chip_width;
        holds_chip = true;
    }
    // Breaks are counted when a line is closed; the last line, still open, is added here if it
    // holds a chip.
    return lines + std::size_t{holds_chip};
}

// The author column follows the widest name within limits. A 20-column name gets 12 at width 80,
// with a gap of 2 and the time shown; at width 30 it gets 8, with a gap of 1 and no time. Names
// shorter than 5 still get 5.
MessageGutter gutter_for(std::size_t widest_author, std::size_t width) {
    MessageGutter g;
    const bool wide = width >= 40;
    g.author_width = std::min<std::size_t>(std::max<std::size_t>(widest_author, 5), wide ? 12 : 8);
    g.gap = wide ? 2 : 1;
    g.show_time = wide;
    return g;
}

std::size_t own_name_width(const app::App& app) {
    return app.connection.own_name ? text_width(sanitized(*app.connection.own_name, false)) : 0;
}

// The context borrows app, which must outlive it. The gutter is capped one short of the width so
// the body keeps at least a column: a gutter of 14 in a width of 10 gives g = 9 and x = 1.
Context make_context(const app::App& app, std::size_t width, LocalDate today,
                     std::size_t widest_author) {
    Context ctx;
    ctx.app = &app;
    ctx.width = width;
    ctx.today = today;
    ctx.gutter = gutter_for(widest_author, width);
    ctx.g = std::min(ctx.gutter.width(), sat_sub<std::size_t>(width, 1));
    ctx.x = std::max<std::size_t>(sat_sub(width, ctx.g), 1);
    if (app.connection.own_name) ctx.own = sanitized(*app.connection.own_name, false);
    ctx.selected = app.conversations.selected_message_id;
    return ctx;
}

// Repeats the conditions of append_header without building the lines, so the two must change
// together.
std::size_t header_line_count(const app::ConversationSummary& summary, bool has_pending) {
    const bool first = summary.history_loading || summary.more_history || summary.history_loaded;
    const bool empty = summary.history_loaded && summary.lines.empty() && !has_pending;
    return std::size_t{first} + std::size_t{empty};
}

void append_header(const Context& ctx, const app::ConversationSummary& summary,
                   const app::ConversationKey& key, bool has_pending, Sink sink) {
    auto& lines = sink.out.lines;
    // At most one of these lines is shown: loading wins over the offer of older messages, and the
    // beginning rule appears only when neither applies.
    if (summary.history_loading) {
        lines.push_back(centred(kHistoryLoading, ctx.width, dim()));
    } else if (summary.more_history) {
        lines.push_back(centred(kOlderMessages, ctx.width, dim()));
    } else if (summary.history_loaded) {
        lines.push_back(
            rule_line(beginning_text(conversation_label(*ctx.app, key)), ctx.width, dim()));
    }
    // A pending send counts as content, so the empty notice gives way to it before the message is
    // confirmed.
    if (summary.history_loaded && summary.lines.empty() && !has_pending) {
        lines.push_back(centred(kNoMessagesYet, ctx.width, secondary()));
    }
}

// Adds only rows: a notice gets no extent, so the selection highlight does not reach it.
void append_notice(const Context& ctx, const app::ConversationLine::Local& notice, Sink sink) {
    MessageRow row;
    row.time = local_clock_time(notice.unix_ms);
    row.author = std::string(kNoticeAuthor);
    row.author_style = secondary();
    row.body = sanitized(notice.text, true);
    row.body_style = secondary().with_italic();
    append_rows(ctx, row, sink);
}

void append_message(const Context& ctx, const app::StoredMessage& record,
                    const std::optional<LocalDate>& day_rule, bool new_rule, Sink sink) {
    // The rules are pushed before the extent starts, so they belong to no message and stay
    // unhighlighted when it is selected. The day comes above the unread rule.
    if (day_rule)
        sink.out.lines.push_back(rule_line(day_label(*day_rule, ctx.today), ctx.width, dim()));
    if (new_rule) sink.out.lines.push_back(rule_line(kNewRule, ctx.width, accent()));

    const MessageParts parts = message_parts(ctx, record);
    MessageExtent extent;
    extent.message_id = record.message_id;
    extent.first_line = sink.next_line();
    append_preview_and_rows(ctx, record, parts, sink);
    if (ctx.app->images.enabled) {
        // Links are looked for in the raw text, not in the sanitized body that is drawn.
        for (const auto& url : image_urls(record.text))
            append_image(ctx, url, sink, extent);
    }
    append_reactions(ctx, record, sink, extent);
    extent.end_line = sink.next_line();

    if (ctx.selected == record.message_id) {
        // Extents hold conversation line numbers, while select_lines wants positions in this
        // output, hence the subtraction of the base. selected_range keeps the conversation
        // numbers.
        select_lines(sink.out, extent.first_line - sink.base, extent.end_line - sink.base);
        sink.out.selected_range = LineRange{extent.first_line, extent.end_line};
    }
    sink.out.extents.push_back(std::move(extent));
}

// One label line for each link plus its reserved rows, matching append_image. An 800x600 still in
// a body of 40 columns counts as 1 + 8 = 9.
std::size_t message_image_lines(const Context& ctx, const std::vector<std::string>& urls) {
    std::size_t n = 0;
    for (const auto& url : urls)
        n += 1 + reserved_rows(link_state(*ctx.app, url), ctx.x).rows;
    return n;
}

void append_pending(const Context& ctx, const app::PendingSend& send, Sink sink) {
    MessageRow row;
    row.time = local_clock_time(send.sent_at_ms);
    row.author = ctx.own;
    row.author_style = accent();
    row.body = sanitized(send.text, true);
    row.body_style = secondary();
    row.mark = std::string(kPendingMark);
    append_rows(ctx, row, sink);
}

// Updates `last` only when it returns true. An undated message leaves it alone, so a Monday, an
// undated message and another Monday get a single rule, while Monday, Tuesday, Monday get three.
bool take_day_rule(const std::optional<LocalDate>& date, std::optional<LocalDate>& last) {
    if (!date || date == last) return false;
    last = date;
    return true;
}

}  // namespace blocks

MessageLines build_message_lines(const app::App& app, std::size_t width, LocalDate today) {
    MessageLines out;
    if (width == 0) return out;
    if (!app.conversations.current) {
        const Style style = secondary();
        out.lines.push_back(
            centred(welcome_text(sanitized(app.connection.server_name, false)), width, style));
        out.lines.push_back(centred(kWelcomeJoin, width, style));
        out.lines.push_back(centred(kWelcomeHelp, width, style));
        return out;
    }
    const auto summary = app::conversation_summary(app, *app.conversations.current);
    // A current conversation without a summary gives no lines at all, not the welcome text.
    if (!summary) return out;
    const std::vector<app::PendingSend> pending =
        app::pending_notices(app, *app.conversations.current);

    // The gutter is shared by every row, so the widest author must be known before the first line
    // is laid out. The user's own name is included because pending sends show it even when no
    // message does.
    std::size_t widest = blocks::own_name_width(app);
    for (const auto& line : summary->lines) {
        if (const auto* m = line.get_if<app::ConversationLine::Message>())
            widest = std::max(widest, text_width(sanitized(m->record.author, false)));
    }
    const blocks::Context ctx = blocks::make_context(app, width, today, widest);
    // The sink refers to `out`, so passing it by value still appends to the same lines. With a
    // base of 0, conversation line numbers and positions in out.lines are the same.
    const blocks::Sink sink{out, 0};
    blocks::append_header(ctx, *summary, *app.conversations.current, !pending.empty(), sink);
    std::optional<LocalDate> last_rule;
    for (const auto& line : summary->lines) {
        std::visit(
            Overloaded{
                [&](const app::ConversationLine::Message& m) {
                    const std::optional<LocalDate> date = local_date(m.record.sent_at_ms);
                    const bool rule = blocks::take_day_rule(date, last_rule);
                    blocks::append_message(ctx, m.record, rule ? date : std::nullopt,
                                           summary->unread_marker == m.record.message_id, sink);
                },
                [&](const app::ConversationLine::Local& l) { blocks::append_notice(ctx, l, sink); },
            },
            line.value);
    }
    // Pending sends come after everything else, without day rules or extents of their own.
    for (const auto& send : pending)
        blocks::append_pending(ctx, send, sink);
    return out;
}

}  // namespace lorvane::ui
