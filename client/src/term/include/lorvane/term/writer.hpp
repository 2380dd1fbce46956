// The diff writer: a double buffer that turns one frame into the bytes that bring the
// terminal from what it shows to the new frame: only changed cells, 24-bit SGR changes,
// cursor shown at the frame's position or hidden.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
    Frame& frame() { return frame_; }

    // The bytes for the frame begun last (valid until the next call), then the frame becomes
    // what the terminal shows.
    const std::string& end_frame();

    // A new size: the next frame clears the screen and writes every non-blank cell.
    void resize(Size size);
    // The terminal's content is unknown (or was disturbed): the next frame repaints fully.
    void invalidate();

private:
    void move_to(unsigned x, unsigned y);
    void apply_style(const Style& s);
    void write_cell(const Cell& c, unsigned x, unsigned y);

    Size size_;
    Buffer front_;
    Buffer back_;
    Frame frame_;
    std::string out_;
    bool repaint_ = true;
    // What the terminal is known to be in; unknown values force explicit output.
    bool pos_known_ = false;
    unsigned pos_x_ = 0, pos_y_ = 0;
    bool style_known_ = false;
    Style style_;
    std::optional<bool> cursor_visible_;
};

}  // namespace lorvane::term
