/*
 * Passes probe reads and writes to the held terminal unchanged, and reports a terminal only if
 * standard input and standard output both are one.
 */
#include "lorvane/images/term_io.hpp"

#include <unistd.h>

namespace lorvane::images {

bool TerminalProbeIo::is_terminal() {
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

Result<void> TerminalProbeIo::write(std::string_view bytes) {
    return terminal_->write(bytes);
}

Result<std::optional<term::Event>> TerminalProbeIo::read_event(std::chrono::milliseconds limit) {
    return terminal_->read_event(limit);
}

}  // namespace lorvane::images
