/*
 * Tests the image renderer frame by frame, with a fake encoder whose requests are taken and
 * answered by hand. A frame takes in finished replies, brings the entry of each placed link up to
 * date, sends what the request queue has room for and draws the pictures that are ready. An answer
 * therefore shows on the next frame, which is why most tests paint, answer and paint again. The
 * tests cover entry states, pruning, the cache of recent encodings, animation timing and the
 * output for each drawing method. Images count as the same when they are the same object, not when
 * their pixels match.
 */
#include "lorvane/images/renderer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "encoders/encoders.hpp"
#include "term_fakes.hpp"

namespace lorvane::images {
namespace {

using namespace std::chrono_literals;
using test::env_of;
using test::FakeEncoder;
using test::ScriptedTerminal;

// Fills all four channels, alpha included, with the shade. Each call makes a new object, so two
// equal pictures still count as different images.
SharedImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
    auto img = std::make_shared<RgbaImage>();
    img->width = w;
    img->height = h;
    img->pixels.assign(std::size_t(w) * h * 4, shade);
    return img;
}

struct FakeSources final : ImageSources {
    // The transparent comparator lets a string_view be looked up without building a string. A map
    // also keeps its nodes in place, so a pointer from preview() survives the insertion of other
    // links.
    std::map<std::string, PreviewState, std::less<>> cache;
    std::map<std::string, DraftPreview, std::less<>> drafts;
    std::set<std::string, std::less<>> paused_links;

    const PreviewState* preview(std::string_view url) const override {
        auto it = cache.find(url);
        return it == cache.end() ? nullptr : &it->second;
    }
    std::optional<DraftPreview> draft_preview(std::string_view url) const override {
        auto it = drafts.find(url);
        if (it == drafts.end()) return std::nullopt;
        return it->second;
    }
    bool paused(std::string_view url) const override { return paused_links.contains(url); }
};

struct Placement {
    std::string url;
    term::Rect rect;
};

class RendererTest : public ::testing::Test {
protected:
    // Builds the renderer with its method and cell size taken from the environment and the
    // terminal marked as not being one. SetUp has already made a sixel renderer; a test that calls
    // this again replaces it before painting.
    void make(std::string protocol = "sixel") {
        ScriptedTerminal* t = &terminal;
        t->terminal = false;
        ImageRenderer::Options o;
        o.env =
            env_of({{"LORVANE_IMAGE_PROTOCOL", protocol}, {"LORVANE_IMAGE_CELL_SIZE", "10x20"}});
        // The fake starter records each start and hands the test the encoder's ends of the queues,
        // so nothing is encoded until the test answers.
        o.start_encoder = encoder.starter();
        renderer.emplace(ImageRenderer::create(rt, terminal, std::move(o)));
    }
    void SetUp() override { make(); }

    // One painted frame over a fresh buffer.
    void frame(const std::vector<Placement>& placements) {
        // A fresh buffer for each frame means that whatever a test finds in it was painted by this
        // frame, not left from an earlier one.
        buf = term::Buffer(term::Rect{0, 0, 40, 12});
        paint_image_overlays(sources, buf, placements, *renderer);
    }
    // Answers every waiting request with a payload naming the request's generation.
    int answer_all() {
        int n = 0;
        // The ends exist while an encoder is running. The request queue holds one item, so one
        // call answers what the last frame could send, not what is still unsent.
        while (encoder.ends) {
            auto req = encoder.take();
            if (!req) break;
            encoder.answer(*req, "enc" + std::to_string(req->generation));
            ++n;
        }
        return n;
    }
    const EncodedEntry& entry(const std::string& url) { return renderer->entries().at(url); }
    // Returns the payload that starts at this cell, or an empty string when the cell holds none,
    // so "" means that no picture is drawn there.
    std::string payload_at(std::uint16_t x, std::uint16_t y) {
        const term::Cell& c = buf.at(x, y);
        return c.kind == term::Cell::Kind::Payload && c.payload ? *c.payload : std::string();
    }

