#include "lorvane/protocol/attachment.hpp"

#include <gtest/gtest.h>

#include "lorvane/common/utf8.hpp"

namespace lorvane::protocol {
namespace {

const std::string kId(32, 'a');
// The canonical spelling of the name "cat photo.png": the space is written %20 and the dot %2E,
// with upper-case hex digits.
const std::string kLink = "lorvane://attachment/" + kId + "/cat%20photo%2Epng";

// Exactly 32 lower-case hex digits: one digit fewer or more, a "g" or an upper-case "A" is enough
// to be refused.
TEST(AttachmentIdTest, Rule) {
    EXPECT_TRUE(is_attachment_id(std::string(32, '0')));
    EXPECT_TRUE(is_attachment_id("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(is_attachment_id(std::string(31, '0')));
    EXPECT_FALSE(is_attachment_id(std::string(33, '0')));
    EXPECT_FALSE(is_attachment_id(std::string(31, '0') + "g"));
    EXPECT_FALSE(is_attachment_id(std::string(31, '0') + "A"));
    EXPECT_FALSE(is_attachment_id(""));
}

TEST(AttachmentFilenameTest, Rule) {
    // The limit counts bytes: 128 pass and 129 fail. Only "." and ".." are refused as dot names,
    // so "..." stays valid, and spaces are fine as long as something other than white space is
    // present.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {std::string(128, 'n'), true},
        {" a ", true},
        {"photo 1.png", true},
        {"\xC3\xA9t\xC3\xA9.jpg", true},
        {"", false},
        {std::string(129, 'n'), false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a/b", false},
        {"a\\b", false},
        {"a\tb", false},
        {"a\x7F", false},
        {"a\xC2\x85", false},  // U+0085 is a control character
        {"   ", false},
        {"\xE3\x80\x80", false},  // only an ideographic space
        {"a\xFF", false},         // not UTF-8
    };
    for (const auto& [name, ok] : cases) {
        auto r = check_attachment_filename(name);
        EXPECT_EQ(r.ok(), ok) << name;
        // One message covers every reason for refusal, so callers cannot tell a bad length from a
        // bad character.
        if (!r) {
            EXPECT_EQ(r.error(), "Attachment filename must be a basename of 1-128 bytes");
        }
    }
}

TEST(AttachmentUrlTest, Builds) {
    EXPECT_EQ(*attachment_url(kId, "cat photo.png"), kLink);
    // Hyphen, underscore and tilde are escaped too, although URLs allow them bare, and é becomes
    // one escape for each of its two UTF-8 bytes.
    EXPECT_EQ(*attachment_url(kId, "a-b_c~\xC3\xA9"),
              "lorvane://attachment/" + kId + "/a%2Db%5Fc%7E%C3%A9");
    EXPECT_EQ(attachment_url("ABC", "x").error(), "Invalid attachment identifier");
    // The identifier is checked first.
    EXPECT_EQ(attachment_url("ABC", "").error(), "Invalid attachment identifier");
    // With a valid identifier the file name's own error comes through.
    EXPECT_EQ(attachment_url(kId, "..").error(),
              "Attachment filename must be a basename of 1-128 bytes");
}

TEST(ParseAttachmentUrlTest, CanonicalFormOnly) {
    auto parsed = parse_attachment_url(kLink);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, kId);
    EXPECT_EQ(parsed->file_name, "cat photo.png");

    // Links that decode to a usable name are refused as well when spelled differently: %2e for
    // %2E, "+" for a space, a bare hyphen for %2D. Others decode to a forbidden name, as %2E%2E
    // does to "..".
    const std::string base = "lorvane://attachment/" + kId;
    const std::string refused[] = {
        base + "/cat%20photo%2epng",
        base + "/cat+photo%2Epng",
        kLink + "/",
        kLink + "?x=1",
        kLink + "#frag",
        "lorvane://attachment:8080/" + kId + "/cat%20photo%2Epng",
        "lorvane://user@attachment/" + kId + "/cat%20photo%2Epng",
        "LORVANE://attachment/" + kId + "/cat%20photo%2Epng",
        "lorvane://ATTACHMENT/" + kId + "/cat%20photo%2Epng",
        base + "/a-b",
        base + "/%FF",
        base + "/%2E%2E",
        base,
        base + "/",
        "lorvane://attachment/" + std::string(32, 'A') + "/x",
        "https://attachment/" + kId + "/x",
        "not a link",
        "",
    };
    for (const auto& text : refused)
        EXPECT_FALSE(parse_attachment_url(text)) << text;
}

TEST(FindAttachmentLinksTest, TokensAndPunctuation) {
    const std::string other = "lorvane://attachment/" + std::string(32, 'b') + "/x";
    const std::string third = "lorvane://attachment/" + std::string(32, 'c') + "/y";
    const std::string fourth = "lorvane://attachment/" + std::string(32, 'd') + "/z";

    // The token is "(link).", so the punctuation around it has to be stripped before it parses.
    auto in_parens = find_attachment_links("see (" + kLink + ").");
    ASSERT_EQ(in_parens.size(), 1u);
    EXPECT_EQ(in_parens[0], (AttachmentLink{kId, "cat photo.png"}));

    auto trailing = find_attachment_links(kLink + "!!;: and [" + other + "]");
    ASSERT_EQ(trailing.size(), 2u);
    EXPECT_EQ(trailing[1].id, std::string(32, 'b'));

    // Repeats of one link are reported once.
    EXPECT_EQ(find_attachment_links(kLink + " " + kLink + "\n" + kLink).size(), 1u);

    auto four = find_attachment_links(kLink + " " + other + "\t" + third + " " + fourth);
    // At most three links are returned, in order of appearance; the fourth is dropped.
    ASSERT_EQ(four.size(), 3u);
    EXPECT_EQ(four[2].file_name, "y");

    // No delimiter between a comma and the next link: one token, nothing found.
    EXPECT_TRUE(find_attachment_links(kLink + "," + other).empty());

    // Unicode White_Space and the quote characters split tokens.
    auto spaced =
        find_attachment_links("\xE3\x80\x80" + kLink + "\xC2\xA0\"" + other + "\"`" + third + "`");
    // The three links are distinct, so neither merging of repeats nor the cap of three can hide a
    // missed split.
    EXPECT_EQ(spaced.size(), 3u);
    EXPECT_TRUE(find_attachment_links("...,,, !!").empty());
    EXPECT_TRUE(find_attachment_links("").empty());
}

// UTF-8 of one code point, for building delimiters.
std::string utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

TEST(FindAttachmentLinksTest, EveryWhiteSpaceCharacterAndNothingElseSplits) {
    // The complete Unicode White_Space list.
    std::vector<char32_t> white = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                   0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c = 0x09; c <= 0x0D; ++c)
        white.push_back(c);
    for (char32_t c = 0x2000; c <= 0x200A; ++c)
        white.push_back(c);
    // 9 listed, 5 from U+0009 to U+000D and 11 from U+2000 to U+200A make 25.
    ASSERT_EQ(white.size(), 25u);
    for (char32_t c : white) {
        const std::string d = utf8(c);
        // The delimiter stands on both sides, so the link is found only if the text splits before
        // and after it.
        auto found = find_attachment_links("see" + d + kLink + d + "now");
        ASSERT_EQ(found.size(), 1u) << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(found[0].file_name, "cat photo.png");
    }
    // Look-alikes that are not White_Space keep the link inside a longer token.
    for (char32_t c : {0x200B, 0x180E, 0x2060, 0xFEFF, 0x1F}) {
        // U+200B and U+001F sit directly beside accepted characters (U+200A and U+0020), which
        // catches a range that is one too wide.
        const std::string d = utf8(c);
        EXPECT_TRUE(find_attachment_links("see" + d + kLink + d + "now").empty())
            << std::hex << static_cast<unsigned>(c);
    }
}

}  // namespace
}  // namespace lorvane::protocol
