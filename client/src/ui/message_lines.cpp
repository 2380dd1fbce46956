#include "lorvane/ui/message_lines.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <string_view>
#include <utility>

#include "lorvane/app/conversations.hpp"
#include "lorvane/commands/text.hpp"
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

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The last instant local_clock_time formats; later times have neither a clock time nor a date.
constexpr std::uint64_t kLatestLocalMs = 185480451503999999ULL;
constexpr std::size_t kMaxErrorWidth = 80;
constexpr std::size_t kImageColumnsMax = 40;
constexpr std::size_t kImageRowsMax = 8;
constexpr std::size_t kToggleMinWidth = 22;
constexpr std::size_t kHideMinWidth = 16;
constexpr std::size_t kToggleWidth = 5;
constexpr std::size_t kHideWidth = 7;  // " [hide]"
constexpr std::size_t kChipSeparatorWidth = 3;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(const LocalDate& d) {
    const std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<std::uint64_t>(y - era * 400);
    const std::uint64_t mp = (d.month + 9) % 12;
    const std::uint64_t doy = (153 * mp + 2) / 5 + d.day - 1;
    const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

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
        const bool word = commands::is_mention_char(text[pos]);
        std::size_t end = pos;
        while (end < text.size() && commands::is_mention_char(text[end]) == word)
            ++end;
        const std::string_view run = text.substr(pos, end - pos);
        const bool named = word && commands::mentions_user(run, *mention);
        push_span(line, std::string(run), named ? highlight : body);
        pos = end;
    }
}

// The preview cache's state of a link as the lines show it.
struct LinkState {
    const images::PreviewState* state = nullptr;
    std::uint32_t pixel_width = 1;
    std::uint32_t pixel_height = 1;
    bool sized = false;  // Still or Animated: rows are reserved
};

