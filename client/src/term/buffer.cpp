/*
 * Keeps a grid of styled cells and draws text, fills, styles and byte payloads into it. Drawing is
 * clipped to the buffer's area, except that a payload must fit whole. A wide character takes two
 * cells, a Text head holding the symbol and a WideTail after it, so writers call detach() to cut a
 * pair they would otherwise split. reset() only marks the grid for blanking; the drawing methods
 * settle that before they touch cells, apart from a fill of the whole area, which makes the
 * blanking needless.
 */
#include "lorvane/term/buffer.hpp"

#include <algorithm>

#include "lorvane/common/utf8.hpp"
#include "lorvane/term/unicode.hpp"

namespace lorvane::term {

namespace {

// Appends as much of the cluster as the cell has room for, whole characters only.
void append_to_cell(std::string& symbol, std::string_view cluster) {
    // Clamped so that a symbol already at the limit gives room 0 instead of wrapping around. With
    // room for 4 bytes and a cluster of three 3-byte characters, the loop stops at keep = 3,
    // because the second character would end at byte 6.
    const std::size_t room = kMaxCellBytes - std::min(kMaxCellBytes, symbol.size());
    if (cluster.size() <= room) {
        symbol.append(cluster);
        return;
    }
    std::size_t keep = 0;
    while (keep < cluster.size()) {
        const std::size_t next = keep + decode_utf8(cluster, keep).len;
        if (next > room) break;
        keep = next;
    }
    symbol.append(cluster.substr(0, keep));
}

}  // namespace

Buffer::Buffer(Rect area) {
    resize(area);
}

void Buffer::resize(Rect area) {
    // Whatever was drawn is dropped, even when the area stays the same, and fresh cells leave no
    // blanking to do.
    area_ = area;
    cells_.assign(area.area(), Cell{});
    blank_pending_ = false;
}

void Buffer::reset() {
    // Constant time: the cells keep their old contents until blank() runs or a full fill
    // overwrites them.
    blank_pending_ = true;
}

void Buffer::blank() const {
    // A symbol that is already one space is left alone, which saves the assignment on the many
    // cells that did not hold text.
    for (Cell& c : cells_) {
        if (c.symbol.size() != 1 || c.symbol[0] != ' ') c.symbol.assign(1, ' ');
        c.style = Style{};
        c.kind = Cell::Kind::Text;
        if (c.payload) c.payload.reset();
    }
    blank_pending_ = false;
}

// Prepares one cell for overwriting by blanking the other half of its wide pair: the head to the
// left if the cell is a tail, the tail to the right if it is a head. The cell itself is left as it
// was, so the caller must write it afterwards. The blanked half keeps its style.
void Buffer::detach(std::uint16_t x, std::uint16_t y) {
    Cell& c = cell(x, y);
    if (c.kind == Cell::Kind::WideTail) {
        if (x > area_.x) {
            Cell& head = cell(x - 1, y);
            if (head.kind == Cell::Kind::Text) head.symbol.assign(1, ' ');
        }
    } else if (c.kind == Cell::Kind::Text && x + 1 < area_.right()) {
        Cell& next = cell(x + 1, y);
        if (next.kind == Cell::Kind::WideTail) {
            next.kind = Cell::Kind::Text;
            next.symbol.assign(1, ' ');
        }
    }
}

// Draws on one row and returns the column after the last cell written, or x itself when nothing is
// drawn. The style is patched onto what each cell already has, so attributes it does not set stay.
std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style, std::uint16_t max_width) {
    settle();
    if (y < area_.y || y >= area_.bottom() || x >= area_.right()) return x;
    // Summed as unsigned because 16 bits could wrap: x = 10 with max_width = 65535 gives 65545,
    // which the right edge then caps.
    unsigned limit = std::min<unsigned>(area_.right(), unsigned{x} + max_width);
    unsigned col = x;
    if (col < area_.x) return x;  // text left of the buffer is not drawn
    Cell* last = nullptr;
    // Runs of cells usually share one style: patch once per distinct style met.
    Style seen = Style{};
    Style made = seen.patched(style);
    auto patch = [&](Style& s) {
        if (!(s == seen)) {
            // Saved before the assignment below, since s refers to the cell's own style and is
            // about to be overwritten.
            seen = s;
            made = s.patched(style);
        }
        s = made;
    };
    std::size_t pos = 0;
    while (pos < text.size() && col < limit) {
        // Printable ASCII not followed by a combining character is a cluster of its own.
        auto b = static_cast<unsigned char>(text[pos]);
        if (b >= 0x20 && b < 0x7F &&
            (pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80)) {
            auto cx = static_cast<std::uint16_t>(col);
            Cell& c = cell(cx, y);
            // The neighbour test finds a wide head, whose tail would be orphaned; for plain cells
            // the call to detach() is skipped.
            if (c.kind != Cell::Kind::Text ||
                (cx + 1 < area_.right() && (&c)[1].kind == Cell::Kind::WideTail)) {
                detach(cx, y);
            }
            c.kind = Cell::Kind::Text;
            if (c.payload) c.payload.reset();
            if (c.symbol.size() == 1)
                c.symbol[0] = static_cast<char>(b);
            else
                c.symbol.assign(1, static_cast<char>(b));
            patch(c.style);
            last = &c;
            ++col;
            ++pos;
            continue;
        }
        std::size_t end = next_grapheme_boundary(text, pos);
        std::string_view cluster = text.substr(pos, end - pos);
        pos = end;
        if (is_control_cluster(cluster)) continue;
        unsigned w = cluster_width(cluster);
        if (w == 0) {
            // A zero-width cluster joins the cell drawn before it and takes no column. At the
            // start of the text there is no such cell, so it is dropped.
            if (last != nullptr) append_to_cell(last->symbol, cluster);
            continue;
        }
        // A wide cluster is not cut in half: with limit 10 and col 9, 9 + 2 exceeds 10, so drawing
        // ends and 9 is returned with that column untouched.
        if (col + w > limit) break;
        auto cx = static_cast<std::uint16_t>(col);
        detach(cx, y);
        Cell& c = cell(cx, y);
        c.kind = Cell::Kind::Text;
        c.payload.reset();
        c.symbol.clear();
        append_to_cell(c.symbol, cluster);
        patch(c.style);
        if (w == 2) {
            auto tx = static_cast<std::uint16_t>(col + 1);
            // detach() above only dealt with the first cell. The second may be the head of another
            // pair, whose tail then sits one column further on.
            Cell& t = cell(tx, y);
            // Clear whatever the tail replaced so the pair stays consistent.
            if (t.kind == Cell::Kind::Text && tx + 1 < area_.right() &&
                cell(tx + 1, y).kind == Cell::Kind::WideTail) {
                cell(tx + 1, y).kind = Cell::Kind::Text;
                cell(tx + 1, y).symbol.assign(1, ' ');
            }
            t.kind = Cell::Kind::WideTail;
            t.payload.reset();
            t.symbol.clear();
            patch(t.style);
        }
        last = &c;
        col += w;
    }
    return static_cast<std::uint16_t>(col);
}

