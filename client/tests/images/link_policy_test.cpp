/*
 * Pins down which links the image preview accepts, the normalized text it gives back and the exact
 * message for each refusal. Most tests send a link through expect_preview_link, which compares one
 * string with either outcome. Several inputs break more than one rule on purpose, which fixes the
 * order: length and parsing, then scheme, port and credentials, then the host, then the extension.
 * Other tests cover the address ranges by themselves, the looser checks for fetches and redirect
 * hops, the download size cap and the search for links in message text.
 */
#include "lorvane/images/link_policy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace lorvane::images {
namespace {

struct LinkCase {
    std::string link;
    // This is a view, so the text behind it must outlive the check. String literals do, and so
    // does a named string such as at_limit; a temporary built inside the braces is gone once the
    // full expression ends.
    std::string_view expected;  // the normalized text, or the refusal
};

// A link that is wrongly accepted fails here too, since its normalized text is then compared with
// the refusal message. The trace names the link, which matters because callers run this in loops.
void expect_preview_link(const LinkCase& c) {
    SCOPED_TRACE(c.link);
    const auto result = check_preview_link(c.link);
    if (result.ok()) {
        EXPECT_EQ(result->text, c.expected);
    } else {
        EXPECT_EQ(result.error(), c.expected);
    }
}

TEST(CheckPreviewLink, LengthIsCheckedBeforeAnythingElse) {
    const std::string head = "https://example.com/";
    // With a 20-byte head and a 4-byte extension, 2024 letters fill the link to exactly 2048
    // bytes.
    const std::string at_limit = head + std::string(MAX_LINK_BYTES - head.size() - 4, 'a') + ".png";
    ASSERT_EQ(at_limit.size(), 2048u);
    expect_preview_link({at_limit, at_limit});
    expect_preview_link({at_limit + "x", "Invalid image URL"});
    // This link also breaks the HTTPS rule, so getting the length message shows that size is
    // tested before the scheme.
    expect_preview_link({"http://" + std::string(2100, 'a'), "Invalid image URL"});
}

TEST(CheckPreviewLink, NormalizedTextStaysWithinTheLimit) {
    // Each ">" is written "%3E": the text fits, its normalized form would not.
    const std::string head = "https://example.com/";
    const auto link_with = [&](std::size_t marks) {
        return head + std::string(marks, '>') + ".png";
    };
    // The room is 2048 - 20 - 4 = 2024 bytes at three per mark, so 674 marks fit and give 2046
    // bytes. One more gives 2049, although the raw link is then just 699 bytes long.
    const std::size_t fits = (MAX_LINK_BYTES - head.size() - 4) / 3;
    const auto accepted = check_preview_link(link_with(fits));
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted->text.size(), head.size() + 3 * fits + 4);
    // Checking the accepted text again must change nothing: if "%3E" had its percent sign escaped
    // a second time, the link would grow on each pass.
    const auto again = check_preview_link(accepted->text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->text, accepted->text);
    expect_preview_link({link_with(fits + 1), "Invalid image URL"});
}

TEST(CheckPreviewLink, WhiteSpaceControlsAndUnparsableTextAreInvalid) {
    // A URL parser following the standard strips tabs and trims leading spaces, so these must be
    // refused before parsing or they would come out as different, valid links. The host cases fail
    // in the parser: 999 exceeds a byte, 09 is not valid octal, five parts are too many, and an
    // IPv6 zone is not allowed.
    for (const char* bad :
         {"https://example.com/a b.png", "https://example.com/a\tb.png",
          "https://example.com/a\u00a0b.png", "https://example.com/a\u0085b.png",
          "https://example.com/a\u3000b.png", "https://example.com/a\u2028.png",
          "https://example.com/a\x01.png", "https://example.com/a\x7f.png",
          "https://example.com/\u0090.png", "https://example.com/\xff.png",  // not UTF-8
          "", "example.com/a.png", "https://", "https://[::1/a.png", "https://999.1.1.1/a.png",
          "https://1.2.3.09/a.png", "https://1.2.3.4.5/a.png", "https://[fe80::1%25eth0]/a.png",
          " https://example.com/a.png"}) {
        expect_preview_link({bad, "Invalid image URL"});
    }
}

