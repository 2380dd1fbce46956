/*
 * Turns a local image file or raw clipboard pixels into a file name and a bounded byte vector.
 * read_local_attachment picks the route by the kind of source and holds the permit until the work
 * ends. The file route checks the name, then compares metadata taken before opening, after opening
 * and after reading, so that the bytes belong to one version of the file. The clipboard route
 * checks the dimensions, then encodes a PNG through LimitedBuffer, which stops the encoder once
 * the size limit would be passed. Failures of either route come back as error texts.
 */
#include "files.hpp"

#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <stdexcept>

#include "lorvane/attachments/paths.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/common/unique_fd.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/platform/clipboard.hpp"
#include "lorvane/protocol/attachment.hpp"
#include "lorvane/runtime/semaphore.hpp"

namespace lorvane::attachments {
namespace {

std::int64_t to_ns(const struct statx_timestamp& t) {
    // The seconds are widened before multiplying, so 2 s and 5 ns become 2,000,000,005.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileMetadata metadata_of(const struct statx& st) {
    FileMetadata m;
    m.regular = S_ISREG(st.stx_mode);
    m.size = st.stx_size;
    // The mask tells whether the file system really supplied a birth time; without this test an
    // unsupplied field would be taken for a time.
    m.created_ns = (st.stx_mask & STATX_BTIME) != 0 ? to_ns(st.stx_btime) : to_ns(st.stx_ctime);
    m.modified_ns = to_ns(st.stx_mtime);
    return m;
}

// Metadata through the path (links followed), or through an open descriptor.
std::optional<FileMetadata> path_metadata(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &st) != 0) {
        return std::nullopt;
    }
    return metadata_of(st);
}
std::optional<FileMetadata> handle_metadata(int fd) {
    struct statx st {};
    // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself, so a rename or
    // replacement of the path cannot redirect this query.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &st) != 0) {
        return std::nullopt;
    }
    return metadata_of(st);
}

// Reads until the end of the file or `limit` bytes.
bool read_up_to(int fd, std::vector<std::uint8_t>& out, std::size_t limit) {
    for (;;) {
        // Reaching the limit counts as success, so the caller has to compare the size to tell a
        // complete file from a cut-off one.
        if (out.size() == limit) return true;
        std::uint8_t chunk[65536];
        const std::size_t want = std::min(sizeof chunk, limit - out.size());
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0) {
            // A signal that interrupts the read before any data arrived is no failure; the same
            // read is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.insert(out.end(), chunk, chunk + n);
    }
}

}  // namespace

Result<void> check_attachment_metadata(const FileMetadata& metadata) {
    if (!metadata.regular) return err(std::string(kNotRegularFile));
    return check_attachment_size(metadata.size);
}

bool same_file_version(const FileMetadata& a, const FileMetadata& b) {
    // A file that is not regular never matches, not even itself.
    return a.regular && b.regular && a.size == b.size && a.created_ns == b.created_ns &&
           a.modified_ns == b.modified_ns;
}

