// The input decoder: terminal bytes in, events out. Pure; it never waits. Bytes that may be
// the start of a longer sequence are held until more arrive or `flush` is called after a
// short time without input (a lone Esc, Alt+key, or a cut-off sequence).
//
// An escape sequence it does not recognise is replayed as an Esc key followed by the
// sequence's characters as plain keys without modifiers: terminal answers to capability
// queries reach the image probe that way, which reassembles them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/term/event.hpp"

namespace lorvane::term {

class InputDecoder {
public:
    // Longest escape sequence looked at as one unit; longer ones are replayed.
    static constexpr std::size_t kMaxSequence = 256;
    // Longest string sequence (DCS, OSC, APC, PM, SOS) waited for.
    static constexpr std::size_t kMaxStringSequence = 4096;
    // A bracketed paste keeps at most this many bytes; the rest is dropped.
    static constexpr std::size_t kMaxPaste = 1 << 20;

    // What it keeps of the bytes (held sequences, a paste in progress) is wiped when it is
    // dropped: typed or pasted text may be a password.
    void feed(std::string_view bytes, std::vector<Event>& out);
    // The same for bytes just read from the terminal, which are wiped after decoding.
    void feed_and_wipe(std::span<char> bytes, std::vector<Event>& out);
    // Resolves held bytes as if no more were coming. A paste in progress keeps waiting for
    // its end marker.
    void flush(std::vector<Event>& out);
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

    std::string buf_;
    bool pasting_ = false;
    std::string paste_;
};

}  // namespace lorvane::term
