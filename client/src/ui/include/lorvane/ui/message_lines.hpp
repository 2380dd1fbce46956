// The open conversation as styled lines for the message pane: times and author columns, day
// rules, the "new" rule, mentions, pending sends, reply previews, reactions, image links and the
// rows reserved for image previews, with where each message, chip and image sits.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvane/app/app.hpp"
#include "lorvane/term/style.hpp"
#include "lorvane/term/text.hpp"

namespace lorvane::ui {

inline constexpr std::string_view kWelcomeJoin = "/join name  or  /create name";
inline constexpr std::string_view kWelcomeHelp = "/help for commands";
inline constexpr std::string_view kHistoryLoading = "◌ loading…";
inline constexpr std::string_view kOlderMessages = "↑ older messages · PgUp";
inline constexpr std::string_view kNoMessagesYet = "No messages yet";
inline constexpr std::string_view kToday = "Today";
inline constexpr std::string_view kYesterday = "Yesterday";
inline constexpr std::string_view kNewRule = "new";
inline constexpr std::string_view kNoticeAuthor = "→";
inline constexpr std::string_view kPendingMark = "◌";
inline constexpr std::string_view kPauseToggle = " [||]";
inline constexpr std::string_view kPlayToggle = " [>] ";
inline constexpr std::string_view kHideControl = "[hide]";
inline constexpr std::string_view kChipSeparator = " · ";
inline constexpr std::string_view kRuleGlyph = "─";

std::string welcome_text(std::string_view server_name);  // "Welcome to {}"
std::string beginning_text(std::string_view label);      // "beginning of {}"
std::string load_image_text(std::string_view name);      // "Load image: {}"
std::string loading_image_text(std::string_view name);   // "Loading image: {}"
std::string open_image_text(std::string_view name);      // "Open image: {}"
std::string open_gif_text(std::string_view name);        // "Open GIF: {}"
std::string retry_image_text(std::string_view name, std::string_view error);
std::string reply_preview_text(std::string_view author, std::string_view excerpt);  // "> a: b"
std::string reaction_chip_text(std::string_view emoji, std::size_t count);          // "👍 2"

// A date on the local calendar.
struct LocalDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1 to 12
    unsigned day = 1;    // 1 to 31

    friend auto operator<=>(const LocalDate&, const LocalDate&) = default;
};

// The local date of a time in milliseconds since the Unix epoch; none when the time cannot be
// shown as a local date and time.
std::optional<LocalDate> local_date(std::uint64_t unix_ms);
// "Today", "Yesterday", "Mon 3 Feb" within today's year, else "Mon 3 Feb 2025".
std::string day_label(LocalDate date, LocalDate today);

// The colour of another user's name: FNV-1a of the (sanitised) name picks one of seven.
term::Rgb author_colour(std::string_view name);

// The column plan shared by every row of one conversation.
struct MessageGutter {
    std::size_t author_width = 5;
    std::size_t gap = 2;
    bool show_time = true;

    std::size_t width() const { return author_width + gap + (show_time ? 5 + gap : 0); }
    bool operator==(const MessageGutter&) const = default;
};

// One message, notice or pending send, before it is laid out in rows.
struct MessageRow {
    std::string time;
    std::string author;
    term::Style author_style;
    std::string body;  // may hold line feeds
    term::Style body_style;
    std::optional<std::string> mention;  // highlight the tokens that name this user
    std::optional<std::string> mark;     // at the right end of the first row
};

struct ReactionChip {
    std::string key;  // as stored in the reaction summary
    std::size_t line = 0;
    std::size_t x = 0;  // from the left edge of the text area
    std::size_t width = 0;

    bool operator==(const ReactionChip&) const = default;
};

// Columns [first, end) of the text area.
struct ColumnRange {
    std::size_t first = 0;
    std::size_t end = 0;

    bool operator==(const ColumnRange&) const = default;
};