void Buffer::repeat(Rect rect, std::string_view cluster, const Style& style) {
    settle();
    const Rect r = rect.intersection(area_);
    if (r.empty()) return;
    // Checking the cluster once lets the loop below write cells directly. The size limit matters
    // there because the symbol is assigned whole, without the trimming of append_to_cell().
    const bool narrow = !cluster.empty() && cluster.size() <= kMaxCellBytes &&
                        next_grapheme_boundary(cluster, 0) == cluster.size() &&
                        !is_control_cluster(cluster) && cluster_width(cluster) == 1;
    if (!narrow) {
        for (unsigned y = r.y; y < r.bottom(); ++y) {
            for (unsigned x = r.x; x < r.right(); ++x)
                set_string(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), cluster,
                           style);
        }
        return;
    }
    Style seen = Style{};
    Style made = seen.patched(style);
    for (unsigned y = r.y; y < r.bottom(); ++y) {
        for (unsigned x = r.x; x < r.right(); ++x) {
            const auto cx = static_cast<std::uint16_t>(x);
            const auto cy = static_cast<std::uint16_t>(y);
            detach(cx, cy);
            Cell& c = cell(cx, cy);
            c.kind = Cell::Kind::Text;
            if (c.payload) c.payload.reset();
            c.symbol.assign(cluster);
            if (!(c.style == seen)) {
                seen = c.style;
                made = seen.patched(style);
            }
            c.style = made;
        }
    }
}