    runtime::Runtime rt{runtime::test_clock};
    ScriptedTerminal terminal{rt};
    FakeEncoder encoder;
    FakeSources sources;
    // Declared after the runtime, terminal, encoder and sources, so it is destroyed before them.
    std::optional<ImageRenderer> renderer;
    term::Buffer buf;
    // Covers columns 2 to 9 and rows 1 to 4; the payload sits in the top-left cell, (2, 1).
    const term::Rect area{2, 1, 8, 4};
};

TEST_F(RendererTest, StillIsRequestedThenDrawnWhenReady) {
    auto img = solid(30, 20, 9);
    sources.cache.emplace("a", PreviewState::Still{img});
    frame({{"a", area}});
    EXPECT_EQ(entry("a").state, EncodedState::Requested);
    // While the first encoding is on its way the area has no picture to show.
    EXPECT_EQ(payload_at(2, 1), "");
    EXPECT_EQ(encoder.starts, 1);
    auto req = encoder.take();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->url, "a");
    EXPECT_EQ(req->image, img);
    EXPECT_EQ(req->area_size, (AreaSize{8, 4}));
    EXPECT_EQ(encoder.ends->cell_size, (CellSize{10, 20}));
    EXPECT_EQ(encoder.ends->method, ImageMethod::Sixel);
    encoder.answer(*req, "PIC");
    frame({{"a", area}});
    EXPECT_EQ(entry("a").state, EncodedState::Ready);
    EXPECT_EQ(payload_at(2, 1), "PIC");
    // (9, 4) is the last cell of the area, 2 + 8 - 1 and 1 + 4 - 1. Cells under the picture are
    // marked to be skipped, so that text output does not overwrite it; column 10 is outside and
    // stays text.
    EXPECT_EQ(buf.at(9, 4).kind, term::Cell::Kind::PayloadSkip);
    EXPECT_EQ(buf.at(10, 4).kind, term::Cell::Kind::Text);
    ASSERT_EQ(renderer->encoded_lru().size(), 1u);
    // The cost is four times the RGBA bytes plus 256 for each cell: 4 * 2400 + 256 * 32 = 17792.
    EXPECT_EQ(renderer->encoded_lru()[0].cost, 4u * 30 * 20 * 4 + 256u * 8 * 4);
    EXPECT_FALSE(encoder.take());  // encoded once
}

TEST_F(RendererTest, SameSizeReplacementKeepsThePreviousPictureNewSizeDropsIt) {
    auto first = solid(30, 20, 1), second = solid(30, 20, 2);
    sources.cache.emplace("a", PreviewState::Still{first});
    frame({{"a", area}});
    answer_all();
    frame({{"a", area}});
    const std::string old_pic = payload_at(2, 1);
    ASSERT_FALSE(old_pic.empty());

    // A new object of the same 30 x 20 size in the same area: the old encoding still fits there,
    // so it can bridge the wait.
    sources.cache.insert_or_assign("a", PreviewState::Still{second});
    frame({{"a", area}});
    EXPECT_EQ(entry("a").state, EncodedState::Requested);
    EXPECT_EQ(payload_at(2, 1), old_pic);  // old picture stays meanwhile
    answer_all();
    frame({{"a", area}});
    EXPECT_NE(payload_at(2, 1), old_pic);
    // Once the new encoding is ready the old one is let go, so it does not keep memory in use.
    EXPECT_FALSE(entry("a").previous);

    // The old encoding was made for 8 x 4 cells and would spill over an area of 6 x 4.
    frame({{"a", term::Rect{2, 1, 6, 4}}});  // resized area: no previous
    EXPECT_EQ(entry("a").state, EncodedState::Requested);
    EXPECT_FALSE(entry("a").previous);
    EXPECT_EQ(payload_at(2, 1), "");
}

TEST_F(RendererTest, FullRequestQueueRetriesAndStaleRepliesAreDropped) {
    sources.cache.emplace("a", PreviewState::Still{solid(10, 10, 1)});
    sources.cache.emplace("b", PreviewState::Still{solid(10, 10, 2)});
    frame({{"a", area}, {"b", term::Rect{20, 1, 4, 4}}});
    EXPECT_EQ(entry("a").state, EncodedState::Requested);
    EXPECT_EQ(entry("b").state, EncodedState::Unsent);  // queue of one was full
    // Taking the request frees the queue's one place, but "b" is not sent until a frame tries
    // again.
    auto req_a = encoder.take();
    frame({{"a", area}, {"b", term::Rect{20, 1, 4, 4}}});
    EXPECT_EQ(entry("b").state, EncodedState::Requested);

    // "a" is replaced before its reply arrives: the late reply is dropped.
    sources.cache.insert_or_assign("a", PreviewState::Still{solid(10, 10, 3)});
    frame({{"a", area}, {"b", term::Rect{20, 1, 4, 4}}});
    // This request carries the generation of the replaced image, which no longer matches the
    // entry.
    encoder.answer(*req_a, "STALE");
    frame({{"a", area}, {"b", term::Rect{20, 1, 4, 4}}});
    // The request for "b" was not taken and still fills the queue, so the new image of "a" may not
    // even have been sent. What counts is that the stale reply did not make it ready.
    EXPECT_NE(entry("a").state, EncodedState::Ready);
    EXPECT_EQ(payload_at(2, 1), "");
}

