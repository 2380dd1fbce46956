// Reading a file named by the user: opened without waiting (a FIFO or a device never hangs
// the program), refused unless it is a regular file, and read with a size cap.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "lorvane/common/result.hpp"

namespace lorvane::platform {

inline constexpr std::size_t kMaxSmallFileBytes = 1024 * 1024;

inline constexpr std::string_view kNotARegularFile = "not a regular file";
inline constexpr std::string_view kFileTooLarge = "file is larger than 1 MiB";

struct FileReadError {
    bool not_found = false;  // nothing exists at the path
    std::string reason;      // the system's text, or one of the texts above
};

// The whole content of a regular file of at most `cap` bytes.
Result<std::string, FileReadError> read_small_file(const std::filesystem::path& path,
                                                   std::size_t cap = kMaxSmallFileBytes);

// The system's text of an errno value ("Permission denied").
std::string errno_reason(int err);

}  // namespace lorvane::platform
