#include "lorvane/protocol/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lorvane::protocol::url {
namespace {

using namespace std::string_literals;

TEST(UrlParse, PartsAsWritten) {
    struct Case {
        std::string text;
        std::optional<Parsed> parsed;
    };
    const Case cases[] = {
        {"https://example.com/a/../b.gif?x=1#top", Parsed{.scheme = "https",
                                                          .host = "example.com",
                                                          .port = "443",
                                                          .path = "/b.gif",
                                                          .query = "x=1",
                                                          .fragment = "top"}},
        // The host keeps its case; escapes stay; an explicit port is marked as such.
        {"HTTPS://u:p@Example.COM:8443/a%20b", Parsed{.scheme = "https",
                                                      .user = "u",
                                                      .password = "p",
                                                      .host = "Example.COM",
                                                      .port = "8443",
                                                      .explicit_port = true,
                                                      .path = "/a%20b"}},
        // "@" with nothing before it is an empty user, not no user.
        {"https://@example.com/",
         Parsed{.scheme = "https", .user = "", .host = "example.com", .port = "443", .path = "/"}},
        {"https://example.com",
         Parsed{.scheme = "https", .host = "example.com", .port = "443", .path = "/"}},
        {"https://[fe80::1%25eth0]/a", Parsed{.scheme = "https",
                                              .host = "[fe80::1]",
                                              .zone_id = "eth0",
                                              .port = "443",
                                              .path = "/a"}},
        // Any scheme parses, with or without a known default port.
        {"lorvane://attachment/0a/cat.png",
         Parsed{.scheme = "lorvane", .host = "attachment", .path = "/0a/cat.png"}},
        {"foo://host/a.png", Parsed{.scheme = "foo", .host = "host", .path = "/a.png"}},
        // Not absolute URLs.
        {"not a link", std::nullopt},
        {"//example.com/a.png", std::nullopt},
        {"", std::nullopt},
        {"https://exa mple.com/", std::nullopt},
        // libcurl reads a C string: it must not see only the part before a NUL.
        {"https://example.com/a.png\0.exe"s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text), c.parsed);
    }
}

// A reused handle reads a bad link as relative to the one parsed before it.
TEST(UrlParse, EachParseStartsAfresh) {
    ASSERT_TRUE(parse("https://example.com/dir/a.png"));
    EXPECT_EQ(parse("ht tp://bad url"), std::nullopt);
    EXPECT_EQ(parse("b.png"), std::nullopt);
}

}  // namespace
}  // namespace lorvane::protocol::url
