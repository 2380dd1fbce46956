/*
 * Interprets terminal output and keeps the resulting grid, then compares that grid with a buffer.
 * feed splits the bytes into text runs and CSI sequences; csi changes the cursor, modes, style or
 * grid, while text cuts a run by the chosen layout and hands the pieces to put or join. These
 * share the cursor, the pending wrap and the position of the last written cell, so the order of
 * bytes matters. The first problem is kept in error_, and model_mismatch does not look at it, so
 * callers check both.
 */
#include "terminal_model.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "lorvane/common/utf8.hpp"
#include "lorvane/term/unicode.hpp"

namespace lorvane::term {

namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;

// The numbers of a CSI parameter list; an empty one counts as one 0.
std::optional<std::vector<unsigned>> numbers(std::string_view params) {
    // "5;" gives {5, 0} and "" gives {0}. A number too large for unsigned makes the whole list
    // invalid.
    std::vector<unsigned> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = std::min(params.find(';', at), params.size());
        unsigned v = 0;
        if (end > at) {
            auto [p, ec] = std::from_chars(params.data() + at, params.data() + end, v);
            if (ec != std::errc{} || p != params.data() + end) return std::nullopt;
        }
        out.push_back(v);
        if (end >= params.size()) return out;
        at = end + 1;
    }
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < s.size();) {
        const Utf8Char c = decode_utf8(s, at);
        out.push_back(c.cp);
        at += c.len;
    }
    return out;
}

// Whether every code point of `shown` is one of `cluster`'s.
bool only_code_points_of(std::string_view shown, std::string_view cluster) {
    // Order and count are ignored, and an empty `shown` passes.
    const std::vector<char32_t> own = code_points(cluster);
    for (char32_t cp : code_points(shown)) {
        if (std::find(own.begin(), own.end(), cp) == own.end()) return false;
    }
    return true;
}

std::string describe(const Style& s) {
    std::string out;
    auto rgb_text = [](const std::optional<Rgb>& c) {
        if (!c) return std::string("-");
        return std::to_string(c->r) + "," + std::to_string(c->g) + "," + std::to_string(c->b);
    };
    out += "fg " + rgb_text(s.fg) + " bg " + rgb_text(s.bg);
    if (s.bold) out += " bold";
    if (s.italic) out += " italic";
    return out;
}

// Row and column count from 0, unlike the parameters of a cursor sequence.
std::string where(unsigned x, unsigned y) {
    return "row " + std::to_string(y) + " column " + std::to_string(x) + ": ";
}

}  // namespace

TerminalModel::TerminalModel(Size size, TextLayout layout)
    : size_(size), layout_(layout), cells_(std::size_t(size.columns) * size.rows) {}

std::string TerminalModel::row_text(unsigned y) const {
    std::string out;
    for (unsigned x = 0; x < size_.columns; ++x) {
        // Tails are skipped because the head on their left already carries the whole wide
        // character.
        if (!at(x, y).tail) out += at(x, y).text;
    }
    return out;
}

void TerminalModel::feed(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes[at] != '\x1b') {
            const std::size_t end = std::min(bytes.find('\x1b', at), bytes.size());
            text(bytes.substr(at, end - at));
            at = end;
            continue;
        }
        // Feeding stops here, as the length of such an escape is unknown. A known CSI form with an
        // unknown meaning is recorded too, but reading goes on after it.
        if (at + 1 >= bytes.size() || bytes[at + 1] != '[') {
            if (error_.empty()) error_ = "an escape that is not a CSI";
            return;
        }
        std::size_t p = at + 2;
        const bool private_mode = p < bytes.size() && bytes[p] == '?';
        if (private_mode) ++p;
        const std::size_t params = p;
        while (p < bytes.size() && ((bytes[p] >= '0' && bytes[p] <= '9') || bytes[p] == ';'))
            ++p;
        // Nothing is carried over to the next call, so a sequence must arrive whole within one
        // feed.
        if (p >= bytes.size()) {
            if (error_.empty()) error_ = "a CSI cut off";
            return;
        }
        csi(bytes.substr(params, p - params), private_mode, bytes[p]);
        at = p + 1;
    }
}

