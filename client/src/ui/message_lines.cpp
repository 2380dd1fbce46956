#include "lorvane/ui/message_lines.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <unordered_map>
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
        const bool word = app::is_mention_char(text[pos]);
        std::size_t end = pos;
        while (end < text.size() && app::is_mention_char(text[end]) == word)
            ++end;
        const std::string_view run = text.substr(pos, end - pos);
        const bool named = word && app::mentions_user(run, *mention);
        push_span(line, std::string(run), named ? highlight : body);
        pos = end;
    }
}

// The image links of a message. A link always has a scheme, so text without a colon has none
// and costs no link parsing.
std::vector<std::string> image_urls(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return {};
    return images::message_image_urls(text);
}

// The preview cache's state of a link as the lines show it.
struct LinkState {
    const images::PreviewState* state = nullptr;
    std::uint32_t pixel_width = 1;
    std::uint32_t pixel_height = 1;
    bool sized = false;  // Still or Animated: rows are reserved
};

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

LinkState link_state(const app::App& app, std::string_view url) {
    return link_state_of(app.images.previews.get(url));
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
        const bool paused = ctx.app->images.previews.is_paused(url);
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
    const auto over = [&](std::size_t need) { return need > ctx.x; };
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
        const bool own =
            !ctx.own.empty() && std::find(summary.users.begin(), summary.users.end(),
                                          *ctx.app->connection.own_name) != summary.users.end();
        push_span(line, chip, own ? accent().with_bold() : secondary());
        extent.reactions.push_back(
            ReactionChip{summary.key, sink.next_line(), ctx.g + used, chip_width});
        used += chip_width;
        holds_chip = true;
    }
    if (holds_chip) sink.out.lines.push_back(std::move(line));
}

// The width of each reaction chip met, by its count and key: a long history holds the same
// few reactions many times.
using ChipWidths = std::unordered_map<std::string, std::size_t>;

// How many lines append_reactions gives, by the same decisions, without building them;
// narrows `same` to the body widths at which the chips fall on the same lines.
std::size_t reaction_line_count(const blocks::Context& ctx, const app::StoredMessage& record,
                                WidthRange& same, ChipWidths& widths) {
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
    return lines + std::size_t{holds_chip};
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
    row.body_style =
        p.mentions ? term::fg_bg(palette::kText, palette::kMentionBody) : term::fg(palette::kText);
    if (p.mentions) row.mention = *ctx.app->connection.own_name;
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
    return app.connection.own_name ? text_width(sanitized(*app.connection.own_name, false)) : 0;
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
    if (app.connection.own_name) ctx.own = sanitized(*app.connection.own_name, false);
    ctx.selected = app.conversations.selected_message_id;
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
    if (ctx.app->images.enabled) {
        for (const auto& url : image_urls(record.text))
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
    if (!app.conversations.current) {
        const Style style = secondary();
        out.lines.push_back(
            centred(welcome_text(sanitized(app.connection.server_name, false)), width, style));
        out.lines.push_back(centred(kWelcomeJoin, width, style));
        out.lines.push_back(centred(kWelcomeHelp, width, style));
        return out;
    }
    const auto summary = app::conversation_summary(app, *app.conversations.current);
    if (!summary) return out;
    const std::vector<app::PendingSend> pending =
        app::pending_notices(app, *app.conversations.current);

    std::size_t widest = blocks::own_name_width(app);
    for (const auto& line : summary->lines) {
        if (const auto* m = line.get_if<app::ConversationLine::Message>())
            widest = std::max(widest, text_width(sanitized(m->record.author, false)));
    }
    const blocks::Context ctx = blocks::make_context(app, width, today, widest);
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
    for (const auto& send : pending)
        blocks::append_pending(ctx, send, sink);
    return out;
}

namespace {

constexpr std::size_t kBlock = 256;  // entries per block of line sums
constexpr std::int32_t kNoDay = std::numeric_limits<std::int32_t>::min();
constexpr std::size_t kAuthorCap = 12;  // no author column is wider
constexpr std::size_t kParkedConversations = 3;

enum EntryFlag : std::uint8_t {
    kFlagMessage = 1,
    kFlagReply = 2,
    kFlagReactions = 4,
    kFlagDayRule = 8,
    kFlagNewRule = 16,
};

// What one entry of the conversation needs for counting its lines, never its texts: an entry
// is laid out again from the App's own record whenever it is shown. Without member
// initialisers, so that room for entries not yet measured is never written (see blank()).
struct Entry {
    std::uint64_t ident;  // message id, or the number of a local line
    std::uint32_t rows;   // of the body
    std::int32_t day;     // local date of a message, days since 1970-01-01
    // The wrap widths at which the body takes the same rows, and the body widths at which the
    // reaction chips take the same lines: a resize within them counts nothing again.
    std::uint16_t rows_least;
    std::uint16_t rows_most;
    std::uint16_t chips_least;
    std::uint16_t chips_most;
    std::uint16_t reaction_lines;
    std::uint8_t image_lines;   // image links with their reserved rows
    std::uint8_t url_count;     // image links of a message
    std::uint8_t author_width;  // capped at kAuthorCap
    std::uint8_t flags;

    // An entry before it is measured.
    static Entry blank() {
        Entry e{};
        e.day = kNoDay;
        return e;
    }
    bool is(std::uint8_t f) const { return (flags & f) != 0; }
    void set(std::uint8_t f, bool on) {
        flags = static_cast<std::uint8_t>(on ? flags | f : flags & ~f);
    }
    std::size_t lines() const {
        return std::size_t{is(kFlagDayRule)} + std::size_t{is(kFlagNewRule)} +
               std::size_t{is(kFlagReply)} + rows + reaction_lines + image_lines;
    }
};

static_assert(sizeof(Entry) <= 32);
static_assert(std::is_trivially_default_constructible_v<Entry>);

// Leaves elements made without a value as they are: a vector of entries sized for a whole
// history writes none of them, so that the memory of entries never measured is never touched.
template <class T>
struct UnwrittenAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnwrittenAllocator<U>;
    };
    UnwrittenAllocator() = default;
    template <class U>
    UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}  // NOLINT
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using Entries = std::vector<Entry, UnwrittenAllocator<Entry>>;

// What a block of kBlock entries needs to be passed over whole: its lines, the widths at which
// the counts of all its entries hold (the meet of their ranges) and how many of them hold image
// links, so that a resize or a preview reads only the blocks where something may change.
// A block counted straight from the App's lines when a conversation is first shown is `unread`:
// its sums hold, but its entries are not written until something needs them.
struct Block {
    std::size_t lines = 0;
    std::uint16_t rows_least = 0;
    std::uint16_t rows_most = UINT16_MAX;
    std::uint16_t chips_least = 0;
    std::uint16_t chips_most = UINT16_MAX;
    std::uint32_t with_urls = 0;
    std::int32_t last_day = kNoDay;  // of its last dated message
    bool stale = false;
    bool unread = false;

