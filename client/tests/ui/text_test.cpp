#include "lorvane/ui/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lorvane/protocol/attachment.hpp"

namespace lorvane::ui {
namespace {

using Lines = std::vector<std::string>;
using namespace std::string_literals;

TEST(Sanitize, ControlsAndLineBreaks) {
    EXPECT_EQ(sanitized("a\tb\r\nc", false), "a b  c");
    EXPECT_EQ(sanitized("a\tb\r\nc", true), "a b \nc");
    std::string out = "keep:";
    sanitize_for_display("x\n", out, false);
    EXPECT_EQ(out, "keep:x ");
}

TEST(Sanitize, EveryRefusedCharacterBecomesOneQuestionMark) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"evil\u202Eeman", "evil?eman"},
        {"\u200Fname", "?name"},
        {"a\u2028b", "a\u2028b"},  // line separator passes unchanged
        {"a\u0085b", "a?b"},       // next line is a C1 control
        {"\x1b[31mred", "?[31mred"},
        {"\x7f\xc2\x9f", "??"},
        {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E", "?????????"},
        {"bad\xff", "bad\uFFFD"},
        {"\u00e9\U0001F600", "\u00e9\U0001F600"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sanitized(c.in, true), c.out) << c.in;
}

TEST(Cutting, TruncateAndPrefix) {
    EXPECT_EQ(truncate_to_width("hello", 5), "hello");
    EXPECT_EQ(truncate_to_width("hello", 4), "hel\u2026");
    EXPECT_EQ(truncate_to_width("hello", 1), "\u2026");
    EXPECT_EQ(truncate_to_width("hello", 0), "");
    // A wide character is never split.
    EXPECT_EQ(truncate_to_width("\u65E5\u672C\u8A9E", 4), "\u65E5\u2026");
    EXPECT_EQ(prefix_within_width("\u65E5\u672C", 3), "\u65E5");
    EXPECT_EQ(prefix_within_width("e\u0301x", 1), "e\u0301");
    EXPECT_EQ(text_width(truncate_to_width("\u65E5\u672C\u8A9E", 4)), 3u);
}

TEST(Padding, CenterLeftRight) {
    EXPECT_EQ(pad_center("ab", 7), "  ab   ");
    EXPECT_EQ(pad_left("ab", 4), "  ab");
    EXPECT_EQ(pad_right("ab", 4), "ab  ");
    EXPECT_EQ(pad_right("\u65E5", 3), "\u65E5 ");
    EXPECT_EQ(pad_center("toolong", 3), "toolong");
    EXPECT_EQ(pad_left("toolong", 3), "toolong");
}

TEST(Wrap, Cases) {
    struct Case {
        std::string text;
        std::size_t width;
        Lines lines;
    };
    const Case cases[] = {
        {"", 10, {""}},
        {"abc\n", 10, {"abc", ""}},
        {"anything", 0, {}},
        {"abcdefgh", 3, {"abc", "def", "gh"}},
        {"abc def hello", 7, {"abc def", "hello"}},
        {"ab  cd", 10, {"ab  cd"}},
        {"  lead", 10, {"  lead"}},
        {"one two", 3, {"one", "two"}},
        {"\u65E5", 1, {""}},  // a two-column character cannot fit
        {"a\u65E5b", 2, {"a", "\u65E5", "b"}},
        {"x\n\ny", 5, {"x", "", "y"}},
        {"word   ", 4, {"word"}},  // trailing white space dropped
        {"ab cd", 2, {"ab", "cd"}},
        {"a\u00A0b c", 3, {"a\u00A0b", "c"}},  // no-break space is still white space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrap_text(c.text, c.width), c.lines) << '"' << c.text << "\" / " << c.width;
    }
}

// Counting the lines of a wrap follows the same rule at every width: plain ASCII takes a
// shorter way than other text, and both must agree with the lines themselves.
TEST(Wrap, CountingAgreesWithTheLines) {
    const std::string texts[] = {
        "",
        "a few words of plain text that wrap at most widths",
        "  leading and trailing   and  doubled  spaces   ",
        "averyveryverylongwordwithoutanyspaceinit and more",
        "line\nfeeds\n\nkept  \n",
        "ünïcödé wörds, 漢字の文 and e\u0301 combining marks",
        "no\u00A0break\u2003em space\u3000ideographic",
        "emoji 👍🏽 and 👨‍👩‍👧 families",
    };
    for (const std::string& text : texts) {
        for (std::size_t width = 0; width <= 60; ++width) {
            // The range of widths that wrap alike holds this width, and every width in it gives
            // the same lines.
            WidthRange same;
            EXPECT_EQ(wrapped_line_count(text, width, &same), wrap_text(text, width).size())
                << '"' << text << "\" / " << width;
            EXPECT_TRUE(same.contains(width)) << '"' << text << "\" / " << width;
            for (std::size_t other = same.least; other <= std::min<std::size_t>(same.most, 80);
                 ++other) {
                EXPECT_EQ(wrap_text(text, other), wrap_text(text, width))
                    << '"' << text << "\" / " << width << " and " << other;
            }
        }
    }
    // Plain text is counted a word at a time: many short texts of few letters, runs of spaces
    // and line feeds try every turn of the rule.
    std::uint32_t seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        const std::size_t length = (seed = seed * 1103515245 + 12345) >> 16 & 31;
        for (std::size_t k = 0; k < length; ++k)
            text += "ab  cde\nf"[(seed = seed * 1103515245 + 12345) >> 16 & 7];
        for (std::size_t width = 1; width <= 12; ++width) {
            WidthRange same;
            const auto lines = wrap_text(text, width);
            ASSERT_EQ(wrapped_line_count(text, width, &same), lines.size())
                << '"' << text << "\" / " << width;
            for (std::size_t other = same.least; other <= std::min<std::size_t>(same.most, 40);
                 ++other) {
                ASSERT_EQ(wrap_text(text, other), lines)
                    << '"' << text << "\" / " << width << " and " << other;
            }
        }
    }
    EXPECT_TRUE(printable_ascii_or_line_feed("plain ~ text\n"));
    for (const std::string_view text : {"tab\t", "cr\r", "del\x7f", "\xc3\xa9"})
        EXPECT_FALSE(printable_ascii_or_line_feed(text)) << text;
}

