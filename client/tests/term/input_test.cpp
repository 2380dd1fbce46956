/*
 * Checks that InputDecoder turns raw terminal bytes into the same key, mouse, focus and paste
 * events however those bytes are split. Two tables carry most of the work: one decodes byte
 * strings at a single instant, the other lets bytes arrive over time. Their rows run whole, cut in
 * two and byte by byte. Events are appended to a vector the test owns: feed() adds what is
 * complete, settle() applies the paste idle limit at a given instant, and flush() releases held
 * bytes outside a paste. Time enters only through the instants passed in, so no test sleeps.
 * Separate tests cover deadlines and size limits.
 */
#include "lorvane/term/input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace lorvane::term {
namespace {

using namespace std::chrono_literals;
using Instant = InputDecoder::Instant;

// Any instant: the decoder only compares instants it was given.
constexpr Instant kStart = Instant{} + 1h;

// Decodes one complete input with a fresh decoder. The flush matters for inputs that end early: a
// trailing "\x1b" or "\x1b[1;" is held as the possible start of a longer sequence and would
// otherwise be missing from the result.
std::vector<Event> decode(std::string_view bytes) {
    InputDecoder d;
    std::vector<Event> out;
    d.feed(bytes, kStart, out);
    d.flush(out);
    return out;
}

std::string show(const std::vector<Event>& events) {
    std::string s;
    for (const Event& e : events)
        s += describe(e) + " ";
    return s;
}

// Column and row count from zero here but from one in the terminal's reports, so "\x1b[<0;10;5M"
// is expected as column 9, row 4.
MouseEvent mouse(MouseKind k, MouseButton b, std::uint16_t col, std::uint16_t row,
                 Modifiers m = {}) {
    return MouseEvent{k, b, col, row, m};
}

// Esc followed by plain keys for each character of `rest`.
std::vector<Event> replayed(std::string_view rest) {
    std::vector<Event> out{key(KeyCode::Esc)};
    // Where char is signed, a byte of 0x80 or more would become a wrong code point without the
    // cast.
    for (char c : rest)
        out.emplace_back(char_key(static_cast<unsigned char>(c)));
    return out;
}

// One input and the exact events it must give. The events must hold for every way of cutting the
// bytes, because the same list is compared after each run.
struct Case {
    const char* name;
    // A std::string rather than a C string, so that an input can contain a zero byte.
    std::string bytes;
    std::vector<Event> events;
};

// Besides the recognised sequences, the rows fix what happens to the rest: an unknown, broken or
// cut-off sequence comes back as Esc and then its characters as plain keys, so no typed byte is
// lost. The stray paste end marker is the exception and gives no event. Inside a paste nothing is
// interpreted: "\x1b[A" and "\r\n" stay text, and an invalid byte becomes U+FFFD.
std::vector<Case> cases() {
    // The modifier parameter is one more than a sum of bits, 1 for Shift, 2 for Alt and 4 for
    // Control. In "\x1b[1;5A" 5 - 1 = 4 gives Control, and in "\x1b[1;8F" 8 - 1 = 7 gives all
    // three. A number after a colon is the key kind: 2 is Repeat, 3 is Release.
    const KeyEvent ctrl_up = key(KeyCode::Up, kControl);
    // Mouse button codes are sums too: 83 = 64 + 16 + 3 is a wheel event, Control, scroll right.
    // In the x10 form each value is a byte offset by 32, with positions also counted from one: '+'
    // is 43, so the column is 43 - 33 = 10. Huge coordinates stop at 65535 and a 0 stays 0 instead
    // of wrapping. The "controls" string needs its explicit length 7, since the constructor would
    // otherwise stop at "\x00" after five bytes. "\xff" is split from "a" because a hex escape
    // would take the "a" as another digit.
    return {
        {"plain and utf8",
         "a\xc3\xa9\xe2\x82\xac",
         {char_key('a'), char_key(U'é'), char_key(U'€')}},
        {"invalid utf8",
         "\xff"
         "a",
         {char_key(0xFFFD), char_key('a')}},
        {"controls",
         std::string("\x03\x0d\x09\x7f\x08\x00\x1c", 7),
         {char_key('c', kControl), key(KeyCode::Enter), key(KeyCode::Tab), key(KeyCode::Backspace),
          key(KeyCode::Backspace), char_key(' ', kControl), char_key('4', kControl)}},
        {"lone esc", "\x1b", {key(KeyCode::Esc)}},
        {"esc esc", "\x1b\x1b", {key(KeyCode::Esc), key(KeyCode::Esc)}},
        {"alt letter", "\x1bx", {char_key('x', kAlt)}},
        {"alt ctrl", "\x1b\x01", {char_key('a', kControl | kAlt)}},
        {"alt utf8", "\x1b\xc3\xa9", {char_key(U'é', kAlt)}},
        {"alt bracket alone", "\x1b[", {char_key('[', kAlt)}},
        {"alt O alone", "\x1bO", {char_key('O', kAlt)}},
        {"alt P alone", "\x1bP", {char_key('P', kAlt)}},
        {"arrows",
         "\x1b[A\x1b[B\x1b[C\x1b[D",
         {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"ctrl up", "\x1b[1;5A", {ctrl_up}},
        {"shift alt ctrl end", "\x1b[1;8F", {key(KeyCode::End, kShift | kAlt | kControl)}},
        {"ss3 keys",
         "\x1bOA\x1bOH\x1bOP\x1bOS\x1bOM",
         {key(KeyCode::Up), key(KeyCode::Home), f_key(1), f_key(4), key(KeyCode::Enter)}},
        {"ss3 with modifier", "\x1bO5P", {f_key(1, kControl)}},
        {"tilde keys",
         "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
         {key(KeyCode::Insert), key(KeyCode::Delete), key(KeyCode::PageUp), key(KeyCode::PageDown),
          key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End)}},
        {"function keys",
         "\x1b[15~\x1b[17~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
         {f_key(5), f_key(6), f_key(9), f_key(10), f_key(11), f_key(12)}},
        {"modified function key", "\x1b[20;3~", {f_key(9, kAlt)}},
        {"xterm f1 with modifier", "\x1b[1;2P", {f_key(1, kShift)}},
        {"backtab", "\x1b[Z", {key(KeyCode::BackTab, kShift)}},
        {"linux console f keys", "\x1b[[A\x1b[[E", {f_key(1), f_key(5)}},
        {"rxvt modified keys",
         "\x1b[2$\x1b[3^\x1b[5@\x1b[a\x1bOd",
         {key(KeyCode::Insert, kShift), key(KeyCode::Delete, kControl),
          key(KeyCode::PageUp, kControl | kShift), key(KeyCode::Up, kShift),
          key(KeyCode::Left, kControl)}},
        {"key kinds",
         "\x1b[1;1:2A\x1b[1;5:3B",
         {KeyEvent{KeyCode::Up, 0, 0, {}, KeyKind::Repeat},
          KeyEvent{KeyCode::Down, 0, 0, kControl, KeyKind::Release}}},
        {"csi u",
         "\x1b[97;5u\x1b[13u\x1b[27;1:3u",
         {char_key('a', kControl), key(KeyCode::Enter),
          KeyEvent{KeyCode::Esc, 0, 0, {}, KeyKind::Release}}},
        {"modify other keys", "\x1b[27;5;13~", {key(KeyCode::Enter, kControl)}},
        {"sgr mouse",
         "\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<2;1;1M\x1b[<32;3;4M\x1b[<35;3;4M",
         {mouse(MouseKind::Down, MouseButton::Left, 9, 4),
          mouse(MouseKind::Up, MouseButton::Left, 9, 4),
          mouse(MouseKind::Down, MouseButton::Right, 0, 0),
          mouse(MouseKind::Drag, MouseButton::Left, 2, 3),
          mouse(MouseKind::Moved, MouseButton::None, 2, 3)}},
        {"sgr wheel with modifiers",
         "\x1b[<64;1;1M\x1b[<65;2;2M\x1b[<66;3;3M\x1b[<83;4;4M",
         {mouse(MouseKind::ScrollUp, MouseButton::None, 0, 0),
          mouse(MouseKind::ScrollDown, MouseButton::None, 1, 1),
          mouse(MouseKind::ScrollLeft, MouseButton::None, 2, 2),
          mouse(MouseKind::ScrollRight, MouseButton::None, 3, 3, kControl)}},
        {"sgr mouse huge coordinates",
         "\x1b[<0;999999;0M",
         {mouse(MouseKind::Down, MouseButton::Left, 65535, 0)}},
        {"x10 mouse",
         "\x1b[M +*\x1b[M#+*\x1b[Ma!!",
         {mouse(MouseKind::Down, MouseButton::Left, 10, 9),
          mouse(MouseKind::Up, MouseButton::Left, 10, 9),
          mouse(MouseKind::ScrollDown, MouseButton::None, 0, 0)}},
        {"focus", "\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
        {"paste",
         "\x1b[200~a\x1b[Ab\r\n\xff\x1b[201~x",
         {PasteEvent{"a\x1b[Ab\r\n\uFFFD"}, char_key('x')}},
        {"empty paste", "\x1b[200~\x1b[201~", {PasteEvent{""}}},
        {"stray paste end", "\x1b[201~", {}},
        {"kitty answer replayed", "\x1b_Gi=31;OK\x1b\\",
         [] {
             auto v = replayed("_Gi=31;OK");
             // The closing "\x1b\\" belongs to the replayed sequence, so it gives Esc and a
             // backslash as two keys, not Alt+backslash in the way "\x1bx" gives Alt+x.
             v.emplace_back(key(KeyCode::Esc));
             v.emplace_back(char_key('\\'));
             return v;
         }()},
        {"device attributes replayed", "\x1b[?62;4c", replayed("[?62;4c")},
        {"cell size replayed", "\x1b[6;20;10t", replayed("[6;20;10t")},
        {"status replayed", "\x1b[0n", replayed("[0n")},
        {"unknown csi with intermediate", "\x1b[4;2$y", replayed("[4;2$y")},
        {"unknown ss3", "\x1bOz", replayed("Oz")},
        {"osc with bel", "\x1b]11;rgb\x07",
         [] {
             auto v = replayed("]11;rgb");
             // The closing byte 0x07 is replayed as the control key it stands for: 0x07 + 0x60 is
             // 'g'.
             v.emplace_back(char_key('g', kControl));
             return v;
         }()},
        {"cut off csi", "\x1b[1;", replayed("[1;")},
        {"broken csi", "\x1b[1\x03",
         [] {
             auto v = replayed("[1");
             // A control byte cannot continue the sequence. What was held is replayed and the byte
             // is still decoded as itself, so Ctrl+C is not swallowed by a half-received sequence.
             v.emplace_back(char_key('c', kControl));
             return v;
         }()},
    };
}

class DecoderTable : public ::testing::TestWithParam<Case> {};

// All pieces are fed at the same instant, so the idle limit cannot play a part and any difference
// between the runs comes from where the bytes were cut.
TEST_P(DecoderTable, WholeSplitAndByteByByte) {
    const Case& c = GetParam();
    std::vector<Event> whole = decode(c.bytes);
    EXPECT_EQ(whole, c.events) << c.name << ": " << show(whole);
    // Covers each inner cut: "\x1b[A" is split after 1 and after 2 bytes, while a one-byte input
    // has no cut and skips the loop.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
        InputDecoder d;
        std::vector<Event> out;
        d.feed(std::string_view(c.bytes).substr(0, cut), kStart, out);
        d.feed(std::string_view(c.bytes).substr(cut), kStart, out);
        d.flush(out);
        EXPECT_EQ(out, c.events) << c.name << " split at " << cut << ": " << show(out);
    }
    InputDecoder d;
    std::vector<Event> out;
    for (char b : c.bytes)
        d.feed(std::string_view(&b, 1), kStart, out);
    // Flushed only after the last byte. A flush inside the loop would release the held Esc at
    // once, and "\x1b[A" would come out as three keys instead of Up.
    d.flush(out);
    EXPECT_EQ(out, c.events) << c.name << " byte by byte: " << show(out);
}

// A case's name as a test name.
struct CaseName {
    // A template because the two tables have different parameter types; it needs only a `name`
    // member in `param`.
    template <class Info>
    std::string operator()(const Info& info) const {
        std::string n = info.param.name;
        for (char& ch : n) {
            // GoogleTest accepts letters, digits and underscores here, so "ctrl up" becomes
            // "ctrl_up". Names must be unique within a table after this step, so two that differ
            // only in punctuation would clash. The cast is needed because std::isalnum is
            // undefined for negative values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    }
};

INSTANTIATE_TEST_SUITE_P(Cases, DecoderTable, ::testing::ValuesIn(cases()), CaseName{});

// Follows one Ctrl+Up through three feeds. Nothing may appear until the final "A" decides what the
// sequence means, and has_pending() must turn false once it is used up.
TEST(Decoder, HeldEscapeWaitsForMoreBytesUntilFlushed) {
    InputDecoder d;
    std::vector<Event> out;
    d.feed("\x1b", kStart, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.has_pending());
    d.feed("[1;5", kStart, out);
    EXPECT_TRUE(out.empty());
    d.feed("A", kStart, out);
    EXPECT_EQ(out, std::vector<Event>{key(KeyCode::Up, kControl)});
    EXPECT_FALSE(d.has_pending());
}

// flush() is for a lone Esc whose time has run out. During a paste it must neither deliver the
// text so far nor release the half-received end marker, which "1~" then completes.
TEST(Decoder, PasteInProgressIsNotFlushed) {
    InputDecoder d;
    std::vector<Event> out;
    d.feed("\x1b[200~abc\x1b[20", kStart, out);
    d.flush(out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.in_paste());
    d.feed("1~", kStart, out);
    EXPECT_EQ(out, std::vector<Event>{PasteEvent{"abc"}});
}

// Input over time: each step's bytes arrive at its instant, and the decoder is settled at that
// instant before them (the loop wakes at the decoder's deadline).
struct Arrival {
    std::chrono::milliseconds at;  // after kStart
    // May be empty: the arrival then only settles the decoder at its instant, which lets a case
    // show a limit passing without input.
    std::string bytes;
};

struct TimedCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<Event> events;
};

// The times are written for an idle limit of 3 s: 3000ms after the last byte reaches it and 2999ms
// does not. If kPasteIdleLimit changes, they must change too. At the limit the text so far is
// delivered, and later bytes are held until an end marker delivers them, or until a new start
// marker or a second idle limit drops them. An empty part gives no event here: "start marker
// alone" yields just the Ctrl+C from 6000ms, since the one from 3000ms was held and dropped.
std::vector<TimedCase> timed_cases() {
    const Event ctrl_c = char_key('c', kControl);
    return {
        // A slow link pauses inside a paste: nothing of it is typed, so no line of it is sent.
        {"a pause, then the rest with its end marker",
         {{0ms, "\x1b[200~one\r"}, {4000ms, "two\rthree\r\x1b[201~q"}},
         {PasteEvent{"one\r"}, PasteEvent{"two\rthree\r"}, char_key('q')}},
        {"a pause of any length loses nothing",
         {{0ms, "\x1b[200~ab"}, {3000ms, ""}, {3600000ms, "c\x1b[201~"}},
         {PasteEvent{"ab"}, PasteEvent{"c"}}},
        {"an end marker cut by the pause",
         {{0ms, "\x1b[200~ab\x1b[201"}, {3000ms, ""}, {9000ms, "~z"}},
         {PasteEvent{"ab"}, char_key('z')}},
        {"a late end marker alone",
         {{0ms, "\x1b[200~abc"}, {3000ms, ""}, {9000ms, "\x1b[201~x"}},
         {PasteEvent{"abc"}, char_key('x')}},
        {"the held rest's limit counts from its last byte",
         {{0ms, "\x1b[200~abc"}, {3000ms, "x"}, {5999ms, "y"}, {8998ms, "z\x1b[201~q"}},
         {PasteEvent{"abc"}, PasteEvent{"xyz"}, char_key('q')}},
        // The end marker was lost: what came after the cut is dropped at its idle limit, and
        // keys are keys again.
        {"keys after a cut are dropped at their idle limit",
         {{0ms, "\x1b[200~abc"}, {3000ms, "x\x03"}, {6000ms, "y\x03"}},
         {PasteEvent{"abc"}, char_key('y'), ctrl_c}},
        {"paste without end and nothing after it",
         {{0ms, "\x1b[200~abc"}, {3000ms, ""}},
         {PasteEvent{"abc"}}},
        {"start marker alone", {{0ms, "\x1b[200~"}, {3000ms, "\x03"}, {6000ms, "\x03"}}, {ctrl_c}},
        {"pauses shorter than the limit stay in the paste",
         {{0ms, "\x1b[200~ab"}, {2999ms, "cd"}, {5998ms, "e\x1b[201~q"}},
         {PasteEvent{"abcde"}, char_key('q')}},
        // A new start marker shows the cut paste's end was lost.
        {"a paste after a cut one",
         {{0ms, "\x1b[200~a"}, {3000ms, "\x1b[200~b\x1b[201~"}},
         {PasteEvent{"a"}, PasteEvent{"b"}}},
        {"a paste after keys held since a cut",
         {{0ms, "\x1b[200~a"}, {3000ms, "xy\x1b[200~b\x1b[201~z"}},
         {PasteEvent{"a"}, PasteEvent{"b"}, char_key('z')}},
        {"no paste: the limit changes nothing",
         {{0ms, "a"}, {3000ms, "\x1b[201~b"}},
         {char_key('a'), char_key('b')}},
    };
}

// Runs the arrivals, feeding each one's bytes through `feed_bytes`, then settles and flushes.
template <class FeedBytes>
std::vector<Event> run_timed(const TimedCase& c, FeedBytes feed_bytes) {
    InputDecoder d;
    std::vector<Event> out;
    for (const Arrival& a : c.arrivals) {
        // Must come before the feed. Otherwise bytes arriving after a long pause would join the
        // still open paste and the limit would never be seen to pass.
        d.settle(kStart + a.at, out);
        feed_bytes(d, a.bytes, kStart + a.at, out);
    }
    // Releases an escape held outside a paste. It does not end an open paste, so a case that
    // expects text cut by the limit needs a later arrival to settle it.
    d.flush(out);
    return out;
}

class TimedDecoderTable : public ::testing::TestWithParam<TimedCase> {};

// Repeats the three ways of cutting from the untimed table, with the pieces of one arrival sharing
// its instant, so cutting must not move a deadline.
TEST_P(TimedDecoderTable, WholeSplitAndByteByByte) {
    const TimedCase& c = GetParam();
    std::vector<Event> whole = run_timed(c, [](InputDecoder& d, std::string_view b, Instant at,
                                               std::vector<Event>& out) { d.feed(b, at, out); });
    EXPECT_EQ(whole, c.events) << c.name << ": " << show(whole);
    // Each arrival cut in two at the same place (as far as it is long).
    std::size_t longest = 0;
    for (const Arrival& a : c.arrivals)
        longest = std::max(longest, a.bytes.size());
    for (std::size_t cut = 1; cut < longest; ++cut) {
        std::vector<Event> split = run_timed(
            c, [cut](InputDecoder& d, std::string_view b, Instant at, std::vector<Event>& out) {
                // Limits the cut to the arrival's length, because substr() throws for a start
                // beyond the end. A shorter arrival goes in whole, followed by an empty feed.
                const std::size_t k = std::min(cut, b.size());
                d.feed(b.substr(0, k), at, out);
                d.feed(b.substr(k), at, out);
            });
        EXPECT_EQ(split, c.events) << c.name << " split at " << cut << ": " << show(split);
    }
    std::vector<Event> bytes =
        run_timed(c, [](InputDecoder& d, std::string_view b, Instant at, std::vector<Event>& out) {
            // An empty arrival causes no feed here but an empty one in the whole run. Both must
            // give the same events, so feeding nothing may not restart the idle limit.
            for (char ch : b)
                d.feed(std::string_view(&ch, 1), at, out);
        });
    EXPECT_EQ(bytes, c.events) << c.name << " byte by byte: " << show(bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimedDecoderTable, ::testing::ValuesIn(timed_cases()), CaseName{});

// Walks through both idle limits of a paste that never ends: the first delivers its text, the
// second drops what came after and returns to normal keys.
TEST(Decoder, AnUnfinishedPasteAsksForALookAtItsIdleLimitAfterItsLastByte) {
    InputDecoder d;
    std::vector<Event> out;
    d.feed("x\x1b", kStart, out);
    // Held bytes are the caller's escape time-out, not the decoder's deadline.
    EXPECT_EQ(d.deadline(), std::nullopt);
    d.feed("[200~ab", kStart + 1s, out);
    EXPECT_EQ(d.deadline(), kStart + 1s + InputDecoder::kPasteIdleLimit);
    d.feed("c", kStart + 2s, out);
    const Instant due = kStart + 2s + InputDecoder::kPasteIdleLimit;
    EXPECT_EQ(d.deadline(), due);
    // One nanosecond early must change nothing; the next settle, exactly at the deadline, must
    // already act. The limit is thus inclusive, and a loop that wakes right at the deadline does
    // not have to wake twice.
    d.settle(due - 1ns, out);
    EXPECT_EQ(out, std::vector<Event>{char_key('x')});
    EXPECT_TRUE(d.in_paste());
    d.settle(due, out);
    EXPECT_EQ(out, (std::vector<Event>{char_key('x'), PasteEvent{"abc"}}));
    // Cut: the rest waits as long as it takes, and then has an idle limit of its own.
    EXPECT_TRUE(d.in_paste());
    EXPECT_EQ(d.deadline(), std::nullopt);
    // An hour with no bytes leaves the decoder waiting for the rest. Only the "d" that now arrives
    // starts the second limit, counted from its own instant.
    const Instant later = due + 1h;
    d.feed("d", later, out);
    EXPECT_EQ(d.deadline(), later + InputDecoder::kPasteIdleLimit);
    // Drops the held "d": the events afterwards are the same as before it came.
    d.settle(later + InputDecoder::kPasteIdleLimit, out);
    EXPECT_FALSE(d.in_paste());
    EXPECT_EQ(d.deadline(), std::nullopt);
    EXPECT_EQ(out, (std::vector<Event>{char_key('x'), PasteEvent{"abc"}}));
}

// Moved over, a decoder would free what it holds unwiped.
static_assert(std::is_move_constructible_v<InputDecoder>);
static_assert(!std::is_move_assignable_v<InputDecoder>);

// A paste 100 bytes over the size limit goes out at the limit; the rest of it is dropped up to
// its end marker, or, without one, up to its idle limit. Typed as keys, a cut paste's lines would
// be sent as messages.
TEST(Decoder, APasteIsDeliveredAtTheSizeLimitAndItsRestIsDropped) {
    const std::string start = "\x1b[200~";
    const std::string body(InputDecoder::kMaxPaste + 100, 'x');
    const Event full_paste = PasteEvent{std::string(InputDecoder::kMaxPaste, 'x')};
    const Event ctrl_c = char_key('c', kControl);
    // Hides the outer Case inside this test.
    struct Case {
        const char* name;
        std::string tail;  // after the body, at once
        // What in_paste() must report once everything is fed: true while the rest is still being
        // dropped for want of an end marker.
        bool still_dropping;
        std::vector<Event> expected;  // everything decoded, with "q\x03" fed 3 s later
    };
    const Case cases[] = {
        {"end marker after the rest",
         "\x1b[201~z",
         false,
         {full_paste, char_key('z'), char_key('q'), ctrl_c}},
        // None comes at all: keys are keys again after the idle limit.
        {"no end marker", "zz", true, {full_paste, char_key('q'), ctrl_c}},
    };
    // The offset just after the last byte of text that still fits, counted from the start marker.
    const std::size_t at_limit = start.size() + InputDecoder::kMaxPaste;
    for (const Case& c : cases) {
        const std::string all = start + body + c.tail;
        // The cuts fall where the state changes: before any input, inside the start marker, right
        // after it, and one byte before, at and after the size limit. The last one splits the end
        // marker before its "~" or, without a marker, comes right after the body.
        for (std::size_t cut : {std::size_t{0}, std::size_t{3}, start.size(), at_limit - 1,
                                at_limit, at_limit + 1, all.size() - 2}) {
            InputDecoder d;
            std::vector<Event> out;
            d.feed(std::string_view(all).substr(0, cut), kStart, out);
            d.feed(std::string_view(all).substr(cut), kStart, out);
            // The paste is out before its end, without waiting for a deadline.
            ASSERT_FALSE(out.empty()) << c.name << " cut at " << cut;
            EXPECT_TRUE(out[0] == full_paste) << c.name << " cut at " << cut;
            EXPECT_EQ(d.in_paste(), c.still_dropping) << c.name << " cut at " << cut;
            // All bytes came at kStart, so this is exactly the idle limit. Settling here ends the
            // dropping before "q\x03" is fed; with the two calls swapped, those keys would be
            // dropped as well in the case without an end marker.
            const Instant later = kStart + InputDecoder::kPasteIdleLimit;
            d.settle(later, out);
            d.feed("q\x03", later, out);
            // Compared whole, not printed: the paste is a megabyte.
            ASSERT_EQ(out.size(), c.expected.size()) << c.name << " cut at " << cut;
            EXPECT_TRUE(out == c.expected) << c.name << " cut at " << cut;
            EXPECT_FALSE(d.in_paste()) << c.name << " cut at " << cut;
        }
    }
}

// A paste two bytes short of the size limit, then the start of its end marker, then a pause: the
// marker's start is neither typed nor taken as paste text, whether the marker's end or keys come.
TEST(Decoder, AHeldStartOfTheEndMarkerIsNeverTyped) {
    // Two bytes of room are left but four bytes of the marker follow, so counting the held marker
    // as text would go past the limit and put part of it into the paste.
    const std::string body(InputDecoder::kMaxPaste - 2, 'x');
    const std::string all = "\x1b[200~" + body + "\x1b[20";
    const Event paste = PasteEvent{body};
    struct Case {
        const char* name;
        std::string after;            // 10 s later
        std::vector<Event> expected;  // with "r" fed once the idle limit after `after` passed
    };
    const Case cases[] = {
        {"the rest of the end marker", "1~q", {paste, char_key('q'), char_key('r')}},
        {"keys", "q", {paste, char_key('r')}},
    };
    for (const Case& c : cases) {
        InputDecoder d;
        std::vector<Event> out;
        d.feed(all, kStart, out);
        // The idle limit delivers the body alone. The flush after it must add nothing, though
        // "\x1b[20" is still held, so exactly one event is expected.
        d.settle(kStart + InputDecoder::kPasteIdleLimit, out);
        d.flush(out);
        ASSERT_EQ(out.size(), 1u) << c.name;
        const Instant later = kStart + 10s;
        d.settle(later, out);
        // "1~q" completes the held marker and frees "q" as a key. A bare "q" shows it was no end
        // marker, so both stay held.
        d.feed(c.after, later, out);
        // Drops what is still held, so that "r" is a key in both cases.
        d.settle(later + InputDecoder::kPasteIdleLimit, out);
        d.feed("r", later + InputDecoder::kPasteIdleLimit, out);
        d.flush(out);
        // Compared whole, not printed: the paste is a megabyte.
        ASSERT_EQ(out.size(), c.expected.size()) << c.name;
        EXPECT_TRUE(out == c.expected) << c.name;
    }
}

// At exactly the limit there must be one paste and then the key: no marker byte in the text and no
// second, empty paste for the marker.
TEST(Decoder, APasteOfExactlyTheLimitKeepsItsEndMarkerOut) {
    const std::string all = "\x1b[200~" + std::string(InputDecoder::kMaxPaste, 'y') + "\x1b[201~z";
    // The tail "\x1b[201~z" is 7 bytes long, 6 of marker and 1 key, so this is where the text
    // ends.
    const std::size_t body_end = all.size() - 7;
    // Cuts before the last text byte, between text and marker, inside the marker, and not at all,
    // the second piece then being empty.
    for (std::size_t cut : {body_end - 1, body_end, body_end + 3, all.size()}) {
        InputDecoder d;
        std::vector<Event> out;
        d.feed(std::string_view(all).substr(0, cut), kStart, out);
        d.feed(std::string_view(all).substr(cut), kStart, out);
        ASSERT_EQ(out.size(), 2u) << "cut at " << cut;
        EXPECT_TRUE(out[0] == Event{PasteEvent{std::string(InputDecoder::kMaxPaste, 'y')}})
            << "cut at " << cut;
        EXPECT_EQ(out[1], Event{char_key('z')}) << "cut at " << cut;
    }
}

// A sequence that never ends must not grow the buffer without bound. Once too long it is given
// back as keys, both for numeric parameters and for string sequences.
TEST(Decoder, OverlongSequencesAreReplayedInsteadOfBuffered) {
    std::string csi = "\x1b[" + std::string(1000, '1') + "A";
    std::vector<Event> out = decode(csi);
    // Esc, then every character: nothing is swallowed and nothing becomes an arrow key.
    EXPECT_EQ(out.size(), 1 + 1 + 1000 + 1);
    EXPECT_EQ(out.back(), Event{char_key('A')});

    // The two introducer bytes plus kMaxStringSequence characters, with no terminator, so only the
    // length can trigger the replay.
    std::string apc = "\x1b_" + std::string(InputDecoder::kMaxStringSequence, 'z');
    InputDecoder d;
    std::vector<Event> events;
    d.feed(apc, kStart, events);
    // Replayed without waiting for a flush: one event per byte.
    EXPECT_EQ(events.size(), apc.size());
}

}  // namespace
}  // namespace lorvane::term