    bool holds(std::uint16_t wrap, std::uint16_t body) const {
        return rows_least <= wrap && wrap <= rows_most && chips_least <= body && body <= chips_most;
    }
    void add(const Entry& e) {
        add_counts(e);
        if (e.is(kFlagMessage) && e.day != kNoDay) last_day = e.day;
    }
    // All of add but the day.
    void add_counts(const Entry& e) {
        lines += e.lines();
        rows_least = std::max(rows_least, e.rows_least);
        rows_most = std::min(rows_most, e.rows_most);
        if (e.is(kFlagReactions)) {
            chips_least = std::max(chips_least, e.chips_least);
            chips_most = std::min(chips_most, e.chips_most);
        }
        with_urls += e.url_count > 0 ? 1 : 0;
    }
};

// The entries in two runs that grow outwards from where the first ones were counted, like the
// App's own lines: an older page goes in at the front without moving the rest. Blocks are
// counted outwards from the same place, so a page touches only the blocks it fills, and the
// total of lines follows every block summed again.
class EntryStore {
public:
    std::size_t size() const { return older_.size() + newer_.size(); }
    bool empty() const { return older_.empty() && newer_.empty(); }
    // Entry i as it is stored, which is not yet written while its block is unread.
    Entry& slot(std::size_t i) {
        return i < older_.size() ? older_[older_.size() - 1 - i] : newer_[i - older_.size()];
    }
    const Entry& slot(std::size_t i) const {
        return i < older_.size() ? older_[older_.size() - 1 - i] : newer_[i - older_.size()];
    }

    void clear() {
        older_.clear();
        newer_.clear();
        older_blocks_.clear();
        newer_blocks_.clear();
        stale_.clear();
        lines_ = 0;
        unread_ = 0;
    }
    void reserve(std::size_t n) { newer_.reserve(n); }
    // Replaces every entry by `count` unread ones in blocks of these sums.
    void assign_unread(std::size_t count, std::vector<Block> sums) {
        clear();
        // Room to spare for messages that arrive later, which costs nothing until they do.
        newer_.reserve(count + count / 4);
        newer_.resize(count);
        newer_blocks_ = std::move(sums);
        for (Block& b : newer_blocks_) {
            b.unread = true;
            lines_ += b.lines;
        }
        unread_ = newer_blocks_.size();
    }
    // Whether some block is still unread.
    bool any_unread() const { return unread_ > 0; }
    // The entries of unread block b were written: it is summed again from them.
    void written(std::size_t b) {
        const std::size_t older = older_blocks_.size();
        Block& block = b < older ? older_blocks_[older - 1 - b] : newer_blocks_[b - older];
        block.unread = false;
        --unread_;
        mark(block_entries(b).first);
    }
    void push_back(const Entry& e) {
        newer_.push_back(e);
        if (newer_blocks_.size() * kBlock < newer_.size()) newer_blocks_.emplace_back();
        mark(size() - 1);
    }
    // Before the first entry.
    void push_front(const Entry& e) {
        older_.push_back(e);
        if (older_blocks_.size() * kBlock < older_.size()) older_blocks_.emplace_back();
        mark(0);
    }

    // Blocks in the order of their entries.
    std::size_t block_count() const { return older_blocks_.size() + newer_blocks_.size(); }
    const Block& block(std::size_t b) const {
        const std::size_t older = older_blocks_.size();
        return b < older ? older_blocks_[older - 1 - b] : newer_blocks_[b - older];
    }
    // Entries [first, end) of block b.
    std::pair<std::size_t, std::size_t> block_entries(std::size_t b) const {
        const std::size_t older = older_blocks_.size();
        const std::size_t f = older_.size();
        if (b < older) {
            const std::size_t k = older - 1 - b;
            return {f - std::min(f, (k + 1) * kBlock), f - k * kBlock};
        }
        const std::size_t k = b - older;
        return {f + k * kBlock, f + std::min(newer_.size(), (k + 1) * kBlock)};
    }
    std::size_t block_of(std::size_t i) const {
        const std::size_t f = older_.size();
        if (i < f) return older_blocks_.size() - 1 - (f - 1 - i) / kBlock;
        return older_blocks_.size() + (i - f) / kBlock;
    }
    // Entry i was added or counted again: its block is summed again.
    void mark(std::size_t i) {
        const std::size_t f = older_.size();
        const bool older = i < f;
        const std::size_t k = older ? (f - 1 - i) / kBlock : (i - f) / kBlock;
        Block& b = older ? older_blocks_[k] : newer_blocks_[k];
        if (b.stale) return;
        b.stale = true;
        stale_.emplace_back(older, k);
    }
    // Sums every block that changed since the last time.
    void sum_stale() {
        for (const auto& [older, k] : stale_) {
            Block& b = older ? older_blocks_[k] : newer_blocks_[k];
            const Entries& run = older ? older_ : newer_;
            Block sum;
            // The older run is kept nearest first, so its blocks are summed from their end.
            const std::size_t first = k * kBlock;
            const std::size_t end = std::min(run.size(), (k + 1) * kBlock);
            for (std::size_t i = first; i < end; ++i)
                sum.add(run[older ? end - 1 - (i - first) : i]);
            lines_ = lines_ - b.lines + sum.lines;
            b = sum;
        }
        stale_.clear();
    }
    // Lines of every entry, as of the last sum_stale.
    std::size_t lines() const { return lines_; }

private:
    Entries older_;  // before the first entries counted, nearest first
    Entries newer_;
    std::vector<Block> older_blocks_;  // older_blocks_[k]: older_[k * kBlock, (k + 1) * kBlock)
    std::vector<Block> newer_blocks_;
    std::vector<std::pair<bool, std::size_t>> stale_;  // (older, k) of each stale block
    std::size_t lines_ = 0;
    std::size_t unread_ = 0;  // blocks
};

// What tells an entry from every other of its kind: a message's id, a local line's number (not
// its instant, which several local lines of one tick share).
std::uint64_t ident_of(const app::ConversationLine& line) {
    if (const auto* m = line.get_if<app::ConversationLine::Message>()) return m->record.message_id;
    return std::get<app::ConversationLine::Local>(line.value).number;
}

bool same_entry(const Entry& e, const app::ConversationLine& line) {
    return e.is(kFlagMessage) == line.is<app::ConversationLine::Message>() &&
           e.ident == ident_of(line);
}

std::string_view raw_body(const app::ConversationLine& line) {
    if (const auto* m = line.get_if<app::ConversationLine::Message>()) return m->record.text;
    return std::get<app::ConversationLine::Local>(line.value).text;
}

