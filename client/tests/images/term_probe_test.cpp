/*
 * Checks how the image method and the cell size are found, from the helpers for environment words
 * and the reply parser up to a whole ImageRenderer on a test clock. Answers reach the probe as key
 * events, so it has to pick them out of what the user types and give the rest back. Creation reads
 * them synchronously from a ScriptedTerminal. After on_resize they come in through filter_event
 * instead, and the probe ends with the status answer or in begin_frame once its deadline is
 * reached.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lorvane/images/renderer.hpp"
#include "term_fakes.hpp"
#include "term_probe.hpp"

namespace lorvane::images {
namespace {

using namespace std::chrono_literals;
using test::decoded;
using test::env_of;
using test::ScriptedTerminal;

// The id 31 is the one sent in kCapabilityQuery. An answer with another id, such as 32, is not
// ours and goes back to the application as keys.
constexpr std::string_view kKittyOk = "\x1b_Gi=31;OK\x1b\\";
// Parameter 4 announces sixel support. It is the one difference from kPlainAttributes, which
// therefore must detect nothing.
constexpr std::string_view kSixelAttributes = "\x1b[?62;4;22c";
constexpr std::string_view kPlainAttributes = "\x1b[?62;22c";
// The terminal reports height before width, so 6;18;9 has to become CellSize{9, 18}.
constexpr std::string_view kCell9x18 = "\x1b[6;18;9t";
// Answers the last question of the query, so it marks the end of a probe: without it the probe
// stays open until its deadline.
constexpr std::string_view kStatus = "\x1b[0n";

// Each byte as the decoder replays it: 0x1B as Escape, others as plain character keys.
std::vector<term::Event> keys(std::string_view bytes) {
    std::vector<term::Event> out;
    for (char c : bytes) {
        if (c == '\x1b') {
            out.emplace_back(term::key(term::KeyCode::Esc));
        } else {
            // The cast keeps a byte of 0x80 or more from turning negative where char is signed.
            out.emplace_back(term::char_key(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

// Joins the events into one line of text, so that a single comparison covers content and order and
// a failure prints something readable.
std::string show(const std::vector<term::Event>& events) {
    std::string s;
    for (const auto& e : events)
        s += term::describe(e) + " ";
    return s;
}
std::string show_held(const std::deque<term::Event>& events) {
    return show(std::vector<term::Event>(events.begin(), events.end()));
}

// Words match in either case but are not trimmed: "OFF" switches images off, while " off" is an
// unknown word. Unknown, empty and unset values all mean Auto, so a typing mistake leaves
// detection running.
TEST(ImageEnvTest, ProtocolWords) {
    struct Case {
        std::optional<std::string> value;
        ImageProtocol want;
    };
    const Case cases[] = {
        {std::nullopt, ImageProtocol::Auto},
        {"auto", ImageProtocol::Auto},
        {"OFF", ImageProtocol::Off},
        {" off", ImageProtocol::Auto},
        {"HalfBlocks", ImageProtocol::Halfblocks},
        {"sixel", ImageProtocol::Sixel},
        {"KITTY", ImageProtocol::Kitty},
        {"iTerm2", ImageProtocol::Iterm2},
        {"iterm", ImageProtocol::Auto},
        {"", ImageProtocol::Auto},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_image_protocol(c.value), c.want) << c.value.value_or("<unset>");
    }
}

// Outer white space and one plus sign per number are accepted, but no space around the x. The
// limits are tested on both sides: widths 1 and 128 pass while 0 and 129 fail, and heights 1 and
// 256 pass while 0 and 257 fail.
TEST(ImageEnvTest, CellSizes) {
    struct Case {
        std::optional<std::string> value;
        std::optional<CellSize> want;
    };
    const Case cases[] = {
        {" \t12X24 \n", CellSize{12, 24}},
        {"+8x+16", CellSize{8, 16}},
        {"128x256", CellSize{128, 256}},
        {"1x1", CellSize{1, 1}},
        {"12 x 24", std::nullopt},
        {"x24", std::nullopt},
        {"12x", std::nullopt},
        {"0x24", std::nullopt},
        {"12x0", std::nullopt},
        {"129x24", std::nullopt},
        {"12x257", std::nullopt},
        {"-12x24", std::nullopt},
        {"1224", std::nullopt},
        {"65536x20", std::nullopt},
        {"++8x16", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_cell_size(c.value), c.want) << c.value.value_or("<unset>");
    }
}

// A kitty, ghostty or foot terminal is settled first and keeps what was detected, even nothing, so
// a WezTerm or iTerm.app name beside it has no effect. Names are compared exactly: "foot-extra"
// counts as foot but "foot-direct" does not, and "XTERM-KITTY" falls through to the program, which
// gives iTerm2. With no match at all the detected method is passed on.
TEST(ImageEnvTest, TermOverridesFirstMatchDecides) {
    struct Case {
        const char* term;
        const char* program;
        std::optional<ImageMethod> detected;
        std::optional<ImageMethod> want;
    };
    const auto sixel = std::optional<ImageMethod>(ImageMethod::Sixel);
    const auto iterm = std::optional<ImageMethod>(ImageMethod::Iterm2);
    const Case cases[] = {
        {"xterm-kitty", "WezTerm", sixel, sixel},
        {"xterm-ghostty", "iTerm.app", std::nullopt, std::nullopt},
        {"xterm", "ghostty", sixel, sixel},
        {"foot", "WezTerm", std::nullopt, std::nullopt},
        {"foot-extra", "iTerm.app", sixel, sixel},
        {"foot-direct", "WezTerm", sixel, iterm},
        {"xterm-256color", "iTerm.app", sixel, iterm},
        {"xterm-256color", "WezTerm", std::nullopt, iterm},
        {"", "wezterm", sixel, sixel},
        {"XTERM-KITTY", "WezTerm", sixel, iterm},
        {"", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply_term_overrides(c.detected, c.term, c.program), c.want)
            << c.term << " / " << c.program;
    }
}

TEST(ImageEnvTest, QueryBytes) {
    // Pins the query byte for byte: the kitty question, device attributes, cell size and then
    // status. Status has to stay last, because its answer is taken as the sign that the others
    // have had their turn.
    EXPECT_EQ(kCapabilityQuery,
              std::string_view("\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\\x1b[c\x1b[16t\x1b[5n"));
}

// One sign is enough: a tmux value, an sty value, or a terminal name that starts with tmux or
// screen. "xterm-screen" and "Screen" are there to show that both the position and the case of the
// name matter.
TEST(ImageEnvTest, MultiplexerFromTheEnvironment) {
    using V = std::optional<std::string>;
    struct Case {
        V tmux, sty, term;
        bool inside;
    };
    const Case cases[] = {
        {"/tmp/tmux-1000/default,4242,0", {}, "xterm-256color", true},
        {{}, "4242.pts-3.host", "xterm-kitty", true},
        {{}, {}, "tmux-256color", true},
        {{}, {}, "tmux", true},
        {{}, {}, "screen", true},
        {{}, {}, "screen.xterm-256color", true},
        {{}, {}, "screen-256color", true},
        {{}, {}, "xterm-256color", false},
        {{}, {}, "xterm-screen", false},
        {{}, {}, "Screen", false},
        {{}, {}, "", false},
        {{}, {}, {}, false},
        // Set but empty counts as unset.
        {"", "", "xterm", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inside_multiplexer(c.tmux, c.sty, c.term), c.inside)
            << c.tmux.value_or("-") << " / " << c.sty.value_or("-") << " / "
            << c.term.value_or("-");
    }
    EXPECT_EQ(capability_query(false), kCapabilityQuery);
    // The remaining three questions keep their order, so status still closes the probe.
    EXPECT_EQ(capability_query(true), std::string_view("\x1b[c\x1b[16t\x1b[5n"));
}

// The probe on its own, fed the events the terminal decoder makes of the answers.
CapabilityProbe fed(std::string_view bytes) {
    CapabilityProbe probe;
    for (const auto& e : decoded(bytes))
        feed_capability_reply(probe, e);
    return probe;
}

// Kitty wins over sixel whichever answer comes first, and a later valid cell size replaces an
// earlier one. An answer that is ours but of no use, such as an error text or a height of 257, is
// swallowed without a trace. A sequence that merely looks similar, such as "\x1b[?4x", comes back
// as keys. The done flag follows the status answer alone, so cases without it stay unfinished.
TEST(CapabilityProbeTest, AnswersAreRecognisedAndConsumed) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<ImageMethod> detected;
        std::optional<CellSize> cell;
        bool done;
        std::string released = "";  // what is not an answer comes back as keys
    };
    const Case cases[] = {
        {"kitty then sixel",
         std::string(kKittyOk) + std::string(kSixelAttributes) + std::string(kStatus),
         ImageMethod::Kitty, std::nullopt, true},
        {"sixel then kitty", std::string(kSixelAttributes) + std::string(kKittyOk),
         ImageMethod::Kitty, std::nullopt, false},
        {"sixel only",
         std::string(kSixelAttributes) + std::string(kCell9x18) + std::string(kStatus),
         ImageMethod::Sixel, CellSize{9, 18}, true},
        {"attributes without 4", std::string(kPlainAttributes) + "\x1b[?4x", std::nullopt,
         std::nullopt, false, "\x1b[?4x"},
        {"kitty error text", "\x1b_Gi=31;ENOTSUPPORTED:no\x1b\\", std::nullopt, std::nullopt,
         false},
        {"kitty answer for another image", "\x1b_Gi=32;OK\x1b\\", std::nullopt, std::nullopt, false,
         "\x1b_Gi=32;OK\x1b\\"},
        {"cell size out of range", "\x1b[6;257;9t\x1b[6;18;129t\x1b[6;0;9t", std::nullopt,
         std::nullopt, false},
        {"later cell size replaces", "\x1b[6;18;9t\x1b[6;24;12t", std::nullopt, CellSize{12, 24},
         false},
    };
    for (const auto& c : cases) {
        CapabilityProbe probe = fed(c.bytes);
        EXPECT_EQ(probe.detected, c.detected) << c.name;
        EXPECT_EQ(probe.cell_size, c.cell) << c.name;
        EXPECT_EQ(probe.done, c.done) << c.name;
        // The reply field holds the bytes of a possible answer still being read; it must be empty
        // once the last sequence is settled one way or the other.
        EXPECT_TRUE(probe.reply.empty()) << c.name;
        // The probe is moved from here, so its fields have to be checked before this line.
        ProbeOutcome out = probe_outcome(std::move(probe));
        EXPECT_EQ(show(out.events), show(keys(c.released))) << c.name;
    }
}

TEST(CapabilityProbeTest, OtherInputIsHandedBackInOrder) {
    const term::Event click =
        term::MouseEvent{term::MouseKind::Down, term::MouseButton::Left, 3, 4, {}};
    CapabilityProbe probe;
    // A click in the middle of a held possible answer, then the answer turns out to be an arrow
    // key's sequence spelled out: the click comes first, then the held keys.
    for (const auto& e : keys("a\x1b["))
        feed_capability_reply(probe, e);
    feed_capability_reply(probe, click);
    for (const auto& e : keys("1;2A"))
        feed_capability_reply(probe, e);
    // The 'a' comes out ahead of the click because it cannot begin an answer and so was not held.
    std::vector<term::Event> want{term::char_key('a'), click};
    for (const auto& e : keys("\x1b[1;2A"))
        want.push_back(e);
    EXPECT_EQ(show(probe.passed_events), show(want));
    EXPECT_TRUE(probe.reply.empty());

    // Control and Alt keys and releases are never part of an answer.
    CapabilityProbe other;
    feed_capability_reply(other, term::key(term::KeyCode::Esc));
    feed_capability_reply(other, term::char_key('[', term::kControl));
    feed_capability_reply(other, term::char_key('x', term::kAlt));
    term::KeyEvent release = term::char_key('?');
    release.kind = term::KeyKind::Release;
    feed_capability_reply(other, release);
    EXPECT_EQ(other.passed_events.size(), 3u);
    EXPECT_EQ(other.reply, "\x1b");
    // Ending the probe turns the held 0x1B back into an Escape key and puts it behind the three
    // events already passed, which makes four. Without this step an Escape pressed by the user
    // during a probe would be lost.
    ProbeOutcome out = probe_outcome(std::move(other));
    ASSERT_EQ(out.events.size(), 4u);
    EXPECT_EQ(out.events.back(), term::Event(term::key(term::KeyCode::Esc)));
}

TEST(CapabilityProbeTest, AnswerSplitByAMouseEventIsStillConsumed) {
    const term::Event click =
        term::MouseEvent{term::MouseKind::Down, term::MouseButton::Left, 1, 1, {}};
    CapabilityProbe probe;
    const std::vector<term::Event> answer = decoded(kCell9x18);
    for (std::size_t i = 0; i < answer.size(); ++i) {
        // Index 4 is the '1' of "18", so the click lands after "\x1b[6;", in the middle of the
        // answer. It must pass through without breaking off the bytes collected so far.
        if (i == 4) feed_capability_reply(probe, click);
        feed_capability_reply(probe, answer[i]);
    }
    EXPECT_EQ(probe.cell_size, (CellSize{9, 18}));
    EXPECT_EQ(show(probe.passed_events), show({click}));
}

TEST(CapabilityProbeTest, AnswersSplitAcrossReadsAtAnyByte) {
    const std::string all = std::string(kKittyOk) + std::string(kSixelAttributes) +
                            std::string(kCell9x18) + std::string(kStatus);
    // The cut runs from 1 to size - 1, so both reads have at least one byte. A cut of 1 is the
    // hardest start: the first read then ends right after an escape byte, which could also be a
    // key press.
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
        // One decoder has to serve both reads, as it may carry the beginning of a sequence over
        // from the first to the second.
        term::InputDecoder decoder;
        std::vector<term::Event> events;
        decoder.feed(std::string_view(all).substr(0, cut), {}, events);
        decoder.feed(std::string_view(all).substr(cut), {}, events);
        decoder.flush(events);
        CapabilityProbe probe;
        for (const auto& e : events)
            feed_capability_reply(probe, e);
        EXPECT_EQ(probe.detected, ImageMethod::Kitty) << cut;
        EXPECT_EQ(probe.cell_size, (CellSize{9, 18})) << cut;
        EXPECT_TRUE(probe.done) << cut;
        EXPECT_TRUE(probe_outcome(std::move(probe)).events.empty()) << cut;
    }
}

TEST(CapabilityProbeTest, AnswerStartResolvedAsAltKeyAfterASlowRead) {
    // "\x1b[" waited past the escape time-out and became Alt+"[": the answer is still taken.
    CapabilityProbe probe;
    feed_capability_reply(probe, term::char_key('[', term::kAlt));
    for (const auto& e : keys("6;18;9t"))
        feed_capability_reply(probe, e);
    // The kitty answer opens with "\x1b_", so Alt+"_" needs the same treatment as Alt+"[".
    feed_capability_reply(probe, term::char_key('_', term::kAlt));
    for (const auto& e : keys("Gi=31;OK\x1b\\"))
        feed_capability_reply(probe, e);
    EXPECT_EQ(probe.cell_size, (CellSize{9, 18}));
    EXPECT_EQ(probe.detected, ImageMethod::Kitty);
    EXPECT_TRUE(probe.passed_events.empty()) << show(probe.passed_events);
    // A real Alt+"[" keystroke comes back unchanged, in order; other Alt keys pass at once.
    feed_capability_reply(probe, term::char_key('[', term::kAlt));
    feed_capability_reply(probe, term::char_key('x'));
    feed_capability_reply(probe, term::char_key('q', term::kAlt));
    // The held start has to return as the single Alt key it arrived as, not as Escape followed by
    // "[". The list was empty just before, so these three events are all that may be in it.
    EXPECT_EQ(show(probe.passed_events), show({term::char_key('[', term::kAlt), term::char_key('x'),
                                               term::char_key('q', term::kAlt)}));
}

TEST(CapabilityProbeTest, OverlongSequenceIsReleased) {
    std::string bytes = "\x1b[";
    // The digits never reach a final byte. Without a length limit the probe would go on collecting
    // and keep the user's typing from the application.
    bytes.append(300, '1');
    CapabilityProbe probe = fed(bytes);
    EXPECT_TRUE(probe.reply.empty());
    // Comparing with the decoder's own count shows that no event is lost or doubled when the limit
    // lets go in mid-sequence.
    EXPECT_EQ(probe_outcome(std::move(probe)).events.size(), decoded(bytes).size());
}

TEST(CapabilityReplyParserTest, YieldsOneResponsePerAnswer) {
    CapabilityReplyParser parser;
    std::vector<std::size_t> kinds;
    const std::string bytes = std::string(kKittyOk) + "junk" + std::string(kSixelAttributes) +
                              std::string(kCell9x18) + std::string(kStatus) + "\x1b[6;x;9t";
    for (char c : bytes) {
        // The kinds are positions in the response variant, so this test also fixes the order of
        // its alternatives: kitty, attributes, cell size, status and, at 4, a sequence that cannot
        // be read, here "\x1b[6;x;9t". The word "junk" yields no response at all.
        if (auto r = parser.push(static_cast<std::uint8_t>(c))) kinds.push_back(r->value.index());
    }
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// Creation: environment, the query and the synchronous wait on the test clock.

class RendererDetectionTest : public ::testing::Test {
protected:
    ImageRenderer make(std::map<std::string, std::string> env) {
        ImageRenderer::Options o;
        o.env = env_of(std::move(env));
        // These tests look at detection alone, so the starter reports failure instead of running
        // an encoder thread.
        o.start_encoder = [](EncoderThreadArgs) { return false; };
        return ImageRenderer::create(rt, terminal, std::move(o));
    }
    // Must stay declared before the terminal, which takes a reference to it on construction and
    // moves its clock when it is read.
    runtime::Runtime rt{runtime::test_clock};
    ScriptedTerminal terminal{rt};
};

TEST_F(RendererDetectionTest, OffAndHalfblocksAskNothing) {
    ImageRenderer off = make({{"LORVANE_IMAGE_PROTOCOL", "OFF"}});
    EXPECT_FALSE(off.enabled());
    EXPECT_FALSE(off.probed());
    ImageRenderer half =
        make({{"LORVANE_IMAGE_PROTOCOL", "halfblocks"}, {"LORVANE_IMAGE_CELL_SIZE", "8x16"}});
    EXPECT_TRUE(half.enabled());
    EXPECT_EQ(half.protocol(), ImageMethod::Halfblocks);
    // The 8x16 from the environment is not taken over: half blocks leave the cell size at its
    // default.
    EXPECT_EQ(half.cell_size(), CellSize{});
    EXPECT_TRUE(terminal.writes.empty());
}

// With both method and size given by the environment there is nothing left to ask, so neither
// creation nor a resize writes a query.
TEST_F(RendererDetectionTest, NamedMethodWithSizeIsFixedAcrossResizes) {
    ImageRenderer r =
        make({{"LORVANE_IMAGE_PROTOCOL", "kitty"}, {"LORVANE_IMAGE_CELL_SIZE", "12x24"}});
    EXPECT_EQ(r.protocol(), ImageMethod::Kitty);
    EXPECT_EQ(r.cell_size(), (CellSize{12, 24}));
    r.on_resize();
    EXPECT_FALSE(r.probe_outstanding());
    EXPECT_EQ(r.protocol(), ImageMethod::Kitty);
    EXPECT_TRUE(terminal.writes.empty());
}

// Even a method named in the environment gives way to half blocks when there is no terminal to
// show it.
TEST_F(RendererDetectionTest, NotATerminalKeepsHalfblocks) {
    terminal.terminal = false;
    ImageRenderer r = make({{"LORVANE_IMAGE_PROTOCOL", "sixel"}});
    EXPECT_EQ(r.protocol(), ImageMethod::Halfblocks);
    EXPECT_FALSE(r.probed());
    EXPECT_TRUE(terminal.writes.empty());
}

TEST_F(RendererDetectionTest, KittyWinsAndKeysAfterTheAnswersAreHeld) {
    // The delay applies to the first event of a batch and the rest follow at once, which is why
    // creation takes exactly 5 ms in the last check.
    terminal.add_bytes(std::string(kSixelAttributes) + std::string(kKittyOk), 5ms);
    // A key typed between two answers has to survive creation, and it waits in held_events for the
    // main loop.
    terminal.add({term::char_key('q')});
    terminal.add_bytes(std::string(kCell9x18) + std::string(kStatus));
    terminal.add({term::char_key('z')});  // after the status answer: not read during creation
    const runtime::Instant start = rt.now();
    ImageRenderer r = make({});
    EXPECT_EQ(terminal.writes, std::vector<std::string>{std::string(kCapabilityQuery)});
    EXPECT_TRUE(r.probed());
    EXPECT_EQ(r.protocol(), ImageMethod::Kitty);
    EXPECT_EQ(r.cell_size(), (CellSize{9, 18}));
    EXPECT_EQ(show_held(r.held_events()), show({term::char_key('q')}));
    // Reading stops at the status answer, so 'z' is still in the script and reaches the
    // application in the normal way.
    EXPECT_EQ(terminal.left(), 1u);
    EXPECT_EQ(rt.now() - start, 5ms);
}

// Kitty is detected here, but without a cell size the renderer cannot use it and stays with half
// blocks.
TEST_F(RendererDetectionTest, KittyWithoutCellSizeFallsBackToHalfblocks) {
    terminal.add_bytes(std::string(kKittyOk) + std::string(kStatus));
    ImageRenderer r = make({});
    EXPECT_EQ(r.protocol(), ImageMethod::Halfblocks);
    EXPECT_EQ(r.cell_size(), CellSize{});
    // A named method without a size also needs the terminal's size.
    ScriptedTerminal second{rt};
    // This terminal gives no kitty answer, yet the method named in the environment stands as soon
    // as the size is known.
    second.add_bytes(std::string(kCell9x18) + std::string(kStatus));
    ImageRenderer::Options o;
    o.env = env_of({{"LORVANE_IMAGE_PROTOCOL", "kitty"}});
    ImageRenderer named = ImageRenderer::create(rt, second, std::move(o));
    EXPECT_EQ(named.protocol(), ImageMethod::Kitty);
    EXPECT_EQ(named.cell_size(), (CellSize{9, 18}));
}

TEST_F(RendererDetectionTest, SilentTerminalWaitsTheLimitOnTheClock) {
    const runtime::Instant start = rt.now();
    ImageRenderer r = make({{"TERM_PROGRAM", "WezTerm"}});
    // An empty script makes read_event advance the clock by the limit it was given and return no
    // event. The whole wait is therefore measured exactly, without any real time passing.
    EXPECT_EQ(rt.now() - start, kProbeLimit);
    EXPECT_TRUE(r.probed());
    EXPECT_EQ(r.protocol(), ImageMethod::Halfblocks);  // WezTerm names iTerm2, but no size came
    // With a size from the environment the override alone decides.
    ScriptedTerminal second{rt};
    ImageRenderer::Options o;
    o.env = env_of({{"TERM_PROGRAM", "WezTerm"}, {"LORVANE_IMAGE_CELL_SIZE", "10x21"}});
    ImageRenderer sized = ImageRenderer::create(rt, second, std::move(o));
    EXPECT_EQ(sized.protocol(), ImageMethod::Iterm2);
    EXPECT_EQ(sized.cell_size(), (CellSize{10, 21}));
}

// A multiplexer takes the kitty query's APC string for the pane's title: it is left out there,
// at start-up and after a resize, and the other answers work as before.
TEST_F(RendererDetectionTest, InsideAMultiplexerTheQueryLeavesOutTheKittyPart) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string_view query;
    };
    const Case cases[] = {
        {{{"TMUX", "/tmp/tmux-1000/default,4242,0"}, {"TERM", "xterm-256color"}},
         kMultiplexerCapabilityQuery},
        {{{"STY", "4242.pts-3.host"}}, kMultiplexerCapabilityQuery},
        {{{"TERM", "tmux-256color"}}, kMultiplexerCapabilityQuery},
        {{{"TERM", "screen.xterm-256color"}}, kMultiplexerCapabilityQuery},
        {{{"TERM", "xterm-256color"}}, kCapabilityQuery},
        {{}, kCapabilityQuery},
    };
    for (const Case& c : cases) {
        const std::string term = c.env.contains("TERM") ? c.env.at("TERM") : "-";
        // All cases share one terminal, so the queries of the case before must go. Its script
        // needs no clearing, since creation reads up to the status answer, which is the last
        // event.
        terminal.writes.clear();
        terminal.add_bytes(std::string(kSixelAttributes) + std::string(kCell9x18) +
                           std::string(kStatus));
        ImageRenderer r = make(c.env);
        EXPECT_EQ(r.protocol(), ImageMethod::Sixel) << term;
        EXPECT_EQ(r.cell_size(), (CellSize{9, 18})) << term;
        r.on_resize();
        ASSERT_TRUE(r.probe_outstanding()) << term;
        // The second round reports 12x24 instead of 9x18, so a size left over from creation cannot
        // satisfy the check below.
        for (const auto& e :
             decoded(std::string(kSixelAttributes) + "\x1b[6;24;12t" + std::string(kStatus))) {
            EXPECT_FALSE(r.filter_event(e).has_value()) << term;
        }
        EXPECT_FALSE(r.probe_outstanding()) << term;
        EXPECT_EQ(r.cell_size(), (CellSize{12, 24})) << term;
        // Two writes are expected, one from creation and one from the resize, both in the form
        // that suits the environment.
        EXPECT_EQ(terminal.writes,
                  (std::vector<std::string>{std::string(c.query), std::string(c.query)}))
            << term;
    }
}

TEST_F(RendererDetectionTest, FailedWriteDetectsNothing) {
    terminal.write_fails = true;
    terminal.add_bytes(std::string(kKittyOk) + std::string(kCell9x18) + std::string(kStatus));
    ImageRenderer r = make({});
    EXPECT_TRUE(r.probed());
    EXPECT_EQ(r.protocol(), ImageMethod::Halfblocks);
    // The full set of answers is still in the script: after a failed write nothing is read, so no
    // key is taken from the user for a query that did not go out.
    EXPECT_EQ(
        terminal.left(),
        decoded(std::string(kKittyOk) + std::string(kCell9x18) + std::string(kStatus)).size());
}

// Later probes run through filter_event.
class ResizeProbeTest : public RendererDetectionTest {
protected:
    // Starts from a known state, sixel with 9x18 cells, so that a reset or a new answer shows as a
    // change. The writes are cleared so that the tests count queries from the resize onwards.
    void SetUp() override {
        terminal.add_bytes(std::string(kSixelAttributes) + std::string(kCell9x18) +
                           std::string(kStatus));
        renderer.emplace(make({}));
        ASSERT_EQ(renderer->protocol(), ImageMethod::Sixel);
        terminal.writes.clear();
    }
    // Feeds events as the main loop does; gives what reached the application.
    std::vector<term::Event> filter(const std::vector<term::Event>& events) {
        std::vector<term::Event> out;
        for (const auto& e : events) {
            // An empty result means that the event was taken as part of an answer or is being
            // held, so the application must not see it now.
            if (auto shown = renderer->filter_event(e)) out.push_back(*shown);
        }
        return out;
    }
    // Optional because the renderer can be created only after SetUp has filled the script it
    // reads.
    std::optional<ImageRenderer> renderer;
};

TEST_F(ResizeProbeTest, ResizeResetsAndAppliesTheNewAnswer) {
    renderer->on_resize();
    EXPECT_EQ(terminal.writes.size(), 1u);
    // The old method is dropped at once rather than kept until the answer, so no frame is drawn
    // with a cell size that may no longer hold.
    EXPECT_EQ(renderer->protocol(), ImageMethod::Halfblocks);
    EXPECT_TRUE(renderer->probe_outstanding());
    const auto got =
        filter(decoded(std::string(kKittyOk) + "\x1b[6;24;12t" + std::string(kStatus)));
    EXPECT_TRUE(got.empty()) << show(got);
    EXPECT_FALSE(renderer->probe_outstanding());
    EXPECT_EQ(renderer->protocol(), ImageMethod::Kitty);
    EXPECT_EQ(renderer->cell_size(), (CellSize{12, 24}));
}

TEST_F(ResizeProbeTest, EscapeIsHeldUntilTheNextKey) {
    renderer->on_resize();
    EXPECT_EQ(filter({term::key(term::KeyCode::Esc)}).size(), 0u);
    // filter_event can hand on one event per call, but 'j' settles two: the Escape is returned and
    // 'j' itself moves to held_events. A caller has to empty that queue as well, or the key goes
    // missing.
    const auto got = filter({term::char_key('j')});
    EXPECT_EQ(show(got), show({term::key(term::KeyCode::Esc)}));
    EXPECT_EQ(show_held(renderer->held_events()), show({term::char_key('j')}));
}

TEST_F(ResizeProbeTest, ResizeDuringProbeQueriesExactlyOnceMoreAndDropsFirstAnswers) {
    renderer->on_resize();
    filter(decoded(std::string(kKittyOk) + std::string(kCell9x18)));
    // Both resizes fall into a probe that is still open, as no status answer has come yet. They
    // write nothing and together count as one request to ask again.
    renderer->on_resize();
    renderer->on_resize();
    EXPECT_EQ(terminal.writes.size(), 1u);
    // The status answer closes the first probe. Its kitty and 9x18 answers were asked for before
    // the later resizes, so they are thrown away and the next query goes out from here.
    filter(decoded(std::string(kStatus)));
    EXPECT_EQ(terminal.writes.size(), 2u);  // the chained query
    EXPECT_TRUE(renderer->probe_outstanding());
    EXPECT_EQ(renderer->protocol(), ImageMethod::Halfblocks);  // first answers not used
    // The second probe's silence ends at its deadline: nothing changes, nothing more is asked.
    rt.advance(kProbeLimit);
    renderer->begin_frame();
    EXPECT_FALSE(renderer->probe_outstanding());
    EXPECT_EQ(terminal.writes.size(), 2u);
    EXPECT_EQ(renderer->protocol(), ImageMethod::Halfblocks);
}

TEST_F(ResizeProbeTest, ProbeEndedByItsDeadlineChangesNothing) {
    const runtime::Instant asked = rt.now();
    renderer->on_resize();
    EXPECT_EQ(renderer->probe_deadline(), asked + kProbeLimit);
    // Both useful answers arrive, but without a status answer they must not be applied when time
    // runs out.
    filter(decoded(std::string(kKittyOk) + std::string(kCell9x18)));
    filter(keys("\x1b["));
    // One millisecond short of the limit the probe is still open, and at the limit itself it
    // closes. begin_frame does the checking, so a probe can end even when no further input
    // arrives.
    rt.advance(kProbeLimit - 1ms);
    renderer->begin_frame();
    EXPECT_TRUE(renderer->probe_outstanding());
    rt.advance(1ms);
    renderer->begin_frame();
    EXPECT_FALSE(renderer->probe_outstanding());
    EXPECT_FALSE(renderer->probe_deadline());
    EXPECT_EQ(renderer->protocol(), ImageMethod::Halfblocks);
    EXPECT_EQ(renderer->cell_size(), CellSize{});
    // The unfinished "\x1b[" is handed on as keys.
    EXPECT_EQ(show_held(renderer->take_held_events()), show(keys("\x1b[")));
    // Without a probe, events pass untouched.
    EXPECT_EQ(show(filter({term::char_key('k')})), show({term::char_key('k')}));
}

// The method is still unknown, so creation asks once. A resize cannot change a size fixed by the
// environment, so the count stays at one and no probe is opened.
TEST_F(ResizeProbeTest, EnvironmentSizeNeverRequeries) {
    ScriptedTerminal second{rt};
    ImageRenderer::Options o;
    o.env = env_of({{"LORVANE_IMAGE_CELL_SIZE", "8x16"}});
    ImageRenderer r = ImageRenderer::create(rt, second, std::move(o));
    EXPECT_TRUE(r.probed());
    r.on_resize();
    EXPECT_EQ(second.writes.size(), 1u);
    EXPECT_FALSE(r.probe_outstanding());
}

}  // namespace
}  // namespace lorvane::images
