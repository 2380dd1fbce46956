// Local attachment files and clipboard images.
#include "files.hpp"

#include <spng.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fixtures.hpp"
#include "lorvane/attachments/paths.hpp"
#include "lorvane/images/decode.hpp"
#include "lorvane/protocol/attachment.hpp"
#include "support/test_pki.hpp"

namespace lorvane::attachments {
namespace {

namespace fx = images::fixtures;

// Byte i is i * 31 cut to 8 bits, so byte 9 is 279 - 256 = 23. Neighbouring bytes differ, which
// makes a shifted or shortened read show up in a comparison.
std::string write_file(const test::TempDir& dir, const std::string& name, std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>(i * 31);
    return dir.write(name, content).string();
}

// Both ends are included: 8 MiB is 8 x 1024 x 1024 = 8,388,608 bytes, and one byte more is refused
// with the same message an empty file gets.
TEST(CheckAttachmentSize, AcceptsOneByteToEightMiB) {
    EXPECT_FALSE(check_attachment_size(0));
    EXPECT_TRUE(check_attachment_size(1));
    EXPECT_TRUE(check_attachment_size(8'388'608));
    const auto over = check_attachment_size(8'388'609);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Attachment must contain 1 byte to 8 MiB");
}

TEST(FileMetadataChecks, RegularFilesOfAllowedSizeOnly) {
    EXPECT_TRUE(check_attachment_metadata({true, 10, 1, 2}));
    // This differs from the accepted metadata in its first flag alone, so the refusal comes from
    // the file type and not from the size.
    const auto directory = check_attachment_metadata({false, 10, 1, 2});
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "Attachment must be a regular file");
    const auto empty = check_attachment_metadata({true, 0, 1, 2});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Attachment must contain 1 byte to 8 MiB");
}

TEST(FileMetadataChecks, SameVersionComparesSizeAndBothTimes) {
    // Each comparison below changes one field of this record, so a field left out of the check
    // would make one of them fail.
    const FileMetadata base{true, 10, 100, 200};
    EXPECT_TRUE(same_file_version(base, base));
    EXPECT_FALSE(same_file_version(base, {true, 11, 100, 200}));
    EXPECT_FALSE(same_file_version(base, {true, 10, 101, 200}));
    EXPECT_FALSE(same_file_version(base, {true, 10, 100, 201}));
    EXPECT_FALSE(same_file_version(base, {false, 10, 100, 200}));
    // Two equal records still do not count as the same version when neither is a regular file, so
    // this is more than a field by field comparison.
    EXPECT_FALSE(same_file_version({false, 10, 100, 200}, {false, 10, 100, 200}));
}

TEST(AttachmentFileName, LastComponentOrNone) {
    EXPECT_EQ(attachment_file_name("/tmp/cat.png"), "cat.png");
    EXPECT_EQ(attachment_file_name("cat.png"), "cat.png");
    // A trailing slash or "/." is skipped and the component before it is used. A path that ends in
    // "..", or is only a root or ".", has no name to give.
    EXPECT_EQ(attachment_file_name("dir/cat.png/."), "cat.png");
    EXPECT_EQ(attachment_file_name("dir/cat.png/"), "cat.png");
    EXPECT_EQ(attachment_file_name("dir/.."), std::nullopt);
    EXPECT_EQ(attachment_file_name("/"), std::nullopt);
    EXPECT_EQ(attachment_file_name("."), std::nullopt);
    EXPECT_EQ(attachment_file_name(""), std::nullopt);
}

TEST(OpenAttachmentFile, ReadsAnImageFileUnchanged) {
    test::TempDir dir;
    // The upper-case extension is accepted, and the name comes back with its case unchanged.
    const std::string path = write_file(dir, "cat.PNG", 1000);
    const auto read = open_attachment_file(path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->file_name, "cat.PNG");
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(read->bytes, expected);
}

// None of these files exist. Just the last case, whose name is acceptable, reaches the file system
// and gets the inspection error; the others get a name error first.
TEST(OpenAttachmentFile, RefusesBadNamesBeforeTouchingTheFile) {
    test::TempDir dir;
    struct Case {
        std::string path;
        std::string error;
    };
    // The name is 134 characters long with an allowed extension, so its length is what gets it
    // refused.
    const std::string long_name = std::string(130, 'a') + ".png";
    // A path ending in ".." has no file name and shares the UTF-8 message; the byte 0xFF never
    // occurs in UTF-8. Only the last extension counts, so cat.gif.txt is refused, and ".png" alone
    // is a name without an extension.
    const Case cases[] = {
        {(dir.path() / "x" / "..").string(), "Attachment filename must be valid UTF-8"},
        {(dir.path() / "bad\xff.png").string(), "Attachment filename must be valid UTF-8"},
        {(dir.path() / long_name).string(), std::string(protocol::kAttachmentFilenameError)},
        {(dir.path() / "cat.gif.txt").string(),
         "Attachments must be PNG, JPEG, WebP, or GIF files"},
        {(dir.path() / ".png").string(), "Attachments must be PNG, JPEG, WebP, or GIF files"},
        {(dir.path() / "missing.jpeg").string(), "Could not inspect attachment file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto read = open_attachment_file(c.path);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
}

// The three names have allowed extensions, so the size alone decides: 0 bytes, one byte over the
// limit, and exactly the limit.
TEST(OpenAttachmentFile, SizeLimitsAreExact) {
    test::TempDir dir;
    const auto empty = open_attachment_file(write_file(dir, "empty.webp", 0));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Attachment must contain 1 byte to 8 MiB");
    const auto over = open_attachment_file(write_file(dir, "over.jpeg", 8'388'609));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Attachment must contain 1 byte to 8 MiB");
    const auto exact = open_attachment_file(write_file(dir, "exact.gif", 8'388'608));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->bytes.size(), 8'388'608u);
}

TEST(OpenAttachmentFile, RefusesWhatIsNotARegularFile) {
    test::TempDir dir;
    // The folder's name would pass the extension check, so the refusal has to come from its file
    // type.
    std::filesystem::create_directory(dir.path() / "folder.png");
    const auto folder = open_attachment_file((dir.path() / "folder.png").string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Attachment must be a regular file");

    // A FIFO with no writer would block an ordinary open for ever; it is refused at once.
    const auto fifo = dir.path() / "pipe.png";
    // The pipe must exist, or the open would fail with the inspection error instead of the one
    // expected below.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto piped = open_attachment_file(fifo.string());
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error(), "Attachment must be a regular file");
}

TEST(OpenAttachmentFile, FollowsALinkToARegularFile) {
    test::TempDir dir;
    const std::string target = write_file(dir, "real.png", 64);
    std::filesystem::create_symlink(target, dir.path() / "link.png");
    const auto read = open_attachment_file((dir.path() / "link.png").string());
    ASSERT_TRUE(read) << read.error();
    // The name is taken from the path the caller gave, while the bytes come from the file the link
    // points to.
    EXPECT_EQ(read->file_name, "link.png");
    EXPECT_EQ(read->bytes.size(), 64u);
}

TEST(LimitedBuffer, WritesWholeOrNothingWithinEightMiB) {
    LimitedBuffer buffer;
    const std::vector<std::uint8_t> three = {1, 2, 3};
    ASSERT_TRUE(buffer.write(three));
    // Seeking past the end is allowed. The next write fills the gap at 3 and 4 with zeros, giving
    // 3 + 2 + 3 = 8 bytes.
    buffer.seek(5);
    ASSERT_TRUE(buffer.write(three));
    EXPECT_EQ(buffer.bytes(), (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 1, 2, 3}));
    // A write inside the data overwrites in place: the size stays 8 and the position moves from 1
    // to 2.
    buffer.seek(1);
    ASSERT_TRUE(buffer.write(std::vector<std::uint8_t>{9}));
    EXPECT_EQ(buffer.bytes().size(), 8u);
    EXPECT_EQ(buffer.bytes()[1], 9);
    EXPECT_EQ(buffer.position(), 2u);

    // 8,388,606 + 3 ends one byte past the limit. The write is refused whole: no part of it is
    // stored, no gap is filled and the position stays.
    buffer.seek(8'388'606);
    const auto refused = buffer.write(three);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "attachment size limit");
    EXPECT_EQ(buffer.bytes().size(), 8u);
    EXPECT_EQ(buffer.position(), 8'388'606u);
    // Two bytes from the same position end exactly at 8,388,608, so they are accepted.
    ASSERT_TRUE(buffer.write(std::vector<std::uint8_t>{7, 7}));
    EXPECT_EQ(buffer.bytes().size(), 8'388'608u);