// The local day of many instants in turn, most of which fall on the day of the one before: the
// local day around the last answer is kept, as long as the clock's offset from UTC is the
// same at both its ends, so that the local time runs evenly over it.
class DayNumbers {
public:
    std::int32_t operator()(std::uint64_t unix_ms) {
        if (unix_ms >= first_ && unix_ms < end_) return day_;
        const std::optional<std::tm> at = local_tm(unix_ms);
        if (!at) return kNoDay;
        day_ = static_cast<std::int32_t>(days_from_civil(
            LocalDate{std::int64_t{at->tm_year} + 1900, static_cast<unsigned>(at->tm_mon + 1),
                      static_cast<unsigned>(at->tm_mday)}));
        const std::uint64_t second = unix_ms - unix_ms % 1000;
        first_ = second;
        end_ = second + 1000;
        const auto into = static_cast<std::uint64_t>(
            (at->tm_hour * 3600 + at->tm_min * 60 + std::min(at->tm_sec, 59)) * 1000);
        if (into > second) return day_;
        const std::uint64_t first = second - into;
        const std::uint64_t end = first + kDayMs;
        const auto same = [&](std::uint64_t ms) {
            const std::optional<std::tm> t = local_tm(ms);
            return t && t->tm_gmtoff == at->tm_gmtoff && t->tm_mday == at->tm_mday &&
                   t->tm_mon == at->tm_mon && t->tm_year == at->tm_year;
        };
        if (same(first) && same(end - 1)) {
            first_ = first;
            end_ = end;
        }
        return day_;
    }

private:
    static constexpr std::uint64_t kDayMs = 86'400'000;

    static std::optional<std::tm> local_tm(std::uint64_t unix_ms) {
        if (unix_ms > kLatestLocalMs) return std::nullopt;
        const auto seconds = static_cast<std::time_t>(unix_ms / 1000);
        std::tm tm{};
        if (localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
        return tm;
    }

    std::uint64_t first_ = 1;
    std::uint64_t end_ = 0;
    std::int32_t day_ = kNoDay;
};

std::uint16_t clamp16(std::size_t v) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(v, UINT16_MAX));
}

// The width bodies are wrapped to (they are laid out without a mark).
std::size_t wrap_width(const blocks::Context& ctx) {
    return std::max<std::size_t>(sat_sub(ctx.width, ctx.gutter.width()), 1);
}

// What one pass over a body tells: whether every byte is printable ASCII (a column each) or a
// line feed, whether there are line feeds, and whether it may hold a link (a link always has a
// colon). Without an early exit, so that the loop runs on whole vectors.
struct TextScan {
    bool plain = true;
    bool line_feed = false;
    bool colon = false;
};

TextScan scan_text(std::string_view text) {
    // Bytes wide, so that a vector holds as many as it can.
    std::uint8_t bad = 0;
    std::uint8_t feed = 0;
    std::uint8_t colon = 0;
    for (const char c : text) {
        const auto u = static_cast<std::uint8_t>(c);
        // Below the space or from DEL on, a line feed aside.
        bad |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(u - 0x20) > 0x5e && u != '\n');
        feed |= static_cast<std::uint8_t>(u == '\n');
        colon |= static_cast<std::uint8_t>(u == ':');
    }
    return {bad == 0, feed != 0, colon != 0};
}

// A body of printable ASCII and line feeds: its widest line and number of lines.
struct AsciiLines {
    std::size_t widest = 0;
    std::size_t count = 0;
};

AsciiLines ascii_lines(std::string_view text) {
    AsciiLines out;
    for (std::size_t start = 0; start <= text.size(); ++out.count) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out.widest = std::max(out.widest, end - start);
        start = end + 1;
    }
    return out;
}

std::size_t name_width(std::string_view raw) {
    const TextScan scan = scan_text(raw);
    if (scan.plain && !scan.line_feed) return raw.size();
    return text_width(sanitized(raw, false));
}

// Plain lines whose widest fits: one row each, at this width and every wider one; false when
// the widest does not fit.
bool count_plain_lines(Entry& e, const AsciiLines& plain, std::size_t wrap) {
    if (plain.widest > wrap) return false;
    e.rows = static_cast<std::uint32_t>(std::min<std::size_t>(plain.count, UINT32_MAX));
    e.rows_least = clamp16(std::max<std::size_t>(plain.widest, 1));
    e.rows_most = UINT16_MAX;
    return true;
}

bool count_plain_line(Entry& e, std::size_t width, std::size_t wrap) {
    return count_plain_lines(e, AsciiLines{width, 1}, wrap);
}

void count_rows(Entry& e, std::string_view raw, const TextScan& scan, std::size_t wrap) {
    // Most bodies are plain text whose lines all fit.
    if (scan.plain) {
        const AsciiLines plain =
            scan.line_feed ? ascii_lines(raw) : AsciiLines{raw.size(), std::size_t{1}};
        if (count_plain_lines(e, plain, wrap)) return;
    }
    const std::string scratch = scan.plain ? std::string() : sanitized(raw, true);
    WidthRange same;
    e.rows = static_cast<std::uint32_t>(std::min<std::size_t>(
        std::max<std::size_t>(
            wrapped_line_count(scan.plain ? raw : std::string_view(scratch), wrap, &same), 1),
        UINT32_MAX));
    e.rows_least = clamp16(same.least);
    e.rows_most = clamp16(same.most);
}

void count_rows(Entry& e, const app::ConversationLine& line, std::size_t wrap) {
    if (const auto* m = line.get_if<app::ConversationLine::Message>()) {
        const std::optional<app::PlainLine> plain = m->record.text.plain_line();
        if (plain && count_plain_line(e, plain->width, wrap)) return;
    }
    const std::string_view raw = raw_body(line);
    count_rows(e, raw, scan_text(raw), wrap);
}

// Counts the reaction lines again where the body width left the range they were counted for
// (or always, when `force`).
void count_reactions(const blocks::Context& ctx, Entry& e, const app::ConversationLine& line,
                     bool force, ChipWidths& widths) {
    if (!e.is(kFlagReactions)) {
        e.reaction_lines = 0;
    } else if (force || ctx.x < e.chips_least || ctx.x > e.chips_most) {
        WidthRange same;
        e.reaction_lines = clamp16(reaction_line_count(
            ctx, std::get<app::ConversationLine::Message>(line.value).record, same, widths));
        e.chips_least = clamp16(same.least);
        e.chips_most = clamp16(same.most);
    }
}