void TerminalModel::csi(std::string_view params, bool private_mode, char final) {
    // A code point after a sequence starts its own cell even if the text before it ended in a
    // joiner.
    after_zwj_ = false;
    joins_last_ = false;
    const auto n = numbers(params);
    auto unknown = [&] {
        if (error_.empty()) {
            error_ = std::string("unknown CSI ") + (private_mode ? "?" : "") + std::string(params) +
                     final;
        }
    };
    if (!n) return unknown();
    if (private_mode) {
        if (n->size() != 1 || (final != 'h' && final != 'l')) return unknown();
        const bool on = final == 'h';
        if ((*n)[0] == 7) {
            autowrap_ = on;
        } else if ((*n)[0] == 25) {
            cursor_visible_ = on;
        } else {
            unknown();
        }
        return;
    }
    switch (final) {
        case 'H': {
            // Positions count from 1 and a missing or zero value means 1: "5;3" puts the cursor at
            // cy_ 4, cx_ 2, and "" at the top left. Larger values are held at the last row or
            // column.
            const unsigned row = n->size() > 0 && (*n)[0] > 0 ? (*n)[0] : 1;
            const unsigned col = n->size() > 1 && (*n)[1] > 0 ? (*n)[1] : 1;
            cy_ = std::min<unsigned>(row - 1, size_.rows - 1u);
            cx_ = std::min<unsigned>(col - 1, size_.columns - 1u);
            pending_wrap_ = false;
            return;
        }
        case 'J':
            if (n->size() != 1 || (*n)[0] != 2) return unknown();
            for (ModelCell& c : cells_) {
                c = ModelCell{};
                // Erased cells take the current background but no other attribute. The cursor
                // stays where it is.
                c.style.bg = style_.bg;
            }
            return;
        case 'm':
            return sgr(params);
        default:
            return unknown();
    }
}

void TerminalModel::sgr(std::string_view params) {
    // Dereferenced without a check because csi has already parsed the same parameters
    // successfully.
    const std::vector<unsigned> n = *numbers(params);
    for (std::size_t i = 0; i < n.size(); ++i) {
        switch (n[i]) {
            case 0:
                style_ = Style{};
                break;
            case 1:
                style_.bold = true;
                break;
            case 22:
                style_.bold = false;
                break;
            case 3:
                style_.italic = true;
                break;
            case 23:
                style_.italic = false;
                break;
            case 39:
                style_.fg.reset();
                break;
            case 49:
                style_.bg.reset();
                break;
            case 38:
            case 48: {
                // The only accepted form is 38 or 48, then 2, then three values up to 255:
                // "38;2;10;20;30" sets the foreground to 10,20,30. Attributes earlier in the list
                // stay applied when a later one is refused.
                if (i + 4 >= n.size() || n[i + 1] != 2 || n[i + 2] > 255 || n[i + 3] > 255 ||
                    n[i + 4] > 255) {
                    if (error_.empty()) error_ = "a colour that is not 24-bit";
                    return;
                }
                const Rgb c{static_cast<std::uint8_t>(n[i + 2]),
                            static_cast<std::uint8_t>(n[i + 3]),
                            static_cast<std::uint8_t>(n[i + 4])};
                (n[i] == 38 ? style_.fg : style_.bg) = c;
                // Skips the mode and the three colour values; the loop's own step passes the 38 or
                // 48. Without this a red of 1 would be read as bold.
                i += 4;
                break;
            }
            default:
                if (error_.empty()) error_ = "unknown SGR " + std::to_string(n[i]);
                return;
        }
    }
}

void TerminalModel::text(std::string_view run) {
    if (layout_ == TextLayout::Clusters) {
        // Each run is segmented alone, so a cluster interrupted by an escape is laid out as two.
        for_each_grapheme(run, [&](std::string_view cluster, std::size_t) {
            const unsigned w = cluster_width(cluster);
            if (w == 0) {
                join(cluster);
            } else {
                put(std::string(cluster), w);
            }
        });
        return;
    }
    for (std::size_t at = 0; at < run.size();) {
        const Utf8Char c = decode_utf8(run, at);
        const std::string_view bytes = run.substr(at, c.len);
        at += c.len;
        const unsigned w = char_width(c.cp);
        // Two wide emoji with a joiner between them take 2 + 0 + 2 = 4 columns in CodePoints; here
        // the second joins the first cell and the total is 2.
        if (w == 0 || (after_zwj_ && layout_ == TextLayout::CodePointsJoiningAfterZwj)) {
            join(bytes);
        } else {
            put(std::string(bytes), w);
        }
        after_zwj_ = c.cp == kZeroWidthJoiner;
    }
}

// Overwriting one half of a wide character must not leave the other half standing, so that half
// becomes a blank. The cell at x itself is left to the caller to overwrite.
void TerminalModel::break_pair(unsigned x) {
    ModelCell& c = cell(x, cy_);
    if (c.tail && x > 0) {
        ModelCell& head = cell(x - 1, cy_);
        head.text = " ";
    } else if (!c.tail && x + 1 < size_.columns && cell(x + 1, cy_).tail) {
        ModelCell& tail = cell(x + 1, cy_);
        tail.text = " ";
        tail.tail = false;
    }
}