TEST(CheckPreviewLink, OnlyHttpsOnPort443WithoutCredentials) {
    // The last two also name a local host, yet they get this message, so scheme and credentials
    // are judged before the host.
    for (const char* bad :
         {"http://example.com/a.png", "https://example.com:8443/a.png",
          "https://example.com:0/a.png", "https://user@example.com/a.png",
          "https://user:pw@example.com/a.png", "https://:pw@example.com/a.png",
          "ftp://example.com/a.png", "data:image/png;base64,AAAA", "mailto:someone@example.com",
          "javascript:alert(1)//.png", "http://localhost/a.png", "https://user@localhost/a.png"}) {
        expect_preview_link({bad, "Image previews require HTTPS on port 443 without credentials"});
    }
    // What counts is the parsed port, so 0443 equals 443, and the default port is dropped from the
    // text. A bare "@" carries no credentials and is dropped as well.
    expect_preview_link({"https://example.com:443/a.png", "https://example.com/a.png"});
    expect_preview_link({"https://example.com:0443/a.png", "https://example.com/a.png"});
    expect_preview_link({"https://@example.com/a.png", "https://example.com/a.png"});
}

TEST(CheckPreviewLink, LocalNamesAreRefused) {
    // Names are compared after decoding and lowercasing, without trailing dots: "%6c%6f" is "lo",
    // which completes localhost. A host with a single label, such as intranet, is refused even
    // though it is on no list of suffixes.
    for (const char* bad :
         {"https://localhost/a.png", "https://LOCALHOST/a.png", "https://cdn.localhost/a.png",
          "https://printer.local/a.png", "https://a.b.internal/a.png", "https://router.HOME/a.png",
          "https://x.test/a.png", "https://x.invalid/a.png", "https://localhost./a.png",
          "https://x.test../a.png", "https://intranet/a.png", "https://intranet./a.png",
          "https://%6c%6fcalhost/a.png"}) {
        expect_preview_link({bad, "Local image addresses are not allowed"});
    }
    // A label that only ends in a blocked word is another name.
    expect_preview_link({"https://example.mytest/a.png", "https://example.mytest/a.png"});
    expect_preview_link({"https://cdn.nothome/a.png", "https://cdn.nothome/a.png"});
    // Trailing dots are ignored for matching only; a public name keeps its dot in the normalized
    // text.
    expect_preview_link({"https://example.com./a.png", "https://example.com./a.png"});
}

TEST(CheckPreviewLink, AddressHostsMustBePublic) {
    for (const char* bad :
         {"https://127.0.0.1/a.png", "https://10.0.0.1/a.png", "https://[::1]/a.png",
          "https://[::ffff:8.8.8.8]/a.png", "https://[fc00::1]/a.png",
          // Other ways to write 127.0.0.1 or 192.168.0.1 that the URL standard reads as IPv4.
          "https://2130706433/a.png", "https://0x7f.1/a.png", "https://127.1/a.png",
          "https://127.0.0.1./a.png", "https://0300.0250.0.1/a.png", "https://0x7F000001/a.png"}) {
        expect_preview_link({bad, "Nonpublic image addresses are not allowed"});
    }
    // The same addresses spelled so that only the host parser's decoding reveals them:
    // percent escapes, full-width digits and ideographic full stops (mapped by IDNA), and
    // IPv6 forms that embed an IPv4 address (mapped, compatible, NAT64, 6to4, Teredo).
    for (const char* bad :
         {"https://127.0.0.%31/a.png", "https://%31%32%37.0.0.1/a.png",
          "https://\uff11\uff12\uff17.\uff10.\uff10.\uff11/a.png",
          "https://127\u30020\u30020\u30021/a.png", "https://0X7F.1/a.png",
          "https://[::ffff:7f00:1]/a.png", "https://[0:0:0:0:0:ffff:127.0.0.1]/a.png",
          "https://[::127.0.0.1]/a.png", "https://[64:ff9b::7f00:1]/a.png",
          "https://[2002:7f00:1::1]/a.png", "https://[2001:0:4136:e378:8000:63bf:3fff:fdd2]/a.png",
          "https://[::]/a.png", "https://0/a.png"}) {
        expect_preview_link({bad, "Nonpublic image addresses are not allowed"});
    }
    // The same decoding must not refuse public addresses: 134744072 is 0x08080808, four bytes of
    // 8. The text then holds the plain dotted form, and unlike a name, an address loses its
    // trailing dot.
    expect_preview_link({"https://\uff18.\uff18.\uff18.\uff18/a.png", "https://8.8.8.8/a.png"});
    expect_preview_link({"https://134744072/a.png", "https://8.8.8.8/a.png"});
    expect_preview_link({"https://8.8.8.8./a.png", "https://8.8.8.8/a.png"});
    expect_preview_link({"https://[2001:0200:0:0:0:0:0:1]/a.png", "https://[2001:200::1]/a.png"});
    // There are two runs of zero groups, of two and of three; only the longer one may become "::".
    expect_preview_link(
        {"https://[2606:4700:0:0:1:0:0:0]/a.png", "https://[2606:4700:0:0:1::]/a.png"});
}

