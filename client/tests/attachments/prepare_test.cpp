// Preparation of GIF links (through a fake download), local files and clipboard images.
#include "prepare.hpp"

#include <gtest/gtest.h>

#include "fake_download.hpp"
#include "fixtures.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/protocol/attachment.hpp"
#include "lorvane/runtime/task.hpp"
#include "support/test_pki.hpp"

namespace lorvane::attachments {
namespace {

namespace fx = images::fixtures;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kGifLink = "https://media.giphy.com/media/abc/giphy.gif";

// The runtime is declared first because the fake, the permits and the context are built from it,
// and the fake precedes the context that wraps it. Members are destroyed in reverse order, so
// whatever refers to the runtime goes before it does.
class PrepareTest : public testing::Test {
protected:
    // Runs the coroutine to its end before returning, so the by-value source outlives it even if
    // the coroutine keeps a reference.
    Result<SharedPrepared> prepare(AttachmentSource source) {
        return runtime::block_on(rt, prepare_attachment(ctx, source));
    }
    // The answer is registered under the link before the preparation starts. An existing answer is
    // replaced, so the cases of one test can reuse a link. A body that holds an error stands for a
    // failed download.
    Result<SharedPrepared> prepare_gif(std::string file_name, Result<Bytes> body,
                                       std::string link = std::string(kGifLink)) {
        fake->answers.insert_or_assign(link, std::move(body));
        return prepare(AttachmentSource::GifLink{link, std::move(file_name)});
    }

    runtime::Runtime rt{runtime::test_clock};
    std::shared_ptr<fakes::FakeDownloads> fake = std::make_shared<fakes::FakeDownloads>(rt);
    AttachmentContext ctx{&rt,
                          make_attachment_blocking_permits(rt),
                          images::make_decode_permits(rt),
                          fakes::download_from(fake),
                          {}};
};

TEST_F(PrepareTest, AnimatedGifSharesItsFirstFrameAsThePreview) {
    const Bytes gif = fx::encode_gif(fx::gif_animation(20, 10, 3, 10));
    const auto prepared = prepare_gif("CAT.GIF", gif);
    ASSERT_TRUE(prepared) << prepared.error();
    const PreparedAttachment& p = **prepared;
    EXPECT_EQ(p.file_name, "CAT.GIF");
    EXPECT_EQ(*p.bytes, gif);
    ASSERT_TRUE(p.animation);
    ASSERT_EQ(p.animation->frames.size(), 3u);
    // These are shared pointers, so this asks for the same image object rather than for equal
    // pixels.
    EXPECT_EQ(p.preview, p.animation->frames.front());
    // The shared first frame counts once: 3 frames of 20 x 10 pixels at 4 bytes make 2,400 bytes.
    // Adding the preview separately would give 3,200.
    EXPECT_EQ(p.decoded_bytes(), 3u * 20 * 10 * 4);
    EXPECT_EQ(fake->accepts, std::vector<std::string>{"image/gif"});
}

TEST_F(PrepareTest, OneFrameGifIsAStillWithinTheGifBox) {
    const Bytes gif = fx::encode_gif(fx::gif_animation(640, 480, 1, 0));
    const auto prepared = prepare_gif("one.gif", gif);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_FALSE((*prepared)->animation);
    ASSERT_TRUE((*prepared)->preview);
    EXPECT_LE((*prepared)->preview->width, 320u);
    EXPECT_LE((*prepared)->preview->height, 240u);
}

// Several cases break more than one rule, and the expected text shows which check comes first. The
// first case has a foreign host, a slash in the name and a PNG extension, yet reports the link.
TEST_F(PrepareTest, GifLinksAreRefusedInRuleOrder) {
    const Bytes png = fx::encode_png(fx::pattern(4, 4));
    struct Case {
        std::string link;
        std::string file_name;
        Result<Bytes> body;
        std::string error;
        // Whether the request may reach the download; refusals of the link or the name must come
        // before it.
        bool downloads;
    };
    // The oversized body is one byte over 5 MiB (5 x 1,048,576 = 5,242,880). It is not a GIF
    // either, so the size has to be reported ahead of the format. The last body starts with a GIF
    // signature, which passes the format check and leaves the refusal to the decoder.
    const Case cases[] = {
        {"https://example.com/a.gif", "bad/name.png", Bytes{1},
         "GIF download requires an HTTPS GIPHY GIF URL", false},
        {std::string(kGifLink), "bad/name.gif", Bytes{1},
         std::string(protocol::kAttachmentFilenameError), false},
        {std::string(kGifLink), "cat.png", Bytes{1}, "GIPHY attachments require a GIF filename",
         false},
        {std::string(kGifLink), "cat.gif", png, "GIPHY did not return a GIF image", true},
        {std::string(kGifLink), "cat.gif", Bytes{}, "Attachment must contain 1 byte to 8 MiB",
         true},
        {std::string(kGifLink), "cat.gif", Bytes(5'242'881, 'G'),
         "Image exceeds the 5 MiB download limit", true},
        {std::string(kGifLink), "cat.gif", err(std::string("Image download timed out")),
         "Image download timed out", true},
        {std::string(kGifLink), "cat.gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 0},
         "Invalid GIF image", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The fake's list grows through the whole loop, so each case compares against the count
        // before it.
        const std::size_t calls = fake->started.size();
        const auto prepared = prepare_gif(c.file_name, c.body, c.link);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), c.error);
        EXPECT_EQ(fake->started.size() - calls, c.downloads ? 1u : 0u);
    }
}

// Dividing 1920 x 1080 by 3 fits the width to 640 and keeps the shape at 640 x 360, which is 640 x
// 360 x 4 = 921,600 decoded bytes. The stored file bytes stay those of the full-size image.
TEST_F(PrepareTest, LocalPngKeepsItsBytesAndPreviewsWithinTheStillBox) {
    test::TempDir dir;
    const Bytes png = fx::encode_png(fx::pattern(1920, 1080));
    const auto path = dir.write("wide.png", std::string(png.begin(), png.end()));
    const auto prepared = prepare(AttachmentSource::LocalFile{path.string()});
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)->file_name, "wide.png");
    EXPECT_EQ(*(*prepared)->bytes, png);
    EXPECT_EQ((*prepared)->preview->width, 640u);
    EXPECT_EQ((*prepared)->preview->height, 360u);
    EXPECT_EQ((*prepared)->decoded_bytes(), 921'600u);
    EXPECT_TRUE(fake->started.empty());
}

