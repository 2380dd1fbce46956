/*
 * Connects one tty with a screen buffer for output and a decoder for input. For output, a begin
 * call first adopts the tty's current size, the caller draws into the frame, and end_frame writes
 * the bytes that screen_ made of it. Mode switches are recorded with platform::mark_mode around
 * their writes, so that an abrupt exit can still undo them. For input, read_event asks
 * next_read_step what to do, reads the tty, feeds decoder_, and keeps surplus events in queued_
 * for later calls.
 */
#include "lorvane/term/terminal.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <vector>

#include "lorvane/platform/restore.hpp"
#include "lorvane/platform/sequences.hpp"
#include "read_step.hpp"

namespace lorvane::term {

using platform::TerminalMode;

namespace {

Size to_size(platform::WindowSize w) {
    return Size{w.columns, w.rows};
}

}  // namespace

Result<Terminal> Terminal::open() {
    // Installed before the tty is opened, so the hooks are in place before a mode can be switched
    // on. open_device installs none.
    platform::install_terminal_restore_hooks();
    Result<platform::Tty> tty = platform::Tty::open();
    if (!tty) return err(tty.error());
    return Terminal(std::move(*tty));
}

Result<Terminal> Terminal::open_device(const std::string& path, int out_fd) {
    Result<platform::Tty> tty = platform::Tty::open_device(path, out_fd);
    if (!tty) return err(tty.error());
    return Terminal(std::move(*tty));
}

Terminal::Terminal(platform::Tty tty) : tty_(std::move(tty)), screen_(Size{0, 0}) {}

Terminal::~Terminal() = default;

namespace {

// Marks a mode before switching it on and after switching it off, so that a signal arriving
// in between still undoes it.
Result<void> switch_mode(platform::Tty& tty, TerminalMode mode, bool on, std::string_view on_seq,
                         std::string_view off_seq) {
    if (on) platform::mark_mode(mode, true);
    // A failed write leaves the mark set in both directions: part of the sequence may have gone
    // out, and undoing a mode once too often costs less than leaving it on.
    Result<void> r = tty.write(on ? on_seq : off_seq);
    if (!on && r) platform::mark_mode(mode, false);
    return r;
}

}  // namespace

Result<void> Terminal::set_alternate_screen(bool on) {
    Result<void> r = switch_mode(tty_, TerminalMode::AlternateScreen, on,
                                 platform::kEnterAlternateScreen, platform::kLeaveAlternateScreen);
    // Done even when the write failed, because it is then unknown which of the two screens is
    // showing.
    screen_.invalidate();
    return r;
}

Result<void> Terminal::set_bracketed_paste(bool on) {
    return switch_mode(tty_, TerminalMode::BracketedPaste, on, platform::kBracketedPasteOn,
                       platform::kBracketedPasteOff);
}

Result<void> Terminal::set_cursor_visible(bool visible) {
    // The recorded mode is the hidden cursor, so the flag is inverted: making the cursor visible
    // switches the mode off.
    return switch_mode(tty_, TerminalMode::HiddenCursor, !visible, platform::kHideCursor,
                       platform::kShowCursor);
}

Result<void> Terminal::set_mouse_capture(bool on) {
    return switch_mode(tty_, TerminalMode::MouseCapture, on, platform::kMouseOn,
                       platform::kMouseOff);
}

void Terminal::restore() noexcept {
    (void)tty_.disable_raw_mode();
    // Every mode is switched off whether or not it is recorded as on: the terminal may have
    // been left in it by a path we did not see.
    std::string seq;
    seq += platform::kBracketedPasteOff;
    seq += platform::kMouseOff;
    seq += platform::kLeaveAlternateScreen;
    seq += platform::kShowCursor;
    seq += platform::kAutoWrapOn;
    (void)tty_.write(seq);
    // The marks are cleared whether or not the write succeeded; results are dropped because there
    // is nobody to report them to here.
    for (TerminalMode m :
         {TerminalMode::BracketedPaste, TerminalMode::MouseCapture, TerminalMode::AlternateScreen,
          TerminalMode::HiddenCursor, TerminalMode::AutoWrapOff}) {
        platform::mark_mode(m, false);
    }
    platform::restore_terminal_now(tty_.output_fd());
}

Result<void> Terminal::follow_size() {
    Result<platform::WindowSize> s = tty_.size();
    if (!s) return err(s.error());
    // Resizing only on a real change keeps what screen_ holds between frames of the same size. The
    // constructor starts at 0 by 0, so the first frame on a real terminal resizes.
    if (to_size(*s) != screen_.size()) screen_.resize(to_size(*s));
    return {};
}

Result<Frame*> Terminal::begin_frame() {
    if (Result<void> r = follow_size(); !r) return err(r.error());
    return &screen_.begin_frame();
}

Result<Frame*> Terminal::begin_frame_over_last() {
    if (Result<void> r = follow_size(); !r) return err(r.error());
    return &screen_.begin_frame_over_last();
}

Result<void> Terminal::clear() {
    screen_.invalidate();
    return tty_.write(kResetAndClear);
}

Result<void> Terminal::end_frame() {
    const std::string& bytes = screen_.end_frame();
    // The frame switches auto-wrap back on at its end; a way out in the middle must do it.
    const bool autowrap_off = screen_.frame_turns_autowrap_off();
    // Marked before the write and unmarked only after a complete one, as in switch_mode: a failed
    // write may have stopped between off and on.
    if (autowrap_off) platform::mark_mode(TerminalMode::AutoWrapOff, true);
    Result<void> r = tty_.write(bytes);
    if (autowrap_off && r) platform::mark_mode(TerminalMode::AutoWrapOff, false);
    return r;
}

ReadStep next_read_step(runtime::Instant now, runtime::Instant deadline,
                        std::optional<runtime::Instant> input_due, bool looked) {
    // Resolve is tested before GiveUp, so input due exactly at the caller's deadline is still
    // delivered.
    if (input_due && now >= *input_due) return ReadStep::Resolve{};
    if (looked && now >= deadline) return ReadStep::GiveUp{};
    // With now at 0 ms, a deadline of 100 and input due at 30, this waits 30. With the deadline
    // already past and no look yet, the difference is negative and becomes a wait of zero.
    const runtime::Instant until = input_due ? std::min(deadline, *input_due) : deadline;
    return ReadStep::Wait{std::max(runtime::Duration::zero(), until - now)};
}

std::optional<runtime::Instant> Terminal::input_deadline() const {
    std::optional<runtime::Instant> due = decoder_.deadline();
    if (decoder_.has_pending()) {
        const runtime::Instant escape = last_input_ + escape_timeout_;
        // The earlier of the two limits wins: last input at 100 ms with an escape timeout of 50
        // gives 150, even if the decoder's own deadline is 200.
        if (!due || escape < *due) due = escape;
    }
    return due;
}

void Terminal::settle_input(runtime::Instant now, std::vector<Event>& out) {
    decoder_.settle(now, out);
    // Pending bytes are checked again after settle, which may have changed what the decoder holds.
    if (decoder_.has_pending() && now >= last_input_ + escape_timeout_) decoder_.flush(out);
}

void Terminal::queue_events(std::vector<Event>& events) {
    queued_.insert(queued_.end(), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
    events.clear();
}

Result<std::optional<Event>> Terminal::read_event(std::chrono::milliseconds timeout) {
    // Fixed once, so input that yields no complete event does not extend the caller's time.
    const runtime::Instant deadline = clock_() + timeout;
    std::array<char, 4096> buf;
    std::vector<Event> out;
    auto take = [&] { queue_events(out); };
    bool looked = false;
    while (queued_.empty()) {
        const runtime::Instant now = clock_();
        const ReadStep step = next_read_step(now, deadline, input_deadline(), looked);
        // Held bytes stay with the decoder when the time is up: whoever reads next goes on.
        if (step.is<ReadStep::GiveUp>()) return std::optional<Event>{};
        // Held input is resolved only after a look that found nothing waiting: bytes that
        // arrived while nobody read are not a pause.
        const auto* wait = step.get_if<ReadStep::Wait>();
        Result<std::size_t> n =
            tty_.read(buf, wait ? std::chrono::ceil<std::chrono::milliseconds>(wait->up_to)
                                : std::chrono::milliseconds{0});
        looked = true;
        if (!n) return err(n.error());
        if (*n > 0) {
            // The clock is read again because the read may have waited; the escape timeout counts
            // from the arrival.
            last_input_ = clock_();
            decoder_.feed_and_wipe(std::span(buf.data(), *n), last_input_, out);
            take();
        } else if (step.is<ReadStep::Resolve>()) {
            // Uses the same `now` that led to Resolve, so the limit found to be reached then is
            // reached here too.
            settle_input(now, out);
            take();
        }
    }
    Event e = std::move(queued_.front());
    queued_.pop_front();
    return std::optional<Event>{std::move(e)};
}

}  // namespace lorvane::term