LinkState link_state(const app::App& app, std::string_view url) {
    LinkState out;
    out.state = app.previews.get(url);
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

ImageRows reserved_rows(const LinkState& link, std::size_t body_width) {
    if (!link.sized) return {};
    return image_rows(link.pixel_width, link.pixel_height, body_width);
}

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

void append_image(const blocks::Context& ctx, std::string_view url, blocks::Sink sink,
                  MessageExtent& extent) {
    const LinkState link = link_state(*ctx.app, url);
    const bool toggle = link.state != nullptr && link.state->is<images::PreviewState::Animated>() &&
                        ctx.x >= kToggleMinWidth;
    const bool hide = link.state != nullptr && ctx.x >= kHideMinWidth;
    std::size_t v = ctx.x;
    if (link.state != nullptr) {
        v = sat_sub(v, toggle ? kToggleWidth : 0);
        v = sat_sub(v, ctx.x >= kHideMinWidth ? kHideWidth : 0);
    }

    ImageSlot slot;
    slot.url = std::string(url);
    slot.link_line = sink.next_line();
    slot.x = ctx.g;
    slot.width = ctx.x;

    Line line;
    push_span(line, spaces(ctx.g));
    const std::string text = truncate_to_width(link_text(link, url), v);
    const std::size_t text_cols = text_width(text);
    push_span(line, text, accent());
    if (toggle || hide) push_span(line, spaces(sat_sub(v, text_cols)));
    if (toggle) {
        const bool paused = ctx.app->previews.is_paused(url);
        push_span(line, std::string(paused ? kPlayToggle : kPauseToggle), accent());
        slot.pause_toggle = ColumnRange{ctx.g + v + 1, ctx.g + v + kToggleWidth};
    }
    if (hide) {
        push_span(line, " ");
        push_span(line, std::string(kHideControl), secondary());
        slot.hide = ColumnRange{sat_sub<std::size_t>(ctx.width, kHideControl.size()), ctx.width};
    }
    sink.out.lines.push_back(std::move(line));

    const ImageRows rows = reserved_rows(link, ctx.x);
    slot.rows_first = sink.next_line();
    for (std::size_t i = 0; i < rows.rows; ++i)
        sink.out.lines.emplace_back();
    slot.rows_end = sink.next_line();
    slot.columns = rows.columns;
    extent.images.push_back(std::move(slot));
}

void append_reactions(const blocks::Context& ctx, const app::StoredMessage& record,
                      blocks::Sink sink, MessageExtent& extent) {
    Line line;
    std::size_t used = 0;
    bool holds_chip = false;
    const auto finish = [&] {
        if (holds_chip) sink.out.lines.push_back(std::move(line));
        line = Line();
        push_span(line, spaces(ctx.g));
        used = 0;
        holds_chip = false;
    };
    finish();
    for (const auto& summary : record.reactions) {
        if (summary.users.empty()) continue;
        const std::string chip = truncate_to_width(
            reaction_chip_text(sanitized(protocol::expand_shortcode(summary.key), false),
                               summary.users.size()),
            ctx.x);
        const std::size_t chip_width = text_width(chip);
        if (holds_chip) {
            if (used + kChipSeparatorWidth + chip_width > ctx.x) {
                finish();
            } else {
                push_span(line, std::string(kChipSeparator), dim());
                used += kChipSeparatorWidth;
            }
        }
        const bool own = !ctx.own.empty() && std::find(summary.users.begin(), summary.users.end(),
                                                       *ctx.app->own_name) != summary.users.end();
        push_span(line, chip, own ? accent().with_bold() : secondary());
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

MessageParts message_parts(const blocks::Context& ctx, const app::StoredMessage& record) {
    MessageParts p;
    p.author = sanitized(record.author, false);
    p.own = ctx.app->own_name && p.author == *ctx.app->own_name;
    p.body = sanitized(record.text, true);
    p.mentions = !p.own && ctx.app->own_name && commands::mentions_user(p.body, *ctx.app->own_name);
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
    row.body_style =
        p.mentions ? term::fg_bg(palette::kText, palette::kMentionBody) : term::fg(palette::kText);
    if (p.mentions) row.mention = *ctx.app->own_name;
    append_rows(ctx, row, sink);
}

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

std::optional<LocalDate> local_date(std::uint64_t unix_ms) {
    if (unix_ms > kLatestLocalMs) return std::nullopt;
    const auto seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
    return LocalDate{std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                     static_cast<unsigned>(tm.tm_mday)};
}

std::string day_label(LocalDate date, LocalDate today) {
    const std::int64_t days = days_from_civil(date);
    if (date == today) return std::string(kToday);
    if (days + 1 == days_from_civil(today)) return std::string(kYesterday);
    // 1970-01-01 was a Thursday.
    const auto weekday = static_cast<std::size_t>(((days % 7) + 7 + 4) % 7);
    std::string out = std::string(kWeekdays[weekday]) + " " + std::to_string(date.day) + " " +
                      std::string(kMonths[(date.month - 1) % 12]);
    if (date.year != today.year) out += " " + std::to_string(date.year);
    return out;
}

term::Rgb author_colour(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return palette::kAuthorColours[hash % palette::kAuthorColours.size()];
}

std::vector<Line> layout_message_row(const MessageGutter& gutter, const MessageRow& row,
                                     std::size_t width) {
    const std::size_t full = gutter.width();
    const std::size_t mark = row.mark ? text_width(*row.mark) + 1 : 0;
    const std::size_t wrap = std::max<std::size_t>(sat_sub(width, full + mark), 1);
    std::vector<std::string> wrapped = wrap_text(row.body, wrap);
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
            push_span(line, spaces(full));
        }
        push_body(line, wrapped[i], row.body_style, row.mention);
        const std::size_t trailing = sat_sub(wrap, text_width(wrapped[i]));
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

Line rule_line(std::string_view label, std::size_t width, const Style& style) {
    const std::string framed = " " + truncate_to_width(label, sat_sub<std::size_t>(width, 4)) + " ";
    const std::size_t rest = sat_sub(width, text_width(framed));
    std::string text;
    text.reserve(rest * kRuleGlyph.size() + framed.size());
    for (std::size_t i = 0; i < rest / 2; ++i)
        text += kRuleGlyph;
    text += framed;
    for (std::size_t i = rest / 2; i < rest; ++i)
        text += kRuleGlyph;
    return Line({Span(std::move(text), style)}, style);
}

ImageRows image_rows(std::uint32_t pixel_width, std::uint32_t pixel_height,
                     std::size_t body_width) {
    const std::uint64_t c = std::min(body_width, kImageColumnsMax);
    const std::uint64_t w = std::max<std::uint32_t>(pixel_width, 1);
    const std::uint64_t h = std::max<std::uint32_t>(pixel_height, 1);
    const std::uint64_t rows = (h * c + 2 * w - 1) / (2 * w);
    if (rows > kImageRowsMax) {
        const std::uint64_t columns = std::clamp<std::uint64_t>((16 * w + h - 1) / h, 1, c);
        return {kImageRowsMax, static_cast<std::uint16_t>(columns)};
    }
    return {static_cast<std::size_t>(std::max<std::uint64_t>(rows, 1)),
            static_cast<std::uint16_t>(c)};
}

LocalDate app_today(const app::App& app) {
    return local_date(app.unix_ms()).value_or(LocalDate{});
}

namespace blocks {

MessageGutter gutter_for(std::size_t widest_author, std::size_t width) {
    MessageGutter g;
    const bool wide = width >= 40;
    g.author_width = std::min<std::size_t>(std::max<std::size_t>(widest_author, 5), wide ? 12 : 8);
    g.gap = wide ? 2 : 1;
    g.show_time = wide;
    return g;
}

std::size_t own_name_width(const app::App& app) {
    return app.own_name ? text_width(sanitized(*app.own_name, false)) : 0;
}

Context make_context(const app::App& app, std::size_t width, LocalDate today,
                     std::size_t widest_author) {
    Context ctx;
    ctx.app = &app;
    ctx.width = width;
    ctx.today = today;
    ctx.gutter = gutter_for(widest_author, width);
    ctx.g = std::min(ctx.gutter.width(), sat_sub<std::size_t>(width, 1));
    ctx.x = std::max<std::size_t>(sat_sub(width, ctx.g), 1);
    if (app.own_name) ctx.own = sanitized(*app.own_name, false);
    ctx.selected = app.selected_message_id;
    return ctx;
}

std::size_t header_line_count(const app::ConversationSummary& summary, bool has_pending) {
    const bool first = summary.history_loading || summary.more_history || summary.history_loaded;
    const bool empty = summary.history_loaded && summary.lines.empty() && !has_pending;
    return std::size_t{first} + std::size_t{empty};
}

void append_header(const Context& ctx, const app::ConversationSummary& summary,
                   const app::ConversationKey& key, bool has_pending, Sink sink) {
    auto& lines = sink.out.lines;
    if (summary.history_loading) {
        lines.push_back(centred(kHistoryLoading, ctx.width, dim()));
    } else if (summary.more_history) {
        lines.push_back(centred(kOlderMessages, ctx.width, dim()));
    } else if (summary.history_loaded) {
        lines.push_back(
            rule_line(beginning_text(conversation_label(*ctx.app, key)), ctx.width, dim()));
    }
    if (summary.history_loaded && summary.lines.empty() && !has_pending) {
        lines.push_back(centred(kNoMessagesYet, ctx.width, secondary()));
    }
}

void append_notice(const Context& ctx, const app::ConversationLine::Local& notice, Sink sink) {
    MessageRow row;
    row.time = local_clock_time(notice.unix_ms);
    row.author = std::string(kNoticeAuthor);
    row.author_style = secondary();
    row.body = sanitized(notice.text, true);
    row.body_style = secondary().with_italic();
    append_rows(ctx, row, sink);
}

std::size_t notice_lines(const Context& ctx, const app::ConversationLine::Local& notice) {
    MessageLines scratch;
    append_notice(ctx, notice, Sink{scratch, 0});
    return scratch.lines.size();
}

void append_message(const Context& ctx, const app::StoredMessage& record,
                    const std::optional<LocalDate>& day_rule, bool new_rule, Sink sink) {
    if (day_rule)
        sink.out.lines.push_back(rule_line(day_label(*day_rule, ctx.today), ctx.width, dim()));
    if (new_rule) sink.out.lines.push_back(rule_line(kNewRule, ctx.width, accent()));

    const MessageParts parts = message_parts(ctx, record);
    MessageExtent extent;
    extent.message_id = record.message_id;
    extent.first_line = sink.next_line();
    append_preview_and_rows(ctx, record, parts, sink);
    if (ctx.app->image_previews) {
        for (const auto& url : images::message_image_urls(record.text))
            append_image(ctx, url, sink, extent);
    }
    append_reactions(ctx, record, sink, extent);
    extent.end_line = sink.next_line();

    if (ctx.selected == record.message_id) {
        select_lines(sink.out, extent.first_line - sink.base, extent.end_line - sink.base);
        sink.out.selected_range = LineRange{extent.first_line, extent.end_line};
    }
    sink.out.extents.push_back(std::move(extent));
}

std::size_t message_text_lines(const Context& ctx, const app::StoredMessage& record) {
    MessageLines scratch;
    MessageExtent extent;
    const Sink sink{scratch, 0};
    append_preview_and_rows(ctx, record, message_parts(ctx, record), sink);
    append_reactions(ctx, record, sink, extent);
    return scratch.lines.size();
}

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

bool take_day_rule(const std::optional<LocalDate>& date, std::optional<LocalDate>& last) {
    if (!date || date == last) return false;
    last = date;
    return true;
}

}  // namespace blocks

MessageLines build_message_lines(const app::App& app, std::size_t width, LocalDate today) {
    MessageLines out;
    if (width == 0) return out;
    if (!app.conversation) {
        const Style style = secondary();
        out.lines.push_back(centred(welcome_text(sanitized(app.server_name, false)), width, style));
        out.lines.push_back(centred(kWelcomeJoin, width, style));
        out.lines.push_back(centred(kWelcomeHelp, width, style));
        return out;
    }
    const auto summary = app::conversation_summary(app, *app.conversation);
    if (!summary) return out;
    const std::vector<app::PendingSend> pending = app::pending_notices(app, *app.conversation);

    std::size_t widest = blocks::own_name_width(app);
    for (const auto& line : summary->lines) {
        if (const auto* m = line.get_if<app::ConversationLine::Message>())
            widest = std::max(widest, text_width(sanitized(m->record.author, false)));
    }
    const blocks::Context ctx = blocks::make_context(app, width, today, widest);
    const blocks::Sink sink{out, 0};
    blocks::append_header(ctx, *summary, *app.conversation, !pending.empty(), sink);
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
    for (const auto& send : pending)
        blocks::append_pending(ctx, send, sink);
    return out;
}

namespace {

// What tells entries apart cheaply. The App never changes a message's time or reply once it
// holds the message, nor a local line once added, and only reactions change in place; but a
// conversation rebuilt after signing in again may hold other texts or names under the same
// ids, times and lengths, so those are compared whole once the key agrees.
struct EntryKey {
    std::uint64_t id = 0;  // message id; 0 for a local line
    std::uint64_t ms = 0;
    std::int64_t added = 0;
    bool message = false;
    bool reply = false;

    bool operator==(const EntryKey&) const = default;
};

EntryKey entry_key(const app::ConversationLine& line) {
    return std::visit(
        Overloaded{
            [](const app::ConversationLine::Message& m) {
                const auto& r = m.record;
                return EntryKey{r.message_id, r.sent_at_ms, 0, true, r.reply.has_value()};
            },
            [](const app::ConversationLine::Local& l) {
                return EntryKey{0, l.unix_ms, l.added.time_since_epoch().count(), false, false};
            },
        },
        line.value);
}

// The texts an entry's rows are laid out from: the body and the author (none for a local line).
std::pair<std::string_view, std::string_view> texts_of(const app::ConversationLine& line) {
    if (const auto* m = line.get_if<app::ConversationLine::Message>())
        return {m->record.text, m->record.author};
    return {std::get<app::ConversationLine::Local>(line.value).text, {}};
}

const std::vector<protocol::ReactionSummary>* reactions_of(const app::ConversationLine& line) {
    const auto* m = line.get_if<app::ConversationLine::Message>();
    return m != nullptr ? &m->record.reactions.items() : nullptr;
}

// One entry of the conversation as last laid out, and what its line count depends on.
struct CachedEntry {
    EntryKey key;
    std::string text;
    std::string author;
    std::vector<protocol::ReactionSummary> reactions;
    std::size_t author_width = 0;   // messages only
    std::optional<LocalDate> date;  // messages only
    std::vector<std::string> urls;  // image links of a message
    std::size_t text_lines = 0;     // all lines but the rules and the image links
    std::size_t image_lines = 0;    // image links and their reserved rows
    bool counted = false;           // text_lines holds for the current gutter and width
    // Where the entry was last placed: its first line (its rules included) and its rules.
    std::size_t first = 0;
    bool day_rule = false;
    bool new_rule = false;

    bool same_content(const app::ConversationLine& line) const {
        if (!(key == entry_key(line))) return false;
        const auto [t, a] = texts_of(line);
        if (t != text || a != author) return false;
        const auto* r = reactions_of(line);
        return r == nullptr || *r == reactions;
    }
};

CachedEntry cached_entry(const app::ConversationLine& line) {
    CachedEntry e;
    e.key = entry_key(line);
    const auto [text, author] = texts_of(line);
    e.text = std::string(text);
    e.author = std::string(author);
    if (const auto* m = line.get_if<app::ConversationLine::Message>()) {
        e.reactions = m->record.reactions;
        e.author_width = text_width(sanitized(m->record.author, false));
        e.date = local_date(m->record.sent_at_ms);
        e.urls = images::message_image_urls(m->record.text);
    }
    return e;
}

}  // namespace

struct MessageLineCache::State {
    // Without an open, known conversation the lines are few and built whole.
    bool whole = true;
    MessageLines full;

    std::optional<app::ConversationKey> key;
    std::size_t width = 0;
    MessageGutter gutter;
    std::vector<CachedEntry> entries;

    // Set by every update.
    blocks::Context ctx;
    std::optional<app::ConversationSummary> summary;
    std::vector<app::PendingSend> pending;
    std::size_t header_lines = 0;
    std::size_t entries_end = 0;
    std::size_t total = 0;

    std::size_t widest = 0;           // widest author name when last laid out
    std::vector<std::size_t> linked;  // entries with image links
    // What the entries were last placed with.
    bool placed = false;
    std::optional<std::uint64_t> placed_marker;
    std::optional<std::uint64_t> placed_selected;
    std::size_t placed_header = 0;
    std::optional<LineRange> placed_range;

    // Brings the entries up to date with `summary` and places them; returns the selected
    // message's lines.
    std::optional<LineRange> sync(std::size_t w, std::size_t own_width, const app::App& app,
                                  LocalDate today);
    std::size_t place_entry(CachedEntry& e, std::size_t line, std::optional<LocalDate>& last_rule,
                            std::optional<LineRange>& selected) const;
    std::size_t entry_end(std::size_t i) const {
        return i + 1 < entries.size() ? entries[i + 1].first : entries_end;
    }
    // The lines of entry i (its rules first), numbered from its first line.
    void append_entry(std::size_t i, MessageLines& out) const;
};

// Places entry e at `line` and returns the line after it.
std::size_t MessageLineCache::State::place_entry(CachedEntry& e, std::size_t line,
                                                 std::optional<LocalDate>& last_rule,
                                                 std::optional<LineRange>& selected) const {
    e.first = line;
    if (!e.key.message) return line + e.text_lines;
    e.day_rule = blocks::take_day_rule(e.date, last_rule);
    e.new_rule = summary->unread_marker == e.key.id;
    const std::size_t start = line + std::size_t{e.day_rule} + std::size_t{e.new_rule};
    line = start + e.text_lines + e.image_lines;
    if (ctx.selected == e.key.id) selected = LineRange{start, line};
    return line;
}

std::optional<LineRange> MessageLineCache::State::sync(std::size_t w, std::size_t own_width,
                                                       const app::App& app, LocalDate today) {
    const auto& lines = summary->lines;
    const std::size_t n = lines.size();
    // One pass checks every entry against the App. Lines are counted again only for entries
    // that changed (all of them when the gutter or width moves), and entries are placed again
    // only when a count or a rule may have moved.
    bool dirty = w != width || !placed;
    std::size_t most = own_width;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == entries.size()) {
            entries.push_back(cached_entry(lines[i]));
            dirty = true;
        } else if (!entries[i].same_content(lines[i])) {
            entries[i] = cached_entry(lines[i]);
            dirty = true;
        }
        most = std::max(most, entries[i].author_width);
    }
    if (entries.size() > n) {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(n), entries.end());
        dirty = true;
    }

    const MessageGutter g = blocks::gutter_for(most, w);
    widest = most;
    ctx = blocks::make_context(app, w, today, widest);
    if (g != gutter || w != width) {
        for (auto& e : entries)
            e.counted = false;
        dirty = true;
    }
    gutter = g;
    width = w;

    bool moved = dirty || placed_marker != summary->unread_marker ||
                 placed_selected != ctx.selected || placed_header != header_lines;
    if (dirty) {
        linked.clear();
        for (std::size_t i = 0; i < n; ++i) {
            CachedEntry& e = entries[i];
            if (!e.urls.empty()) linked.push_back(i);
            if (e.counted) continue;
            e.text_lines = std::visit(Overloaded{
                                          [&](const app::ConversationLine::Message& m) {
                                              return blocks::message_text_lines(ctx, m.record);
                                          },
                                          [&](const app::ConversationLine::Local& l) {
                                              return blocks::notice_lines(ctx, l);
                                          },
                                      },
                                      lines[i].value);
            e.counted = true;
        }
    }
    // Image rows follow the preview cache, which changes without the conversation changing.
    for (const std::size_t i : linked) {
        CachedEntry& e = entries[i];
        const std::size_t rows =
            ctx.app->image_previews ? blocks::message_image_lines(ctx, e.urls) : 0;
        moved = moved || rows != e.image_lines;
        e.image_lines = rows;
    }
    if (!moved) return placed_range;

    std::optional<LocalDate> last_rule;
    std::optional<LineRange> selected;
    std::size_t line = header_lines;
    for (auto& e : entries)
        line = place_entry(e, line, last_rule, selected);
    entries_end = line;
    placed = true;
    placed_marker = summary->unread_marker;
    placed_selected = ctx.selected;
    placed_header = header_lines;
    placed_range = selected;
    return selected;
}

