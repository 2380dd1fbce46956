// The terminal as the program uses it: modes (raw, alternate screen, bracketed paste,
// cursor, mouse capture) recorded for every restore path, drawing frames through the diff
// writer, and reading input events synchronously with a time-out. The asynchronous event
// stream (event_stream.hpp) takes over the same decoder and queue, so nothing read by one is
// lost when the other reads on.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/platform/tty.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/term/event.hpp"
#include "lorvane/term/input.hpp"
#include "lorvane/term/writer.hpp"

namespace lorvane::term {

// How long a held Esc (or the start of a sequence) waits for the rest before it counts as a
// key of its own.
inline constexpr std::chrono::milliseconds kEscapeTimeout{50};

class Terminal {
public:
    // The terminal of standard input and output; installs the restore hooks.
    static Result<Terminal> open();
    // For tests: a given terminal device and output descriptor.
    static Result<Terminal> open_device(const std::string& path, int out_fd);

    Terminal(Terminal&&) noexcept = default;
    // The decoder it holds may hold typed text, which a move over it would free unwiped.
    Terminal& operator=(Terminal&&) = delete;
    ~Terminal();

    Result<void> enable_raw_mode() { return tty_.enable_raw_mode(); }
    Result<void> disable_raw_mode() { return tty_.disable_raw_mode(); }
    Result<void> set_alternate_screen(bool on);
    Result<void> set_bracketed_paste(bool on);
    Result<void> set_cursor_visible(bool visible);
    Result<void> set_mouse_capture(bool on);
    // Everything back: raw mode off, paste off, mouse off, main screen, cursor shown. Failures
    // are ignored; running it twice does no harm.
    void restore() noexcept;

    Result<platform::WindowSize> size() const { return tty_.size(); }
    Result<void> write(std::string_view bytes) { return tty_.write(bytes); }

    // Starts a frame sized to the terminal (a changed size repaints everything).
    Result<Frame*> begin_frame();
    // The same, over the cells of the last frame (blank when the size changed).
    Result<Frame*> begin_frame_over_last();
    // Writes the frame's changes and shows or hides the cursor.
    Result<void> end_frame();
    template <class F>
    Result<void> draw(F&& draw_fn) {
        Result<Frame*> f = begin_frame();
        if (!f) return err(f.error());
        draw_fn(**f);
        return end_frame();
    }
    // Clears the screen at the next frame and writes every cell.
    void invalidate() { screen_.invalidate(); }
    // Clears the screen now; the next frame writes every cell.
    Result<void> clear();

    // How long held bytes wait for the rest of a sequence (kEscapeTimeout unless changed).
    void set_escape_timeout(std::chrono::milliseconds t) { escape_timeout_ = t; }
    std::chrono::milliseconds escape_timeout() const { return escape_timeout_; }
    // When held input needs a look without more bytes: held bytes become keys at the escape
    // time-out after the last input, and a paste without its end marker ends at the decoder's
    // deadline. Nothing while neither waits.
    std::optional<runtime::Instant> input_deadline() const;
    // Resolves what is due at `now` (see input_deadline).
    void settle_input(runtime::Instant now, std::vector<Event>& out);

    // The clock of synchronous reads: the steady clock, which is also the clock of a runtime
    // without a test clock. A test whose event stream runs on a test clock gives the terminal
    // that clock too (set_clock([&rt] { return rt.now(); })), so that input times agree.
    void set_clock(std::function<runtime::Instant()> now) { clock_ = std::move(now); }

    // The next input event, waiting at most `timeout` (none: only what has arrived); nothing
    // when the time is up.
    Result<std::optional<Event>> read_event(std::chrono::milliseconds timeout);

    // Used by the event stream.
    platform::Tty& tty() { return tty_; }
    InputDecoder& decoder() { return decoder_; }
    std::deque<Event>& queued() { return queued_; }
    // Moves decoded events to the end of the queue and empties `events`: a paste's text moves
    // with its event, leaving no copy behind.
    void queue_events(std::vector<Event>& events);
    runtime::Instant& last_input() { return last_input_; }

private:
    explicit Terminal(platform::Tty tty);
    // Sizes the screen to the terminal (a changed size repaints everything).
    Result<void> follow_size();

    platform::Tty tty_;
    Screen screen_;
    InputDecoder decoder_;
    std::deque<Event> queued_;
    runtime::Instant last_input_{};
    std::chrono::milliseconds escape_timeout_ = kEscapeTimeout;
    std::function<runtime::Instant()> clock_ = [] { return runtime::Clock::now(); };
};

}  // namespace lorvane::term
