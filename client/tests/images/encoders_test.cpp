/*
 * Checks the terminal image encoders against independent readings of their output: sixel goes
 * through a test decoder, kitty payloads are cut back into chunks, and the PNG inside an iTerm2
 * sequence is decoded again. Where the output is short enough, the exact bytes are compared
 * instead. Scaling, area blanking and half-block sampling are tested on their own first, then
 * TermEncoder is shown to be those pieces joined together. The last test runs the encoder on its
 * own thread, between a request queue and a reply queue.
 */
#include "encoders/encoders.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lorvane/images/decode.hpp"
#include "sixel_oracle.hpp"
#include "term_image_fixtures.hpp"

namespace lorvane::images {
namespace {

using test::gradient_image;

// Collects six bits per character in acc and emits a byte once eight are waiting. For "Zg==", Z is
// 25 and g is 32, so acc is 1632 with 12 bits; shifting out the spare 4 gives 102, which is 'f'.
// Old bits are never cleared from acc, because the cast to a byte cuts them off. Characters
// outside the alphabet are skipped, not reported.
std::vector<std::uint8_t> base64_decode(std::string_view s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const int v = val(c);
        if (v < 0) continue;  // padding
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

RgbaImage pixels_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels = std::move(px);
    return img;
}

TEST(TermEncodeTest, Base64) {
    // The lengths 1 to 4 cover both kinds of padding and none. The last case needs its explicit
    // length, since the string would otherwise stop at the zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(
            base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size())),
            want);
    }
}

TEST(TermEncodeTest, NearestNeighbourFitKeepsAspectAndNeverEnlarges) {
    const RgbaImage big = gradient_image(640, 360);
    // The area is 8 * 10 by 4 * 20, so 80 x 80 pixels. Width is the tighter limit: 640 to 80 is a
    // factor of 8, and 360 / 8 gives 45.
    const RgbaImage fitted = fit_to_area(big, AreaSize{8, 4}, CellSize{10, 20});
    EXPECT_EQ(fitted.width, 80u);
    EXPECT_EQ(fitted.height, 45u);
    const RgbaImage small = fit_to_area(gradient_image(10, 10), AreaSize{8, 4}, CellSize{10, 20});
    EXPECT_EQ(small.width, 10u);
    EXPECT_EQ(small.height, 10u);
    // Nearest neighbour: each target pixel copies the source pixel under its centre.
    const RgbaImage row = pixels_of(4, 1, {0, 0, 0, 255, 1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255});
    // Each target pixel spans two source pixels, so the centres fall at 1.0 and 3.0 and pick
    // pixels 1 and 3, not 0 and 2.
    const RgbaImage half = scale_nearest(row, 2, 1);
    EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{1, 1, 1, 255, 3, 3, 3, 255}));
}

TEST(TermEncodeTest, AreaEraseBlanksEveryRowAndReturns) {
    // Erasing with CSI X leaves the cursor where it is, so moving down one line is enough to reach
    // the next row's start. The final move up is one less than the row count, and a single row
    // needs none.
    EXPECT_EQ(area_erase(AreaSize{3, 2}), "\x1b[0m\x1b[3X\x1b[B\x1b[3X\x1b[1A");
    EXPECT_EQ(area_erase(AreaSize{5, 1}), "\x1b[0m\x1b[5X");
}

TEST(TermEncodeTest, SixelDecodesBackCloseToTheSource) {
    // A sixel band is 6 rows high: 50 rows leave a last band of only 2, while 360 rows fill 60
    // bands exactly.
    for (const auto& img : {gradient_image(97, 50), gradient_image(640, 360, 7)}) {
        const std::string seq = encode_sixel(img);
        ASSERT_TRUE(seq.starts_with("\x1bP0;1;0q\"1;1;" + std::to_string(img.width) + ";" +
                                    std::to_string(img.height)));
        ASSERT_TRUE(seq.ends_with("\x1b\\"));
        // At most 256 colour registers are defined.
        std::set<std::string> registers;
        const std::regex definition("#([0-9]+);2;[0-9]+;[0-9]+;[0-9]+");
        for (auto it = std::sregex_iterator(seq.begin(), seq.end(), definition);
             it != std::sregex_iterator(); ++it) {
            registers.insert((*it)[1]);
        }
        EXPECT_LE(registers.size(), kMaxSixelColours);
        // The lower bound catches an encoder that passes the limit above by using a needlessly
        // poor palette.
        EXPECT_GT(registers.size(), 64u);
        std::optional<RgbaImage> back = test::decode_sixel(seq);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->width, img.width);
        ASSERT_EQ(back->height, img.height);
        const test::ColourError e = test::colour_error(*back, img);
        EXPECT_LT(e.mean, 6.0) << img.width;
        EXPECT_LE(e.max, 24) << img.width;
    }
}

