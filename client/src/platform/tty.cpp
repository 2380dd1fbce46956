/*
 * Opens a terminal device for input, switches it in and out of raw mode, and moves bytes with
 * poll, read and write. Raw mode works through the process-wide record in restore.hpp: the old
 * attributes are stored there before the switch and fetched from there on the way back, so if
 * another exit path has already restored the terminal, nothing is left to undo here. A Tty owns
 * its input descriptor but not its output descriptor.
 */
#include "lorvane/platform/tty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lorvane/platform/restore.hpp"

namespace lorvane::platform {

std::string error_text(std::string_view what, std::string_view reason) {
    std::string text(what);
    text += ": ";
    text += reason;
    return text;
}

std::string os_error(std::string_view what, int err) {
    return error_text(what, std::strerror(err));
}

Result<Tty> Tty::open() {
    char name[256];
    std::string path = "/dev/tty";
    // When standard input is redirected, ttyname_r fails and the controlling terminal, /dev/tty,
    // is opened instead.
    if (::ttyname_r(STDIN_FILENO, name, sizeof name) == 0) path = name;
    return open_device(path, STDOUT_FILENO);
}

Result<Tty> Tty::open_device(const std::string& path, int out_fd) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return err(os_error(kCannotOpenTerminal, errno));
    if (!::isatty(fd)) {
        ::close(fd);
        return err(error_text(kCannotOpenTerminal, kNotATerminal));
    }
    return Tty(fd, out_fd);
}

// The source is left with -1 and raw_ false, so its destructor neither closes the descriptor nor
// ends raw mode.
Tty::Tty(Tty&& other) noexcept
    : in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      raw_(std::exchange(other.raw_, false)) {}

Tty& Tty::operator=(Tty&& other) noexcept {
    if (this != &other) {
        close_input();
        in_fd_ = std::exchange(other.in_fd_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        raw_ = std::exchange(other.raw_, false);
    }
    return *this;
}

Tty::~Tty() {
    close_input();
}

void Tty::close_input() {
    if (in_fd_ < 0) return;
    // Must come before the close, because the attributes are put back through in_fd_.
    if (raw_) (void)disable_raw_mode();
    ::close(in_fd_);
    in_fd_ = -1;
}

Result<void> Tty::enable_raw_mode() {
    if (raw_) return {};
    termios original{};
    if (::tcgetattr(in_fd_, &original) != 0) {
        return err(os_error(kCannotReadAttributes, errno));
    }
    termios raw = original;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Recorded before the switch, so a signal that lands just after tcsetattr already finds what
    // to restore.
    remember_saved_attributes(in_fd_, original);
    if (::tcsetattr(in_fd_, TCSANOW, &raw) != 0) {
        int e = errno;
        forget_saved_attributes();
        return err(os_error(kCannotSwitchToRawMode, e));
    }
    raw_ = true;
    return {};
}

Result<void> Tty::disable_raw_mode() {
    if (!raw_) return {};
    raw_ = false;
    termios original{};
    if (!saved_attributes(original)) return {};  // already restored elsewhere
    // Forgotten only after they are back, so a signal arriving in between still restores.
    if (::tcsetattr(in_fd_, TCSANOW, &original) != 0) {
        int e = errno;
        forget_saved_attributes();
        return err(os_error(kCannotRestoreAttributes, e));
    }
    forget_saved_attributes();
    return {};
}

Result<void> Tty::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Someone else made the output non-blocking: wait until it takes more.
                pollfd p{out_fd_, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                // Ready or not after one second, the write is tried again; the number of retries
                // has no limit.
                continue;
            }
            return err(os_error(kCannotWrite, errno));
        }
        // A write may take only part: if 4 of 10 bytes are accepted, the next round sends the
        // other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> Tty::read(std::span<char> buf, std::chrono::milliseconds timeout) {
    // Fixed once, so retries do not lengthen the wait: a 50 ms time-out interrupted after 20 ms
    // has 30 ms left.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{in_fd_, POLLIN, 0};
        // A negative time-out would make poll wait without end, hence the floor of 0.
        int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (r < 0) {
            if (errno == EINTR) continue;
            return err(os_error(kCannotWaitForInput, errno));
        }
        if (r == 0) return std::size_t{0};
        ssize_t n = ::read(in_fd_, buf.data(), buf.size());
        if (n > 0) return static_cast<std::size_t>(n);
        // buf must not be empty: a read of zero bytes also returns 0 and would be reported as end
        // of input.
        if (n == 0) return err(std::string(kEndOfInput));
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            if (std::chrono::steady_clock::now() >= deadline) return std::size_t{0};
            continue;
        }
        return err(os_error(kCannotReadInput, errno));
    }
}

Result<WindowSize> Tty::size() const {
    winsize ws{};
    // The input device is asked only when the output cannot answer, for example because it is a
    // pipe.
    if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_fd_, TIOCGWINSZ, &ws) != 0) {
        return err(os_error(kCannotReadSize, errno));
    }
    return WindowSize{std::min(ws.ws_col, kMaxWindowColumns), std::min(ws.ws_row, kMaxWindowRows)};
}

}  // namespace lorvane::platform
