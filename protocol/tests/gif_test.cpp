/*
 * Checks the rules for GIF search text, media links and whole GIF hits, then the decoding of a hit
 * from its wire fields. The rule tests work through accepted and refused values on both sides of
 * each tested limit and compare the exact messages. The decoding test shows the order of work:
 * fields are read and type-checked first, and only a fully read hit is put through the rules,
 * whose failure then surfaces as a single protocol error.
 */
#include "lorvane/protocol/gif.hpp"

#include <gtest/gtest.h>

#include "support/server_encoder.hpp"
#include "test_bytes.hpp"

namespace lorvane::protocol {
namespace {

using namespace test;
using PE = ProtocolError;

// A baseline that passes every rule; tests change a copy of it, so a refusal can be traced to the
// change. The three numbers are width, height and size.
GifHit valid_hit() {
    return GifHit{"Abc_12-x", "Dancing cat", "https://media2.giphy.com/media/abc/giphy.gif",
                  480,        270,           1000};
}

TEST(GifQueryTest, Rule) {
    const std::string fifty(50, 'q');
    std::string fifty_wide;
    // Each step adds one two-byte UTF-8 character, giving 50 characters in 100 bytes. Accepting it
    // proves the limit counts characters, not bytes.
    for (int i = 0; i < 50; ++i)
        fifty_wide += "\xC3\xA9";
    // The last column is the trimmed query on success and the message on failure. Trimming comes
    // before the length check, so 50 letters with two spaces on each side pass, and it also
    // removes U+3000 and U+00A0. A newline or tab at the edge is refused rather than trimmed. The
    // literal before "cats" is split because a hex escape would otherwise swallow the letters c
    // and a as digits.
    const std::tuple<std::string, bool, std::string> cases[] = {
        {"cats", true, "cats"},
        {"  " + fifty + "  ", true, fifty},
        {fifty_wide, true, fifty_wide},
        {"\xE3\x80\x80"
         "cats\xC2\xA0",
         true, "cats"},
        {"a b", true, "a b"},
        {fifty + "q", false, "GIF search must contain 1-50 characters"},
        {"", false, "GIF search must contain 1-50 characters"},
        {"     ", false, "GIF search must contain 1-50 characters"},
        {"cats\n", false, "GIF search cannot contain control characters"},
        {"\tcats", false, "GIF search cannot contain control characters"},
        {"ca\x7Fts", false, "GIF search cannot contain control characters"},
        {"ca\xC2\x9Fts", false, "GIF search cannot contain control characters"},
    };
    for (const auto& [text, ok, expected] : cases) {
        auto r = validate_gif_query(text);
        // This has to stop the test on a mismatch, since the next line reads the value or the
        // error according to the expected outcome.
        ASSERT_EQ(r.ok(), ok) << text;
        EXPECT_EQ(ok ? *r : r.error(), expected) << text;
    }
}

TEST(GifHitTest, Rules) {
    // Applies one change to a new valid hit and returns the validation result, so cases do not
    // build on each other.
    auto with = [](auto change) {
        GifHit hit = valid_hit();
        change(hit);
        return validate_gif_hit(hit);
    };
    EXPECT_TRUE(validate_gif_hit(valid_hit()));
    EXPECT_TRUE(with([](GifHit& h) { h.title = ""; }));
    EXPECT_TRUE(with([](GifHit& h) { h.title = std::string(256, 't'); }));
    EXPECT_TRUE(with([](GifHit& h) { h.id = std::string(100, 'i'); }));
    // 8192 * 1953 is 15,998,976 pixels and passes. Further down, 4000 * 4001 is 16,004,000 and
    // fails although both sides are well below 8192, so the area is limited as well as each side.
    EXPECT_TRUE(with([](GifHit& h) { h.width = 8192, h.height = 1953; }));
    EXPECT_TRUE(with([](GifHit& h) { h.size = 5242880; }));
    EXPECT_TRUE(with([](GifHit& h) { h.width = 1, h.height = 1, h.size = 1; }));

    const std::string id = "Invalid GIF identifier", title = "Invalid GIF title",
                      link = "Invalid GIF media URL",
                      limits = "GIF rendition exceeds preview limits";
    EXPECT_EQ(with([](GifHit& h) { h.id = ""; }).error(), id);
    EXPECT_EQ(with([](GifHit& h) { h.id = std::string(101, 'i'); }).error(), id);
    EXPECT_EQ(with([](GifHit& h) { h.id = "a.b"; }).error(), id);
    EXPECT_EQ(with([](GifHit& h) { h.id = "a b"; }).error(), id);
    EXPECT_EQ(with([](GifHit& h) { h.title = std::string(257, 't'); }).error(), title);
    EXPECT_EQ(with([](GifHit& h) { h.title = "a\x1b[31m"; }).error(), title);
    // These two bytes encode U+0080, a control character outside ASCII; a check on single bytes
    // below 0x20 would miss it.
    EXPECT_EQ(with([](GifHit& h) { h.title = "\xC2\x80"; }).error(), title);
    EXPECT_EQ(with([](GifHit& h) { h.url = "https://evil.com/a.gif"; }).error(), link);
    EXPECT_EQ(with([](GifHit& h) { h.width = 4000, h.height = 4001; }).error(), limits);
    EXPECT_EQ(with([](GifHit& h) { h.width = 0; }).error(), limits);
    // 480 * 8193 is only 3,932,640 pixels, so it is the side limit that refuses this one.
    EXPECT_EQ(with([](GifHit& h) { h.height = 8193; }).error(), limits);
    EXPECT_TRUE(with([](GifHit& h) { h.width = 8192, h.height = 1; }));
    EXPECT_EQ(with([](GifHit& h) { h.width = 8193, h.height = 1; }).error(), limits);
    EXPECT_EQ(with([](GifHit& h) { h.size = 0; }).error(), limits);
    EXPECT_EQ(with([](GifHit& h) { h.size = 5242881; }).error(), limits);
    // The first failing rule decides.
    EXPECT_EQ(with([](GifHit& h) { h.id = "", h.size = 0; }).error(), id);
}

TEST(GifUrlTest, Rule) {
    // Scheme and host ignore case, but the .gif ending does not, and it must end the path, not the
    // query. An empty user part or an empty fragment is refused like a filled one. The host must
    // be giphy.com or end in it after a dot, which rules out notgiphy.com. The backslash entry
    // matters because some URL parsers treat it as a slash and others do not, so they would
    // disagree on the host.
    const std::pair<std::string, bool> cases[] = {
        {"https://media2.giphy.com/media/abc/giphy.gif", true},
        {"https://giphy.com/a.gif", true},
        {"https://GIPHY.com/a.gif", true},
        {"https://media.giphy.com:443/a.gif", true},
        {"https://media.giphy.com/a.gif?cid=1&rid=giphy.gif", true},
        {"HTTPS://media.giphy.com/a.gif", true},
        {"http://media.giphy.com/a.gif", false},
        {"https://media.giphy.com:8443/a.gif", false},
        {"https://user@media.giphy.com/a.gif", false},
        {"https://user:pw@media.giphy.com/a.gif", false},
        {"https://:pw@media.giphy.com/a.gif", false},
        {"https://@media.giphy.com/a.gif", false},
        {"https://media.giphy.com/a.gif#top", false},
        {"https://media.giphy.com/a.gif#", false},
        {"https://media.giphy.com/a b.gif", false},
        {"https://media.giphy.com/a.webp", false},
        {"https://media.giphy.com/a.GIF", false},
        {"https://media.giphy.com/a.gif/", false},
        {"https://notgiphy.com/a.gif", false},
        {"https://giphy.com.evil.org/a.gif", false},
        {"https://media.giphy.com\\@evil.org/a.gif", false},
        {"https://media.giphy.com/a.gif\xC2\xA0", false},
        {"https://media.giphy.com/\x7F.gif", false},
        {"//media.giphy.com/a.gif", false},
        {"media.giphy.com/a.gif", false},
        {"ftp://media.giphy.com/a.gif", false},
        {"https://media.giphy.com/" + std::string(2048, 'a') + ".gif", false},
        {"", false},
    };
    for (const auto& [link, ok] : cases)
        EXPECT_EQ(is_allowed_gif_url(link), ok) << link;

    std::string longest = "https://media.giphy.com/";
    // The prefix is 24 characters, so 2020 letters and the 4-character ending reach exactly 2048.
    longest += std::string(2048 - longest.size() - 4, 'a') + ".gif";
    ASSERT_EQ(longest.size(), 2048u);
    EXPECT_TRUE(is_allowed_gif_url(longest));
    // substr(24) drops the prefix and one extra letter is put in its place, making 2049.
    EXPECT_FALSE(is_allowed_gif_url("https://media.giphy.com/a" + longest.substr(24)));
    EXPECT_EQ(GIF_SERVICE_HOST, "giphy.com");
}

TEST(DecodeGifHitTest, GetterErrorsComeBeforeTheRules) {
    const Bytes fine = *testing::encode_gif_hit(valid_hit());
    auto hit = decode_gif_hit(fine);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, valid_hit());

