/*
 * Drives a preview cache by hand, with no download or decoding, and checks how image links are
 * picked from a message. A request yields a fetch with a rising id, `reply` pairs that url and id
 * with a made-up result, and `complete` applies it to the waiting entry. The tests then read the
 * queue order, the entry states and the decoded byte count. Pictures are zero-filled buffers
 * because only their size counts here.
 */
#include "lorvane/images/cache.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lorvane/protocol/attachment.hpp"

namespace lorvane::images {
namespace {

// A request can fail, succeed without a value when no fetch is needed, or succeed with a fetch,
// and only the last is accepted here. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value. After a failure an empty request is returned, so nothing invalid
// is dereferenced.
ImagePreviewRequest must_request(PreviewCache& cache, const std::string& url) {
    auto result = cache.request(url);
    EXPECT_TRUE(result.ok()) << url;
    EXPECT_TRUE(result.ok() && result->has_value()) << url;
    return result.ok() && result->has_value() ? **result : ImagePreviewRequest{};
}

// Four bytes per pixel, multiplied as `std::size_t` from the first factor on.
DecodedImage still(std::uint32_t width, std::uint32_t height) {
    return {DecodedImage::Still{
        RgbaImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)}}};
}

// 120 frames of 320 x 240 (36,864,000 bytes); one buffer shared by all frames keeps the test small.
DecodedImage full_animation() {
    Animation a;
    const auto frame = std::make_shared<const RgbaImage>(
        RgbaImage{320, 240, std::vector<std::uint8_t>(320 * 240 * 4)});
    for (int i = 0; i < 120; ++i) {
        a.frames.push_back(frame);
        // End times are cumulative: 50, 100 and so on up to 6,000 ms.
        a.ends_ms.push_back(50u * (i + 1));
    }
    return {DecodedImage::Animated{std::move(a)}};
}

// Echoes the url and the id of the request, both of which must match for the cache to accept the
// reply.
ImagePreviewReply reply(const ImagePreviewRequest& request, Result<DecodedImage> result) {
    return {request.url, request.request_id, std::move(result)};
}

std::vector<std::string> urls(const PreviewCache& cache) {
    std::vector<std::string> out;
    for (const auto& e : cache.entries())
        out.push_back(e.url);
    return out;
}

template <class S>
bool is(const PreviewCache& cache, const std::string& url) {
    // An unknown link gives a null state, so the answer is false both for a missing entry and for
    // one in another state.
    const PreviewState* state = cache.get(url);
    return state != nullptr && std::holds_alternative<S>(state->value);
}

TEST(PreviewCache, RequestIdsRiseAndSurviveClear) {
    PreviewCache cache;
    EXPECT_EQ(must_request(cache, "a").request_id, 1u);
    EXPECT_EQ(must_request(cache, "b").request_id, 2u);
    // Clearing must not restart the ids. Otherwise a reply to a request made before it could match
    // a new request for the same link.
    cache.clear();
    EXPECT_TRUE(cache.entries().empty());
    const ImagePreviewRequest c = must_request(cache, "c");
    EXPECT_EQ(c, (ImagePreviewRequest{"c", 3}));
}

TEST(PreviewCache, KnownLinkNeedsNoFetchAndKeepsItsPlace) {
    PreviewCache cache;
    const auto a = must_request(cache, "a");
    must_request(cache, "b");
    ASSERT_TRUE(cache.complete(reply(a, full_animation())));
    ASSERT_TRUE(cache.toggle_pause("a"));
    // Success without a value means that the link is already known. No id is used up, so the last
    // one is still 2.
    for (const char* url : {"a", "b"}) {  // Animated, Loading
        auto again = cache.request(url);
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(again->has_value());
    }
    EXPECT_EQ(urls(cache), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(cache.is_paused("a"));
    EXPECT_EQ(cache.last_request_id(), 2u);
}

TEST(PreviewCache, AtMostTwoLoadsAtATime) {
    PreviewCache cache;
    const auto failed = must_request(cache, "failed");
    // A failed load no longer counts as loading, which leaves room for the two that follow.
    ASSERT_TRUE(cache.complete(reply(failed, err("Image download failed"))));
    must_request(cache, "one");
    must_request(cache, "two");
    // The limit holds for a new link and for retrying a failed one. A refused retry leaves the old
    // entry and its error text as they were.
    for (const char* url : {"three", "failed"}) {
        auto refused = cache.request(url);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "Two images are already loading");
    }
    ASSERT_TRUE(is<PreviewState::Failed>(cache, "failed"));
    EXPECT_EQ(std::get<PreviewState::Failed>(cache.get("failed")->value).error,
              "Image download failed");

    // Removing an entry that is loading frees its slot. The retry gets id 4 because the refused
    // requests took none.
    cache.remove("two");
    const auto retry = must_request(cache, "failed");
    EXPECT_EQ(retry.request_id, 4u);
    EXPECT_EQ(urls(cache), (std::vector<std::string>{"one", "failed"}));  // moved to the back
    auto third = cache.request("four");
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error(), "Two images are already loading");
}

