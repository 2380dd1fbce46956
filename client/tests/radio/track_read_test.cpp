// The track reader when the file changes between the size check and the read: what was read is
// checked again, and a file growing without end is read no further than the limit plus one byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "lorvane/common/unique_fd.hpp"
#include "support/test_pki.hpp"
#include "upload.hpp"

namespace lorvane::radio {
namespace {

std::uint8_t byte_at(std::uint64_t i) {
    return static_cast<std::uint8_t>(i % 251);
}

void append(const std::string& path, std::uint64_t from, std::uint64_t count) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    std::string bytes(count, '\0');
    for (std::uint64_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(byte_at(from + i));
    out << bytes;
}

TEST(TrackReadTest, AFileChangedAfterItsSizeWasCheckedIsJudgedByWhatIsRead) {
    constexpr std::uint64_t kStart = kMaxTrackBytes - 4;
    const struct {
        const char* what;
        std::uint64_t length_after;  // appended to, or truncated to, before the read
        bool sparse;                 // grown with ftruncate (a hole reads as zeros)
        std::optional<std::string> error;
    } cases[] = {
        {"grows to exactly 24 MiB", kMaxTrackBytes, false, std::nullopt},
        {"grows one byte past 24 MiB", kMaxTrackBytes + 1, false,
         std::string(kAudioFileSizeChanged)},
        {"grows by 64 KiB past 24 MiB", kMaxTrackBytes + 65'536, false,
         std::string(kAudioFileSizeChanged)},
        {"grows to 4 GiB", std::uint64_t{4} << 30, true, std::string(kAudioFileSizeChanged)},
        {"shrinks to nothing", 0, true, std::string(kAudioFileSizeChanged)},
        {"shrinks to one byte", 1, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string path = (dir.path() / "track.ogg").string();
        append(path, 0, kStart);
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        const auto size = check_track_file(fd.get());
        ASSERT_TRUE(size) << size.error();
        EXPECT_EQ(*size, kStart);

        if (c.sparse) {
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.length_after)), 0);
        } else {
            append(path, kStart, c.length_after - kStart);
        }
        const auto bytes = read_track_bytes(fd.get(), *size);
        // Never more than the limit plus one byte was taken from the file.
        EXPECT_LE(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(kMaxTrackBytes + 1));
        if (c.error) {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(bytes) << bytes.error();
        ASSERT_EQ(bytes->size(), c.length_after);
        for (std::uint64_t i : {std::uint64_t{0}, c.length_after / 2, c.length_after - 1})
            EXPECT_EQ((*bytes)[i], byte_at(i)) << "byte " << i;
    }
}

}  // namespace
}  // namespace lorvane::radio