    // The width is sent in 8 bytes and does not fit in 32 bits. The link "x" would break the rules
    // too, yet the overflow is what gets reported.
    const Bytes wide_width =
        cat({str_field(1, "a"), str_field(2, ""), str_field(3, "x"),
             uint_field(4, 5000000000ULL, 8), uint_field(5, 1, 1), uint_field(6, 1, 1)});
    EXPECT_EQ(decode_gif_hit(wide_width).error(),
              ProtocolError(PE::UintOverflow{4, 5000000000ULL, 4}));

    // The test encoder lets this rule-breaking hit through, so the refusal comes from decoding.
    // The specific link message is replaced by the general one.
    GifHit bad = valid_hit();
    bad.url = "https://media.giphy.com/a.png";
    auto refused = decode_gif_hit(*testing::encode_gif_hit(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProtocolError(PE::InvalidValue{invalid::kGifHit}));
    EXPECT_EQ(refused.error().message(), "invalid field value: invalid GIF hit");

    // An empty title is allowed, but an absent title field is not.
    EXPECT_EQ(decode_gif_hit(str_field(1, "a")).error(), ProtocolError(PE::MissingField{2}));
    EXPECT_EQ(decode_gif_hit(Bytes{1}).error(), ProtocolError(PE::Truncated{}));
}

}  // namespace
}  // namespace lorvane::protocol