// Counts the body's rows and the reaction lines again where the width left the range they
// were counted for (or always, when `force`).
void count_lines(const blocks::Context& ctx, Entry& e, const app::ConversationLine& line,
                 bool force, ChipWidths& widths) {
    const std::size_t wrap = wrap_width(ctx);
    if (force || wrap < e.rows_least || wrap > e.rows_most) count_rows(e, line, wrap);
    count_reactions(ctx, e, line, force, widths);
}

// The preview cache as far as line counts follow it: which links have an entry, and the size
// of those that reserve rows.
struct PreviewShape {
    std::string url;
    std::size_t kind = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const PreviewShape&) const = default;
};

struct PreviewsSeen {
    bool enabled = false;
    std::size_t body_width = 0;
    std::vector<PreviewShape> shapes;
    bool sized = false;  // some entry reserves rows

    bool operator==(const PreviewsSeen& o) const {
        return enabled == o.enabled && body_width == o.body_width && shapes == o.shapes;
    }
};

PreviewShape shape_of(const images::PreviewState& state) {
    const LinkState link = link_state_of(&state);
    return {std::string(), state.value.index() + 1, link.pixel_width, link.pixel_height};
}

PreviewsSeen previews_seen(const blocks::Context& ctx) {
    PreviewsSeen seen;
    seen.enabled = ctx.app->images.enabled;
    seen.body_width = ctx.x;
    for (const auto& entry : ctx.app->images.previews.entries()) {
        PreviewShape shape = shape_of(entry.state);
        shape.url = entry.url;
        seen.sized = seen.sized || link_state_of(&entry.state).sized;
        seen.shapes.push_back(std::move(shape));
    }
    return seen;
}

// The same as previews_seen(ctx) == seen, without copying the links of every frame.
bool previews_unchanged(const blocks::Context& ctx, const PreviewsSeen& seen) {
    const auto& entries = ctx.app->images.previews.entries();
    if (seen.enabled != ctx.app->images.enabled || seen.body_width != ctx.x ||
        seen.shapes.size() != entries.size()) {
        return false;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PreviewShape& old = seen.shapes[i];
        const PreviewShape now = shape_of(entries[i].state);
        if (old.url != entries[i].url || old.kind != now.kind || old.width != now.width ||
            old.height != now.height) {
            return false;
        }
    }
    return true;
}

std::uint8_t count_image_lines(const blocks::Context& ctx, const PreviewsSeen& previews,
                               const Entry& e, const app::ConversationLine& line) {
    if (e.url_count == 0 || !previews.enabled) return 0;
    // Without a preview that reserves rows, each link is one line.
    if (!previews.sized) return e.url_count;
    const auto& record = std::get<app::ConversationLine::Message>(line.value).record;
    return static_cast<std::uint8_t>(std::min<std::size_t>(
        blocks::message_image_lines(ctx, image_urls(record.text)), UINT8_MAX));
}

std::size_t link_hash(std::string_view url) {
    return std::hash<std::string_view>{}(url);
}

// The links whose line counts may differ between two looks at the preview cache; none when
// every link must be counted again (previews switched, or the body width changed while some
// preview reserves rows).
std::optional<std::vector<std::string>> changed_links(const PreviewsSeen& was,
                                                      const PreviewsSeen& now) {
    if (was.enabled != now.enabled) return std::nullopt;
    if (was.body_width != now.body_width && (was.sized || now.sized)) return std::nullopt;
    std::unordered_map<std::string_view, const PreviewShape*> before;
    for (const auto& shape : was.shapes)
        before.emplace(shape.url, &shape);
    std::vector<std::string> out;
    for (const auto& shape : now.shapes) {
        const auto it = before.find(shape.url);
        if (it == before.end() || !(*it->second == shape)) out.push_back(shape.url);
        if (it != before.end()) before.erase(it);
    }
    for (const auto& [url, shape] : before)
        out.emplace_back(url);
    return out;
}

}  // namespace

struct MessageLineCache::State {
    // Without an open, known conversation the lines are few and built whole.
    bool whole = true;
    MessageLines full;

    std::optional<app::ConversationKey> key;
    // A new session rebuilds every conversation from the server.
    std::uint64_t session = 0;
    EntryStore entries;
    std::array<std::size_t, kAuthorCap + 1> authors{};  // messages by capped author width
    // What the counts were made for.
    std::size_t width = 0;
    MessageGutter gutter;
    std::uint64_t edits = 0;
    std::optional<std::uint64_t> marker;
    PreviewsSeen previews;
    // The messages that hold each image link, by a hash of the link: a preview that changes
    // recounts those only, and the slots of a link are found without reading every message.
    std::unordered_map<std::size_t, std::vector<std::uint64_t>> linked;
    // Local days of the messages measured in one update, and widths of their reaction chips.
    DayNumbers days;
    ChipWidths chip_widths;

    // Set by every update.
    blocks::Context ctx;
    std::optional<app::ConversationSummary> summary;
    std::vector<app::PendingSend> pending;
    std::size_t header_lines = 0;
    std::size_t entries_end = 0;
    std::size_t total = 0;

    std::size_t own_width = 0;  // of the user's own name
    std::size_t widest(std::size_t own) const {
        std::size_t w = std::min(own, kAuthorCap);
        for (std::size_t i = w + 1; i <= kAuthorCap; ++i) {
            if (authors[i] > 0) w = i;
        }
        return w;
    }
    // Entry i was counted again in place.
    void recounted(std::size_t i) { entries.mark(i); }
    // Entry i, written first when its block is unread.
    Entry& entry(std::size_t i) {
        read_block(entries.block_of(i));
        return entries.slot(i);
    }
    void read_block(std::size_t b) {
        if (entries.block(b).unread) write_block(b);
    }
    void write_block(std::size_t b);
    Entry measure(const app::ConversationLine& line) {
        Entry e = Entry::blank();
        measure_into(e, line, true);
        return e;
    }
    // Fills a blank entry. `first` notes its image links for the first time.
    void measure_into(Entry& e, const app::ConversationLine& line, bool first);
    // A new entry, counted for the gutter.
    Entry counted(Entry e) {
        if (e.is(kFlagMessage)) ++authors[e.author_width];
        return e;
    }
    void measure_all();
    void sync_entries(const app::ConversationView& view);
    bool merge_entries();
    void recount_reactions(std::size_t i);
    void place_day_rules(std::size_t from, std::size_t to);
    std::optional<std::size_t> find_message(std::uint64_t id) const;
    // The entries that hold `url`, in order.
    std::vector<std::size_t> holding(std::string_view url) const;
    void recount_images(std::size_t i);
    std::size_t first_line(std::size_t i);
    void sum_blocks();
    // The lines of entry i, which starts at `line`.
    void append_entry(std::size_t i, std::size_t line, MessageLines& out);

