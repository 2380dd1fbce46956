// Counting one entry's lines from the App's record, and what the counts follow in the preview
// cache. See message_counts.hpp.
#include "message_counts.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "lorvane/common/saturating.hpp"
#include "lorvane/images/cache.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui::counts {

using blocks::ChipWidths;
using blocks::days_from_civil;
using blocks::image_urls;
using blocks::kLatestLocalMs;
using blocks::link_state_of;
using blocks::LinkState;
using blocks::reaction_line_count;

// An id and a local line's number are drawn from separate kinds, so the result tells entries apart
// only together with the kind, as same_entry compares it. A value that is neither kind makes
// std::get throw.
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

// The range starts out as [1, 0), which holds no instant, so the first call always asks for the
// local time. An instant that has none gives kNoDay and leaves the kept range and day as they
// were.
std::int32_t DayNumbers::operator()(std::uint64_t unix_ms) {
    if (unix_ms >= first_ && unix_ms < end_) return day_;
    const std::optional<std::tm> at = local_tm(unix_ms);
    if (!at) return kNoDay;
    day_ = static_cast<std::int32_t>(days_from_civil(
        LocalDate{std::int64_t{at->tm_year} + 1900, static_cast<unsigned>(at->tm_mon + 1),
                  static_cast<unsigned>(at->tm_mday)}));
    // One second is the range kept when the whole day can't be confirmed below; the broken-down
    // time is no finer than that.
    const std::uint64_t second = unix_ms - unix_ms % 1000;
    first_ = second;
    end_ = second + 1000;
    // Milliseconds since midnight by the wall clock: 01:02:03 gives 3723000. A leap second, 60, is
    // taken as 59 so that it stays within its minute.
    const auto into = static_cast<std::uint64_t>(
        (at->tm_hour * 3600 + at->tm_min * 60 + std::min(at->tm_sec, 59)) * 1000);
    // Near 1970 the local midnight can lie before instant 0, where the unsigned subtraction would
    // wrap around.
    if (into > second) return day_;
    const std::uint64_t first = second - into;
    const std::uint64_t end = first + kDayMs;
    // Both ends must share the date and the UTC offset. On a day whose clock went forward an hour
    // at 02:00, noon is only 11 hours after midnight, so going back 12 lands on the day before and
    // the test fails.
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

std::optional<std::tm> DayNumbers::local_tm(std::uint64_t unix_ms) {
    if (unix_ms > kLatestLocalMs) return std::nullopt;
    const auto seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
    return tm;
}

// Saturates instead of wrapping: 65536 becomes 65535, not 0.
std::uint16_t clamp16(std::size_t v) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(v, UINT16_MAX));
}

// At least one column, even where the gutter takes the whole width, so wrapping never gets a width
// of zero.
std::size_t wrap_width(const blocks::Context& ctx) {
    return std::max<std::size_t>(sat_sub(ctx.width, ctx.gutter.width()), 1);
}

TextScan scan_text(std::string_view text) {
    // Bytes wide, so that a vector holds as many as it can.
    std::uint8_t bad = 0;
    std::uint8_t feed = 0;
    std::uint8_t colon = 0;
    for (const char c : text) {
        // Unsigned, so that the subtraction below wraps and one comparison checks both ends: 0x1f
        // becomes 0xff and fails, 0x7e becomes 0x5e and passes, 0x7f becomes 0x5f and fails. Bytes
        // of multi-byte UTF-8 characters fail as well.
        const auto u = static_cast<std::uint8_t>(c);
        // Below the space or from DEL on, a line feed aside.
        bad |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(u - 0x20) > 0x5e && u != '\n');
        feed |= static_cast<std::uint8_t>(u == '\n');
        colon |= static_cast<std::uint8_t>(u == ':');
    }
    return {bad == 0, feed != 0, colon != 0};
}

// A line feed sends a name down the slow path even when the rest is printable, since only without
// one does its byte count equal its width.
std::size_t name_width(std::string_view raw) {
    const TextScan scan = scan_text(raw);
    if (scan.plain && !scan.line_feed) return raw.size();
    return text_width(sanitized(raw, false));
}

namespace {

// A body of printable ASCII and line feeds: its widest line and number of lines.
struct AsciiLines {
    std::size_t widest = 0;
    std::size_t count = 0;
};

AsciiLines ascii_lines(std::string_view text) {
    AsciiLines out;
    // The bound is inclusive so that an empty text counts as one line and a closing line feed adds
    // an empty one: "ab\n" gives a widest of 2 and a count of 2.
    for (std::size_t start = 0; start <= text.size(); ++out.count) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out.widest = std::max(out.widest, end - start);
        start = end + 1;
    }
    return out;
}

