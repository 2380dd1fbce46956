/*
 * Checks the clipboard at two levels: rules that need no process, and reads and copies that run
 * through child programs. The commands are given as three argument lists, in the order copy, text
 * paste and PNG paste, and an empty copy list sends the text to the terminal writer instead. The
 * fixture collects that writer's output in a string and drives each operation to its end with
 * block_on(). The last test moves a test clock by hand, so the time limit passes without real
 * waiting.
 */
#include "lorvane/platform/clipboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"

namespace lorvane::platform {
namespace {

using namespace std::chrono_literals;

// A 2x1 RGBA PNG: one red opaque pixel, one green half-transparent one.
const std::vector<std::uint8_t> kPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4,
    0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00, 0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
    0xcf, 0xc0, 0xf0, 0x1f, 0x08, 0x1b, 0x00, 0x10, 0x79, 0x03, 0x7e, 0x7d, 0x63, 0xce, 0xd7,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Overwrites the big-endian width at bytes 16 to 19 and height at 20 to 23, after the 8-byte
// signature and the chunk's length and type. A width of 9000 becomes 00 00 23 28. The checksum and
// pixel data stay those of the 2x1 image, so only the header of the result is usable.
std::vector<std::uint8_t> with_size(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> p = kPng;
    for (int i = 0; i < 4; ++i) {
        p[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
        p[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    return p;
}

TEST(ClipboardRules, ReadsThePngHeader) {
    const auto size = png_header_size(kPng);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 2u);
    EXPECT_EQ(size->height, 1u);
    // The height ends at byte 24, so 23 bytes are one too few.
    EXPECT_FALSE(png_header_size(std::vector<std::uint8_t>(kPng.begin(), kPng.begin() + 23)));
    std::vector<std::uint8_t> not_png = kPng;
    not_png[1] = 'X';
    EXPECT_FALSE(png_header_size(not_png));
}

TEST(ClipboardRules, AttachmentLimits) {
    // The first two cases lie on either side of 16 million pixels: 8192 x 1953 is 15,998,976 and
    // 4000 x 4001 is 16,004,000. The 8193 x 1 image has few pixels and is refused for its side
    // alone. A 2x2 image needs exactly 16 bytes, so 17 and 15 both fail.
    EXPECT_TRUE(clipboard_image_fits(8192, 1953, 8192ull * 1953 * 4));
    EXPECT_FALSE(clipboard_image_fits(4000, 4001, 4000ull * 4001 * 4));
    EXPECT_FALSE(clipboard_image_fits(8193, 1, 8193 * 4));
    EXPECT_FALSE(clipboard_image_fits(0, 10, 0));
    EXPECT_FALSE(clipboard_image_fits(2, 2, 17));
    EXPECT_FALSE(clipboard_image_fits(2, 2, 15));
}

TEST(ClipboardRules, Osc52AndToolChoice) {
    // Lengths of 5, 3 and 1 bytes cover base64 with one, no and two padding characters.
    EXPECT_EQ(osc52_sequence("hello"), "\x1b]52;c;aGVsbG8=\x1b\\");
    EXPECT_EQ(osc52_sequence("hi!"), "\x1b]52;c;aGkh\x1b\\");
    EXPECT_EQ(osc52_sequence("h"), "\x1b]52;c;aA==\x1b\\");
    // Wayland wins when both displays are set, and an empty variable counts as unset.
    EXPECT_EQ(choose_clipboard_tool("wayland-0", ":0"), ClipboardTool::Wayland);
    EXPECT_EQ(choose_clipboard_tool("", ":0"), ClipboardTool::X11);
    EXPECT_EQ(choose_clipboard_tool(nullptr, nullptr), ClipboardTool::Terminal);
    EXPECT_TRUE(clipboard_commands(ClipboardTool::Terminal).copy.empty());
    EXPECT_EQ(clipboard_commands(ClipboardTool::X11).paste_png.front(), "xclip");
}

// Clipboards whose children are ordinary programs standing in for wl-paste and xclip.
class Children : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp() replaces the X characters in place.
        char tmpl[] = "/tmp/lorvane-clip-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The writer captures the fixture, so a clipboard made here must not outlive it. Returning
    // true reports the write as done.
    std::unique_ptr<Clipboard> with(ClipboardCommands c) {
        return make_clipboard_with(rt_, std::move(c), [this](std::string_view b) {
            written_ += b;
            return true;
        });
    }
    std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const auto p = dir_ / name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before a child opens it.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }

    runtime::Runtime rt_;
    std::filesystem::path dir_;
    std::string written_;
};

TEST_F(Children, TextIsReadUpToItsFirstNulAndMustBeUtf8) {
    // The doubled backslashes reach printf as octal escapes, and it writes the bytes c3 a9 and a
    // NUL. The byte \377 further down can occur nowhere in UTF-8.
    auto c = with({{}, {"printf", "caf\\303\\251\\000tail"}, {}});
    auto text = runtime::block_on(rt_, c->get_text());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "caf\xc3\xa9");
    auto bad = with({{}, {"printf", "\\377"}, {}});
    EXPECT_FALSE(runtime::block_on(rt_, bad->get_text()).ok());
}

TEST_F(Children, FailingMissingOrOverlongChildrenFail) {
    // The temporary clipboard lives until the end of the full expression, so it is still there
    // while block_on() runs the read.
    EXPECT_FALSE(runtime::block_on(rt_, with({{}, {"false"}, {}})->get_text()).ok());
    EXPECT_FALSE(
        runtime::block_on(rt_, with({{}, {"lorvane-no-such-program"}, {}})->get_text()).ok());
    // More than the text cap: refused, the child is stopped.
    EXPECT_FALSE(
        runtime::block_on(rt_, with({{}, {"head", "-c", "2000000", "/dev/zero"}, {}})->get_text())
            .ok());
}

TEST_F(Children, ThePngIsDecodedToRgba) {
    auto c = with({{}, {}, {"cat", file("a.png", kPng)}});
    auto img = runtime::block_on(rt_, c->get_image());
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->width, 2u);
    EXPECT_EQ(img->height, 1u);
    // Green stays 255 beside alpha 128, so the colours are not premultiplied.
    EXPECT_EQ(img->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 128}));
}