    // The messages of the last window as laid out, by message id: a message shown again, equal
    // to what it was, with the same rules before it and in the same context, is copied rather
    // than laid out again. A message with an image link is never kept (its lines follow the
    // preview cache too).
    struct Built {
        app::StoredMessage record;
        bool day_rule = false;
        bool new_rule = false;
        MessageLines lines;  // laid out from line 0
    };
    // What else a message's lines are made from.
    struct BuiltContext {
        const app::App* app = nullptr;
        std::size_t width = 0;
        LocalDate today;
        MessageGutter gutter;
        std::size_t g = 0;
        std::size_t x = 0;
        std::string own;
        std::optional<std::string> own_name;
        std::optional<std::uint64_t> selected;
        bool image_previews = false;

        bool operator==(const BuiltContext&) const = default;
    };
    std::optional<BuiltContext> built_for;
    BuiltContext built_context(const app::App& app) const {
        return BuiltContext{&app,         ctx.width,
                            ctx.today,    ctx.gutter,
                            ctx.g,        ctx.x,
                            ctx.own,      app.connection.own_name,
                            ctx.selected, app.images.enabled};
    }
    // Everything a window is made from, when each message in it is one kept in `built` (a
    // notice in it, or a message not kept, gives none): two windows with equal keys hold the
    // same lines and extents.
    struct WindowKey {
        std::size_t first = 0;
        std::size_t end = 0;
        std::size_t header_lines = 0;
        std::size_t entries_end = 0;
        std::optional<std::string> header;  // what the header lines are made from, when shown
        std::vector<std::pair<std::size_t, std::uint64_t>> entries;  // first line, message id
        std::vector<app::PendingSend> pending;                       // when shown

        bool operator==(const WindowKey&) const = default;
    };
    std::optional<WindowKey> window_key(const app::App& app, std::size_t first,
                                        std::size_t count) const;
    // The key of the last window given from this state, and its number.
    std::optional<WindowKey> shown;
    std::uint64_t shown_number = 0;
    std::unordered_map<std::uint64_t, Built> built;
    // append_entry through `built`; what it used or made goes into `used`.
    void append_entry_kept(std::size_t i, std::size_t line, MessageLines& out,
                           std::unordered_map<std::uint64_t, Built>& used);
};

namespace {

// Appends `part`, laid out from line 0, as the lines from `line` on.
void append_moved(const MessageLines& part, std::size_t line, MessageLines& out) {
    out.lines.insert(out.lines.end(), part.lines.begin(), part.lines.end());
    for (MessageExtent extent : part.extents) {
        extent.first_line += line;
        extent.end_line += line;
        for (auto& chip : extent.reactions)
            chip.line += line;
        for (auto& slot : extent.images) {
            slot.link_line += line;
            slot.rows_first += line;
            slot.rows_end += line;
        }
        out.extents.push_back(std::move(extent));
    }
    if (part.selected_range) {
        out.selected_range =
            LineRange{part.selected_range->first + line, part.selected_range->end + line};
    }
}

}  // namespace

void MessageLineCache::State::append_entry_kept(std::size_t i, std::size_t line, MessageLines& out,
                                                std::unordered_map<std::uint64_t, Built>& used) {
    const Entry& e = entry(i);
    const auto* m = summary->lines[i].get_if<app::ConversationLine::Message>();
    if (m == nullptr) {
        append_entry(i, line, out);
        return;
    }
    const bool day_rule = e.is(kFlagDayRule);
    const bool new_rule = e.is(kFlagNewRule);
    const std::uint64_t id = m->record.message_id;
    if (auto found = built.find(id); found != built.end()) {
        const Built& b = found->second;
        if (b.day_rule == day_rule && b.new_rule == new_rule && b.record == m->record) {
            append_moved(b.lines, line, out);
            used.insert(built.extract(found));
            return;
        }
    }
    Built b{m->record, day_rule, new_rule, {}};
    blocks::append_message(ctx, m->record,
                           day_rule ? local_date(m->record.sent_at_ms) : std::nullopt, new_rule,
                           blocks::Sink{b.lines, 0});
    append_moved(b.lines, line, out);
    const bool has_images = std::any_of(b.lines.extents.begin(), b.lines.extents.end(),
                                        [](const MessageExtent& x) { return !x.images.empty(); });
    if (!has_images) used.insert_or_assign(id, std::move(b));
}

void MessageLineCache::State::measure_into(Entry& e, const app::ConversationLine& line,
                                           bool first) {
    e.ident = ident_of(line);
    const auto* m = line.get_if<app::ConversationLine::Message>();
    // Most bodies are one plain line without a link that fits: counted from what the App
    // noted when it stored the text, without reading it.
    const std::optional<app::PlainLine> plain =
        m != nullptr ? m->record.text.plain_line() : std::nullopt;
    const std::size_t wrap = wrap_width(ctx);
    const bool counted_plain = plain && !plain->colon && count_plain_line(e, plain->width, wrap);
    const std::string_view body = counted_plain ? std::string_view() : raw_body(line);
    const TextScan scan = counted_plain ? TextScan{} : scan_text(body);
    if (m != nullptr) {
        const app::StoredMessage& r = m->record;
        e.set(kFlagMessage, true);
        e.set(kFlagReply, r.reply.has_value());
        e.set(kFlagReactions,
              !r.reactions.empty() && std::any_of(r.reactions.begin(), r.reactions.end(),
                                                  [](const auto& s) { return !s.users.empty(); }));
        e.set(kFlagNewRule, summary->unread_marker == r.message_id);
        e.author_width = static_cast<std::uint8_t>(std::min(name_width(r.author), kAuthorCap));
        e.day = days(r.sent_at_ms);
        if (scan.colon) {
            const std::vector<std::string> urls = image_urls(body);
            e.url_count = static_cast<std::uint8_t>(std::min<std::size_t>(urls.size(), UINT8_MAX));
            if (first) {
                for (const auto& url : urls)
                    linked[link_hash(url)].push_back(r.message_id);
            }
        }
    }
    if (!counted_plain) count_rows(e, body, scan, wrap);
    if (e.is(kFlagReactions)) count_reactions(ctx, e, line, true, chip_widths);
    if (e.url_count > 0) e.image_lines = count_image_lines(ctx, previews, e, line);
}

