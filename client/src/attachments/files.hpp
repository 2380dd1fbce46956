// Local image files and clipboard images: the file name and bytes an attachment starts from.
// Everything here blocks; preparation runs it on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/attachments/records.hpp"
#include "lorvane/common/result.hpp"

namespace lorvane::runtime {
class Permit;
}

namespace lorvane::attachments {

inline constexpr std::string_view kFileNameNotUtf8 = "Attachment filename must be valid UTF-8";
inline constexpr std::string_view kNotImageExtension =
    "Attachments must be PNG, JPEG, WebP, or GIF files";
inline constexpr std::string_view kCannotInspectFile = "Could not inspect attachment file";
inline constexpr std::string_view kNotRegularFile = "Attachment must be a regular file";
inline constexpr std::string_view kCannotOpenFile = "Could not open attachment file";
inline constexpr std::string_view kChangedWhileOpening =
    "Attachment changed while opening; choose it again";
inline constexpr std::string_view kCannotReadFile = "Could not read attachment file";
inline constexpr std::string_view kGoneWhileReading = "Attachment changed while reading";
inline constexpr std::string_view kChangedWhileReading =
    "Attachment changed while reading; choose it again";
inline constexpr std::string_view kClipboardTooManyPixels =
    "Clipboard image exceeds the 16 megapixel limit";
inline constexpr std::string_view kClipboardInvalidDimensions =
    "Clipboard image dimensions or pixel data are invalid";
inline constexpr std::string_view kClipboardPixelsInvalid = "Clipboard image pixel data is invalid";
inline constexpr std::string_view kClipboardEncodeFailed =
    "Clipboard image could not be encoded within the 8 MiB limit";
inline constexpr std::string_view kClipboardFileName = "clipboard.png";
inline constexpr std::string_view kLimitedBufferFull = "attachment size limit";
inline constexpr std::string_view kUrlNotReadLocally =
    "internal error: entered unreachable code: URLs are downloaded asynchronously";

// What is compared of a file while it is opened and read. On this platform a "regular" file is
// what stat calls one (links followed); creation is the birth time where the file system keeps
// one, else the status-change time.
struct FileMetadata {
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t created_ns = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const FileMetadata&) const = default;
};

// A file name and its bytes.
struct LocalAttachment {
    std::string file_name;
    std::vector<std::uint8_t> bytes;
};

// A regular file of 1 to 8 MiB.
Result<void> check_attachment_metadata(const FileMetadata& metadata);
// Both regular, with equal size, creation and modification times.
bool same_file_version(const FileMetadata& a, const FileMetadata& b);

// The file name of a path (its last component, "." components ignored); none for a path that
// ends in ".." or names no component.
std::optional<std::string_view> attachment_file_name(std::string_view path);

// Reads a local image file that stays the same while it is checked, opened and read. Opened
// without blocking, so a FIFO or device swapped in for the file never stalls the thread.
Result<LocalAttachment> open_attachment_file(std::string_view path);

// The bounds of a clipboard image, checked before any encoding work.
Result<void> check_clipboard_image(std::uint64_t width, std::uint64_t height,
                                   std::size_t pixel_bytes);

// A clipboard image as "clipboard.png" and its PNG bytes (at most 8 MiB).
Result<LocalAttachment> encode_clipboard_png(std::uint64_t width, std::uint64_t height,
                                             std::span<const std::uint8_t> pixels);

// The blocking task of a local or clipboard preparation; gives `permit` back when it ends.
Result<LocalAttachment> read_local_attachment(const AttachmentSource& source,
                                              runtime::Permit permit);

// An in-memory sink of at most 8 MiB: a write that would pass the limit is refused whole.
class LimitedBuffer {
public:
    // Writes at the position and advances it; the gap up to the position is zero-filled.
    Result<void> write(std::span<const std::uint8_t> bytes);
    void seek(std::uint64_t position) { position_ = position; }
    std::uint64_t position() const { return position_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() && { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

}  // namespace lorvane::attachments
