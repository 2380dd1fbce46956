// A grid of cells. Each cell holds one grapheme cluster and a style; a wide cluster owns the
// next cell as its tail; an area may instead carry a raw image payload (sixel, kitty or iTerm2
// bytes) in its top-left cell, with the other cells of the area skipped by the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/term/geometry.hpp"
#include "lorvane/term/style.hpp"

namespace lorvane::term {

// Most bytes one cell keeps of its cluster (and of zero-width clusters joined to it); the rest
// is dropped at a character boundary. Terminals themselves keep only a few combining marks per
// cell, while a cell with thousands of them would cost kilobytes on every redraw. 64 holds the
// longest emoji sequence (35 bytes: a kiss with two skin tones) and a letter with many accents.
inline constexpr std::size_t kMaxCellBytes = 64;

struct Cell {
    enum class Kind : std::uint8_t {
        Text,         // `symbol` is drawn
        WideTail,     // second column of the wide cluster on its left
        Payload,      // top-left cell of an image area: `payload` is written verbatim
        PayloadSkip,  // covered by the image of a Payload cell
    };

    std::string symbol = " ";
    Style style;
    Kind kind = Kind::Text;
    std::shared_ptr<const std::string> payload;

    bool operator==(const Cell& o) const {
        if (kind != o.kind || !(style == o.style) || payload != o.payload) return false;
        // Most cells hold one ASCII byte: compared without a call.
        const std::size_t n = symbol.size();
        if (n != o.symbol.size()) return false;
        return n == 1 ? symbol[0] == o.symbol[0] : symbol == o.symbol;
    }
};

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area);

    const Rect& area() const { return area_; }
    void resize(Rect area);  // every cell blank
    void reset();            // every cell blank, default style

    bool in_bounds(std::uint16_t x, std::uint16_t y) const {
        return x >= area_.x && y >= area_.y && x < area_.right() && y < area_.bottom();
    }
    // The cell at absolute (x, y), which must be in bounds.
    Cell& at(std::uint16_t x, std::uint16_t y) {
        settle();
        return cell(x, y);
    }
    const Cell& at(std::uint16_t x, std::uint16_t y) const {
        settle();
        return cells_[index(x, y)];
    }
    const std::vector<Cell>& cells() const {
        settle();
        return cells_;
    }

    // Writes text from (x, y) into at most max_width columns, clipped to the buffer. Each
    // cluster's style is `style` laid over the cell's style. Control clusters are refused
    // (skipped); zero-width clusters join the cell written before them; a cell keeps at most
    // kMaxCellBytes; a wide cluster that does not fit whole stops the text. Returns the column
    // after the last cell written.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                             const Style& style, std::uint16_t max_width = 0xFFFF);

    // Writes `cluster` into every cell of the rect, row by row, as set_string would write it
    // into each cell in turn; a single narrow cluster is measured once.
    void repeat(Rect rect, std::string_view cluster, const Style& style);

    // Lays `style` over every cell of the rect.
    void set_style(Rect rect, const Style& style);
    // Every cell of the rect becomes a space in exactly `style`.
    void fill(Rect rect, const Style& style);
    // Every cell of the rect becomes a blank space in the default style.
    void clear(Rect rect);
    // Puts raw image bytes into the rect's top-left cell and marks the rest to be skipped.
    // A rect not entirely inside the buffer, or empty, is refused (returns false).
    bool set_payload(Rect rect, std::shared_ptr<const std::string> bytes);

    // The row's symbols as text (wide tails add nothing; a payload cell shows as "#").
    std::string row_text(std::uint16_t y) const;

private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const {
        return std::size_t(y - area_.y) * area_.width + (x - area_.x);
    }
    Cell& cell(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
    // Keeps wide pairs whole when one half is about to be overwritten.
    void detach(std::uint16_t x, std::uint16_t y);
    // reset only marks the cells as blank: they are blanked at their first use, unless a fill of
    // the whole area (the way every frame starts) overwrites them all first.
    void settle() const {
        if (blank_pending_) blank();
    }
    void blank() const;

    Rect area_;
    mutable std::vector<Cell> cells_;
    mutable bool blank_pending_ = false;
};

// One frame being drawn: the buffer and the cursor position the drawing code asks for.
//
// A frame may start from the cells of the frame before it (over_last) rather than blank. Its
// drawer may then redraw only some rects and name them (set_redrawn): the writer looks for
// changes in those rects alone, which is the whole diff, because every other cell still holds
// what the terminal shows.
class Frame {
public:
    explicit Frame(Buffer& buffer) : buffer_(&buffer) {}
    // `serial` counts the frames begun on this buffer: a drawer that keeps track of what it
    // drew knows from it that the cells are those of the frame it drew last.
    Frame(Buffer& buffer, std::uint64_t serial, bool over_last)
        : buffer_(&buffer), serial_(serial), over_last_(over_last) {}
    Buffer& buffer() { return *buffer_; }
    const Buffer& buffer() const { return *buffer_; }
    Rect area() const { return buffer_->area(); }
    void set_cursor(Position p) {
        cursor_ = p;
        has_cursor_ = true;
    }
    bool has_cursor() const { return has_cursor_; }
    Position cursor() const { return cursor_; }

    std::uint64_t serial() const { return serial_; }
    // The buffer holds the last frame's cells, as that frame left them.
    bool over_last() const { return over_last_; }
    // Only these rects were drawn again (each cell outside them is the last frame's).
    void set_redrawn(std::vector<Rect> rects) {
        redrawn_ = std::move(rects);
        partial_ = true;
    }
    bool partial() const { return partial_ && over_last_; }
    const std::vector<Rect>& redrawn() const { return redrawn_; }

private:
    Buffer* buffer_;
    Position cursor_;
    bool has_cursor_ = false;
    std::uint64_t serial_ = 0;
    bool over_last_ = false;
    bool partial_ = false;
    std::vector<Rect> redrawn_;
};

}  // namespace lorvane::term
