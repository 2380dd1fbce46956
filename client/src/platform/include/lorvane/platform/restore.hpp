// Giving the terminal back on every way out: normal exit, error exit, fatal signals,
// SIGTERM/SIGHUP/SIGINT/SIGQUIT and std::terminate.
//
// What has to be undone is recorded here process-wide (the saved terminal attributes and the
// modes that are on), because a signal handler can reach nothing else. The restore itself
// only uses async-signal-safe calls (tcsetattr, write).
#pragma once

#include <termios.h>

namespace lorvane::platform {

enum class TerminalMode : unsigned {
    AlternateScreen = 1,
    BracketedPaste = 2,
    HiddenCursor = 4,
    MouseCapture = 8,
    AutoWrapOff = 16,
};

// Installs the signal handlers, the terminate handler and an exit hook, once per process.
// Signals whose disposition is "ignore" (for example SIGHUP under nohup) are left alone; a
// handler installed before is called after the restore.
void install_terminal_restore_hooks();

// Records the attributes to put back on `fd` when raw mode is left (first call wins until
// `forget_saved_attributes`).
void remember_saved_attributes(int fd, const termios& original);
void forget_saved_attributes();
// The attributes recorded, if any.
bool saved_attributes(termios& out);

void mark_mode(TerminalMode mode, bool on);
bool mode_on(TerminalMode mode);

// Puts the terminal back now: the mode-off sequences for every mode that is on (bracketed
// paste, mouse capture, alternate screen, then the cursor shown and auto-wrap on) written to
// `out_fd`, then the saved attributes. Async-signal-safe; running it twice does no harm.
void restore_terminal_now(int out_fd = 1) noexcept;

}  // namespace lorvane::platform
