// The pieces that message lines are assembled from, one entry at a time, so that the whole
// conversation and a window of it are built by the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/images/cache.hpp"
#include "lorvane/ui/message_lines.hpp"
#include "lorvane/ui/text.hpp"

namespace lorvane::ui::blocks {

// What every entry of one build shares.
struct Context {
    const app::App* app = nullptr;
    std::size_t width = 0;  // of the text area
    LocalDate today;
    MessageGutter gutter;
    std::size_t g = 0;  // gutter capped at width - 1
    std::size_t x = 0;  // body width
    std::string own;    // the user's own name, sanitised; empty when signed out
    std::optional<std::uint64_t> selected;
};

// The gutter for the widest author name and a text area `width` columns wide.
MessageGutter gutter_for(std::size_t widest_author, std::size_t width);
Context make_context(const app::App& app, std::size_t width, LocalDate today,
                     std::size_t widest_author);
// Display width of the user's own name (sanitised); 0 when signed out.
std::size_t own_name_width(const app::App& app);

// Lines are appended to `out`; the absolute index of out.lines[i] is base + i.
struct Sink {
    MessageLines& out;
    std::size_t base = 0;

    std::size_t next_line() const { return base + out.lines.size(); }
};

// The lines above the entries.
void append_header(const Context& ctx, const app::ConversationSummary& summary,
                   const app::ConversationKey& key, bool has_pending, Sink sink);
std::size_t header_line_count(const app::ConversationSummary& summary, bool has_pending);

void append_notice(const Context& ctx, const app::ConversationLine::Local& notice, Sink sink);
// A message with the rules before it (a day rule when `day_rule` is given, the "new" rule when
// `new_rule`); records its extent.
void append_message(const Context& ctx, const app::StoredMessage& record,
                    const std::optional<LocalDate>& day_rule, bool new_rule, Sink sink);
void append_pending(const Context& ctx, const app::PendingSend& send, Sink sink);

// Lines of a message's image links with their reserved rows, as the preview cache stands.
std::size_t message_image_lines(const Context& ctx, const std::vector<std::string>& urls);

// Whether a message dated `date` gets a day rule after the rule dated `last`; moves `last`.
bool take_day_rule(const std::optional<LocalDate>& date, std::optional<LocalDate>& last);

// The last instant local_clock_time formats; later times have neither a clock time nor a date.
inline constexpr std::uint64_t kLatestLocalMs = 185480451503999999ULL;
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(const LocalDate& d);

// The image links of a message. A link always has a scheme, so text without a colon has none
// and costs no link parsing.
std::vector<std::string> image_urls(std::string_view text);

// The preview cache's state of a link as the lines show it.
struct LinkState {
    const images::PreviewState* state = nullptr;
    std::uint32_t pixel_width = 1;
    std::uint32_t pixel_height = 1;
    bool sized = false;  // Still or Animated: rows are reserved
};
LinkState link_state_of(const images::PreviewState* state);

// The width of each reaction chip met, by its count and key: a long history holds the same
// few reactions many times.
using ChipWidths = std::unordered_map<std::string, std::size_t>;
// How many lines append_reactions gives, by the same decisions, without building them;
// narrows `same` to the body widths at which the chips fall on the same lines.
std::size_t reaction_line_count(const Context& ctx, const app::StoredMessage& record,
                                WidthRange& same, ChipWidths& widths);

}  // namespace lorvane::ui::blocks
