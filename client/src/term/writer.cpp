#include "lorvane/term/writer.hpp"

#include <algorithm>
#include <charconv>

#include "lorvane/common/utf8.hpp"
#include "lorvane/platform/sequences.hpp"
#include "lorvane/term/unicode.hpp"

namespace lorvane::term {

namespace {

void append_uint(std::string& out, unsigned v) {
    char buf[12];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

void append_rgb(std::string& out, char kind, Rgb c) {
    out += kind;  // '3' foreground, '4' background
    out += "8;2;";
    append_uint(out, c.r);
    out += ';';
    append_uint(out, c.g);
    out += ';';
    append_uint(out, c.b);
}

// Bytes the terminal must not get from text: a C0 control, DEL, a C1 control (in its UTF-8
// form or as a raw byte, which some terminals take as 8-bit CSI, OSC or DCS) or any other
// byte that is not part of valid UTF-8.
bool unsafe_for_terminal(std::string_view s) {
    return !is_valid_utf8(s) || has_control_char(s);
}

// A cell of one byte of text in a style, without an image, as a number that no other cell has
// (never 0); 0 for every other cell. Most cells are such cells: comparing their numbers spares the
// diff a read of the shown cell.
std::uint64_t plain_cell_key(const Cell& c) {
    if (c.kind != Cell::Kind::Text || c.payload || c.symbol.size() != 1) return 0;
    std::uint64_t k = std::uint64_t{1} << 63;
    k |= static_cast<unsigned char>(c.symbol[0]);
    if (const auto& f = c.style.fg) {
        k |= std::uint64_t{1} << 8 | std::uint64_t{f->r} << 9 | std::uint64_t{f->g} << 17 |
             std::uint64_t{f->b} << 25;
    }
    if (const auto& b = c.style.bg) {
        k |= std::uint64_t{1} << 33 | std::uint64_t{b->r} << 34 | std::uint64_t{b->g} << 42 |
             std::uint64_t{b->b} << 50;
    }
    if (c.style.bold) k |= std::uint64_t{1} << 58;
    if (c.style.italic) k |= std::uint64_t{1} << 59;
    return k;
}

}  // namespace

Screen::Screen(Size size)
    : size_(size),
      front_(Rect{0, 0, size.columns, size.rows}),
      back_(Rect{0, 0, size.columns, size.rows}),
      frame_(back_),
      shown_keys_(front_.cells().size(), plain_cell_key(Cell{})) {}

Frame& Screen::begin_frame() {
    back_.reset();
    back_is_last_ = false;
    frame_ = Frame(back_, ++serial_, false);
    return frame_;
}

Frame& Screen::begin_frame_over_last() {
    if (!back_is_last_) return begin_frame();
    frame_ = Frame(back_, ++serial_, true);
    return frame_;
}

void Screen::resize(Size size) {
    size_ = size;
    front_.resize(Rect{0, 0, size.columns, size.rows});
    back_.resize(Rect{0, 0, size.columns, size.rows});
    shown_keys_.assign(front_.cells().size(), plain_cell_key(Cell{}));
    frame_ = Frame(back_, ++serial_, false);
    back_is_last_ = false;
    repaint_ = true;
}

void Screen::invalidate() {
    repaint_ = true;
}

void Screen::move_to(unsigned x, unsigned y) {
    if (pos_known_ && pos_x_ == x && pos_y_ == y) return;
    out_ += "\x1b[";
    append_uint(out_, y + 1);
    out_ += ';';
    append_uint(out_, x + 1);
    out_ += 'H';
    pos_known_ = true;
    pos_x_ = x;
    pos_y_ = y;
}

void Screen::apply_style(const Style& s) {
    if (style_known_ && s == style_) return;
    out_ += "\x1b[";
    bool first = true;
    auto sep = [&] {
        if (!first) out_ += ';';
        first = false;
    };
    if (!style_known_) {
        // Start from the terminal's defaults and add what the style sets.
        out_ += '0';
        first = false;
        if (s.bold) {
            sep();
            out_ += '1';
        }
        if (s.italic) {
            sep();
            out_ += '3';
        }
        if (s.fg) {
            sep();
            append_rgb(out_, '3', *s.fg);
        }
        if (s.bg) {
            sep();
            append_rgb(out_, '4', *s.bg);
        }
    } else {
        if (s.bold != style_.bold) {
            sep();
            out_ += s.bold ? "1" : "22";
        }
        if (s.italic != style_.italic) {
            sep();
            out_ += s.italic ? "3" : "23";
        }
        if (s.fg != style_.fg) {
            sep();
            if (s.fg)
                append_rgb(out_, '3', *s.fg);
            else
                out_ += "39";
        }
        if (s.bg != style_.bg) {
            sep();
            if (s.bg)
                append_rgb(out_, '4', *s.bg);
            else
                out_ += "49";
        }
    }
    out_ += 'm';
    style_known_ = true;
    style_ = s;
}

void Screen::set_autowrap(bool on) {
    if (on == !autowrap_off_) return;
    out_ += on ? platform::kAutoWrapOn : platform::kAutoWrapOff;
    autowrap_off_ = !on;
    if (!on) autowrap_switched_ = true;
}

unsigned Screen::write_cell(const Cell& c, unsigned x, unsigned y) {
    if (c.kind == Cell::Kind::WideTail || c.kind == Cell::Kind::PayloadSkip) return 0;
    if (c.kind == Cell::Kind::Payload) {
        // Images are written with the terminal's own wrapping.
        set_autowrap(true);
        move_to(x, y);
        if (c.payload) out_ += *c.payload;
        // Image output moves the cursor and may change attributes in ways we cannot follow.
        pos_known_ = false;
        style_known_ = false;
        return 0;
    }
    unsigned rewrite_end = 0;
    if (c.symbol.size() > 1 && is_uncertain_cluster(c.symbol) && !unsafe_for_terminal(c.symbol)) {
        // A terminal counting code points must neither wrap nor scroll at the right edge.
        set_autowrap(false);
        if (x + 1 < size_.columns) {
            const Cell& tail =
                back_.at(static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y));
            if (tail.kind == Cell::Kind::WideTail) {
                // A terminal that counts fewer columns leaves the second one as it was.
                move_to(x + 1, y);
                apply_style(tail.style);
                out_ += ' ';
                pos_known_ = false;
            }
        }
        rewrite_end = x + code_point_columns_bound(c.symbol);
    }
    move_to(x, y);
    apply_style(c.style);
    if (c.symbol.size() == 1) {
        auto b = static_cast<unsigned char>(c.symbol[0]);
        // Second line of defence: whatever was put into a cell, no control byte reaches the
        // terminal from text.
        out_ += (b < 0x20 || b >= 0x7F) ? '?' : static_cast<char>(b);
    } else if (c.symbol.empty() || unsafe_for_terminal(c.symbol)) {
        out_ += c.symbol.empty() ? ' ' : '?';
        pos_known_ = false;
        return 0;
    } else {
        out_ += c.symbol;
    }
    if (c.symbol.size() != 1) {
        // Wide or composed clusters: terminals disagree on their widths, so the next cell is
        // placed absolutely.
        pos_known_ = false;
        return rewrite_end;
    }
    pos_x_ += 1;
    if (pos_x_ >= size_.columns) pos_known_ = false;  // pending wrap at the last column
    return 0;
}

const std::string& Screen::end_frame() {
    out_.clear();
    const unsigned cols = size_.columns, rows = size_.rows;
    const std::vector<Cell>& next = back_.cells();
    // A repaint clears the screen: every cell is looked at.
    const bool partial = frame_.partial() && !repaint_;
    if (repaint_) {
        out_ += kResetAndClear;
        style_known_ = true;
        style_ = Style{};
        pos_known_ = false;
        front_.reset();
        std::fill(shown_keys_.begin(), shown_keys_.end(), plain_cell_key(Cell{}));
        repaint_ = false;
    }
    autowrap_switched_ = false;
    // The columns of each row to look at: all of them, or those of the rects drawn again. A
    // cell outside them equals the shown one and is never forced (only a written cell forces
    // the cells after it), so the row's bytes are those of the whole row's diff.
    if (partial) {
        spans_.assign(rows, {std::uint16_t{0}, std::uint16_t{0}});
        for (const Rect& r : frame_.redrawn()) {
            const unsigned right = std::min<unsigned>(r.right(), cols);
            const unsigned bottom = std::min<unsigned>(r.bottom(), rows);
            if (r.x >= right) continue;
            for (unsigned y = r.y; y < bottom; ++y) {
                auto& [first, end] = spans_[y];
                if (first == end) {
                    first = r.x;
                    end = static_cast<std::uint16_t>(right);
                } else {
                    first = std::min(first, r.x);
                    end = std::max(end, static_cast<std::uint16_t>(right));
                }
            }
        }
    }
    for (unsigned y = 0; y < rows && cols > 0; ++y) {
        const unsigned first = partial ? spans_[y].first : 0;
        const unsigned end = partial ? spans_[y].second : cols;
        if (first >= end) continue;
        // Cells before this column are written even when unchanged: a cluster of uncertain
        // width, written now or shown until now, may have covered them.
        unsigned rewrite_end = 0;
        Cell* shown_row = &front_.at(0, static_cast<std::uint16_t>(y));
        std::uint64_t* key_row = &shown_keys_[std::size_t(y) * cols];
        const Cell* want_row = &next[std::size_t(y) * cols];
        for (unsigned x = first; x < cols && (x < end || x < rewrite_end); ++x) {
            const Cell& want = want_row[x];
            const std::uint64_t key = plain_cell_key(want);
            const bool forced = x < rewrite_end;
            // Each shown cell's number is kept beside it.
            if (!forced && key != 0 && key == key_row[x]) continue;
            Cell& shown = shown_row[x];
            if (!forced && key == 0 && shown == want) continue;
            if (shown.kind == Cell::Kind::Text && shown.symbol.size() > 1 && !(shown == want) &&
                is_uncertain_cluster(shown.symbol)) {
                rewrite_end = std::max(rewrite_end, x + code_point_columns_bound(shown.symbol));
            }
            rewrite_end = std::max(rewrite_end, write_cell(want, x, y));
            shown = want;
            key_row[x] = key;
        }
    }
    back_is_last_ = true;
    set_autowrap(true);
    if (frame_.has_cursor() && frame_.cursor().x < cols && frame_.cursor().y < rows) {
        move_to(frame_.cursor().x, frame_.cursor().y);
        if (cursor_visible_ != true) {
            out_ += "\x1b[?25h";
            cursor_visible_ = true;
        }
    } else if (cursor_visible_ != false) {
        out_ += "\x1b[?25l";
        cursor_visible_ = false;
    }
    return out_;
}

}  // namespace lorvane::term