TEST_F(PrepareTest, LocalFailuresKeepTheirTexts) {
    test::TempDir dir;
    // The name claims PNG but the content is text, so the refusal has to come from the content and
    // not from the extension.
    const auto text = dir.write("notes.png", "not an image");
    const auto bad = prepare(AttachmentSource::LocalFile{text.string()});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), images::decode_text::kNotSupported);
    const auto missing = prepare(AttachmentSource::LocalFile{(dir.path() / "none.png").string()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not inspect attachment file");
}

// The source holds raw pixels without a name or a file format, so the preparation must supply
// both.
TEST_F(PrepareTest, ClipboardImagePreparesAsClipboardPng) {
    const images::RgbaImage image = fx::pattern(30, 20, true);
    const auto prepared = prepare(AttachmentSource::ClipboardImage{image.pixels, 30, 20});
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)->file_name, "clipboard.png");
    const Bytes& bytes = *(*prepared)->bytes;
    ASSERT_GE(bytes.size(), 8u);
    // The eight-byte PNG signature shows that the pixels were encoded.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8),
              (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    // An image of 30 x 20 already fits the preview box, so its pixels must come through unscaled.
    EXPECT_EQ((*prepared)->preview->pixels, image.pixels);
}

TEST_F(PrepareTest, ALocalPreparationWaitsForABlockingPermit) {
    test::TempDir dir;
    const Bytes png = fx::encode_png(fx::pattern(8, 8));
    const auto path = dir.write("small.png", std::string(png.begin(), png.end()));
    std::vector<runtime::Permit> held;
    // Taking every permit leaves the preparation nothing to start its blocking work with.
    for (std::size_t i = 0; i < ATTACHMENT_BLOCKING_PERMITS; ++i)
        held.push_back(ctx.blocking_permits.try_acquire().value());
    const AttachmentSource source = AttachmentSource::LocalFile{path.string()};
    auto task = runtime::spawn(rt, prepare_attachment(ctx, source));
    rt.run_until_idle();
    EXPECT_FALSE(task.is_finished());
    EXPECT_EQ(ctx.blocking_permits.waiting(), 1u);
    // Dropping one permit is what lets the waiting preparation go on.
    held.pop_back();
    const auto prepared = runtime::block_on(rt, task.join());
    // There are two layers: the outer result says that the task ended with a value, the inner one
    // that the preparation succeeded.
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(*prepared) << prepared->error();
    // The permit the preparation used is back, while the test still holds the others.
    EXPECT_EQ(ctx.blocking_permits.available_permits(), 1u);
}

}  // namespace
}  // namespace lorvane::attachments