TEST_F(RendererTest, FailuresShowTheUnavailableText) {
    sources.cache.emplace("a", PreviewState::Still{solid(10, 10, 1)});
    frame({{"a", area}});
    encoder.fail_reply(*encoder.take());
    frame({{"a", area}});
    EXPECT_EQ(entry("a").state, EncodedState::Failed);
    EXPECT_EQ(buf.row_text(1).substr(2, 8), std::string(kPreviewUnavailable).substr(0, 8));
    EXPECT_EQ(buf.row_text(1).substr(10, 2), "  ");  // clipped to the area's width

    // A start failure: every new entry fails until all entries are gone.
    encoder.fail = true;
    // With the encoder stopped, the next new entry has to start one, and that start now fails.
    renderer->stop_encoder();
    sources.cache.emplace("b", PreviewState::Still{solid(10, 10, 2)});
    frame({{"b", term::Rect{0, 6, 30, 2}}});
    EXPECT_EQ(entry("b").state, EncodedState::Failed);
    EXPECT_TRUE(renderer->encoder_unavailable());
    EXPECT_EQ(buf.row_text(6).substr(0, kPreviewUnavailable.size()), kPreviewUnavailable);
    const int starts = encoder.starts;
    frame({{"b", term::Rect{0, 6, 30, 2}}});
    // The failure is remembered, so a frame does not retry the start each time it is painted.
    EXPECT_EQ(encoder.starts, starts);  // no new attempt while marked

    // With no cached link left the next frame drops all entries, and the mark goes with the last
    // of them.
    sources.cache.clear();
    frame({});
    EXPECT_TRUE(renderer->entries().empty());
    EXPECT_FALSE(renderer->encoder_unavailable());
    encoder.fail = false;
    sources.cache.emplace("c", PreviewState::Still{solid(10, 10, 2)});
    frame({{"c", area}});
    EXPECT_EQ(entry("c").state, EncodedState::Requested);
}

TEST_F(RendererTest, AreasOutsideTheBufferAreSkippedUntilTheyFit) {
    sources.cache.emplace("a", PreviewState::Still{solid(10, 10, 1)});
    // 35 + 6 = 41 columns. Such an area makes no entry and starts no encoder; the next one ends at
    // exactly 40 and is accepted.
    frame({{"a", term::Rect{35, 10, 6, 2}}});  // one column beyond the 40-column buffer
    EXPECT_TRUE(renderer->entries().empty());
    EXPECT_FALSE(renderer->encoder_running());
    frame({{"a", term::Rect{34, 10, 6, 2}}});
    EXPECT_EQ(renderer->entries().size(), 1u);
}

TEST_F(RendererTest, DisabledDrawsNothingAndStartsNoEncoder) {
    make("off");
    sources.cache.emplace("a", PreviewState::Still{solid(10, 10, 1)});
    frame({{"a", area}});
    EXPECT_TRUE(renderer->entries().empty());
    EXPECT_EQ(encoder.starts, 0);
    // With drawing off the row stays blank, without even the unavailable text.
    EXPECT_EQ(buf.row_text(1), std::string(40, ' '));
}

TEST_F(RendererTest, PruningEndsTheEncoderAndAFreshOneStartsLater) {
    sources.cache.emplace("a", PreviewState::Still{solid(10, 10, 1)});
    frame({{"a", area}});
    answer_all();
    frame({{"a", area}});
    sources.cache.clear();
    // The cache held the last reference to the image, so its recent encoding goes along with the
    // entry, and with no entries left the encoder is ended.
    frame({});
    EXPECT_TRUE(renderer->entries().empty());
    EXPECT_TRUE(renderer->encoded_lru().empty());
    EXPECT_FALSE(renderer->encoder_running());
    EXPECT_TRUE(encoder.closed());
    // A draft link keeps its entry alive without the cache.
    auto still = solid(12, 12, 4);
    sources.drafts.emplace("lorvane-draft:1", DraftPreview{still, nullptr});
    frame({{"lorvane-draft:1", area}});
    // The second start shows that the stopped encoder is replaced when an entry needs one again.
    EXPECT_EQ(encoder.starts, 2);
    EXPECT_EQ(encoder.take()->image, still);
}

