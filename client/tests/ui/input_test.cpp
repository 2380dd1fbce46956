/*
 * Checks how a one-line text field is cut to the columns it is given, drawn, and made clickable.
 * The window is tested twice: against a table of worked cases, and against a slow reference that
 * walks the whole text, over many texts, cursor positions and widths. Another test guards the
 * bytes far behind the cursor while the window is built, so a correct result reached by reading
 * the whole text still fails. The drawing and click tests then check what follows from the window:
 * colours, the terminal cursor, and one byte offset for each column. Text positions are byte
 * offsets and screen positions are columns, and the two differ as soon as a character is wide or
 * takes several bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "frame_rows.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/input/text_field.hpp"
#include "lorvane/term/buffer.hpp"
#include "lorvane/ui/input.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"
#include "support/unread_bytes.hpp"

namespace lorvane::ui {
namespace {

using term::Rect;
using testing::hit;

input::TextField field(std::string_view text, std::size_t cursor) {
    input::TextField f;
    f.set_text(text);
    f.set_cursor(cursor);
    return f;
}

// Here cursor and offsets are bytes of text, while width and cursor_column are screen columns. The
// offsets list holds one entry per column, so its length equals width, also where the text is
// shorter than the window.
struct WindowCase {
    const char* name;
    std::string text;
    std::size_t cursor;
    std::uint16_t width;
    bool masked;
    std::string visible;
    std::uint16_t cursor_column;
    std::vector<std::size_t> offsets;
};

// The cursor needs a column of its own, even behind the last character. With 30 letters, the
// cursor at 30 and width 10, it can stand no further right than column 9, so 21 letters leave the
// front: "v" at offset 21 comes first, nine letters are shown, and the tenth column maps to the
// end, 30.
TEST(InputWindow, ScrollsToKeepTheCursorInView) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCD";
    const std::string password = "p\u00e4ssword";  // 8 characters, 9 bytes
    // In "wide at the boundary" the cursor is at column 1 + 2 + 3 = 6 and may stand at 4 at most,
    // so 2 columns must go. Dropping "a" frees one and the wide character two more, 3 in total,
    // which leaves the cursor at column 3. In "wide that does not fit" the blank third column maps
    // to offset 2, the start of the character left out, and not to the end of the text.
    const std::vector<WindowCase> cases = {
        {"empty", "", 0, 10, false, "", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"hello", "hello", 5, 10, false, "hello", 5, {0, 1, 2, 3, 4, 5, 5, 5, 5, 5}},
        {"30 letters at the end",
         letters,
         30,
         10,
         false,
         "vwxyzABCD",
         9,
         {21, 22, 23, 24, 25, 26, 27, 28, 29, 30}},
        {"30 letters at 5", letters, 5, 10, false, "abcdefghij", 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Dropping the wide character skips one column more than needed.
        {"wide at the boundary", "a\u65E5bcd", 7, 5, false, "bcd", 3, {4, 5, 6, 7, 7}},
        {"wide that does not fit", "ab\u65E5", 0, 3, false, "ab", 0, {0, 1, 2}},
        {"masked at 0", password, 0, 12, true, "••••••••", 0, {0, 1, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9}},
        {"masked at the end", password, 9, 8, true, "•••••••", 7, {1, 3, 4, 5, 6, 7, 8, 9}},
        {"masked combining accent", "e\u0301", 3, 4, true, "••", 2, {0, 1, 3, 3}},
        {"tab and bidi override", "a\tb\u202Ec", 0, 6, false, "a b?c", 0, {0, 1, 2, 3, 6, 7}},
        {"cursor past the end is the end", "abc", 99, 5, false, "abc", 3, {0, 1, 2, 3, 3}},
        {"width 1", "abc", 3, 1, false, "", 0, {3}},
    };
    for (const auto& c : cases) {
        // The name is attached to each expectation, since the cases share one loop and a failure
        // would not otherwise tell which row it came from.
        auto f = field(c.text, c.cursor);
        const auto w = input_window(f, c.width, c.masked);
        EXPECT_EQ(w.visible_text, c.visible) << c.name;
        EXPECT_EQ(w.cursor_column, c.cursor_column) << c.name;
        EXPECT_EQ(w.column_offsets, c.offsets) << c.name;
    }
}

// The window as the whole text gives it: every item of the text, the cursor's column from the
// sanitised text before it, items dropped from the front until the cursor fits.
InputWindow whole_text_window(const input::TextField& field, std::uint16_t width, bool masked) {
    const std::string_view text = field.text();
    // The cursor is clamped first, because substr(0, c) below and the column derived from it must
    // describe the same position.
    const std::size_t c = std::min(field.cursor(), text.size());
    std::vector<DisplayItem> items;
    std::size_t col = 0;
    if (masked) {
        items = mask_chars(text);
        col = mask_chars(text.substr(0, c)).size();
    } else {
        items = grapheme_items(text);
        // The column is the width of the text before the cursor after cleaning, not the sum of
        // whole items, so a cursor that stands inside a cluster still gets a column.
        col = text_width(sanitized(text.substr(0, c), false));
    }
    // The width must be at least 1. With 0 the unsigned subtraction would wrap to a huge value and
    // nothing would scroll.
    const std::size_t last = width - 1u;
    // The columns that must leave the front so that the cursor lands on the last column at the
    // latest. Column 6 in a window of 5 gives last = 4 and skip = 2, while a cursor left of the
    // last column gives 0.
    const std::size_t skip = col < last ? 0 : col - last;
    std::size_t i = 0;
    std::size_t dropped = 0;
    // Items are dropped whole, so a wide one can take dropped past skip. Once skip is reached the
    // loop stops, and zero-width items that come next stay in the window.
    while (i < items.size() && dropped < skip)
        dropped += text_width(items[i++].text);
    InputWindow w;
    // The length of column_offsets doubles as the count of columns used. An item adds its own
    // start offset once per column, so both halves of a wide character lead to its first byte and
    // a zero-width item adds text but no column. The first item that does not fit ends the window,
    // even if a narrower one follows.
    for (; i < items.size(); ++i) {
        const std::size_t item_width = text_width(items[i].text);
        if (w.column_offsets.size() + item_width > width) break;
        w.visible_text += items[i].text;
        w.column_offsets.insert(w.column_offsets.end(), item_width, items[i].offset);
    }
    // Columns left blank point at the first item left out, or at the end of the text when
    // everything was shown. Here i still marks where the loop stopped, so this has to come after
    // it.
    w.column_offsets.resize(width, i < items.size() ? items[i].offset : text.size());
    // More columns may have been dropped than lie before the cursor, and the unsigned difference
    // would then wrap, so that case becomes column 0.
    w.cursor_column = static_cast<std::uint16_t>(dropped > col ? 0 : std::min(last, col - dropped));
    return w;
}

// Pieces whose clusters, widths or display need what precedes or follows them: wide, combining
// and spacing marks, emoji sequences, regional indicators, Hangul jamo, an Indic conjunct,
// prepended marks, controls the field cleans, characters shown as "?", zero-width ones and
// characters that share the bidirectional controls' lead byte.
const std::vector<std::string> kPieces = {"a",
                                          " ",
                                          "Z",
                                          "/",
                                          "\u65E5",
                                          "e\u0301",
                                          "\u0301",
                                          "\u0903",
                                          "\u0E33",
                                          "\u200D",
                                          "\uFE0F",
                                          "\U0001F600",
                                          "\U0001F44D\U0001F3FD",
                                          "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                                          "\U0001F1E9",
                                          "\U0001F1E9\U0001F1EA",
                                          "\u2764\uFE0F",
                                          "\u1100",
                                          "\u1161",
                                          "\u11A8",
                                          "\uD55C",
                                          "\u0915",
                                          "\u094D",
                                          "\u0937",
                                          "\u0600",
                                          "\u0D4E",
                                          "\u202E",
                                          "\u200E",
                                          "\u2066",
                                          "\u200B",
                                          "\u00AD",
                                          "\u2022",
                                          "\u2026",
                                          "\t",
                                          "\x01",
                                          "\x7F"};

// Fixed texts for known hard spots, two long runs, and 40 random mixtures of kPieces. The random
// ones put pieces next to each other in orders nobody would write by hand, which matters because a
// cluster's extent depends on its neighbours.
std::vector<std::string> window_texts() {
    std::vector<std::string> texts = {
        "",
        "hello world",
        "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8 mixed \u65E5\u672C",
        "a\u0308\u0301b\u0301\u0301\u0301c",
        "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1E9x\U0001F1EA\U0001F1EB",
        "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F468\u200D\U0001F469 \u2764\uFE0F\u2764",
        "\u1100\u1161\u11A8\uD55C\uAD6D\uC5B4 \u0915\u094D\u0937\u093F",
        "tab\there, bell\x07, delete\x7F, C1\u0085 and bidi \u202Eevil\u202C",
        // A "?" joins the marks after it, and a prepended mark the "?" after it.
        "x\u202E\u0301\u0903y\u0D4E\u202Ez\u0600\u200E\u0903 \u2066\u200D\U0001F600",
        "\u200B\u200B\u200Bzero\u200Bwidth\u200B\u200B",
    };
    // Regional indicators pair up from the start of their run, so whether two neighbours belong
    // together depends on how many came before. A reader that starts near the cursor has to find
    // the right parity, and the odd count of 41 leaves the last one unpaired.
    std::string flags;
    for (int i = 0; i < 41; ++i)
        flags += "\U0001F1E9";
    texts.push_back(flags);
    // One base letter with 30 marks, ten spacing and twenty combining, is a single cluster of 71
    // bytes. Joined twice around "n", it makes the start of a cluster lie far from a cursor inside
    // it.
    std::string marks = "m";
    for (int i = 0; i < 30; ++i)
        marks += i % 3 == 0 ? "\u0903" : "\u0301";
    texts.push_back(marks + "n" + marks);
    // The seed is fixed so that a failing text comes back on the next run. Another standard
    // library may still draw other texts, since the result of uniform_int_distribution is left to
    // the implementation.
    std::mt19937 random(36);
    for (int t = 0; t < 40; ++t) {
        std::string text;
        const auto pieces = std::uniform_int_distribution<std::size_t>(1, 70)(random);
        std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
        for (std::size_t i = 0; i < pieces; ++i)
            text += kPieces[pick(random)];
        texts.push_back(text);
    }
    return texts;
}

// The window read from around the cursor is the window of the whole text, for every cursor
// position the field can hold.
TEST(InputWindow, EqualsTheWindowOfTheWholeText) {
    for (const std::string& text : window_texts()) {
        input::TextField f;
        // The field may change the text it is given, so both windows are computed from f.text()
        // and not from the loop variable.
        f.set_text(text);
        f.move_home();
        for (bool more = true; more;) {
            for (const std::uint16_t width : {1, 2, 3, 5, 12, 40}) {
                for (const bool masked : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "text \"" << f.text() << "\" cursor " << f.cursor() << " width "
                                 << width << (masked ? " masked" : ""));
                    const InputWindow expected = whole_text_window(f, width, masked);
                    const InputWindow w = input_window(f, width, masked);
                    // A mismatch ends the test at once. One wrong rule would otherwise be reported
                    // again for a great many cursors and widths, and the trace above already names
                    // the exact input.
                    ASSERT_EQ(w.visible_text, expected.visible_text);
                    ASSERT_EQ(w.cursor_column, expected.cursor_column);
                    ASSERT_EQ(w.column_offsets, expected.column_offsets);
                }
            }
            // This is decided before the cursor moves, so the position at the end of the text gets
            // its own round. For "ab" the rounds see cursors 0, 1 and 2, and an empty text still
            // gets one round.
            more = f.cursor() < f.text().size();
            f.move_right();
        }
    }
}

// The window looks for characters shown as something else by their UTF-8 lead byte: a field's
// text has no controls, and every other character the display changes starts with 0xE2. A
// character added to that set with another lead byte would shift the cursor column unseen.
TEST(InputWindow, EveryCharacterTheDisplayChangesInAFieldStartsWithE2) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not characters and have no valid UTF-8 form, so they are left out before
        // anything is encoded.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (is_control_char(cp) || display_char(cp, false) == cp) continue;
        std::string bytes;
        append_utf8(bytes, cp);
        // The lead byte 0xE2 covers U+2000 to U+2FFF. The cast is needed where char is signed, as
        // the byte would compare as a negative number, and the plus sign makes the message print a
        // number in hexadecimal.
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xE2) << "U+" << std::hex << +cp;
    }
}

// With the cursor at the start or in the middle of a long text, nothing after the window is
// read: the cost of a frame does not grow with the text beyond what it shows.
TEST(InputWindow, ReadsNothingPastTheWindow) {
    if (!lorvane::testing::UnreadBytes::checked()) GTEST_SKIP() << "needs AddressSanitizer";
    std::string text;
    // One repeat is 30 bytes, so the loop ends at exactly 15,900. It mixes wide characters, a
    // combining accent, a flag and a bidirectional control, so the window has clusters to work out
    // on both sides of the cursor.
    while (text.size() < 15'900)
        text += "words \u65E5\u672C e\u0301 \U0001F1E9\U0001F1EA \u202E ";
    // Offset 8'000 is 266 * 30 + 20 and falls inside the four bytes of a regional indicator. The
    // guarded range below therefore starts from f.cursor(), the position the field reports, and
    // not from the offset asked for.
    for (const std::size_t cursor : {std::size_t{0}, std::size_t{8'000}}) {
        for (const bool masked : {false, true}) {
            auto f = field(text, cursor);
            // The reference reads the whole text, so it has to run before the guard exists. The
            // inner braces end the guard straight after the one call under test.
            const InputWindow expected = whole_text_window(f, 80, masked);
            const std::string_view shown = f.text();
            InputWindow w;
            {
                const lorvane::testing::UnreadBytes unread(shown.data() + f.cursor() + 1'000,
                                                           shown.data() + shown.size());
                w = input_window(f, 80, masked);
            }
            EXPECT_EQ(w.visible_text, expected.visible_text);
            EXPECT_EQ(w.cursor_column, expected.cursor_column);
            EXPECT_EQ(w.column_offsets, expected.column_offsets);
        }
    }
}

TEST(DrawTextInput, HighlightsALeadingCommandWordInTheVisibleWindow) {
    const term::Style base = term::fg_bg(palette::kText, palette::kHighlight);
    term::Buffer b({0, 0, 20, 1});
    term::Frame frame(b);
    auto f = field("/join lobby", 11);
    // The first flag after the rectangle masks the text and the second asks for the terminal
    // cursor. Here the 11 characters leave the cursor at column 11, behind the last letter.
    draw_text_input(frame, f, {0, 0, 20, 1}, false, true, base, true);
    EXPECT_EQ(b.row_text(0), "/join lobby         ");
    for (std::uint16_t x : {0, 4})
        EXPECT_EQ(b.at(x, 0).style.fg, palette::kAccent) << x;
    for (std::uint16_t x : {5, 6, 15})
        EXPECT_EQ(b.at(x, 0).style, base) << x;
    ASSERT_TRUE(frame.has_cursor());
    EXPECT_EQ(frame.cursor(), (term::Position{11, 0}));

    // Once the slash scrolls out, the window is drawn plain.
    term::Buffer s({0, 0, 6, 1});
    // Six columns let the cursor stand at column 5 at most, so 11 - 5 = 6 characters go, which is
    // exactly "/join ". What remains starts with a letter and gets no accent.
    term::Frame scrolled(s);
    draw_text_input(scrolled, f, {0, 0, 6, 1}, false, false, base, true);
    EXPECT_EQ(s.row_text(0), "lobby ");
    EXPECT_EQ(s.at(0, 0).style, base);
    EXPECT_FALSE(scrolled.has_cursor());

    // A window that starts with a slash inside the text is coloured up to its first blank.
    auto inner = field("ab /x yz", 8);
    // The cursor at 8 pushes out three characters, "ab ", and the slash becomes the first visible
    // one. Whether a command is coloured is thus judged by the window, not by the start of the
    // text.
    term::Buffer w({0, 0, 6, 1});
    term::Frame window(w);
    draw_text_input(window, inner, {0, 0, 6, 1}, false, false, base, true);
    EXPECT_EQ(w.row_text(0), "/x yz ");
    EXPECT_EQ(w.at(1, 0).style.fg, palette::kAccent);
    EXPECT_EQ(w.at(3, 0).style, base);
}

TEST(DrawTextInput, MaskedWideTextAndEmptyRects) {
    term::Buffer b({0, 0, 6, 2});
    term::Frame frame(b);
    // Masking counts characters and not columns: the wide character becomes a single bullet. The
    // cursor is therefore at 1 + 2 = 3, where the unmasked text would put it at 1 + 3 = 4.
    auto f = field("\u65E5x", 4);
    draw_text_input(frame, f, {1, 1, 4, 1}, true, true, palette::kBase, false);
    EXPECT_EQ(b.row_text(1), " ••   ");
    EXPECT_EQ(frame.cursor(), (term::Position{3, 1}));

    term::Buffer e({0, 0, 4, 1});
    term::Frame empty(e);
    // An area without columns has no place for the cursor, so none is set even though the flag
    // asks for it. The same holds for click regions when either the width or the height is 0.
    draw_text_input(empty, f, {0, 0, 0, 1}, false, true, palette::kBase, false);
    EXPECT_EQ(e.row_text(0), "    ");
    EXPECT_FALSE(empty.has_cursor());
    ClickSink sink;
    push_cursor_regions(f, {0, 0, 0, 1}, false, std::nullopt, sink);
    push_cursor_regions(f, {0, 0, 4, 0}, false, std::nullopt, sink);
    EXPECT_TRUE(sink.click_regions.empty());
}

TEST(PushCursorRegions, OneRegionPerColumnWithItsOffset) {
    auto f = field("a\u65E5b", 0);
    ClickSink sink;
    sink.push_click_region({0, 0, 20, 1}, app::ClickTarget::MessagePane{});
    push_cursor_regions(f, {2, 0, 6, 1}, false, 2, sink);
    ASSERT_EQ(sink.click_regions.size(), 7u);
    // Both columns of the wide character give its start, 1, and "b" follows at byte 4. The two
    // blank columns give 5, the end of the text, so a click behind the text puts the cursor last.
    const std::vector<std::uint64_t> expected = {0, 1, 1, 4, 5, 5};
    for (std::uint16_t i = 0; i < 6; ++i) {
        EXPECT_EQ(hit(sink, static_cast<std::uint16_t>(2 + i), 0),
                  app::ClickTarget{(app::ClickTarget::TextCursor{expected[i], 2})})
            << i;
    }
    EXPECT_EQ(hit(sink, 1, 0), app::ClickTarget{app::ClickTarget::MessagePane{}});

    // Cells at coordinate 65535 lie outside the range and get no region.
    ClickSink edge;
    push_cursor_regions(f, {65532, 0, 3, 1}, false, std::nullopt, edge);
    EXPECT_EQ(edge.click_regions.size(), 3u);
    // The same sink is used on, so the counts add up: columns 65533 and 65534 give two more
    // regions and 65535 gives none. Its exclusive right edge would be 65536, which does not fit in
    // 16 bits.
    push_cursor_regions(f, {65533, 0, 3, 1}, false, std::nullopt, edge);
    EXPECT_EQ(edge.click_regions.size(), 5u);
    push_cursor_regions(f, {0, 65535, 3, 1}, false, std::nullopt, edge);
    EXPECT_EQ(edge.click_regions.size(), 5u);
}

}  // namespace
}  // namespace lorvane::ui