struct ImageSlot {
    std::string url;
    std::size_t link_line = 0;
    std::size_t x = 0;           // where the link text and the image start
    std::size_t width = 0;       // the body width
    std::size_t rows_first = 0;  // reserved rows [rows_first, rows_end)
    std::size_t rows_end = 0;
    std::uint16_t columns = 0;  // image width in cells; 0 without reserved rows
    std::optional<ColumnRange> hide;
    std::optional<ColumnRange> pause_toggle;

    bool operator==(const ImageSlot&) const = default;
};

struct MessageExtent {
    std::uint64_t message_id = 0;
    std::size_t first_line = 0;  // [first_line, end_line): preview, rows, links, reactions
    std::size_t end_line = 0;
    std::vector<ReactionChip> reactions;
    std::vector<ImageSlot> images;

    bool operator==(const MessageExtent&) const = default;
};

struct LineRange {
    std::size_t first = 0;
    std::size_t end = 0;

    bool operator==(const LineRange&) const = default;
};

struct MessageLines {
    std::vector<term::Line> lines;
    std::vector<MessageExtent> extents;  // one per message, in order
    std::optional<LineRange> selected_range;
};

// The rows of one entry, laid out against the full gutter within `width` columns.
std::vector<term::Line> layout_message_row(const MessageGutter& gutter, const MessageRow& row,
                                           std::size_t width);

// A full-width rule with the label centred in it.
term::Line rule_line(std::string_view label, std::size_t width, const term::Style& style);

// Reserved rows and image columns of a preview of w x h pixels in a body `body_width` wide.
struct ImageRows {
    std::size_t rows = 0;
    std::uint16_t columns = 0;

    bool operator==(const ImageRows&) const = default;
};
ImageRows image_rows(std::uint32_t pixel_width, std::uint32_t pixel_height, std::size_t body_width);

// Every line of the open conversation for a text area `width` columns wide. `today` is the
// current local date, taken once by the caller.
MessageLines build_message_lines(const app::App& app, std::size_t width, LocalDate today);

// The current local date by the App's wall clock (the Unix epoch's date when it cannot be
// converted).
LocalDate app_today(const app::App& app);

// What the pane needs to know of all lines before it picks the ones it shows.
struct MessageOutline {
    std::size_t total_lines = 0;
    std::optional<LineRange> selected_range;

    bool operator==(const MessageOutline&) const = default;
};

// Lines [first_line, first_line + lines.size()) and every extent that meets them.
struct MessageWindow {
    std::size_t first_line = 0;
    std::vector<term::Line> lines;
    std::vector<MessageExtent> extents;
};

// The message lines of the open conversation as the pane draws them, with what is kept between
// frames so that a frame costs the lines it shows rather than the whole history: for each entry
// its line count at the current width (never its texts, which are read from the App whenever
// lines are shown), and sums over blocks of entries to find a line. Every update follows what
// the App changed since the last one, at a cost in proportion to the change; the result is
// always the one build_message_lines gives. The last few conversations shown are kept, so that
// going back to one costs what changed there meanwhile.
class MessageLineCache {
public:
    MessageLineCache();
    ~MessageLineCache();
    MessageLineCache(MessageLineCache&&) noexcept;
    MessageLineCache& operator=(MessageLineCache&&) noexcept;

    MessageOutline update(const app::App& app, std::size_t width, LocalDate today);
    // After update with the same App: the lines from `first`, at most `count` of them.
    MessageWindow window(const app::App& app, std::size_t first, std::size_t count);
    // After update with the same App: every image slot of that link, in extent and slot order.
    std::vector<ImageSlot> slots(const app::App& app, std::string_view url);
    // After update with the same App: the number of the last window, when window(first, count)
    // would give exactly what that window gave (so it need not be asked); else 0. Each window
    // gets a new number.
    std::uint64_t same_window(const app::App& app, std::size_t first, std::size_t count) const;
    // The number of the last window given.
    std::uint64_t last_window() const { return windows_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint64_t windows_ = 0;
    std::vector<std::unique_ptr<State>> parked_;  // recently shown conversations, newest last
};

}  // namespace lorvane::ui