std::optional<std::string_view> attachment_file_name(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t pos = 0;
    // For "a/b/." the parts are "a", "b" and ".", so last ends as "b"; a trailing slash only adds
    // an empty part, which is skipped too. The <= allows that final empty part, and pos then
    // passes the size and ends the loop.
    while (pos <= path.size()) {
        const std::size_t slash = std::min(path.find('/', pos), path.size());
        const std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") last = part;
        pos = slash + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

Result<LocalAttachment> open_attachment_file(std::string_view path_text) {
    // Paths here have no drive, share or device prefixes: every path names the local file
    // system, and whatever is not a regular file is refused below.
    const auto name = attachment_file_name(path_text);
    if (!name || !is_valid_utf8(*name)) return err(std::string(kFileNameNotUtf8));
    if (auto checked = protocol::check_attachment_filename(*name); !checked) {
        return err(std::move(checked.error()));
    }
    if (!has_image_extension(*name)) return err(std::string(kNotImageExtension));

    const std::string path(path_text);
    // This snapshot comes before the open so that the descriptor can be compared with what the
    // path named at first. It also turns away non-regular files without opening them.
    const auto before = path_metadata(path);
    if (!before) return err(std::string(kCannotInspectFile));
    if (auto ok = check_attachment_metadata(*before); !ok) return err(std::move(ok.error()));

    // Besides not blocking, the flags keep the descriptor out of programs started by exec and keep
    // a terminal from becoming the controlling one.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return err(std::string(kCannotOpenFile));
    const auto opened = handle_metadata(fd.get());
    if (!opened) return err(std::string(kCannotInspectFile));
    if (auto ok = check_attachment_metadata(*opened); !ok) return err(std::move(ok.error()));
    if (!same_file_version(*before, *opened)) return err(std::string(kChangedWhileOpening));

    std::vector<std::uint8_t> bytes;
    // The size has passed the check above, so the reservation is at most 8 MiB.
    bytes.reserve(opened->size);
    // The one extra byte exposes growth: a file of exactly 8,388,608 bytes that gains one is read
    // as 8,388,609, and the comparison below refuses it.
    if (!read_up_to(fd.get(), bytes, kMaxAttachmentBytes + 1)) {
        return err(std::string(kCannotReadFile));
    }

    const auto handle_after = handle_metadata(fd.get());
    if (!handle_after) return err(std::string(kCannotInspectFile));
    const auto path_after = path_metadata(path);
    if (!path_after) return err(std::string(kGoneWhileReading));
    // Both queries are needed: the handle shows changes made to the opened file, while the path
    // shows that another file has taken its place.
    if (bytes.size() != opened->size || !same_file_version(*opened, *handle_after) ||
        !same_file_version(*opened, *path_after)) {
        return err(std::string(kChangedWhileReading));
    }
    return LocalAttachment{std::string(*name), std::move(bytes)};
}

Result<void> LimitedBuffer::write(std::span<const std::uint8_t> bytes) {
    // Saturation keeps a far seek from wrapping to a small end. At position 8,388,600 a write of 8
    // bytes just fits, and one of 9 is refused before anything changes.
    const std::uint64_t end = sat_add<std::uint64_t>(position_, bytes.size());
    if (end > kMaxAttachmentBytes) return err(std::string(kLimitedBufferFull));
    // The buffer only grows, so writing after a seek backwards overwrites bytes in place and keeps
    // the tail.
    if (bytes_.size() < end) bytes_.resize(end);  // zero-fills any gap before the position
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ = end;
    return {};
}

Result<void> check_clipboard_image(std::uint64_t width, std::uint64_t height,
                                   std::size_t pixel_bytes) {
    std::uint64_t pixels = 0;
    // The overflow test comes first because a wrapped product could look small. A zero side gives
    // zero pixels and is refused here as well.
    if (__builtin_mul_overflow(width, height, &pixels) || pixels == 0 ||
        pixels > platform::kMaxClipboardImagePixels) {
        return err(std::string(kClipboardTooManyPixels));
    }
    if (width > platform::kMaxClipboardImageSide || height > platform::kMaxClipboardImageSide ||
        pixel_bytes != pixels * 4) {
        return err(std::string(kClipboardInvalidDimensions));
    }
    return {};
}

Result<LocalAttachment> encode_clipboard_png(std::uint64_t width, std::uint64_t height,
                                             std::span<const std::uint8_t> pixels) {
    if (auto ok = check_clipboard_image(width, height, pixels.size()); !ok) {
        return err(std::move(ok.error()));
    }
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                            spng_ctx_free);
    if (!ctx) return err(std::string(kClipboardEncodeFailed));
    LimitedBuffer out;
    auto sink = [](spng_ctx*, void* user, void* data, std::size_t length) -> int {
        auto* buffer = static_cast<LimitedBuffer*>(user);
        const auto* first = static_cast<const std::uint8_t*>(data);
        // A refused write becomes an I/O error for the encoder, so passing the limit makes the
        // encoding call below fail.
        return buffer->write({first, length}) ? 0 : SPNG_IO_ERROR;
    };
    if (spng_set_png_stream(ctx.get(), sink, &out) != 0) {
        return err(std::string(kClipboardEncodeFailed));
    }
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(width);
    ihdr.height = static_cast<std::uint32_t>(height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return err(std::string(kClipboardPixelsInvalid));
    // SPNG_FMT_PNG means the pixels already have the layout given in the header, and finalizing
    // also writes the closing chunk.
    if (spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE) != 0) {
        return err(std::string(kClipboardEncodeFailed));
    }
    if (auto ok = check_attachment_size(out.bytes().size()); !ok) return err(std::move(ok.error()));
    return LocalAttachment{std::string(kClipboardFileName), std::move(out).take()};
}

Result<LocalAttachment> read_local_attachment(const AttachmentSource& source,
                                              runtime::Permit permit) {
    struct ReleaseAtEnd {
        runtime::Permit& permit;
        // The destructor runs after the returned result has been built, and also when an exception
        // leaves the function, so the permit covers the whole job.
        ~ReleaseAtEnd() { permit.release(); }
    } release{permit};
    if (const auto* file = source.get_if<AttachmentSource::LocalFile>()) {
        return open_attachment_file(file->path);
    }
    if (const auto* image = source.get_if<AttachmentSource::ClipboardImage>()) {
        return encode_clipboard_png(image->width, image->height, image->pixels);
    }
    // Only a GifLink gets this far; it is a caller's error, hence an exception and not an error
    // result.
    throw std::logic_error(std::string(kUrlNotReadLocally));
}

}  // namespace lorvane::attachments