// Goes through inet_pton and not the link parser, so the range tests depend on the address bytes
// alone. A typing mistake leaves the array zeroed, which counts as not public and would pass
// unnoticed in a list of refused addresses; the check on the return value catches it.
Ipv4Address v4(const char* text) {
    Ipv4Address a{};
    EXPECT_EQ(inet_pton(AF_INET, text, a.data()), 1) << text;
    return a;
}

Ipv6Address v6(const char* text) {
    Ipv6Address a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}

TEST(IsPublicAddress, Ipv4RangesAndTheirBoundaries) {
    // Neighbours on both sides of a range catch a wrong prefix length. For example 100.63 and
    // 100.128 are public while 100.64 and 100.127 are not, and 198.17 and 198.20 enclose the
    // refused 198.18 and 198.19.
    for (const char* yes :
         {"100.63.255.255", "100.128.0.1", "172.15.0.1", "172.32.0.1", "192.0.1.1", "198.20.0.1",
          "223.255.255.255", "8.8.8.8", "1.0.0.1", "192.0.3.1", "192.88.98.1", "192.167.255.255",
          "198.17.255.255", "198.51.99.1", "203.0.112.1", "169.253.1.1", "11.0.0.1",
          "126.255.255.255",
          // Past the upper end of each range, and one octet off in each multi-octet rule.
          "9.255.255.255", "128.0.0.0", "169.255.0.1", "192.88.100.1", "192.169.0.1",
          "198.51.101.1", "203.0.114.1", "99.64.0.1", "101.64.0.1", "171.16.0.1", "173.16.0.1",
          "168.254.0.1", "170.254.0.1", "191.0.0.1", "193.0.0.1", "192.1.0.1", "192.1.2.1",
          "192.89.99.1", "192.88.1.1", "191.168.0.1", "193.168.0.1", "197.18.0.1", "199.19.0.1",
          "198.50.100.1", "198.52.100.1", "198.51.1.1", "202.0.113.1", "204.0.113.1", "203.1.113.1",
          "203.0.1.1"}) {
        EXPECT_TRUE(is_public_address(v4(yes))) << yes;
    }
    for (const char* no :
         {"0.0.0.0",         "0.255.1.1",    "10.0.0.0",    "10.255.255.255", "100.64.0.1",
          "100.127.255.255", "127.0.0.1",    "169.254.0.1", "172.16.0.0",     "172.31.255.255",
          "192.0.0.9",       "192.0.2.200",  "192.88.99.1", "192.168.1.1",    "198.18.0.1",
          "198.19.255.255",  "198.51.100.7", "203.0.113.9", "224.0.0.1",      "255.255.255.255"}) {
        EXPECT_FALSE(is_public_address(v4(no))) << no;
    }
}

TEST(IsPublicAddress, Ipv6OnlyGlobalUnicastOutsideTheReservedBlocks) {
    // Public space starts at 2000 and ends before 4000, with holes in it. 2001:1ff is refused and
    // 2001:200 allowed; 3fff:fff is refused and 3fff:1000 allowed; db8 is refused between db7 and
    // db9. 2002 is refused even where it embeds a public IPv4 address.
    for (const char* yes :
         {"2001:200::1", "3fff:1000::1", "2001:4860:4860::8888", "2000::1", "2003::1",
          "2001:db9::1", "2001:db7::1", "2001:ffff::1", "3ffe::1", "3fff:ffff::1", "2000::"}) {
        EXPECT_TRUE(is_public_address(v6(yes))) << yes;
    }
    for (const char* no : {"::", "::1", "fe80::1", "fc00::1", "fd12::1", "ff02::1",
                           "::ffff:8.8.8.8", "64:ff9b::8.8.8.8", "::8.8.8.8", "2002::1",
                           "2002:808:808::1", "2001:1ff::1", "2001:0:4136:e378::1", "2001::1",
                           "2001:db8::1", "3fff:fff::1", "4000::1", "1fff:ffff::1"}) {
        EXPECT_FALSE(is_public_address(v6(no))) << no;
    }
}