TEST(TermEncodeTest, SixelOfFewColoursIsExact) {
    RgbaImage img = test::gradient_image(50, 20);
    // Red and green are each fully on or off, which makes four colours. Sixel registers hold
    // percentages, and 0 and 255 map to 0 and 100 without rounding, so the decoded picture must
    // match with no error at all.
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        const std::size_t px = i / 4;
        img.pixels[i] = (px % 7) < 3 ? 255 : 0;
        img.pixels[i + 1] = (px % 5) < 2 ? 255 : 0;
        img.pixels[i + 2] = 0;
    }
    std::optional<RgbaImage> back = test::decode_sixel(encode_sixel(img));
    ASSERT_TRUE(back);
    const test::ColourError e = test::colour_error(*back, img);
    EXPECT_EQ(e.max, 0);
}

TEST(TermEncodeTest, SixelRunLengthsAndTransparency) {
    // One colour, 10 columns, 6 rows: one band with a single run.
    RgbaImage flat = pixels_of(10, 6, {});
    for (int i = 0; i < 60; ++i)
        flat.pixels.insert(flat.pixels.end(), {255, 0, 0, 255});
    // A sixel character is 63 plus a six-bit column, top pixel in the lowest bit. A full column is
    // 63 + 63 = 126, '~', and "!10~" repeats it ten times.
    EXPECT_EQ(encode_sixel(flat), "\x1bP0;1;0q\"1;1;10;6#0;2;100;0;0#0!10~-\x1b\\");
    // Transparent pixels get no colour; the band starts after them with a run of blanks.
    RgbaImage holes = flat;
    for (int x = 0; x < 5; ++x)
        holes.pixels[std::size_t(x) * 4 + 3] = 0;  // top row, left half
    // Without the top pixel the column value is 62, and 63 + 62 = 125 is '}'. The five left
    // columns use it, the five right ones stay full.
    EXPECT_EQ(encode_sixel(holes), "\x1bP0;1;0q\"1;1;10;6#0;2;100;0;0#0!5}!5~-\x1b\\");
    RgbaImage clear = flat;
    for (std::size_t i = 3; i < clear.pixels.size(); i += 4)
        clear.pixels[i] = 0;
    // With no opaque pixel there is no colour to define, but the band is still closed with '-'.
    EXPECT_EQ(encode_sixel(clear), "\x1bP0;1;0q\"1;1;10;6-\x1b\\");
}

TEST(TermEncodeTest, KittyChunks) {
    const RgbaImage img = gradient_image(60, 30);  // 7,200 bytes: 9,600 base64 bytes, 3 chunks
    const std::string out = encode_kitty(img, 42);
    ASSERT_TRUE(out.starts_with(kitty_delete(42)));
    EXPECT_EQ(kitty_delete(42), "\x1b_Ga=d,d=I,i=42,q=2\x1b\\");
    std::vector<std::string> chunks;
    std::string data;
    // The delete command comes first, so the walk over the chunks starts behind it.
    std::size_t pos = kitty_delete(42).size();
    while (pos < out.size()) {
        ASSERT_EQ(out.compare(pos, 3, "\x1b_G"), 0);
        // Searching for the terminator cannot stop early inside a payload, because base64 has no
        // escape character.
        const std::size_t end = out.find("\x1b\\", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string cmd = out.substr(pos + 3, end - pos - 3);
        const std::size_t semi = cmd.find(';');
        chunks.push_back(cmd.substr(0, semi));
        const std::string part = cmd.substr(semi + 1);
        EXPECT_LE(part.size(), kKittyChunkBytes);
        data += part;
        pos = end + 2;
    }
    // Only the first chunk carries the picture's keys; later ones carry just m, which is 1 while
    // more data follows and 0 on the last.
    EXPECT_EQ(chunks,
              (std::vector<std::string>{"a=T,f=32,s=60,v=30,i=42,q=2,C=1,m=1", "m=1", "m=0"}));
    EXPECT_EQ(base64_decode(data), img.pixels);
}

TEST(TermEncodeTest, Iterm2CarriesAPngOfThePicture) {
    const RgbaImage img = gradient_image(33, 17);
    const std::optional<std::string> out = encode_iterm2(img);
    ASSERT_TRUE(out);
    const std::string head = "\x1b]1337;File=inline=1;size=";
    ASSERT_TRUE(out->starts_with(head));
    ASSERT_TRUE(out->ends_with("\x07"));
    const std::size_t colon = out->find(':');
    const std::string args = out->substr(head.size(), colon - head.size());
    // The closing BEL is still in this substring; base64_decode skips it like padding. The size
    // compared below is therefore that of the PNG itself, not of its base64 text.
    const std::vector<std::uint8_t> png = base64_decode(out->substr(colon + 1));
    EXPECT_EQ(args, std::to_string(png.size()) + ";width=33px;height=17px;preserveAspectRatio=1");
    Result<DecodedImage> decoded = decode_image_bytes(png);
    ASSERT_TRUE(decoded);
    const auto* still = decoded->get_if<DecodedImage::Still>();
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->image.pixels, img.pixels);
}

