/*
 * Checks how the text typed for an attachment becomes a local path, and which paths count as
 * images by their extension. The parser is driven by a table in which each row holds either the
 * expected path or the expected error; the extension check runs over one accepted and one refused
 * list.
 */
#include "lorvane/attachments/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lorvane::attachments {
namespace {

struct PathCase {
    std::string text;
    std::optional<std::string> path;  // none: refused with `error`
    std::string_view error = {};
};

class ParseAttachPath : public testing::TestWithParam<PathCase> {};

TEST_P(ParseAttachPath, GivesThePathOrTheExactError) {
    const PathCase& c = GetParam();
    const auto result = parse_attach_path(c.text);
    if (c.path) {
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), *c.path);
    } else {
        ASSERT_FALSE(result.ok()) << result.value();
        EXPECT_EQ(result.error(), c.error);
    }
}

// Blanks outside the quotes are trimmed and those inside are kept. The closing quote must match
// the opening one, and a lone quote is unclosed. Control characters are refused, including U+0085,
// written as C2 85. A path of 4096 bytes passes and 4097 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseAttachPath,
    testing::Values(PathCase{"  /tmp/cat.png \t", "/tmp/cat.png"},
                    PathCase{" \"/tmp/my cat.png\"  ", "/tmp/my cat.png"},
                    PathCase{"'/tmp/ cat.png '", "/tmp/ cat.png "},
                    PathCase{"'/tmp/cat.png", std::nullopt, kUnclosedQuote},
                    PathCase{"\"/tmp/cat.png'", std::nullopt, kUnclosedQuote},
                    PathCase{"'", std::nullopt, kUnclosedQuote},
                    PathCase{"\"\"", std::nullopt, kExpectedLocalPath},
                    PathCase{"", std::nullopt, kExpectedLocalPath},
                    PathCase{"https://example.com/cat.png", std::nullopt, kExpectedLocalPath},
                    PathCase{"/tmp/a\x01.png", std::nullopt, kExpectedLocalPath},
                    PathCase{"/tmp/a\xC2\x85.png", std::nullopt, kExpectedLocalPath},
                    PathCase{"/tmp/a\x7F.png", std::nullopt, kExpectedLocalPath},
                    PathCase{std::string(4096, 'a'), std::string(4096, 'a')},
                    PathCase{std::string(4097, 'a'), std::nullopt, kExpectedLocalPath}));

TEST(HasImageExtension, TheFiveExtensionsInAnyAsciiCase) {
    for (const char* path :
         {"a.png", "b.JPEG", "c.Jpg", "/x/y/d.gif", "e.webp", "C:\\x.png", "archive.tar.gif"}) {
        EXPECT_TRUE(has_image_extension(path)) << path;
    }
    // A bare ".png" is a name without an extension, and an extension on a directory does not count
    // for the file in it.
    for (const char* path :
         {"a", "a.jpe", "a.tiff", ".png", "/x/.gif", "a.png/b", "a.", "a.p\xFFg", "dir.png/file"}) {
        EXPECT_FALSE(has_image_extension(path)) << path;
    }
}

}  // namespace
}  // namespace lorvane::attachments
