// The terminal state the program draws in: raw mode, alternate screen, bracketed paste, hidden
// cursor and (when wanted) mouse reporting; and giving all of it back.
#pragma once

#include "lorvane/common/result.hpp"
#include "lorvane/term/terminal.hpp"

namespace lorvane::main {

// Raw mode, then the screen modes and mouse reporting; a failure after raw mode restores.
Result<void> setup_terminal(term::Terminal& terminal, bool mouse);
// Everything back; failures are ignored and running it twice does no harm.
void restore_terminal(term::Terminal& terminal);
Result<void> set_mouse_capture(term::Terminal& terminal, bool enabled);

// Restores the terminal when the loop's body ends in any way.
class TerminalGuard {
public:
    explicit TerminalGuard(term::Terminal& terminal) : terminal_(&terminal) {}
    ~TerminalGuard() { release(); }
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;
    void release() {
        if (terminal_ != nullptr) restore_terminal(*terminal_);
        terminal_ = nullptr;
    }

private:
    term::Terminal* terminal_;
};

}  // namespace lorvane::main