// Counts every line straight into the sums of its block, writing no entry: a long history is
// read once, and only the blocks that are shown or changed are written later, from the App's
// lines again. The first and the last block are written at once, as every frame reads them.
void MessageLineCache::State::measure_all() {
    const auto& lines = summary->lines;
    linked.clear();
    authors = {};
    const std::size_t n = lines.size();
    std::vector<Block> sums((n + kBlock - 1) / kBlock);
    // The lines whose rows depend on the gutter, which follows the widest author: counted once
    // every author has been seen.
    std::vector<std::uint32_t> later;
    // Day rules as place_day_rules gives them, in the same pass.
    std::int32_t last = kNoDay;
    // The wrap width for the authors seen before. A wider author narrows it after the pass:
    // blocks whose one-row bodies no longer fit are written below.
    const std::size_t wrap = wrap_width(ctx);
    const std::optional<std::uint64_t> marker = summary->unread_marker;
    // Most messages in a row share their author, whose width is worked out once for the run.
    std::string_view author;
    std::size_t author_width = 0;
    for (std::size_t k = 0; k < sums.size(); ++k) {
        Block& sum = sums[k];
        for (std::size_t i = k * kBlock; i < std::min(n, (k + 1) * kBlock); ++i) {
            const auto* m = lines[i].get_if<app::ConversationLine::Message>();
            if (m == nullptr) {
                later.push_back(static_cast<std::uint32_t>(i));
                continue;
            }
            const app::StoredMessage& r = m->record;
            const std::string_view name = r.author.view();
            if (name != author || author.data() == nullptr) {
                author = name;
                author_width = std::min(name_width(name), kAuthorCap);
            }
            ++authors[author_width];
            const std::int32_t day = days(r.sent_at_ms);
            if (day != kNoDay) {
                sum.lines += day != last ? 1 : 0;
                last = day;
                sum.last_day = day;
            }
            // Most messages are one plain line without a link, reply or reaction: one row
            // wherever they fit, which the block's widths record.
            const std::optional<app::PlainLine> plain = r.text.plain_line();
            if (plain && !plain->colon && plain->width <= wrap && !r.reply && r.reactions.empty() &&
                marker != r.message_id) {
                sum.lines += 1;
                sum.rows_least =
                    std::max(sum.rows_least, clamp16(std::max<std::size_t>(plain->width, 1)));
                continue;
            }
            later.push_back(static_cast<std::uint32_t>(i));
        }
    }
    ctx = blocks::make_context(*ctx.app, ctx.width, ctx.today, widest(own_width));
    for (const std::uint32_t i : later) {
        Entry e = Entry::blank();
        measure_into(e, lines[i], true);
        sums[i / kBlock].add_counts(e);  // its day rule and day are counted above
    }
    entries.assign_unread(n, std::move(sums));
    // A block with a one-row body that the gutter of a wider author leaves too narrow.
    const auto wrap_now = clamp16(wrap_width(ctx));
    const auto body_now = clamp16(ctx.x);
    for (std::size_t b = 0; b < entries.block_count(); ++b) {
        if (!entries.block(b).holds(wrap_now, body_now)) write_block(b);
    }
    if (n == 0) return;
    read_block(0);
    read_block(entries.block_count() - 1);
}

// Writes the entries of an unread block from the App's lines as they are now, which count as
// its sums did (whatever changed since was counted into them); it is summed again all the same.
void MessageLineCache::State::write_block(std::size_t b) {
    const auto& lines = summary->lines;
    // The day of the last dated message before the block, for its day rules.
    std::int32_t last = kNoDay;
    for (std::size_t k = b; k-- > 0 && last == kNoDay;) {
        const Block& before = entries.block(k);
        if (before.unread) {
            last = before.last_day;
            continue;
        }
        const auto [first, end] = entries.block_entries(k);
        for (std::size_t i = end; i-- > first;) {
            const Entry& e = entries.slot(i);
            if (e.is(kFlagMessage) && e.day != kNoDay) {
                last = e.day;
                break;
            }
        }
    }
    const auto [first, end] = entries.block_entries(b);
    for (std::size_t i = first; i < end; ++i) {
        Entry& e = entries.slot(i);
        e = Entry::blank();
        measure_into(e, lines[i], false);
        if (e.is(kFlagMessage) && e.day != kNoDay) {
            e.set(kFlagDayRule, e.day != last);
            last = e.day;
        }
    }
    entries.written(b);
}

// The App only ever adds lines (messages at their place by id, local lines at the end) and
// changes reactions in place, counting those changes in `edits`; a row rebuilt from the
// server starts empty. So the ends of the old entries tell where new ones went, and anything
// else is found by one walk over the ids.
void MessageLineCache::State::sync_entries(const app::ConversationView& view) {
    const auto& lines = summary->lines;
    const std::size_t n = lines.size();
    const std::size_t m = entries.size();
    const std::uint64_t seen = edits;
    edits = view.edits;
    if (m == 0 || n < m) {
        measure_all();
        return;
    }
    if (n > m || !same_entry(entry(0), lines[0]) || !same_entry(entry(m - 1), lines[n - 1])) {
        // Where the old last entry is now, looking back at most as far as lines were added.
        std::optional<std::size_t> after;
        for (std::size_t b = 0; b <= n - m; ++b) {
            if (same_entry(entry(m - 1), lines[n - 1 - b])) {
                after = b;
                break;
            }
        }
        const std::size_t before = after ? n - m - *after : 0;
        if (after && same_entry(entry(0), lines[before])) {
            for (std::size_t i = before; i-- > 0;)
                entries.push_front(counted(measure(lines[i])));
            for (std::size_t i = n - *after; i < n; ++i)
                entries.push_back(counted(measure(lines[i])));
            if (before > 0) place_day_rules(0, before);
            place_day_rules(before + m, n);
        } else if (!merge_entries()) {
            measure_all();
            return;
        }
    }
    if (edits == seen) return;
    // Reactions changed in place. The App names the latest changed message; when more than one
    // change passed since the last look, every message is counted again.
    if (edits == seen + 1) {
        if (const auto at = find_message(view.last_edited)) recount_reactions(*at);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (lines[i].is<app::ConversationLine::Message>()) recount_reactions(i);
    }
}

// Lines were added in the middle: keeps every entry that is still in place and measures the
// rest; false when an entry is gone or a block is unread.
bool MessageLineCache::State::merge_entries() {
    // An unread block would be written from lines that have moved since it was counted, and
    // its new lines would be neither noted for their links nor counted for the gutter.
    if (entries.any_unread()) return false;
    const auto& lines = summary->lines;
    EntryStore merged;
    merged.reserve(lines.size());
    const std::array<std::size_t, kAuthorCap + 1> kept = authors;
    std::size_t i = 0;
    for (const auto& line : lines) {
        if (i < entries.size() && same_entry(entry(i), line)) {
            merged.push_back(entry(i++));
        } else {
            merged.push_back(counted(measure(line)));
        }
    }
    if (i < entries.size()) {
        authors = kept;
        return false;
    }
    entries = std::move(merged);
    place_day_rules(0, entries.size());
    return true;
}

