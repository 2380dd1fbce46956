/*
 * Feeds raw header lines to the response head reader, then checks the two steps that turn a
 * redirect into the next link: resolving its Location against the current link, and applying the
 * redirect rules. The redirect table holds one expected string for either outcome, so the exact
 * error texts are part of what is checked.
 */
#include "http_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lorvane/images/download.hpp"

namespace lorvane::images {
namespace {

// The reader comes back even if no blank line ended the head, so callers check complete()
// themselves.
ResponseHeadReader read(const std::vector<std::string>& lines) {
    ResponseHeadReader reader;
    for (const auto& l : lines)
        reader.feed(l);
    return reader;
}

TEST(ResponseHeadReader, TakesTheFinalHeadAndTheFirstOfRepeatedFields) {
    // The blank line after status 100 ends an interim head, whose Location must be dropped. In the
    // 302 head, names match in any letter case, blanks around a value go, and the first value
    // wins: 12, not 99. The field after the last blank line changes nothing.
    auto r = read({"HTTP/1.1 100 Continue\r\n", "Location: /interim.png\r\n", "\r\n",
                   "HTTP/1.1 302 Found\r\n", "location:   /first.png \t\r\n",
                   "Location: /second.png\r\n", "Content-Length: 12\r\n", "content-length: 99\r\n",
                   "\r\n", "Location: /trailer.png\r\n"});
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.head().status, 302);
    EXPECT_EQ(r.head().location, "/first.png");
    EXPECT_EQ(r.head().content_length, 12u);
}

TEST(ResponseHeadReader, LengthsThatAreNotPlainNumbersAreIgnored) {
    for (const std::string value : {"", "12a", "-1", "0x10", "1 2"}) {
        SCOPED_TRACE(value);
        auto r = read({"HTTP/2 200 \r\n", "content-length: " + value + "\r\n", "\r\n"});
        ASSERT_TRUE(r.complete());
        EXPECT_EQ(r.head().status, 200);
        EXPECT_FALSE(r.head().content_length.has_value());
    }
    // A number past 64 bits is held at UINT64_MAX instead of being dropped, so it cannot pass for
    // an undeclared length.
    auto huge =
        read({"HTTP/1.1 200 OK\r\n", "Content-Length: 99999999999999999999999\r\n", "\r\n"});
    EXPECT_EQ(huge.head().content_length, UINT64_MAX);
    auto unfinished = read({"HTTP/1.1 200 OK\r\n", "Content-Length: 1\r\n"});
    EXPECT_FALSE(unfinished.complete());
}

TEST(ResolveLocation, ResolvesLikeTheUrlStandard) {
    const std::string base = "https://images.example.com/a/b.png?q=1";
    struct Case {
        std::string value;
        std::string expected;
    };
    // Two leading backslashes count as slashes and so name a new host, while "https:" without
    // slashes stays relative to the base. An http result is fine here, because resolving applies
    // no link policy.
    for (const Case& c : std::vector<Case>{
             {"c.png", "https://images.example.com/a/c.png"},
             {"../c.png", "https://images.example.com/c.png"},
             {"/x/y.png", "https://images.example.com/x/y.png"},
             {"//other.example.org/z.gif", "https://other.example.org/z.gif"},
             {"?r=2", "https://images.example.com/a/b.png?r=2"},
             {"", base},
             {"\\\\evil.example.net\\a.png", "https://evil.example.net/a.png"},
             {"https:c.png", "https://images.example.com/a/c.png"},
             {"https://x.example.org/p.png", "https://x.example.org/p.png"},
             {"http://x.example.org/p.png", "http://x.example.org/p.png"},
         }) {
        SCOPED_TRACE(c.value);
        auto r = resolve_location(base, c.value);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(FollowRedirect, RulesApplyInOrder) {
    const std::string current = "https://media.giphy.com/a/b.gif";
    struct Case {
        std::optional<std::string> location;
        std::size_t hop;
        bool gif_only;
        std::string expected;  // the link text, or the error
    };
    // Hop 2 is still followed and hop 3 is not. A DEL byte makes the Location count as having no
    // destination, while a tab gets a different error. With gif_only set, the right host with a
    // .png path fails just as another host does.
    for (const Case& c : std::vector<Case>{
             {"/c.gif", 2, true, "https://media.giphy.com/c.gif"},
             {"/c", 0, false, "https://media.giphy.com/c"},
             // The hop count comes first, even before a missing Location.
             {std::nullopt, 3, false, "Image link redirects too many times"},
             {std::nullopt, 0, false, "Image redirect has no valid destination"},
             {"/\x7F.gif", 0, false, "Image redirect has no valid destination"},
             {"/a\tb.gif", 0, false, "Invalid image redirect"},
             {"/c.png", 0, true, "GIF download requires an HTTPS GIPHY GIF URL"},
             {"https://images.example.com/c.gif", 1, true,
              "GIF download requires an HTTPS GIPHY GIF URL"},
             {"https://[::1]/c.gif", 0, false, "Nonpublic image addresses are not allowed"},
             {"https://localhost/c.gif", 0, false, "Local image addresses are not allowed"},
         }) {
        SCOPED_TRACE(c.expected);
        auto r = follow_redirect(current, c.location, c.hop, c.gif_only);
        EXPECT_EQ(r.ok() ? r->text : r.error(), c.expected);
    }
}

}  // namespace
}  // namespace lorvane::images