TEST_F(RendererTest, RecentEncodingsAreReusedWhileTheImageLives) {
    auto a = solid(10, 10, 1), b = solid(10, 10, 2);
    sources.cache.emplace("x", PreviewState::Still{a});
    frame({{"x", area}});
    answer_all();
    frame({{"x", area}});
    sources.cache.insert_or_assign("x", PreviewState::Still{b});
    frame({{"x", area}});
    answer_all();
    frame({{"x", area}});
    // The first image returns. Its encoding is still among the recent ones, so the entry becomes
    // ready within this frame and no request is sent.
    sources.cache.insert_or_assign("x", PreviewState::Still{a});
    frame({{"x", area}});
    EXPECT_EQ(entry("x").state, EncodedState::Ready);  // straight from the cache
    EXPECT_FALSE(entry("x").previous);                 // holds no image it will never draw
    EXPECT_FALSE(encoder.take());
    ASSERT_EQ(renderer->encoded_lru().size(), 2u);
    // The list holds images weakly and runs from the least to the most recently used, so reuse
    // moves an item to the back.
    EXPECT_EQ(renderer->encoded_lru().back().image.lock(), a);  // moved to the back

    // Once the image dies elsewhere, its item goes.
    sources.cache.insert_or_assign("x", PreviewState::Still{b});
    // The entry still refers to the first image until this frame switches it to the second;
    // without it, the reset below would not release the last reference.
    frame({{"x", area}});
    a.reset();
    frame({{"x", area}});
    EXPECT_EQ(renderer->encoded_lru().size(), 1u);
}

TEST_F(RendererTest, LimitsAfterEachFrame) {
    // 130 links, one per frame: 24 entries and 128 recent encodings stay.
    std::vector<SharedImage> images;
    for (int i = 0; i < 130; ++i) {
        images.push_back(solid(4, 4, static_cast<std::uint8_t>(i)));
        sources.cache.emplace("l" + std::to_string(i), PreviewState::Still{images.back()});
        frame({{"l" + std::to_string(i), area}});
        answer_all();
    }
    // Takes in the answer to the last link, which no frame has seen yet, and applies the limits
    // once more.
    frame({});
    EXPECT_EQ(renderer->entries().size(), kMaxEncodedEntries);
    // With 24 entries kept out of l0 to l129, l106 is the oldest that stays.
    EXPECT_FALSE(renderer->entries().contains("l105"));
    EXPECT_TRUE(renderer->entries().contains("l106"));
    EXPECT_EQ(renderer->encoded_lru().size(), kMaxEncodedLruItems);
    // 130 encodings less 128 leaves two to drop, l0 and l1.
    EXPECT_EQ(renderer->encoded_lru().front().url, "l2");

    // The cost budget: 640 x 480 images cost about 4.9 MB each, so 13 fit in 64 MiB.
    sources.cache.clear();
    frame({});
    std::vector<SharedImage> big;
    for (int i = 0; i < 15; ++i) {
        big.push_back(solid(640, 480, 1));
        sources.cache.emplace("b" + std::to_string(i), PreviewState::Still{big.back()});
        frame({{"b" + std::to_string(i), area}});
        answer_all();
    }
    frame({{"b14", area}});
    // One image costs 4 * 640 * 480 * 4 + 256 * 32 = 4,923,392. Thirteen come to 64,004,096,
    // within the 67,108,864 of 64 MiB, and a fourteenth would exceed it. Of 15 images, b0 and b1
    // therefore go.
    EXPECT_EQ(renderer->encoded_lru().size(), 13u);
    EXPECT_EQ(renderer->encoded_lru().front().url, "b2");
}

class PlaybackTest : public RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        for (std::uint8_t i = 0; i < 3; ++i)
            frames.push_back(solid(8, 8, i));
        auto anim = std::make_shared<Animation>();
        anim->frames = frames;
        // The ends are cumulative: position 150 falls in frame 1 and 210 in frame 2. At 310 the
        // animation has wrapped, 310 - 300 = 10, and shows frame 0 again.
        anim->ends_ms = {100, 200, 300};
        anim->finite = 0;
        animation = anim;
        sources.cache.emplace("g", PreviewState::Animated{animation});
    }
    // A frame after `dt`, with every request answered at once so the next frame is ready.
    SharedImage step(std::chrono::milliseconds dt, bool drawn = true) {
        rt.advance(dt);
        frame(drawn ? std::vector<Placement>{{"g", area}} : std::vector<Placement>{});
        answer_all();
        frame(drawn ? std::vector<Placement>{{"g", area}} : std::vector<Placement>{});
        if (!drawn) return nullptr;
        return entry("g").image;
    }
    std::vector<SharedImage> frames;
    std::shared_ptr<const Animation> animation;
};

