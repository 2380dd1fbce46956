// The terminal device: raw mode, writing to standard output, reading input with a time-out,
// and the window size.
//
// Input is read through a separate open of the terminal (the device of standard input), so
// the non-blocking flag that reading needs sits on our own open file description and is never
// set on the standard input that the shell shares with us.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lorvane/common/result.hpp"

namespace lorvane::platform {

struct WindowSize {
    std::uint16_t columns = 0, rows = 0;
};

class Tty {
public:
    // The terminal of standard input, writing to standard output.
    static Result<Tty> open();
    // A given terminal device, writing to out_fd (which is not closed).
    static Result<Tty> open_device(const std::string& path, int out_fd);

    Tty(Tty&& other) noexcept;
    Tty& operator=(Tty&& other) noexcept;
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;
    ~Tty();

    int input_fd() const { return in_fd_; }
    int output_fd() const { return out_fd_; }

    // No line editing, no echo, no signal keys (Ctrl+C arrives as a key), no output
    // processing. The attributes before the first switch are recorded for every restore path.
    Result<void> enable_raw_mode();
    // Puts the recorded attributes back (nothing when raw mode is off).
    Result<void> disable_raw_mode();
    bool raw_mode() const { return raw_; }

    // Writes every byte to the output.
    Result<void> write(std::string_view bytes);

    // Waits at most `timeout` for input and reads what is there into buf. Returns the byte
    // count: 0 on time-out; an error on end of input or a read failure.
    Result<std::size_t> read(std::span<char> buf, std::chrono::milliseconds timeout);

    Result<WindowSize> size() const;

private:
    Tty(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
    void close_input();

    int in_fd_ = -1;
    int out_fd_ = -1;
    bool raw_ = false;
};

// Text of an errno value, for the error results above.
std::string os_error(const char* what, int err);

}  // namespace lorvane::platform
