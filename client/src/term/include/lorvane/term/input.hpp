// The input decoder: terminal bytes in, events out. Pure; it never waits. Bytes that may be
// the start of a longer sequence are held until more arrive or `flush` is called after a
// short time without input (a lone Esc, Alt+key, or a cut-off sequence).
//
// A bracketed paste ends at its end marker. A slow link may pause inside a paste: when no byte
// has arrived for kPasteIdleLimit, what came is delivered as the paste (the user sees it), and
// the bytes that follow are held as its rest, never typed, since typed its lines would be sent
// as messages. A late end marker delivers them as paste text too. When an idle limit passes
// after held bytes without an end marker, they are dropped and keys are keys again: a terminal
// that loses the end marker does not keep the keyboard; a new start marker begins a new paste.
// A paste that reaches kMaxPaste bytes is delivered at once, and the rest of it is dropped up
// to its end marker or its idle limit. The caller passes the instant bytes arrive and calls
// `settle` at `deadline()`, after reading what is waiting on the terminal.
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
    // The rest held after a cut counts anew.
    static constexpr std::size_t kMaxPaste = 1 << 20;
    // A paste without its end marker ends when no byte has arrived for this long (a slow link
    // may pause inside a real paste).
    static constexpr std::chrono::seconds kPasteIdleLimit{3};

    InputDecoder() = default;
    InputDecoder(InputDecoder&&) = default;
    // Would free held bytes unwiped; nothing needs it.
    InputDecoder& operator=(InputDecoder&&) = delete;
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
    // When `settle` has something to do if no more bytes arrive: the idle limit after the
    // last byte of a paste in progress, of the held rest of a cut one, or of the dropped rest of
    // an overflowed one. Nothing otherwise (a cut paste with nothing after it waits as long as
    // it takes).
    std::optional<Instant> deadline() const;
    // Does what is due by `now`: cuts a paste in progress, or drops a held or overflowed rest.
    void settle(Instant now, std::vector<Event>& out);
    // Bytes are held that `flush` would resolve.
    bool has_pending() const { return paste_state_ == PasteState::None && !buf_.empty(); }
    // Bytes are taken as paste text (or as a paste's dropped rest), not as keys.
    bool in_paste() const { return paste_state_ != PasteState::None; }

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
    // Delivers the paste text collected so far.
    void deliver_paste(std::vector<Event>& out);
    // A start marker among the held rest of a cut paste, in the bytes from `appended_at` on,
    // shows that its end marker was lost: what came before is dropped and a new paste begins.
    void restart_at_new_paste(std::size_t appended_at);
    // Keys again; what is held of a paste's rest is wiped.
    void drop_held_rest();

    enum class PasteState {
        None,
        // Collecting paste text up to the end marker.
        Open,
        // What came went out at the idle limit; later bytes are held as the paste's rest.
        Cut,
        // The paste went out at kMaxPaste; its rest is dropped.
        Overflowed,
    };

    std::string buf_;
    PasteState paste_state_ = PasteState::None;
    // A byte arrived after the cut: the held rest now has an idle limit of its own.
    bool fed_since_cut_ = false;
    std::string paste_;
    Instant last_feed_{};
};

}  // namespace lorvane::term