TEST_F(PlaybackTest, PlaysPausesAndSkipsTimeOutOfView) {
    EXPECT_EQ(step(0ms), frames[0]);
    EXPECT_EQ(step(150ms), frames[1]);  // 150 ms played
    // Out of view for a second: that time is not played.
    rt.advance(1s);
    frame({});
    // The playback survives being out of view because the link is still cached; dropping it would
    // restart the animation at its first frame.
    ASSERT_EQ(renderer->playbacks().size(), 1u);
    EXPECT_EQ(step(0ms), frames[1]);
    EXPECT_EQ(step(60ms), frames[2]);  // 210 ms
    // Paused: the frame on screen stays whatever the time.
    sources.paused_links.insert("g");
    EXPECT_EQ(step(500ms), frames[2]);
    EXPECT_EQ(step(500ms), frames[2]);
    EXPECT_TRUE(renderer->playbacks().at("g").paused);
    // Resumed: from 210 ms, the paused time not counted; 100 ms later it wraps to the start.
    sources.paused_links.clear();
    EXPECT_EQ(step(0ms), frames[2]);
    EXPECT_EQ(step(100ms), frames[0]);
    // The stored position runs on past the length of 300 ms; the wrap is applied when a frame is
    // chosen.
    EXPECT_EQ(renderer->playbacks().at("g").position, 310ms);
}

TEST_F(PlaybackTest, FrameBeingEncodedIsHeldAndANewAnimationRestarts) {
    frame({{"g", area}});
    auto req = encoder.take();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->image, frames[0]);
    rt.advance(150ms);
    frame({{"g", area}});  // frame 1 is due, but frame 0 is still being encoded
    EXPECT_EQ(entry("g").image, frames[0]);
    // Asking for frame 1 now would make the pending answer stale, and an encoder slower than the
    // animation might then never get a picture on screen.
    EXPECT_FALSE(encoder.take());
    encoder.answer(*req, "F0");
    // One frame does three things here: it takes in the answer, draws frame 0 and requests frame
    // 1, which has been due since 100 ms.
    frame({{"g", area}});
    EXPECT_EQ(payload_at(2, 1), "F0");
    EXPECT_EQ(renderer->playbacks().at("g").shown, frames[0]);
    auto next = encoder.take();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->image, frames[1]);
    EXPECT_EQ(payload_at(2, 1), "F0");  // previous picture until frame 1 is ready

    // Another animation object for the link starts from its beginning.
    auto other = std::make_shared<Animation>(*animation);
    sources.cache.insert_or_assign("g", PreviewState::Animated{other});
    frame({{"g", area}});
    EXPECT_EQ(renderer->playbacks().at("g").animation, other);
    EXPECT_EQ(renderer->playbacks().at("g").position, 0ms);
}

TEST_F(RendererTest, KittyImagesNotDrawnAreDeleted) {
    make("kitty");
    sources.cache.emplace("a", PreviewState::Still{solid(10, 10, 1)});
    sources.cache.emplace("b", PreviewState::Still{solid(10, 10, 2)});
    // The queue has one place, so the two pictures need three frames: "a" is sent, then "a" is
    // taken in and "b" sent, then "b" is taken in.
    frame({{"a", area}, {"b", term::Rect{20, 1, 4, 4}}});
    auto ra = encoder.take();
    // The number is the kitty image id of this encoding, which the delete sequence has to name
    // later.
    encoder.answer(*ra, "KA", 77);
    frame({{"a", area}, {"b", term::Rect{20, 1, 4, 4}}});
    encoder.answer(*encoder.take(), "KB", 78);
    frame({{"a", area}, {"b", term::Rect{20, 1, 4, 4}}});
    EXPECT_EQ(payload_at(20, 1), "KB");
    EXPECT_EQ(renderer->take_terminal_output(), "");
    frame({{"b", term::Rect{20, 1, 4, 4}}});  // "a" closed, still cached
    // The terminal keeps a kitty image until told otherwise, so leaving it out of a frame is not
    // enough to remove it, even though its link is still cached.
    EXPECT_EQ(renderer->take_terminal_output(), kitty_delete(77));
    frame({{"b", term::Rect{20, 1, 4, 4}}});
    // The deletion is sent once, not again for each frame without the picture.
    EXPECT_EQ(renderer->take_terminal_output(), "");
    sources.cache.clear();
    // Losing the entry altogether also has to delete the image on the terminal.
    frame({});
    EXPECT_EQ(renderer->take_terminal_output(), kitty_delete(78));
}

