/*
 * Measures, cuts, pads and wraps text in terminal columns, and builds the clock time and image
 * names shown on screen. Wrapping splits the text at line feeds and hands each piece to one rule,
 * which either keeps the lines or counts them; printable ASCII takes a quicker path that has to
 * break lines at the same places. Counting can also report the range of widths that would give the
 * same count, collected from the width comparisons made on the way. The helpers hold no state
 * between calls.
 */
#include "lorvane/ui/text.hpp"
#include "lorvane/common/utf8.hpp"

#include <algorithm>
#include <ctime>
#include <optional>

#include "lorvane/protocol/attachment.hpp"
#include "lorvane/protocol/url.hpp"
#include "lorvane/term/unicode.hpp"

namespace lorvane::ui {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool starts_with_white_space(std::string_view cluster) {
    return !cluster.empty() && is_white_space(decode_utf8(cluster, 0).cp);
}

std::string padding(std::size_t n) {
    return std::string(n, ' ');
}

// Clusters as the terminal layer measures them.
struct AnyText {
    static std::size_t next(std::string_view s, std::size_t pos) {
        return term::next_grapheme_boundary(s, pos);
    }
    static bool white(std::string_view cluster) { return starts_with_white_space(cluster); }
    static std::size_t width(std::string_view s) { return term::display_width(s); }
    template <class F>
    static void each(std::string_view s, F&& f) {
        term::for_each_grapheme(s, [&](std::string_view cluster, std::size_t) {
            f(cluster, std::size_t{term::cluster_width(cluster)});
        });
    }
};

// Printable ASCII only: every byte is a cluster one column wide, and only the space is white.
struct AsciiText {
    static std::size_t next(std::string_view, std::size_t pos) { return pos + 1; }
    static bool white(std::string_view cluster) { return cluster.front() == ' '; }
    static std::size_t width(std::string_view s) { return s.size(); }
    template <class F>
    static void each(std::string_view s, F&& f) {
        for (std::size_t i = 0; i < s.size(); ++i)
            f(s.substr(i, 1), std::size_t{1});
    }
};

// The lines of wrap_text, kept whole.
struct KeptLines {
    std::vector<std::string>& lines;
    std::string line;
    void append(std::string_view s) { line.append(s); }
    void emit() {
        lines.push_back(std::move(line));
        // A moved-from string has an unspecified value, so it is cleared before the next line is
        // built in it.
        line.clear();
    }
};

// Only how many lines wrap_text would give.
struct CountedLines {
    std::size_t count = 0;
    void append(std::string_view) {}
    void emit() { ++count; }
};

// One piece without line feeds, wrapped into `out`: the one wrapping rule, whether the lines
// are kept or only counted.
// Whether `need` columns exceed the width; each answer also narrows `same` to the widths that
// give it too, so that the widths left over take every decision of the wrap alike.
struct Exceeds {
    std::size_t width;
    WidthRange* same;
    bool operator()(std::size_t need) const {
        const bool over = need > width;
        if (same != nullptr) {
            if (over) {
                // need is above width here, hence at least 1, and need - 1 cannot wrap around.
                // With width 10 and need 12 the answer stays the same up to width 11.
                same->most = std::min(same->most, need - 1);
            } else {
                // With width 10 and need 8 the answer stays the same down to width 8.
                same->least = std::max(same->least, need);
            }
        }
        return over;
    }
};

// A word that does not fit moves to the next line, and the white space before the break is
// dropped. Take "ab cd" at width 4: "ab" leaves line_w = 2 with one pending column, 2 + 1 + 2 = 5
// exceeds 4, so "ab" is emitted and "cd" opens the next line. A word wider than a line is broken
// between clusters. White space at the end of the piece is not appended.
template <class Text, class Out>
void wrap_piece(std::string_view piece, const Exceeds& over, Out& out) {
    bool line_empty = true;
    std::size_t line_w = 0;
    // White space waiting between words: always a run of the piece's own bytes.
    std::size_t pending_at = 0;
    std::size_t pending_len = 0;
    std::size_t pending_w = 0;
    auto append = [&](std::string_view s) {
        if (s.empty()) return;
        out.append(s);
        line_empty = false;
    };
    auto emit = [&] {
        out.emit();
        line_empty = true;
        line_w = 0;
    };

    std::size_t pos = 0;
    while (pos < piece.size()) {
        // One segment: a run of non-white-space clusters and at most one white-space cluster.
        std::size_t word_start = pos;
        std::size_t word_end = pos;
        std::size_t ws_at = pos;
        std::size_t ws_len = 0;
        while (pos < piece.size()) {
            std::size_t end = Text::next(piece, pos);
            std::string_view cluster = piece.substr(pos, end - pos);
            if (Text::white(cluster)) {
                ws_at = pos;
                ws_len = end - pos;
                pos = end;
                break;
            }
            pos = end;
            word_end = pos;
        }
        std::string_view ws = piece.substr(ws_at, ws_len);
        std::string_view word = piece.substr(word_start, word_end - word_start);
        if (word.empty()) {
            if (pending_len == 0) pending_at = ws_at;
            pending_len += ws_len;
            pending_w += Text::width(ws);
            continue;
        }
        std::size_t n = Text::width(word);
        if (!line_empty && over(line_w + pending_w + n)) {
            emit();
        } else if (!over(line_w + pending_w + 1)) {
            // Pending white space is kept if at least one column is left after it. Three leading
            // spaces before "ab" stay at width 4, as 0 + 3 + 1 fits, and vanish at width 3.
            append(piece.substr(pending_at, pending_len));
            line_w += pending_w;
        }
        Text::each(word, [&](std::string_view cluster, std::size_t cw) {
            if (!line_empty && over(line_w + cw)) emit();
            if (over(cw)) return;  // can never fit
            append(cluster);
            line_w += cw;
        });
        pending_at = ws_at;
        pending_len = ws_len;
        pending_w = Text::width(ws);
    }
    // Runs for an empty piece too, so a blank line in the text stays a line.
    emit();
}

// The lines wrap_piece<AsciiText> gives, counted a word at a time: the same decisions in the
// same order, so that `over` narrows the same range too.
std::size_t count_ascii_piece(std::string_view piece, const Exceeds& over) {
    std::size_t count = 0;
    bool line_empty = true;
    std::size_t line_w = 0;
    std::size_t pending_w = 0;
    const auto emit = [&] {
        ++count;
        line_empty = true;
        line_w = 0;
    };
    std::size_t pos = 0;
    while (pos < piece.size()) {
        std::size_t end = pos;
        while (end < piece.size() && piece[end] != ' ')
            ++end;
        const std::size_t n = end - pos;
        const bool ws = end < piece.size();
        pos = ws ? end + 1 : end;
        if (n == 0) {
            pending_w += 1;
            continue;
        }
        if (!line_empty && over(line_w + pending_w + n)) {
            emit();
        } else if (!over(line_w + pending_w + 1)) {
            line_w += pending_w;
            // The append in wrap_piece ignores empty text, so the line counts as begun here only
            // if there was white space to add.
            line_empty = line_empty && pending_w == 0;
        }
        // The word's bytes, each one column: as many as fit on the line, then a new line.
        for (std::size_t left = n; left > 0;) {
            if (line_empty) {
                (void)over(1);
                line_empty = false;
                line_w = 1;
                --left;
                continue;
            }
            // Takes the bytes that fit in one step. Asking about line_w + fit alone is enough,
            // since it is the largest need that fits and so sets the tightest lower bound. Ten
            // bytes at width 4 go as 1 + 3, 1 + 3 and 1 + 1, giving three lines.
            const std::size_t fit = std::min(left, over.width > line_w ? over.width - line_w : 0);
            if (fit > 0) {
                (void)over(line_w + fit);
                (void)over(1);
                line_w += fit;
                left -= fit;
            }
            if (left > 0 && over(line_w + 1)) emit();
        }
        pending_w = ws ? 1 : 0;
    }
    emit();
    return count;
}

// Width 0 gives no lines at all. Otherwise each line feed ends a piece and what follows the last
// one is a piece too, so empty text gives one empty line and "a" with a line feed after it gives
// two. One byte outside printable ASCII sends the whole text through the cluster path.
template <class Out>
void wrap_into(std::string_view text, std::size_t width, Out& out, WidthRange* same = nullptr) {
    const Exceeds over{width, same};
    if (over(1)) return;
    const bool ascii = printable_ascii_or_line_feed(text);
    std::size_t start = 0;
    while (true) {
        std::size_t nl = text.find('\n', start);
        std::string_view piece =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (ascii) {
            wrap_piece<AsciiText>(piece, over, out);
        } else {
            wrap_piece<AnyText>(piece, over, out);
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// The text after the last "/" of the link's path, or nothing when the link does not parse
// or its path does not begin with "/".
std::optional<std::string> last_path_segment(std::string_view link) {
    const auto url = protocol::url::parse(link);
    if (!url || !url->path.starts_with('/')) return std::nullopt;
    return url->path.substr(url->path.rfind('/') + 1);
}

}  // namespace

std::size_t text_width(std::string_view text) {
    return term::display_width(text);
}

// Stops at the first cluster that would pass the width, so the result may be narrower: two-column
// clusters at width 3 fill 2 columns.
std::string prefix_within_width(std::string_view text, std::size_t width) {
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = term::next_grapheme_boundary(text, pos);
        std::size_t w = term::cluster_width(text.substr(pos, end - pos));
        if (used + w > width) break;
        used += w;
        pos = end;
    }
    return std::string(text.substr(0, pos));
}

// Text that fits comes back unchanged. Otherwise one column is set aside for the ellipsis: 10
// columns cut to 6 keep 5 and the ellipsis, and a limit of 1 leaves the ellipsis alone.
std::string truncate_to_width(std::string_view text, std::size_t max_width) {
    if (text_width(text) <= max_width) return std::string(text);
    if (max_width == 0) return {};
    std::string out = prefix_within_width(text, max_width - 1);
    out.append(kEllipsis);
    return out;
}

// An odd column goes to the right: 5 columns of text in 10 get 2 before and 3 after. Text wider
// than the width is returned uncut.
std::string pad_center(std::string_view text, std::size_t width) {
    std::size_t w = text_width(text);
    std::size_t fill = width > w ? width - w : 0;
    std::size_t before = fill / 2;
    return padding(before) + std::string(text) + padding(fill - before);
}

std::string pad_left(std::string_view text, std::size_t width) {
    std::size_t w = text_width(text);
    return padding(width > w ? width - w : 0) + std::string(text);
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::size_t w = text_width(text);
    return std::string(text) + padding(width > w ? width - w : 0);
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    KeptLines out{lines, {}};
    wrap_into(text, width, out);
    return lines;
}

// Has to agree with wrap_text for the same text and width, so both branches apply the same rule;
// the ASCII branch builds no lines.
std::size_t wrapped_line_count(std::string_view text, std::size_t width, WidthRange* same) {
    if (!printable_ascii_or_line_feed(text)) {
        CountedLines out;
        wrap_into(text, width, out, same);
        return out.count;
    }
    const Exceeds over{width, same};
    if (over(1)) return 0;
    std::size_t count = 0;
    // The <= lets empty text, and the empty piece after a trailing line feed, count as a line.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        count += count_ascii_piece(text.substr(start, end - start), over);
        start = end + 1;
    }
    return count;
}

bool printable_ascii_or_line_feed(std::string_view text) {
    // Without an early exit, so that the loop runs on whole vectors.
    unsigned bad = 0;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of multi-byte UTF-8 are 0x80 or above, so they fail here along with DEL, tabs and
        // other control characters.
        bad |= static_cast<unsigned>(u < 0x20 && u != '\n') | static_cast<unsigned>(u >= 0x7f);
    }
    return bad == 0;
}

std::string local_clock_time(std::uint64_t unix_ms) {
    constexpr std::uint64_t kLatest = 185480451503999999ULL;
    if (unix_ms > kLatest) return std::string(kUnknownClockTime);
    auto seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return std::string(kUnknownClockTime);
    char buf[16];
    // strftime returns the number of characters written without the terminator, which is 5 for a
    // time such as 09:05.
    if (std::strftime(buf, sizeof buf, "%H:%M", &tm) != 5) return std::string(kUnknownClockTime);
    return std::string(buf, 5);
}

std::string image_display_name(std::string_view link) {
    std::string name;
    if (auto attachment = protocol::parse_attachment_url(link)) {
        name = attachment->file_name;
    } else {
        std::optional<std::string> segment = last_path_segment(link);
        name = segment && !segment->empty() ? *segment : std::string(kUnnamedImage);
    }
    // Cut after sanitizing, so that the 80 columns are measured on the text that is shown.
    return truncate_to_width(sanitized(name, false), 80);
}

}  // namespace lorvane::ui
