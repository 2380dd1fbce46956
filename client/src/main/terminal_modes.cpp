/*
 * Switches the terminal into the modes the program draws in and back again, with mouse capture
 * also available separately for changes at run time.
 */
#include "terminal_modes.hpp"

namespace lorvane::main {

Result<void> setup_terminal(term::Terminal& terminal, bool mouse) {
    if (Result<void> raw = terminal.enable_raw_mode(); !raw) return raw;
    // Each later step runs only if the one before succeeded, so r keeps the first error.
    Result<void> r = terminal.set_alternate_screen(true);
    if (r) r = terminal.set_bracketed_paste(true);
    if (r) r = terminal.set_cursor_visible(false);
    if (r) r = set_mouse_capture(terminal, mouse);
    if (!r) restore_terminal(terminal);
    return r;
}

void restore_terminal(term::Terminal& terminal) {
    terminal.restore();
}

Result<void> set_mouse_capture(term::Terminal& terminal, bool enabled) {
    return terminal.set_mouse_capture(enabled);
}

}  // namespace lorvane::main