void MessageLineCache::State::append_entry(std::size_t i, MessageLines& out) const {
    const CachedEntry& e = entries[i];
    const blocks::Sink sink{out, e.first - out.lines.size()};
    std::visit(
        Overloaded{
            [&](const app::ConversationLine::Message& m) {
                blocks::append_message(ctx, m.record, e.day_rule ? e.date : std::nullopt,
                                       e.new_rule, sink);
            },
            [&](const app::ConversationLine::Local& l) { blocks::append_notice(ctx, l, sink); },
        },
        summary->lines[i].value);
}

MessageLineCache::MessageLineCache() : state_(std::make_unique<State>()) {}
MessageLineCache::~MessageLineCache() = default;
MessageLineCache::MessageLineCache(MessageLineCache&&) noexcept = default;
MessageLineCache& MessageLineCache::operator=(MessageLineCache&&) noexcept = default;

MessageOutline MessageLineCache::update(const app::App& app, std::size_t width, LocalDate today) {
    State& st = *state_;
    std::optional<app::ConversationSummary> summary;
    if (width > 0 && app.conversation) summary = app::conversation_summary(app, *app.conversation);
    st.whole = !summary;
    if (st.whole) {
        st.full = build_message_lines(app, width, today);
        st.key.reset();
        st.entries.clear();
        st.placed = false;
        return {st.full.lines.size(), st.full.selected_range};
    }
    if (st.key != app.conversation) {
        st.entries.clear();
        st.placed = false;
        st.key = app.conversation;
    }
    st.summary = summary;
    st.pending = app::pending_notices(app, *app.conversation);
    st.header_lines = blocks::header_line_count(*summary, !st.pending.empty());

    MessageOutline out;
    out.selected_range = st.sync(width, blocks::own_name_width(app), app, today);
    st.total = st.entries_end;
    for (const auto& send : st.pending) {
        MessageLines scratch;
        blocks::append_pending(st.ctx, send, blocks::Sink{scratch, 0});
        st.total += scratch.lines.size();
    }
    out.total_lines = st.total;
    return out;
}