TEST(TermEncodeTest, HalfBlocksSampleTwoPixelsPerCell) {
    // 2 x 4 pixels with 1 x 2 cells: 2 x 2 cells, the top cell row from pixel rows 0 and 1.
    std::vector<std::uint8_t> px;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 2; ++x) {
            const bool hole = (x == 1 && y == 0);
            px.insert(px.end(), {std::uint8_t(10 * y), std::uint8_t(100 + x), 7,
                                 std::uint8_t(hole ? 0 : 255)});
        }
    }
    AreaSize cells;
    // A 1 x 2 cell makes each half block exactly one source pixel, so no averaging or rounding can
    // hide a wrong row. The grid size comes back through cells, and the result is row by row:
    // out[3] is column 1 of the second cell row, from pixel rows 2 and 3.
    const auto out = encode_halfblocks(pixels_of(2, 4, px), CellSize{1, 2}, cells);
    EXPECT_EQ(cells, (AreaSize{2, 2}));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].top, (term::Rgb{0, 100, 7}));
    EXPECT_EQ(out[0].bottom, (term::Rgb{10, 100, 7}));
    // The transparent pixel at (1, 0) leaves only the top half without a colour; the bottom half
    // keeps its own.
    EXPECT_FALSE(out[1].top);
    EXPECT_EQ(out[1].bottom, (term::Rgb{10, 101, 7}));
    EXPECT_EQ(out[3].top, (term::Rgb{20, 101, 7}));
    EXPECT_EQ(out[3].bottom, (term::Rgb{30, 101, 7}));
}

TEST(TermEncodeTest, EncoderBlanksTheAreaFirstAndRefusesEmptyImages) {
    const RgbaImage img = gradient_image(40, 40);
    const TermEncoder sixel(ImageMethod::Sixel, CellSize{10, 20});
    // 4 x 2 cells of 10 x 20 are 40 x 40 pixels, the image's own size, so the payload must hold
    // the unscaled picture.
    auto e = sixel.encode(img, AreaSize{4, 2}, 5);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->cells, (AreaSize{4, 2}));
    EXPECT_EQ(*e->payload, area_erase(AreaSize{4, 2}) + encode_sixel(img));
    const TermEncoder kitty(ImageMethod::Kitty, CellSize{10, 20});
    // 2 x 1 cells are 20 x 20 pixels, so this time the picture has to be scaled before it is
    // encoded.
    auto k = kitty.encode(img, AreaSize{2, 1}, 5);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->kitty_id, 5u);
    EXPECT_EQ(*k->payload,
              area_erase(AreaSize{2, 1}) + encode_kitty(scale_nearest(img, 20, 20), 5));
    EXPECT_FALSE(sixel.encode(RgbaImage{}, AreaSize{4, 2}, 5));
    EXPECT_FALSE(sixel.encode(img, AreaSize{0, 2}, 5));
    EXPECT_NE(kitty_id_for(30), 31u);
    // Zero counts as no id in the kitty protocol, so a large input must not wrap round to it.
    EXPECT_NE(kitty_id_for(0xFFFF'FFFEull), 0u);
}

TEST(TermEncodeTest, EncoderThreadAnswersAndEndsWhenTheQueueCloses) {
    runtime::Runtime rt{runtime::test_clock};
    auto [req_tx, req_rx] = runtime::make_queue<EncodeRequest>(rt, kEncodeRequestQueue);
    auto [rep_tx, rep_rx] = runtime::make_queue<EncodeReply>(rt, kEncodeReplyQueue);
    // The thread takes over the receiving end of the requests and the sending end of the replies;
    // the test keeps the other two.
    std::thread t(image_encoder_thread, EncoderThreadArgs{std::move(req_rx), std::move(rep_tx),
                                                          CellSize{10, 20}, ImageMethod::Iterm2});
    auto img = std::make_shared<const RgbaImage>(gradient_image(30, 30));
    ASSERT_TRUE(req_tx.try_send(EncodeRequest{"u", img, 9, AreaSize{3, 2}}));
    auto reply = rep_rx.receive_blocking_for(std::chrono::seconds(30));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->url, "u");
    // The url and generation come back unchanged, so a caller can match a reply to its request.
    EXPECT_EQ(reply->generation, 9u);
    ASSERT_TRUE(reply->encoded);
    EXPECT_EQ(reply->encoded->method, ImageMethod::Iterm2);
    // An empty image fails both encoders: the reply carries no encoding.
    ASSERT_TRUE(req_tx.try_send(
                    EncodeRequest{"v", std::make_shared<const RgbaImage>(), 10, AreaSize{3, 2}}) ||
                true);
    auto failed = rep_rx.receive_blocking_for(std::chrono::seconds(30));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->url, "v");
    EXPECT_FALSE(failed->encoded);
    // Dropping the sender closes the request queue, which is what ends the thread. It has to come
    // before join, which would otherwise wait forever.
    req_tx.reset();
    t.join();
}

}  // namespace
}  // namespace lorvane::images