// Patches styles only; symbols, kinds and payloads stay, so wide pairs need no cutting.
void Buffer::set_style(Rect rect, const Style& style) {
    settle();
    Rect r = rect.intersection(area_);
    // A style that sets nothing changes nothing.
    if (r.empty() || style == Style{}) return;
    // Runs of cells usually share one style: patch once per distinct style met.
    Style seen = cells_[index(r.x, r.y)].style;
    Style made = seen.patched(style);
    for (unsigned y = r.y; y < r.bottom(); ++y) {
        Cell* row = &cells_[index(r.x, static_cast<std::uint16_t>(y))];
        for (unsigned i = 0; i < r.width; ++i) {
            Style& s = row[i].style;
            if (!(s == seen)) {
                seen = s;
                made = s.patched(style);
            }
            s = made;
        }
    }
}

// Replaces the style outright, unlike set_style(), and turns each cell in the clipped rectangle
// into a blank Text cell.
void Buffer::fill(Rect rect, const Style& style) {
    Rect r = rect.intersection(area_);
    if (r.empty()) return;
    // Every cell is overwritten and nothing outside the area can be touched: what the cells held
    // before does not matter.
    if (r == area_)
        blank_pending_ = false;
    else
        settle();
    for (unsigned y = r.y; y < r.bottom(); ++y) {
        auto cy = static_cast<std::uint16_t>(y);
        // Every cell inside is overwritten: only pairs across the two edges need cutting.
        detach(r.x, cy);
        // If the last column holds a wide head, its tail lies outside the rectangle and would be
        // left without a head.
        detach(static_cast<std::uint16_t>(r.right() - 1), cy);
        Cell* row = &cells_[index(r.x, cy)];
        for (unsigned i = 0; i < r.width; ++i) {
            Cell& c = row[i];
            if (c.symbol.size() != 1 || c.symbol[0] != ' ') c.symbol.assign(1, ' ');
            c.style = style;
            c.kind = Cell::Kind::Text;
            if (c.payload) c.payload.reset();
        }
    }
}

void Buffer::clear(Rect rect) {
    fill(rect, Style{});
}

// Returns false and places nothing if the rectangle is empty, sticks out of the buffer or comes
// without bytes; it is not clipped like other drawing. On success the top-left cell owns the bytes
// and the rest are marked PayloadSkip.
bool Buffer::set_payload(Rect rect, std::shared_ptr<const std::string> bytes) {
    settle();
    if (rect.empty() || rect.intersection(area_) != rect || bytes == nullptr) return false;
    for (unsigned y = rect.y; y < rect.bottom(); ++y) {
        // Wide pairs that straddle the area's edges are cut cleanly.
        detach(rect.x, static_cast<std::uint16_t>(y));
        detach(static_cast<std::uint16_t>(rect.right() - 1), static_cast<std::uint16_t>(y));
        for (unsigned x = rect.x; x < rect.right(); ++x) {
            Cell& c = cell(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
            c.symbol.clear();
            c.kind = Cell::Kind::PayloadSkip;
            c.payload.reset();
        }
    }
    // Set after the loop, which has marked this cell as skipped too.
    Cell& anchor = cell(rect.x, rect.y);
    anchor.kind = Cell::Kind::Payload;
    anchor.payload = std::move(bytes);
    return true;
}

std::string Buffer::row_text(std::uint16_t y) const {
    std::string out;
    for (unsigned x = area_.x; x < area_.right(); ++x) {
        const Cell& c = at(static_cast<std::uint16_t>(x), y);
        switch (c.kind) {
            case Cell::Kind::Text:
                out += c.symbol;
                break;
            case Cell::Kind::WideTail:
                // The head has already added the whole cluster, so the tail adds nothing. A row of
                // one letter, one wide character and two payload cells gives four characters for
                // five columns.
                break;
            case Cell::Kind::Payload:
                out += '#';
                break;
            case Cell::Kind::PayloadSkip:
                out += '#';
                break;
        }
    }
    return out;
}

}  // namespace lorvane::term
