// The diff writer: a double buffer that turns one frame into the bytes that bring the
// terminal from what it shows to the new frame: only changed cells, 24-bit SGR changes,
// cursor shown at the frame's position or hidden.
//
// Terminals disagree on the width of some clusters (joined emoji, variation selectors, skin
// tones, flags): some give each code point its own width, some cluster as our width rule does.
// So that such a cluster never shifts or overwrites the cells after it, whichever way the
// terminal counts, a frame that writes one turns auto-wrap off while it draws, blanks the
// cluster's second column before writing it, places the next cell absolutely, and writes again
// every cell that the cluster's code points could have covered, changed or not; the cells that
// a cluster being replaced could have covered are written again as well. A frame that neither
// writes nor replaces such a cluster writes only its changed cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvane/term/buffer.hpp"

namespace lorvane::term {

// Default attributes, then the whole screen cleared.
inline constexpr std::string_view kResetAndClear = "\x1b[0m\x1b[2J";

class Screen {
public:
    explicit Screen(Size size);

    Size size() const { return size_; }

    // Starts a frame: a blank back buffer of the current size and no cursor.
    Frame& begin_frame();
    // Starts a frame over the cells of the last one (no cursor), for a drawer that redraws what
    // changed. After a resize the buffer is blank and the frame says it is not over the last.
    Frame& begin_frame_over_last();
    Frame& frame() { return frame_; }

    // The bytes for the frame begun last (valid until the next call), then the frame becomes
    // what the terminal shows. A frame that names the rects it redrew is diffed there alone:
    // the bytes are the same as for the whole diff, since no other cell can differ.
    const std::string& end_frame();

    // Whether the bytes of the last frame turn auto-wrap off on their way (and on at their end):
    // while they are being written, a way out must switch it on again.
    bool frame_turns_autowrap_off() const { return autowrap_switched_; }

    // A new size: the next frame clears the screen and writes every non-blank cell.
    void resize(Size size);
    // The terminal's content is unknown (or was disturbed): the next frame repaints fully.
    void invalidate();

private:
    void move_to(unsigned x, unsigned y);
    void apply_style(const Style& s);
    // Writes the cell; returns the column before which the cells after it must be written again.
    unsigned write_cell(const Cell& c, unsigned x, unsigned y);
    void set_autowrap(bool on);

    Size size_;
    Buffer front_;
    Buffer back_;
    Frame frame_;
    // For each cell of front_, its number when it holds one byte of text, else 0.
    std::vector<std::uint64_t> shown_keys_;
    std::uint64_t serial_ = 0;
    // The back buffer holds the frame ended last (not blanked since).
    bool back_is_last_ = false;
    // For each row, the columns [first, end) to diff; empty when the row is left alone.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> spans_;
    std::string out_;
    bool repaint_ = true;
    // What the terminal is known to be in; unknown values force explicit output.
    bool pos_known_ = false;
    unsigned pos_x_ = 0, pos_y_ = 0;
    bool style_known_ = false;
    Style style_;
    std::optional<bool> cursor_visible_;
    bool autowrap_off_ = false;
    bool autowrap_switched_ = false;
};

}  // namespace lorvane::term
