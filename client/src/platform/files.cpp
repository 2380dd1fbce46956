#include "lorvane/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lorvane/common/unique_fd.hpp"

namespace lorvane::platform {

std::string errno_reason(int err) {
    char buf[256];
    // GNU strerror_r: the text may or may not be in buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return std::string(text);
}

Result<std::string, FileReadError> read_small_file(const std::filesystem::path& path,
                                                   std::size_t cap) {
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int e = errno;
        return err(FileReadError{e == ENOENT, errno_reason(e)});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(FileReadError{false, errno_reason(errno)});
    if (!S_ISREG(st.st_mode)) return err(FileReadError{false, std::string(kNotARegularFile)});
    if (static_cast<std::uint64_t>(st.st_size) > cap) {
        return err(FileReadError{false, std::string(kFileTooLarge)});
    }
    // One byte past the cap: a file that grew after fstat is still refused.
    std::string text(cap + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(FileReadError{false, errno_reason(errno)});
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > cap) return err(FileReadError{false, std::string(kFileTooLarge)});
    text.resize(used);
    return text;
}

}  // namespace lorvane::platform