TEST(CheckPreviewLink, PathMustEndInAnImageExtension) {
    // The extension matches in any letter case, but the path keeps the case it was written in.
    for (const char* good :
         {"https://example.com/a.png", "https://example.com/a.PNG", "https://example.com/b.JpEg",
          "https://example.com/c.jpg", "https://example.com/d.webp", "https://example.com/e.gif"}) {
        expect_preview_link({good, good});
    }
    expect_preview_link({"https://example.com/a.png?size=2", "https://example.com/a.png?size=2"});
    // Only the end of the path counts: an extension in the query or the fragment does not help,
    // and neither does one followed by a slash.
    for (const char* bad : {"https://example.com/a.png/", "https://example.com/a.gifv",
                            "https://example.com/", "https://example.com/png",
                            "https://example.com/a?x=.png", "https://example.com/a#b.png"}) {
        expect_preview_link({bad, "Preview requires a direct PNG, JPEG, WebP, or GIF link"});
    }
    // The link policy speaks before the extension rule.
    expect_preview_link({"http://example.com/a.txt",
                         "Image previews require HTTPS on port 443 without credentials"});
    expect_preview_link({"https://localhost/a.txt", "Local image addresses are not allowed"});
}

TEST(CheckPreviewLink, SerializesAsTheUrlStandardDoes) {
    expect_preview_link({"HTTPS://Example.COM/a.png#frag", "https://example.com/a.png"});
    expect_preview_link({"https://example.com/x/../b.png", "https://example.com/b.png"});
    // Characters outside ASCII are escaped byte by byte as UTF-8 in the path, so U+00E4 becomes C3
    // A4, while in a host they turn into an "xn--" label.
    expect_preview_link({"https://example.com/\u00e4.png", "https://example.com/%C3%A4.png"});
    expect_preview_link(
        {"https://b\u00fccher.example/a.png", "https://xn--bcher-kva.example/a.png"});
    expect_preview_link(
        {"https://example.com/a.png?q=\"x\"", "https://example.com/a.png?q=%22x%22"});
    // Any run of slashes and backslashes follows the scheme; a backslash is a slash up to the
    // query, where it stays as it is.
    expect_preview_link({"https:example.com/a.png", "https://example.com/a.png"});
    expect_preview_link({"HTTPS:/\\Example.com\\img\\a.png", "https://example.com/img/a.png"});
    expect_preview_link(
        {"https://example.com:443\\a.png?x=\\y", "https://example.com/a.png?x=\\y"});
    // The backslashes parse, so the refusal is about the scheme and not about an invalid link.
    expect_preview_link({"http:\\\\example.com\\a.png",
                         "Image previews require HTTPS on port 443 without credentials"});
}

// A backslash ends the host part, so text in front of it is the host, never a user name.
TEST(CheckPreviewLink, BackslashEndsTheHost) {
    expect_preview_link(
        {"https://127.0.0.1\\@example.com/a.png", "Nonpublic image addresses are not allowed"});
    expect_preview_link(
        {"https://localhost\\@example.com/a.png", "Local image addresses are not allowed"});
    // Here the address is just path text after the host, so the link is accepted and the backslash
    // is written as a slash.
    expect_preview_link(
        {"https://example.com\\@127.0.0.1/a.png", "https://example.com/@127.0.0.1/a.png"});
}

TEST(CheckPreviewUrl, NeedsNoExtensionAndDescribesTheHost) {
    // The host and path fields come from the parsed link: the host is in lower case, and the path
    // leaves out the query, which stays in the text. The fragment is dropped altogether.
    const auto domain = check_preview_url("https://CDN.Example.com/image?id=1#top");
    ASSERT_TRUE(domain.ok()) << domain.error();
    EXPECT_EQ(domain->text, "https://cdn.example.com/image?id=1");
    EXPECT_EQ(domain->host_kind, HostKind::Domain);
    EXPECT_EQ(domain->host, "cdn.example.com");
    EXPECT_EQ(domain->path, "/image");

    const auto v6link = check_preview_url("https://[2001:200::1]/i");
    ASSERT_TRUE(v6link.ok()) << v6link.error();
    EXPECT_EQ(v6link->host_kind, HostKind::Ipv6);
    // The brackets belong to the URL form of an IPv6 host, and url_host() supplies them.
    EXPECT_EQ(v6link->url_host(), "[2001:200::1]");

    const auto v4link = check_preview_url("https://134744072/");
    ASSERT_TRUE(v4link.ok()) << v4link.error();
    EXPECT_EQ(v4link->host_kind, HostKind::Ipv4);
    EXPECT_EQ(v4link->ipv4, (Ipv4Address{8, 8, 8, 8}));
}