TEST_F(RendererTest, HalfBlockEncodingsBecomeColouredCells) {
    make("halfblocks");
    auto img = std::make_shared<RgbaImage>();
    img->width = 2;
    img->height = 2;
    img->pixels = {255, 0, 0,   255, 0, 0,   0, 0,     // red, transparent
                   0,   0, 255, 255, 0, 255, 0, 255};  // blue, green
    sources.cache.emplace("h", PreviewState::Still{img});
    frame({{"h", area}});
    auto req = encoder.take();
    ASSERT_TRUE(req);
    Encoding e;
    e.cells = AreaSize{2, 1};
    // Each pair is the upper and lower pixel of one cell, and an empty value is a transparent one.
    // The first cell is red over blue, the second transparent over green.
    e.half_cells = {{term::Rgb{255, 0, 0}, term::Rgb{0, 0, 255}},
                    {std::nullopt, term::Rgb{0, 255, 0}}};
    (void)encoder.ends->replies.try_send(
        EncodeReply{req->url, req->generation, std::make_shared<const Encoding>(e)});
    frame({{"h", area}});
    const term::Cell& left = buf.at(2, 1);
    // The upper half block paints its top half in the foreground colour and leaves the bottom half
    // to the background colour, so one cell shows two pixels.
    EXPECT_EQ(left.symbol, "\u2580");
    EXPECT_EQ(left.style.fg, (term::Rgb{255, 0, 0}));
    EXPECT_EQ(left.style.bg, (term::Rgb{0, 0, 255}));
    const term::Cell& right = buf.at(3, 1);
    // With the upper pixel transparent the lower half block is used instead, so the green becomes
    // the foreground and no background has to be set.
    EXPECT_EQ(right.symbol, "\u2584");
    EXPECT_EQ(right.style.fg, (term::Rgb{0, 255, 0}));
    EXPECT_FALSE(right.style.bg);
    // The encoding covers two of the area's eight columns, and the rest stays blank.
    EXPECT_EQ(buf.at(4, 1).symbol, " ");
}

TEST_F(RendererTest, TransparentHalvesShowTheBackgroundDrawnBelow) {
    make("halfblocks");
    sources.cache.emplace("h", PreviewState::Still{solid(3, 2, 9)});
    frame({{"h", area}});
    auto req = encoder.take();
    ASSERT_TRUE(req);
    Encoding e;
    e.cells = AreaSize{3, 1};
    e.half_cells = {{term::Rgb{255, 0, 0}, std::nullopt},
                    {std::nullopt, term::Rgb{0, 255, 0}},
                    {std::nullopt, std::nullopt}};
    (void)encoder.ends->replies.try_send(
        EncodeReply{req->url, req->generation, std::make_shared<const Encoding>(e)});
    const term::Rgb below{30, 30, 46};
    // Painted by hand because frame() would start from a buffer without the background colour that
    // this test needs below the picture.
    buf = term::Buffer(term::Rect{0, 0, 40, 12});
    for (std::uint16_t y = 0; y < 12; ++y)
        for (std::uint16_t x = 0; x < 40; ++x)
            buf.at(x, y).style.bg = below;
    paint_image_overlays(sources, buf, std::vector<Placement>{{"h", area}}, *renderer);
    const term::Cell& upper = buf.at(2, 1);
    EXPECT_EQ(upper.symbol, "\u2580");
    EXPECT_EQ(upper.style.fg, (term::Rgb{255, 0, 0}));
    // The transparent half is left to the cell's background, so the colour already there must not
    // be reset.
    EXPECT_EQ(upper.style.bg, below);
    const term::Cell& lower = buf.at(3, 1);
    EXPECT_EQ(lower.symbol, "\u2584");
    EXPECT_EQ(lower.style.fg, (term::Rgb{0, 255, 0}));
    EXPECT_EQ(lower.style.bg, below);
    // With both halves transparent there is nothing to draw: the cell stays a space and keeps its
    // background.
    const term::Cell& empty = buf.at(4, 1);
    EXPECT_EQ(empty.symbol, " ");
    EXPECT_EQ(empty.style.bg, below);
}

}  // namespace
}  // namespace lorvane::images