void MessageLineCache::State::recount_reactions(std::size_t i) {
    Entry& e = entry(i);
    const auto& record = std::get<app::ConversationLine::Message>(summary->lines[i].value).record;
    e.set(kFlagReactions, std::any_of(record.reactions.begin(), record.reactions.end(),
                                      [](const auto& r) { return !r.users.empty(); }));
    count_lines(ctx, e, summary->lines[i], true, chip_widths);
    recounted(i);
}

// Searched in the App's lines, which stand index for index with the entries once synced, so
// that no unread block is written for it.
std::optional<std::size_t> MessageLineCache::State::find_message(std::uint64_t id) const {
    const auto& lines = summary->lines;
    const std::size_t n = lines.size();
    const auto id_at = [&](std::size_t i) {
        return std::get<app::ConversationLine::Message>(lines[i].value).record.message_id;
    };
    // The first message at or after an index never has a smaller id than one before it.
    const auto next_message = [&](std::size_t i) {
        while (i < n && !lines[i].is<app::ConversationLine::Message>())
            ++i;
        return i;
    };
    std::size_t low = 0;
    std::size_t high = n;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const std::size_t at = next_message(mid);
        if (at == n || id_at(at) >= id) {
            high = mid;
        } else {
            low = at + 1;
        }
    }
    const std::size_t at = next_message(low);
    if (at < n && id_at(at) == id) return at;
    return std::nullopt;
}

