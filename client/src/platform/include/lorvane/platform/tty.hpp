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

// Error texts of the terminal device. A failure with a cause adds ": " and the reason
// (error_text, os_error).
inline constexpr std::string_view kCannotOpenTerminal = "cannot open the terminal";
inline constexpr std::string_view kNotATerminal = "not a terminal";
inline constexpr std::string_view kCannotReadAttributes = "cannot read the terminal attributes";
inline constexpr std::string_view kCannotSwitchToRawMode = "cannot switch the terminal to raw mode";
inline constexpr std::string_view kCannotRestoreAttributes =
    "cannot restore the terminal attributes";
inline constexpr std::string_view kCannotWrite = "cannot write to the terminal";
inline constexpr std::string_view kCannotWaitForInput = "cannot wait for terminal input";
inline constexpr std::string_view kCannotReadInput = "cannot read terminal input";
inline constexpr std::string_view kEndOfInput = "end of terminal input";
inline constexpr std::string_view kCannotReadSize = "cannot read the terminal size";

// "<what>: <reason>".
std::string error_text(std::string_view what, std::string_view reason);
// The same with the system's text of an errno value as the reason.
std::string os_error(std::string_view what, int err);

struct WindowSize {
    std::uint16_t columns = 0, rows = 0;
};
// The largest window the program draws: a larger terminal is drawn in its top-left part, so
// that an absurd size cannot make the frame buffers take gigabytes.
inline constexpr std::uint16_t kMaxWindowColumns = 1024;
inline constexpr std::uint16_t kMaxWindowRows = 1024;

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

}  // namespace lorvane::platform