void TerminalModel::put(std::string glyph, unsigned width) {
    const unsigned cols = size_.columns;
    if (width > cols) return;
    // The wrap after the last column is delayed until another glyph comes, so a row filled exactly
    // to its end does not scroll the screen.
    if (pending_wrap_ && autowrap_) {
        cx_ = 0;
        line_feed();
    }
    pending_wrap_ = false;
    // Reached by a wide glyph in the last column: with 10 columns and cx_ 9 it wraps, is dropped,
    // or moves back to column 8, depending on auto-wrap and layout.
    if (cx_ + width > cols) {
        if (autowrap_) {
            cx_ = 0;
            line_feed();
        } else if (layout_ == TextLayout::CodePointsJoiningAfterZwj) {
            return;
        } else {
            cx_ = cols - width;
        }
    }
    break_pair(cx_);
    // The right half may land on the head of another wide character, whose tail then lies one
    // column further.
    if (width == 2) break_pair(cx_ + 1);
    ModelCell& head = cell(cx_, cy_);
    last_x_ = cx_;
    joins_last_ = true;
    head.text = std::move(glyph);
    head.style = style_;
    head.tail = false;
    if (width == 2) {
        ModelCell& tail = cell(cx_ + 1, cy_);
        tail.text.clear();
        tail.style = style_;
        tail.tail = true;
    }
    cx_ += width;
    if (cx_ >= cols) {
        // The cursor stays on the last column; without auto-wrap the next narrow glyph overwrites
        // that cell.
        cx_ = cols - 1;
        pending_wrap_ = autowrap_;
    }
}

void TerminalModel::join(std::string_view zero_width) {
    // The cell written last, while the cursor has not been moved; else the one left of it.
    unsigned x = last_x_;
    // After a write to the last column cx_ has not moved past it, so cx_ - 1 would miss the cell
    // just written; last_x_ remembers it. For a wide character it names the head.
    if (!joins_last_) {
        if (cx_ == 0) return;
        x = cx_ - 1;
        // Text belongs to the head, as a tail's text is not shown by row_text.
        if (cell(x, cy_).tail && x > 0) --x;
    }
    cell(x, cy_).text += zero_width;
}

void TerminalModel::line_feed() {
    if (cy_ + 1u < size_.rows) {
        ++cy_;
        return;
    }
    const std::size_t cols = size_.columns;
    cells_.erase(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(cols));
    // Removing the first row and appending default cells keeps the grid at its full size, with a
    // blank last row in the default style.
    cells_.resize(cells_.size() + cols);
    ++scrolled_;
    joins_last_ = false;
}

std::string model_mismatch(const TerminalModel& model, const Buffer& want, bool exact_clusters) {
    // The model must cover the whole area, since at() does not check its bounds. The scan ends at
    // the first difference.
    const Rect area = want.area();
    for (unsigned y = area.y; y < area.bottom(); ++y) {
        for (unsigned x = area.x; x < area.right(); ++x) {
            const Cell& c = want.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
            const ModelCell& m = model.at(x, y);
            if (c.kind == Cell::Kind::Payload || c.kind == Cell::Kind::PayloadSkip) continue;
            // Only the tail flag is compared here; the style was already checked at the head.
            if (c.kind == Cell::Kind::WideTail) {
                if (!m.tail) return where(x, y) + "a wide tail shows \"" + m.text + "\"";
                continue;
            }
            if (!exact_clusters && is_uncertain_cluster(c.symbol)) {
                // Its own cells: blanks or pieces of it, nothing left from before.
                const unsigned own =
                    x + 1 < area.right() && want.at(static_cast<std::uint16_t>(x + 1),
                                                    static_cast<std::uint16_t>(y))
                                                    .kind == Cell::Kind::WideTail
                        ? 2
                        : 1;
                // A cluster drawn wider than its own cells is not excused: the cells after it are
                // checked as usual.
                for (unsigned i = 0; i < own; ++i) {
                    const ModelCell& o = model.at(x + i, y);
                    if (!o.tail && o.text != " " && !only_code_points_of(o.text, c.symbol)) {
                        return where(x + i, y) + "the cluster \"" + c.symbol + "\" shows \"" +
                               o.text + "\"";
                    }
                }
                // Passes the tail as well, which such a cluster need not show as one.
                x += own - 1;
                continue;
            }
            const std::string symbol = c.symbol.empty() ? std::string(" ") : c.symbol;
            if (m.tail || m.text != symbol || !(m.style == c.style)) {
                return where(x, y) + "want \"" + symbol + "\" (" + describe(c.style) +
                       "), shows \"" + (m.tail ? std::string("<wide tail>") : m.text) + "\" (" +
                       describe(m.style) + ")";
            }
        }
    }
    return {};
}

}  // namespace lorvane::term