TEST(PreviewCache, FullQueueDropsTheOldestEntryThatIsNotLoading) {
    PreviewCache cache;
    must_request(cache, "url0");  // stays Loading
    for (int i = 1; i < 24; ++i) {
        const auto r = must_request(cache, "url" + std::to_string(i));
        // Completing each one at once keeps the loads at two or fewer: url0 and the current one.
        ASSERT_TRUE(cache.complete(reply(r, still(1, 1))));
    }
    ASSERT_EQ(cache.entries().size(), 24u);
    // The 25th link needs a place. The oldest entry, url0, is still loading and is passed over, so
    // url1 goes.
    must_request(cache, "new");
    ASSERT_EQ(cache.entries().size(), 24u);
    EXPECT_EQ(cache.entries().front().url, "url0");
    EXPECT_EQ(cache.entries()[1].url, "url2");
    EXPECT_EQ(cache.entries().back().url, "new");
    EXPECT_EQ(cache.get("url1"), nullptr);
}

TEST(PreviewCache, StaleAndUnknownRepliesAreDropped) {
    PreviewCache cache;
    const auto first = must_request(cache, "a");
    cache.clear();
    const auto second = must_request(cache, "a");
    // Same link but an older id: the reply belongs to the request made before the clear.
    EXPECT_FALSE(cache.complete(reply(first, still(2, 2))));
    EXPECT_TRUE(is<PreviewState::Loading>(cache, "a"));
    // The id is the current one here, but the url is not.
    EXPECT_FALSE(cache.complete({"other", second.request_id, still(2, 2)}));
    EXPECT_TRUE(cache.complete(reply(second, still(2, 2))));
    EXPECT_FALSE(cache.complete(reply(second, still(2, 2))));  // no longer Loading
    ASSERT_TRUE(is<PreviewState::Still>(cache, "a"));
    EXPECT_EQ(std::get<PreviewState::Still>(cache.get("a")->value).image->width, 2u);
}

TEST(PreviewCache, ResultLargerThanTheBudgetFails) {
    PreviewCache cache;
    const auto exact = must_request(cache, "exact");
    const auto over = must_request(cache, "over");
    // 4096 x 4096 x 4 is exactly 64 MiB, so the budget itself is still allowed.
    ASSERT_TRUE(cache.complete(reply(exact, still(4096, 4096))));  // 67,108,864 bytes
    EXPECT_TRUE(is<PreviewState::Still>(cache, "exact"));
    EXPECT_EQ(cache.decoded_bytes(), PREVIEW_CACHE_BUDGET_BYTES);
    // One more row adds 16,384 bytes. An image too large on its own fails without pushing out what
    // is already stored.
    ASSERT_TRUE(cache.complete(reply(over, still(4096, 4097))));
    ASSERT_TRUE(is<PreviewState::Failed>(cache, "over"));
    EXPECT_EQ(std::get<PreviewState::Failed>(cache.get("over")->value).error,
              "Image exceeds the 64 MiB preview cache budget");
    EXPECT_TRUE(is<PreviewState::Still>(cache, "exact"));
}

