// The input decoder: terminal bytes in, events out. Pure; it never waits. Bytes that may be
// the start of a longer sequence are held until more arrive or `flush` is called after a
// short time without input (a lone Esc, Alt+key, or a cut-off sequence).
//
// A bracketed paste ends at its end marker, or when no byte of it has arrived for
// kPasteIdleLimit: a terminal or link that loses the end marker must not keep the keyboard.
// What came is delivered as the paste, the bytes after it are keys again, and an end marker that
// comes later is dropped. A paste that reaches kMaxPaste bytes is delivered at once, and the rest
// of it is dropped up to its end marker or its idle limit. The caller passes the instant bytes
// arrive and calls `settle` at `deadline()`.
//
// An escape sequence it does not recognise is replayed as an Esc key followed by the
// sequence's characters as plain keys without modifiers: terminal answers to capability
// queries reach the image probe that way, which reassembles them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/secret_buffer.hpp"
#include "lorvane/term/event.hpp"

namespace lorvane::term {

class InputDecoder {
public:
    // The runtime's clock.
    using Instant = std::chrono::steady_clock::time_point;

    // Longest escape sequence looked at as one unit; longer ones are replayed.
    static constexpr std::size_t kMaxSequence = 256;
    // Longest string sequence (DCS, OSC, APC, PM, SOS) waited for.
    static constexpr std::size_t kMaxStringSequence = 4096;
    // A bracketed paste is delivered when it holds this many bytes; the rest of it is dropped.
    static constexpr std::size_t kMaxPaste = 1 << 20;
    // A paste without its end marker ends when no byte has arrived for this long (a slow link
    // may pause inside a real paste).
    static constexpr std::chrono::seconds kPasteIdleLimit{3};

    InputDecoder() = default;
    InputDecoder(InputDecoder&&) = default;
    InputDecoder& operator=(InputDecoder&&) = default;
    InputDecoder(const InputDecoder&) = delete;
    InputDecoder& operator=(const InputDecoder&) = delete;
    // Held bytes and a paste in progress may be part of a password.
    ~InputDecoder() {
        wipe_string(buf_);
        wipe_string(paste_);
    }

    // Bytes that arrived at `now`. What it keeps of them (held sequences, a paste in progress)
    // is wiped when it is dropped: typed or pasted text may be a password.
    void feed(std::string_view bytes, Instant now, std::vector<Event>& out);
    // The same for bytes just read from the terminal, which are wiped after decoding.
    void feed_and_wipe(std::span<char> bytes, Instant now, std::vector<Event>& out);
    // Resolves held bytes as if no more were coming. A paste in progress keeps waiting for
    // its end marker or its deadline.
    void flush(std::vector<Event>& out);
    // When `settle` has something to do if no more bytes arrive: the idle limit of a paste in
    // progress. Nothing otherwise.
    std::optional<Instant> deadline() const;
    // Ends a paste in progress whose deadline has come by `now`.
    void settle(Instant now, std::vector<Event>& out);
    // Bytes are held that `flush` would resolve.
    bool has_pending() const { return !pasting_ && !buf_.empty(); }
    bool in_paste() const { return pasting_; }

private:
    void process(std::vector<Event>& out, bool final);
    // Decodes one unit at pos; returns the bytes consumed, 0 when more are needed.
    std::size_t parse_one(std::size_t pos, std::vector<Event>& out, bool final);
    std::size_t parse_escape(std::size_t pos, std::vector<Event>& out, bool final);
    std::size_t parse_csi(std::size_t pos, std::vector<Event>& out, bool final);
    std::size_t parse_ss3(std::size_t pos, std::vector<Event>& out, bool final);
    std::size_t parse_string(std::size_t pos, std::vector<Event>& out, bool final);
    std::size_t replay(std::size_t pos, std::size_t len, std::vector<Event>& out);
    std::size_t consume_paste(std::size_t pos, std::vector<Event>& out);
    // Delivers the paste so far; later bytes are keys.
    void end_paste(std::vector<Event>& out);
    // Drops the first n bytes of buf_, wiping them.
    void drop_front(std::size_t n);

    std::string buf_;
    bool pasting_ = false;
    // The paste went out at kMaxPaste; its rest is being dropped.
    bool overflowed_ = false;
    std::string paste_;
    Instant last_feed_{};
};

}  // namespace lorvane::term
