#include "lorvane/platform/restore.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "lorvane/platform/sequences.hpp"

namespace lorvane::platform {

namespace {

// Process-wide by nature: signal handlers can reach only static storage.
struct SavedState {
    std::atomic<bool> have_attributes{false};
    std::atomic<int> attributes_fd{-1};
    termios attributes{};
    std::atomic<unsigned> modes{0};
};
SavedState g_saved;

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS,  SIGFPE, SIGILL, SIGABRT, SIGTRAP,
                                   SIGSYS,  SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kMaxSignal = 65;
struct sigaction g_previous[kMaxSignal];
std::terminate_handler g_previous_terminate = nullptr;

void write_all(int fd, const char* data, std::size_t len) noexcept {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nothing more can be done here
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

void append(char* buf, std::size_t& len, std::string_view s) noexcept {
    std::memcpy(buf + len, s.data(), s.size());
    len += s.size();
}

void on_signal(int sig) {
    int saved_errno = errno;
    restore_terminal_now();
    // Hand the signal on: to the handler that was there before, or the default action.
    if (sig > 0 && sig < kMaxSignal) {
        ::sigaction(sig, &g_previous[sig], nullptr);
    } else {
        ::signal(sig, SIG_DFL);
    }
    errno = saved_errno;
    ::raise(sig);
}

void on_terminate() {
    restore_terminal_now();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

void restore_at_exit() {
    restore_terminal_now();
}

// A stack overflow leaves no stack for the handler: give the main thread a separate one,
// unless someone (a sanitizer, for instance) already did.
void ensure_alternate_stack() {
    static char stack[1 << 16];
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    stack_t ss{};
    ss.ss_sp = stack;
    ss.ss_size = sizeof stack;
    ss.ss_flags = 0;
    ::sigaltstack(&ss, nullptr);
}

}  // namespace

void install_terminal_restore_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        ensure_alternate_stack();
        for (int sig : kHandledSignals) {
            struct sigaction previous {};
            if (::sigaction(sig, nullptr, &previous) != 0) continue;
            if (previous.sa_handler == SIG_IGN && !(previous.sa_flags & SA_SIGINFO)) continue;
            g_previous[sig] = previous;
            struct sigaction sa {};
            sa.sa_handler = on_signal;
            sigemptyset(&sa.sa_mask);
            // NODEFER: the re-raised signal is delivered at once, inside the handler.
            sa.sa_flags = SA_NODEFER | SA_ONSTACK;
            ::sigaction(sig, &sa, nullptr);
        }
        g_previous_terminate = std::set_terminate(on_terminate);
        std::atexit(restore_at_exit);
    });
}

void remember_saved_attributes(int fd, const termios& original) {
    if (g_saved.have_attributes.load()) return;
    g_saved.attributes = original;
    g_saved.attributes_fd.store(fd);
    g_saved.have_attributes.store(true);
}

void forget_saved_attributes() {
    g_saved.have_attributes.store(false);
}

bool saved_attributes(termios& out) {
    if (!g_saved.have_attributes.load()) return false;
    out = g_saved.attributes;
    return true;
}

void mark_mode(TerminalMode mode, bool on) {
    auto bit = static_cast<unsigned>(mode);
    if (on) {
        g_saved.modes.fetch_or(bit);
    } else {
        g_saved.modes.fetch_and(~bit);
    }
}

bool mode_on(TerminalMode mode) {
    return (g_saved.modes.load() & static_cast<unsigned>(mode)) != 0;
}

void restore_terminal_now(int out_fd) noexcept {
    // Raw mode first, then the modes. Each record is cleared only once its undo has been
    // done: a signal that interrupts this restore (a write blocked on a stopped terminal, say)
    // and ends the process must still find what to undo. Doing a step twice does no harm.
    if (g_saved.have_attributes.load()) {
        int fd = g_saved.attributes_fd.load();
        while (::tcsetattr(fd, TCSANOW, &g_saved.attributes) != 0 && errno == EINTR) {
        }
        g_saved.have_attributes.store(false);
    }
    unsigned modes = g_saved.modes.load();
    char buf[128];
    std::size_t len = 0;
    if (modes & static_cast<unsigned>(TerminalMode::BracketedPaste)) {
        append(buf, len, kBracketedPasteOff);
    }
    if (modes & static_cast<unsigned>(TerminalMode::MouseCapture)) append(buf, len, kMouseOff);
    if (modes & static_cast<unsigned>(TerminalMode::AlternateScreen)) {
        append(buf, len, kLeaveAlternateScreen);
    }
    if (modes & static_cast<unsigned>(TerminalMode::HiddenCursor)) append(buf, len, kShowCursor);
    if (modes & static_cast<unsigned>(TerminalMode::AutoWrapOff)) append(buf, len, kAutoWrapOn);
    if (len > 0) write_all(out_fd, buf, len);
    g_saved.modes.fetch_and(~modes);
}

}  // namespace lorvane::platform