TEST_F(Children, AnOversizedPngIsMeasuredButNeverDecoded) {
    // The read succeeds with the header's size and no pixels. The size rule then refuses the
    // image, because 9000 is over the side limit.
    auto c = with({{}, {}, {"cat", file("big.png", with_size(9000, 10))}});
    auto img = runtime::block_on(rt_, c->get_image());
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->width, 9000u);
    EXPECT_TRUE(img->rgba.empty());
    EXPECT_FALSE(clipboard_image_fits(img->width, img->height, img->rgba.size()));
}

TEST_F(Children, CopyFeedsTheChildOrWritesOsc52) {
    const auto out = dir_ / "copied";
    auto c = with({{"tee", out.string()}, {}, {}});
    ASSERT_TRUE(runtime::block_on(rt_, c->set_text("copied text")).ok());
    // The file is read right after the copy reports success, so the child must have written
    // everything by then.
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "copied text");

    // Without commands a copy still works through the escape sequence, but a read has nothing to
    // ask and fails.
    auto term = with({});
    ASSERT_TRUE(runtime::block_on(rt_, term->set_text("hi!")).ok());
    EXPECT_EQ(written_, "\x1b]52;c;aGkh\x1b\\");
    EXPECT_FALSE(runtime::block_on(rt_, term->get_text()).ok());
}

TEST_F(Children, AChildSeesNoneOfTheProgramsOtherDescriptors) {
    // A connection socket without close-on-exec, as the network library opens them: a copy
    // child that lives on (wl-copy and xclip serve the selection) must not hold it open.
    const int inherited = ::dup2(::open("/dev/null", O_RDONLY), 200);
    ASSERT_EQ(inherited, 200);
    // dup2() leaves close-on-exec off on the new descriptor; with the flag set, exec would close
    // it and the test would prove nothing.
    ASSERT_EQ(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
    auto c = with({{}, {"ls", "/proc/self/fd"}, {}});
    auto listed = runtime::block_on(rt_, c->get_text());
    ::close(inherited);
    ASSERT_TRUE(listed.ok());
    std::istringstream fds(*listed);
    std::vector<std::string> names;
    for (std::string fd; fds >> fd;)
        names.push_back(fd);
    // Standard output must be listed, or an empty listing would pass the next check.
    EXPECT_NE(std::find(names.begin(), names.end(), "1"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "200"), names.end());
}

TEST_F(Children, ACopyChildThatStopsReadingFailsTheCopyOnly) {
    // More than a pipe holds, to a child that exits without reading: the program must not be
    // killed by the broken pipe.
    auto c = with({{"true"}, {}, {}});
    // Both children can exit with status 0, so the failure has to come from the unfinished write.
    // This one reads nothing, while head takes 10 bytes first and breaks the pipe later.
    EXPECT_FALSE(runtime::block_on(rt_, c->set_text(std::string(4 << 20, 'x'))).ok());
    auto again = with({{"head", "-c", "10"}, {}, {}});
    EXPECT_FALSE(runtime::block_on(rt_, again->set_text(std::string(4 << 20, 'y'))).ok());
}

TEST(ClipboardTimeLimit, AChildThatHangsIsGivenUpOnTheRuntimeClock) {
    runtime::Runtime rt{runtime::TestClock{}};
    auto c = make_clipboard_with(rt, {{}, {"sleep", "30"}, {}}, nullptr);
    auto task = runtime::spawn(rt, c->get_text());
    // Lets the task start its child and reach its wait before the clock moves.
    rt.run_until_idle();
    EXPECT_FALSE(task.is_finished());
    rt.advance(kClipboardTimeLimit);
    rt.run_until_idle();
    ASSERT_TRUE(task.is_finished());
    auto r = task.take_result();
    // The outer result says that the task itself ran to its end; the inner one is the clipboard's
    // answer and must be a failure.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->ok());
}

}  // namespace
}  // namespace lorvane::platform