TEST(PreviewCache, OverBudgetEvictsByQueuePositionNeverTheNewResult) {
    PreviewCache cache;
    const auto a = must_request(cache, "a");
    const auto b = must_request(cache, "b");
    ASSERT_TRUE(cache.complete(reply(a, full_animation())));
    // Possible only now that a is complete, since a and b took both loading slots.
    const auto c = must_request(cache, "c");
    ASSERT_TRUE(cache.toggle_pause("a"));
    ASSERT_TRUE(cache.complete(reply(c, full_animation())));  // 73,728,000 bytes: drop a
    EXPECT_EQ(urls(cache), (std::vector<std::string>{"b", "c"}));
    // The pause flag goes with the evicted entry.
    EXPECT_FALSE(cache.is_paused("a"));
    EXPECT_EQ(cache.decoded_bytes(), 36'864'000u);

    // b completes last, yet c goes: it is earlier in the queue. Loading and Failed entries stay.
    const auto d = must_request(cache, "d");
    ASSERT_TRUE(cache.complete(reply(d, err("Image preview timed out"))));
    ASSERT_TRUE(cache.complete(reply(b, full_animation())));
    // b stands first in the queue but is the result just stored, so eviction skips it and takes c.
    // The failed d holds no pixels.
    EXPECT_EQ(urls(cache), (std::vector<std::string>{"b", "d"}));
    EXPECT_TRUE(is<PreviewState::Animated>(cache, "b"));
}

TEST(PreviewCache, PauseTogglesOnlyAnimations) {
    PreviewCache cache;
    const auto s = must_request(cache, "still");
    const auto a = must_request(cache, "anim");
    ASSERT_TRUE(cache.complete(reply(s, still(1, 1))));
    ASSERT_TRUE(cache.complete(reply(a, full_animation())));
    // The return value is the new paused state, so false means either running again or nothing to
    // pause.
    EXPECT_FALSE(cache.toggle_pause("still"));
    EXPECT_FALSE(cache.toggle_pause("missing"));
    EXPECT_FALSE(cache.is_paused("still"));
    EXPECT_TRUE(cache.toggle_pause("anim"));
    EXPECT_TRUE(cache.is_paused("anim"));
    EXPECT_FALSE(cache.toggle_pause("anim"));
    EXPECT_FALSE(cache.is_paused("anim"));
    // Paused once more so that the check after `remove` shows the flag being dropped with the
    // entry.
    EXPECT_TRUE(cache.toggle_pause("anim"));
    cache.remove("anim");
    EXPECT_FALSE(cache.is_paused("anim"));
    EXPECT_EQ(cache.get("anim"), nullptr);
}

TEST(PreviewCache, RunningOutOfRequestIdsIsFatal) {
    // The constructor takes the last id used. The next request gets the largest value, and the one
    // after that must stop instead of wrapping to 0.
    PreviewCache nearly(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(must_request(nearly, "a").request_id, std::numeric_limits<std::uint64_t>::max());
    try {
        (void)nearly.request("b");
        ADD_FAILURE() << "no panic";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "image request id exhausted");
    }
}

std::string attachment(char digit, const char* file_name) {
    // The id is one digit repeated 32 times, so that each attachment differs visibly.
    auto url = protocol::attachment_url(std::string(32, digit), file_name);
    EXPECT_TRUE(url.ok());
    return url.ok() ? *url : "";
}

TEST(MessageImageUrls, AttachmentsFirstThenDirectLinksAtMostThree) {
    const std::string a = attachment('1', "a.png"), b = attachment('2', "b.png"),
                      c = attachment('3', "c.png"), d = attachment('4', "d.png");
    const std::string four =
        a + " " + b + " " + c + " " + d + " https://example.com/x.png https://example.com/y.png";
    EXPECT_EQ(message_image_urls(four), (std::vector<std::string>{a, b, c}));

    const std::string mixed =
        "see https://Example.com/x.png and " + a + ", again https://example.com/x.png#frag";
    // The attachment comes first although it stands later in the text. Lower-casing the host and
    // dropping the fragment make the two direct links equal, so only one is listed.
    EXPECT_EQ(message_image_urls(mixed),
              (std::vector<std::string>{a, "https://example.com/x.png"}));

    // One attachment leaves two of the three places, so the third GIF link is left out.
    EXPECT_EQ(
        message_image_urls(a + " https://example.com/1.gif https://example.com/2.gif "
                               "https://example.com/3.gif"),
        (std::vector<std::string>{a, "https://example.com/1.gif", "https://example.com/2.gif"}));
    EXPECT_TRUE(message_image_urls("nothing to see").empty());
}

}  // namespace
}  // namespace lorvane::images