MessageWindow MessageLineCache::window(const app::App&, std::size_t first, std::size_t count) {
    const State& st = *state_;
    const MessageLines* lines = &st.full;
    MessageLines part;
    std::size_t base = 0;  // absolute index of lines->lines[0]
    const std::size_t total = st.whole ? st.full.lines.size() : st.total;
    first = std::min(first, total);
    const std::size_t end = first + std::min(count, total - first);

    if (!st.whole && first < end) {
        // The header, the entries and the pending sends that meet [first, end), built in order.
        if (first < st.header_lines) {
            blocks::append_header(st.ctx, *st.summary, *st.key, !st.pending.empty(),
                                  blocks::Sink{part, 0});
        }
        const auto from =
            std::upper_bound(st.entries.begin(), st.entries.end(), first,
                             [](std::size_t v, const CachedEntry& e) { return v < e.first; });
        std::size_t i = from == st.entries.begin()
                            ? 0
                            : static_cast<std::size_t>(from - st.entries.begin()) - 1;
        for (; i < st.entries.size() && st.entries[i].first < end; ++i) {
            if (st.entry_end(i) <= first) continue;
            if (part.lines.empty()) base = st.entries[i].first;
            st.append_entry(i, part);
        }
        if (end > st.entries_end) {
            if (part.lines.empty()) base = st.entries_end;
            for (const auto& send : st.pending)
                blocks::append_pending(st.ctx, send, blocks::Sink{part, base});
        }
        lines = &part;
    }

    MessageWindow out;
    out.first_line = first;
    const auto at = [&](std::size_t line) {
        return lines->lines.begin() + static_cast<std::ptrdiff_t>(line - base);
    };
    if (first < end) out.lines.assign(at(first), at(end));
    for (const auto& extent : lines->extents) {
        if (first < end && extent.end_line > first && extent.first_line < end) {
            out.extents.push_back(extent);
        }
    }
    return out;
}

std::vector<ImageSlot> MessageLineCache::slots(const app::App&, std::string_view url) {
    const State& st = *state_;
    std::vector<ImageSlot> out;
    const auto collect = [&](const MessageLines& lines) {
        for (const auto& extent : lines.extents) {
            for (const auto& slot : extent.images) {
                if (slot.url == url) out.push_back(slot);
            }
        }
    };
    if (st.whole) {
        collect(st.full);
        return out;
    }
    if (!st.ctx.app->image_previews) return out;
    for (std::size_t i = 0; i < st.entries.size(); ++i) {
        const auto& urls = st.entries[i].urls;
        if (std::find(urls.begin(), urls.end(), url) == urls.end()) continue;
        MessageLines part;
        st.append_entry(i, part);
        collect(part);
    }
    return out;
}

}  // namespace lorvane::ui