TEST(ClockTime, LocalTimeAndOutOfRange) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(local_clock_time(0), "00:00");
    EXPECT_EQ(local_clock_time(13 * 3600 * 1000ULL + 7 * 60 * 1000ULL + 999), "13:07");
    // The latest accepted time is formatted; one millisecond later is refused.
    EXPECT_EQ(local_clock_time(185480451503999999ULL), "23:59");
    ::setenv("TZ", "XST-2", 1);  // two hours east of UTC
    ::tzset();
    EXPECT_EQ(local_clock_time(0), "02:00");
    EXPECT_EQ(local_clock_time(185480451504000000ULL), "??:??");
    EXPECT_EQ(local_clock_time(UINT64_MAX), "??:??");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(ImageName, LinksOfEveryKind) {
    auto link = protocol::attachment_url("0123456789abcdef0123456789abcdef", "my cat.png");
    ASSERT_TRUE(link.ok());
    struct Case {
        std::string link, name;
    };
    const Case cases[] = {
        {*link, "my cat.png"},
        {"https://example.com/pics/cat.png", "cat.png"},
        {"https://example.com/pics/cat.png?size=2#x", "cat.png"},
        {"https://example.com/pics/", "image"},
        {"https://example.com", "image"},
        {"https://example.com/a%20b.gif", "a%20b.gif"},
        {"not a link", "image"},
        // Read by the program's one URL parser: any scheme, and never only the part before a NUL.
        {"foo://host/pics/cat.png", "cat.png"},
        {"https://example.com/a.png\0.exe"s, "image"},
        {"https://example.com/evil\u202Egnp.exe", "evil?gnp.exe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(image_display_name(c.link), c.name) << c.link;

    std::string long_segment(100, 'x');
    std::string cut = image_display_name("https://example.com/" + long_segment);
    EXPECT_EQ(cut, std::string(79, 'x') + "\u2026");
}

}  // namespace
}  // namespace lorvane::ui