// Plain lines whose widest fits: one row each, at this width and every wider one; false when
// the widest does not fit.
bool count_plain_lines(Entry& e, const AsciiLines& plain, std::size_t wrap) {
    // The entry is left untouched here, so the caller can go on to wrap the text.
    if (plain.widest > wrap) return false;
    e.rows = static_cast<std::uint32_t>(std::min<std::size_t>(plain.count, UINT32_MAX));
    // An empty body has a widest line of 0, but wrap widths start at 1.
    e.rows_least = clamp16(std::max<std::size_t>(plain.widest, 1));
    e.rows_most = UINT16_MAX;
    return true;
}

}  // namespace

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
    // Plain text is wrapped in place without a copy. Otherwise the view handed to
    // wrapped_line_count points into this string, which therefore has to live until the count is
    // done.
    const std::string scratch = scan.plain ? std::string() : sanitized(raw, true);
    WidthRange same;
    e.rows = static_cast<std::uint32_t>(std::min<std::size_t>(
        std::max<std::size_t>(
            wrapped_line_count(scan.plain ? raw : std::string_view(scratch), wrap, &same), 1),
        UINT32_MAX));
    e.rows_least = clamp16(same.least);
    e.rows_most = clamp16(same.most);
}

namespace {

void count_rows(Entry& e, const app::ConversationLine& line, std::size_t wrap) {
    if (const auto* m = line.get_if<app::ConversationLine::Message>()) {
        // The record's own answer for a one-line plain text spares scanning the body; anything
        // else, or a line too wide, falls through to the scan.
        const std::optional<app::PlainLine> plain = m->record.text.plain_line();
        if (plain && count_plain_line(e, plain->width, wrap)) return;
    }
    const std::string_view raw = raw_body(line);
    count_rows(e, raw, scan_text(raw), wrap);
}

}  // namespace

void count_reactions(const blocks::Context& ctx, Entry& e, const app::ConversationLine& line,
                     bool force, ChipWidths& widths) {
    // The chip range may stay out of date here, because a block's sums skip it for entries without
    // reactions.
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

void count_lines(const blocks::Context& ctx, Entry& e, const app::ConversationLine& line,
                 bool force, ChipWidths& widths) {
    const std::size_t wrap = wrap_width(ctx);
    // Rows follow the wrap width and chips the body width, so each is tested against its own
    // range. A plain body 30 columns wide holds from 30 up: going from 80 to 40 counts nothing,
    // going to 29 counts again. A blank entry has rows_most 0, so its rows are counted even
    // without `force`.
    if (force || wrap < e.rows_least || wrap > e.rows_most) count_rows(e, line, wrap);
    count_reactions(ctx, e, line, force, widths);
}

namespace {

// The kind is the state's index plus one, which keeps 0 for a shape never filled in. The link is
// left empty so that comparing shapes each frame copies no strings; previews_seen fills it in.
PreviewShape shape_of(const images::PreviewState& state) {
    const LinkState link = link_state_of(&state);
    return {std::string(), state.value.index() + 1, link.pixel_width, link.pixel_height};
}

}  // namespace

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

// Entries are compared place by place, so the same links in another order count as a change, for
// which changed_links then returns an empty list.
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
    // Only messages have links, so past this point the std::get below finds one.
    if (e.url_count == 0 || !previews.enabled) return 0;
    // Without a preview that reserves rows, each link is one line.
    if (!previews.sized) return e.url_count;
    const auto& record = std::get<app::ConversationLine::Message>(line.value).record;
    // Capped at 255 because the entry keeps this count in one byte.
    return static_cast<std::uint8_t>(std::min<std::size_t>(
        blocks::message_image_lines(ctx, image_urls(record.text)), UINT8_MAX));
}

// Different links can share a hash, so a match only narrows the search. The values are good only
// within one run of the program.
std::size_t link_hash(std::string_view url) {
    return std::hash<std::string_view>{}(url);
}

std::optional<std::vector<std::string>> changed_links(const PreviewsSeen& was,
                                                      const PreviewsSeen& now) {
    if (was.enabled != now.enabled) return std::nullopt;
    // Without reserved rows a link takes one line at any width, so a new width alone changes
    // nothing.
    if (was.body_width != now.body_width && (was.sized || now.sized)) return std::nullopt;
    // The keys are views into `was`, so only the results are copied.
    std::unordered_map<std::string_view, const PreviewShape*> before;
    for (const auto& shape : was.shapes)
        before.emplace(shape.url, &shape);
    std::vector<std::string> out;
    for (const auto& shape : now.shapes) {
        const auto it = before.find(shape.url);
        // With A and B before and a resized B and C now, this lists B and C. Matches are erased,
        // so A is what remains, and the last loop adds it as a link gone from the cache.
        if (it == before.end() || !(*it->second == shape)) out.push_back(shape.url);
        if (it != before.end()) before.erase(it);
    }
    for (const auto& [url, shape] : before)
        out.emplace_back(url);
    return out;
}

}  // namespace lorvane::ui::counts