    // Position plus length would wrap around to 2 here, so a plain sum compared with the limit
    // would let the write through.
    buffer.seek(std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(buffer.write(three));
}

TEST(ClipboardImage, BoundsAreCheckedBeforeEncoding) {
    struct Case {
        std::uint64_t width, height;
        std::size_t bytes;
        std::optional<std::string_view> error;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // 4000 x 4000 is exactly 16,000,000 pixels and passes. A zero side, or a product too big for
    // 64 bits, gets the pixel message. 8193 x 1 has few pixels and the right byte count, so its
    // side length is refused. 10 x 10 needs exactly 400 bytes, so 399 and 401 both fail.
    const Case cases[] = {
        {4000, 4000, 64'000'000, std::nullopt},
        {4001, 4000, 64'016'000, kClipboardTooManyPixels},
        {0, 10, 0, kClipboardTooManyPixels},
        {kMax, 2, 0, kClipboardTooManyPixels},
        {8193, 1, 8193 * 4, kClipboardInvalidDimensions},
        {1, 8193, 8193 * 4, kClipboardInvalidDimensions},
        {10, 10, 399, kClipboardInvalidDimensions},
        {10, 10, 401, kClipboardInvalidDimensions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto checked = check_clipboard_image(c.width, c.height, c.bytes);
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *c.error);
        }
    }
    // The table compares against the constants themselves, so their wording is fixed separately
    // here.
    EXPECT_EQ(kClipboardTooManyPixels, "Clipboard image exceeds the 16 megapixel limit");
    EXPECT_EQ(kClipboardInvalidDimensions, "Clipboard image dimensions or pixel data are invalid");
    // The encoder runs the bounds check itself: 2 x 2 pixels need 16 bytes and get 15.
    const auto short_pixels = encode_clipboard_png(2, 2, std::vector<std::uint8_t>(15));
    ASSERT_FALSE(short_pixels);
    EXPECT_EQ(short_pixels.error(), kClipboardInvalidDimensions);
}

TEST(ClipboardImage, EncodesAPngThatDecodesToTheSamePixels) {
    const images::RgbaImage image = fx::pattern(37, 21, true);
    const auto encoded = encode_clipboard_png(37, 21, image.pixels);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(encoded->file_name, "clipboard.png");
    // PNG is lossless, so decoding must give back the same pixels. Comparing those, not the file
    // bytes, leaves the compression settings free to change.
    const auto decoded = images::decode_image_bytes(encoded->bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    const auto* still = decoded->get_if<images::DecodedImage::Still>();
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->image.width, 37u);
    EXPECT_EQ(still->image.height, 21u);
    EXPECT_EQ(still->image.pixels, image.pixels);
}

TEST(ClipboardImage, NoiseBeyondEightMiBOfPngIsRefused) {
    // 2400 x 1000 random pixels: 9.6 MB that deflate cannot shrink.
    std::vector<std::uint8_t> noise(2400 * 1000 * 4);
    // The fixed seed gives the same noise on each run. At 2.4 million pixels the image passes the
    // bounds check, so the refusal comes from the size of the encoded output.
    std::mt19937 rng(7);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(rng());
    const auto encoded = encode_clipboard_png(2400, 1000, noise);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), "Clipboard image could not be encoded within the 8 MiB limit");
}

}  // namespace
}  // namespace lorvane::attachments