std::vector<std::size_t> MessageLineCache::State::holding(std::string_view url) const {
    std::vector<std::size_t> out;
    const auto it = linked.find(link_hash(url));
    if (it == linked.end()) return out;
    for (const std::uint64_t id : it->second) {
        const auto at = find_message(id);
        if (!at) continue;
        // Another link of the same hash, or a message whose link this is not.
        const auto& record =
            std::get<app::ConversationLine::Message>(summary->lines[*at].value).record;
        const auto urls = image_urls(record.text);
        if (std::find(urls.begin(), urls.end(), url) != urls.end()) out.push_back(*at);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void MessageLineCache::State::recount_images(std::size_t i) {
    Entry& e = entry(i);
    const std::uint8_t rows = count_image_lines(ctx, previews, e, summary->lines[i]);
    if (rows != e.image_lines) {
        e.image_lines = rows;
        recounted(i);
    }
}

// Day rules of entries [from, to), and of the first dated message after them, which is the
// last whose rule can follow theirs.
void MessageLineCache::State::place_day_rules(std::size_t from, std::size_t to) {
    std::int32_t last = kNoDay;
    for (std::size_t i = from; i-- > 0;) {
        const Entry& e = entry(i);
        if (e.is(kFlagMessage) && e.day != kNoDay) {
            last = e.day;
            break;
        }
    }
    for (std::size_t i = from; i < entries.size(); ++i) {
        Entry& e = entry(i);
        if (!e.is(kFlagMessage)) continue;
        const bool rule = e.day != kNoDay && e.day != last;
        if (rule != e.is(kFlagDayRule)) {
            e.set(kFlagDayRule, rule);
            recounted(i);
        }
        if (e.day != kNoDay) {
            last = e.day;
            if (i >= to) break;
        }
    }
}

std::size_t MessageLineCache::State::first_line(std::size_t i) {
    std::size_t line = header_lines;
    const std::size_t block = entries.block_of(i);
    for (std::size_t b = 0; b < block; ++b)
        line += entries.block(b).lines;
    for (std::size_t k = entries.block_entries(block).first; k < i; ++k)
        line += entry(k).lines();
    return line;
}

void MessageLineCache::State::sum_blocks() {
    entries.sum_stale();
    entries_end = header_lines + entries.lines();
}

void MessageLineCache::State::append_entry(std::size_t i, std::size_t line, MessageLines& out) {
    const Entry& e = entry(i);
    const blocks::Sink sink{out, line - out.lines.size()};
    std::visit(
        Overloaded{
            [&](const app::ConversationLine::Message& m) {
                blocks::append_message(
                    ctx, m.record,
                    e.is(kFlagDayRule) ? local_date(m.record.sent_at_ms) : std::nullopt,
                    e.is(kFlagNewRule), sink);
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
    std::optional<app::ConversationSummary> summary;
    const app::ConversationView* view = nullptr;
    if (width > 0 && app.conversations.current) {
        summary = app::conversation_summary(app, *app.conversations.current);
        view = app::conversation_state(app, *app.conversations.current);
    }
    if (!summary || view == nullptr) {
        State& st = *state_;
        st.whole = true;
        st.full = build_message_lines(app, width, today);
        return {st.full.lines.size(), st.full.selected_range};
    }
    if (state_->key != app.conversations.current || state_->session != app.connection.session) {
        // Kept for going back; a conversation of an older session is rebuilt in the App.
        std::erase_if(parked_, [&](const auto& p) { return p->session != app.connection.session; });
        if (state_->key && state_->session == app.connection.session) {
            if (parked_.size() == kParkedConversations) parked_.erase(parked_.begin());
            parked_.push_back(std::move(state_));
        }
        const auto back = std::find_if(parked_.begin(), parked_.end(), [&](const auto& p) {
            return p->key == app.conversations.current;
        });
        if (back != parked_.end()) {
            state_ = std::move(*back);
            parked_.erase(back);
        } else {
            state_ = std::make_unique<State>();
            state_->key = app.conversations.current;
            state_->session = app.connection.session;
        }
    }
    State& st = *state_;
    st.whole = false;
    st.full = {};
    st.days = {};
    st.chip_widths.clear();
    st.summary = summary;
    st.pending = app::pending_notices(app, *app.conversations.current);
    st.header_lines = blocks::header_line_count(*summary, !st.pending.empty());
    const std::size_t own = blocks::own_name_width(app);

    // New entries are counted for the gutter as it stands; a gutter that they widen counts
    // every entry again below.
    st.own_width = own;
    st.ctx = blocks::make_context(app, width, today, st.widest(own));
    if (st.entries.empty()) st.previews = previews_seen(st.ctx);
    st.sync_entries(*view);
    st.sum_blocks();

    st.ctx = blocks::make_context(app, width, today, st.widest(own));
    const auto& lines = summary->lines;
    if (st.ctx.gutter != st.gutter || width != st.width) {
        // Most entries hold at the new width, and most blocks hold for all of theirs; only the
        // others are read from the App.
        const auto wrap = clamp16(wrap_width(st.ctx));
        const auto body = clamp16(st.ctx.x);
        for (std::size_t b = 0; b < st.entries.block_count(); ++b) {
            if (st.entries.block(b).holds(wrap, body)) continue;
            const auto [first, end] = st.entries.block_entries(b);
            for (std::size_t i = first; i < end; ++i) {
                Entry& e = st.entry(i);
                const bool rows_hold = e.rows_least <= wrap && wrap <= e.rows_most;
                const bool chips_hold =
                    !e.is(kFlagReactions) || (e.chips_least <= body && body <= e.chips_most);
                if (rows_hold && chips_hold) continue;
                count_lines(st.ctx, e, lines[i], false, st.chip_widths);
                // Summed again for its line count and its block's widths.
                st.recounted(i);
            }
        }
    }
    st.gutter = st.ctx.gutter;
    st.width = width;

    // Image rows follow the preview cache, which changes without the conversation changing.
    if (!previews_unchanged(st.ctx, st.previews)) {
        PreviewsSeen now = previews_seen(st.ctx);
        const auto changed = changed_links(st.previews, now);
        st.previews = std::move(now);
        if (changed) {
            for (const auto& url : *changed) {
                for (const std::size_t i : st.holding(url))
                    st.recount_images(i);
            }
        } else {
            for (std::size_t b = 0; b < st.entries.block_count(); ++b) {
                if (st.entries.block(b).with_urls == 0) continue;
                const auto [first, end] = st.entries.block_entries(b);
                for (std::size_t i = first; i < end; ++i) {
                    if (st.entry(i).url_count > 0) st.recount_images(i);
                }
            }
        }
    }

    if (st.marker != summary->unread_marker) {
        for (const auto& id : {st.marker, summary->unread_marker}) {
            if (!id) continue;
            if (const auto at = st.find_message(*id)) {
                st.entry(*at).set(kFlagNewRule, summary->unread_marker == id);
                st.recounted(*at);
            }
        }
        st.marker = summary->unread_marker;
    }
    st.sum_blocks();

    MessageOutline out;
    if (st.ctx.selected) {
        if (const auto at = st.find_message(*st.ctx.selected)) {
            const std::size_t first = st.first_line(*at);
            const Entry& e = st.entry(*at);
            out.selected_range =
                LineRange{first + std::size_t{e.is(kFlagDayRule)} + std::size_t{e.is(kFlagNewRule)},
                          first + e.lines()};
        }
    }
    st.total = st.entries_end;
    for (const auto& send : st.pending) {
        MessageLines scratch;
        blocks::append_pending(st.ctx, send, blocks::Sink{scratch, 0});
        st.total += scratch.lines.size();
    }
    out.total_lines = st.total;
    return out;
}

MessageWindow MessageLineCache::window(const app::App& app, std::size_t first, std::size_t count) {
    State& st = *state_;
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
        if (first < st.entries_end && end > st.header_lines) {
            // The entry that holds the line `first`: whole blocks first, then entries.
            std::size_t line = st.header_lines;
            std::size_t b = 0;
            while (b < st.entries.block_count() && line + st.entries.block(b).lines <= first) {
                line += st.entries.block(b).lines;
                ++b;
            }
            std::size_t i = b < st.entries.block_count() ? st.entries.block_entries(b).first
                                                         : st.entries.size();
            while (i < st.entries.size() && line + st.entry(i).lines() <= first) {
                line += st.entry(i).lines();
                ++i;
            }
            const State::BuiltContext context = st.built_context(app);
            if (st.built_for != context) {
                st.built.clear();
                st.built_for = context;
            }
            std::unordered_map<std::uint64_t, State::Built> used;
            for (; i < st.entries.size() && line < end; ++i) {
                if (part.lines.empty()) base = line;
                st.append_entry_kept(i, line, part, used);
                line += st.entry(i).lines();
            }
            st.built = std::move(used);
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
    st.shown = st.whole ? std::nullopt : st.window_key(app, first, count);
    st.shown_number = ++windows_;
    return out;
}

std::optional<MessageLineCache::State::WindowKey> MessageLineCache::State::window_key(
    const app::App& app, std::size_t first, std::size_t count) const {
    if (whole || !built_for || *built_for != built_context(app)) return std::nullopt;
    WindowKey k;
    first = std::min(first, total);
    const std::size_t end = first + std::min(count, total - first);
    k.first = first;
    k.end = end;
    k.header_lines = header_lines;
    k.entries_end = entries_end;
    if (first >= end) return k;
    if (first < header_lines) {
        // The header's lines follow these, the width and the conversation's label.
        std::string h;
        h += summary->history_loading ? 'l' : '-';
        h += summary->more_history ? 'm' : '-';
        h += summary->history_loaded ? 'h' : '-';
        h += summary->lines.empty() ? 'e' : '-';
        h += pending.empty() ? '-' : 'p';
        if (summary->history_loaded) h += conversation_label(app, *key);
        k.header = std::move(h);
    }
    if (first < entries_end && end > header_lines) {
        std::size_t line = header_lines;
        std::size_t b = 0;
        while (b < entries.block_count() && line + entries.block(b).lines <= first) {
            line += entries.block(b).lines;
            ++b;
        }
        std::size_t i = b < entries.block_count() ? entries.block_entries(b).first : entries.size();
        // An entry not yet written cannot have been shown: no key then.
        const auto written = [&](std::size_t at) {
            return !entries.block(entries.block_of(at)).unread;
        };
        while (i < entries.size() && written(i) && line + entries.slot(i).lines() <= first) {
            line += entries.slot(i).lines();
            ++i;
        }
        for (; i < entries.size() && line < end; ++i) {
            if (!written(i)) return std::nullopt;
            const auto* m = summary->lines[i].get_if<app::ConversationLine::Message>();
            if (m == nullptr) return std::nullopt;
            const auto found = built.find(m->record.message_id);
            if (found == built.end()) return std::nullopt;
            const Built& kept = found->second;
            if (kept.day_rule != entries.slot(i).is(kFlagDayRule) ||
                kept.new_rule != entries.slot(i).is(kFlagNewRule) || !(kept.record == m->record) ||
                kept.lines.lines.size() != entries.slot(i).lines()) {
                return std::nullopt;
            }
            k.entries.emplace_back(line, m->record.message_id);
            line += entries.slot(i).lines();
        }
    }
    if (end > entries_end) k.pending = pending;
    return k;
}

std::uint64_t MessageLineCache::same_window(const app::App& app, std::size_t first,
                                            std::size_t count) const {
    const State& st = *state_;
    if (st.shown_number != windows_ || !st.shown) return 0;
    const std::optional<State::WindowKey> key = st.window_key(app, first, count);
    return key && *key == *st.shown ? windows_ : 0;
}

std::vector<ImageSlot> MessageLineCache::slots(const app::App&, std::string_view url) {
    State& st = *state_;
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
    if (!st.ctx.app->images.enabled) return out;
    for (const std::size_t i : st.holding(url)) {
        MessageLines part;
        st.append_entry(i, st.first_line(i), part);
        collect(part);
    }
    return out;
}

}  // namespace lorvane::ui