TEST(PreviewLinkError, GivesTheNormalizedTextOrTheMessage) {
    // Success carries the normalized text, not an empty error, so callers can use the result
    // directly as the link.
    const auto ok = preview_link_error("https://Example.com:443/a.gif#x");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "https://example.com/a.gif");
    const auto bad = preview_link_error("https://example.com/a.txt");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Preview requires a direct PNG, JPEG, WebP, or GIF link");
}

TEST(CheckFetchUrl, GifRuleComesFirstAndDirectAddsTheExtensionRule) {
    // The second argument turns on the GIF rule and the third the extension rule. This link breaks
    // the scheme, host and extension rules too, but the GIF message wins.
    const auto not_giphy = check_fetch_url("http://localhost/a.txt", true, true);
    ASSERT_FALSE(not_giphy.ok());
    EXPECT_EQ(not_giphy.error(), "GIF download requires an HTTPS GIPHY GIF URL");
    const auto giphy = check_fetch_url("https://media.giphy.com/media/abc/giphy.gif", true, true);
    ASSERT_TRUE(giphy.ok()) << giphy.error();
    EXPECT_EQ(giphy->host, "media.giphy.com");

    // A redirect hop passes false for the third argument, so a path without an extension is fine
    // there, while the same link is refused as a first request. HTTPS is still required on each
    // hop.
    const auto hop = check_fetch_url("https://example.com/next", false, false);
    ASSERT_TRUE(hop.ok()) << hop.error();
    const auto first = check_fetch_url("https://example.com/next", false, true);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), "Preview requires a direct PNG, JPEG, WebP, or GIF link");
    const auto insecure_hop = check_fetch_url("http://example.com/next", false, false);
    ASSERT_FALSE(insecure_hop.ok());
    EXPECT_EQ(insecure_hop.error(), "Image previews require HTTPS on port 443 without credentials");
}

TEST(AppendDownloadChunk, CapsTheBodyAtFiveMebibytes) {
    std::vector<std::uint8_t> body(MAX_DOWNLOAD_BYTES - 1, 0);
    const std::vector<std::uint8_t> two(2, 7), one(1, 7), none;
    // A chunk is taken whole or not at all: one of the two bytes would fit, yet the body must keep
    // its old size after the refusal.
    auto refused = append_download_chunk(body, two);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Image exceeds the 5 MiB download limit");
    EXPECT_EQ(body.size(), MAX_DOWNLOAD_BYTES - 1);
    EXPECT_TRUE(append_download_chunk(body, one).ok());
    EXPECT_EQ(body.size(), MAX_DOWNLOAD_BYTES);
    EXPECT_EQ(body.back(), 7);
    EXPECT_FALSE(append_download_chunk(body, one).ok());
    // An empty chunk adds nothing, so it succeeds even when the body is full.
    EXPECT_TRUE(append_download_chunk(body, none).ok());
    EXPECT_EQ(body.size(), MAX_DOWNLOAD_BYTES);
}

TEST(FindDirectImageLinks, TokensAreCutAtSeparatorsAndTrailingPunctuation) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    // Links that fail the preview check are left out without an error. Duplicates are found on the
    // normalized text, so links that differ only in their fragment count once, and the result
    // stops at three, in order of appearance.
    const Case cases[] = {
        {"look https://example.com/a.png.", {"https://example.com/a.png"}},
        {"what? https://example.com/a.png?!", {"https://example.com/a.png"}},
        {"(https://example.com/a.png) <https://example.com/b.gif>",
         {"https://example.com/a.png", "https://example.com/b.gif"}},
        {"\"https://example.com/a.png\" 'https://example.com/b.png' `https://example.com/c.png`",
         {"https://example.com/a.png", "https://example.com/b.png", "https://example.com/c.png"}},
        {"[https://example.com/a.png]\u00a0https://example.com/b.png",
         {"https://example.com/a.png", "https://example.com/b.png"}},
        {"https://example.com/a.png#one https://example.com/a.png#two",
         {"https://example.com/a.png"}},
        {"https://example.com/1.png https://example.com/2.png https://example.com/3.png "
         "https://example.com/4.png",
         {"https://example.com/1.png", "https://example.com/2.png", "https://example.com/3.png"}},
        {"http://example.com/a.png https://localhost/b.png https://example.com/page", {}},
        {"no links at all, just words.", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(find_direct_image_links(c.text), c.expected);
    }
}

}  // namespace
}  // namespace lorvane::images
