/*
 * Turns a path into a checked, titled block of bytes and sends such a block to the server, in two
 * coroutines meant to run one after the other. radio_upload_reader does the file half on the
 * blocking pool: open, check, read, title. radio_upload does the network half under one time
 * limit: connect with the ticket, write, wait for the reply. Failures come back as text beside the
 * upload id, so the caller can match a late result to its upload.
 */
#include "upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "lorvane/common/unique_fd.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/protocol/message.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"
#include "media.hpp"

namespace lorvane::radio {

namespace {

std::string system_error_text(int error) {
    return std::system_category().message(error);
}

bool is_track_size(std::uint64_t size) {
    return size >= 1 && size <= kMaxTrackBytes;
}

}  // namespace

std::string upload_track_title(std::string_view path) {
    // A file name on disk may hold arbitrary bytes, so it is made valid UTF-8 before the loop
    // decodes it one character at a time.
    const std::string name = to_valid_utf8(std::filesystem::path(path).filename().native());
    std::string kept;
    for (std::size_t pos = 0; pos < name.size();) {
        const auto c = decode_utf8(name, pos);
        pos += c.len;
        if (is_control_char(c.cp)) continue;
        std::string one;
        append_utf8(one, c.cp);
        // Cuts between whole characters: with 119 bytes kept, a two-byte character would make 121,
        // so the title ends there.
        if (kept.size() + one.size() > kMaxTitleBytes) break;
        kept += one;
    }
    // Trimmed after the cut, so white space that the cut leaves at the end goes too.
    const auto trimmed = trim_white_space(kept);
    if (trimmed.empty()) return std::string(kUntitledTrack);
    return std::string(trimmed);
}

Result<std::uint64_t> check_track_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(system_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || !is_track_size(size)) {
        return err(std::string(kChooseRegularAudioFile));
    }
    return size;
}

Result<std::vector<std::uint8_t>> read_track_bytes(int fd, std::uint64_t reported_size) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(std::min(reported_size, kMaxTrackBytes)));
    std::uint8_t block[65536];
    while (bytes.size() <= kMaxTrackBytes) {
        // Asks for at most one byte past the limit. After 384 full blocks the buffer holds exactly
        // 25,165,824 bytes and want is 1; if that byte arrives, the loop ends and the size test
        // below refuses the file.
        const std::size_t want =
            std::min<std::size_t>(sizeof block, kMaxTrackBytes + 1 - bytes.size());
        const ssize_t got = ::read(fd, block, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return err(system_error_text(errno));
        if (got == 0) break;
        bytes.insert(bytes.end(), block, block + got);
    }
    if (!is_track_size(bytes.size())) return err(std::string(kAudioFileSizeChanged));
    return bytes;
}

Result<TrackFile> read_track_file(const std::string& path) {
    // O_NOCTTY keeps a terminal device given as the path from becoming the controlling terminal.
    // The checks then use this descriptor, not the path, so a rename in between cannot swap the
    // file.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return err(system_error_text(errno));
    auto size = check_track_file(fd.get());
    if (!size) return err(std::move(size).error());
    auto bytes = read_track_bytes(fd.get(), *size);
    if (!bytes) return err(std::move(bytes).error());
    auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    return TrackFile{upload_track_title(path), std::move(data)};
}

asio::awaitable<ReaderResult> radio_upload_reader(runtime::Runtime& rt, std::string path,
                                                  std::uint64_t upload_id, std::uint64_t room_id) {
    auto job =
        runtime::spawn_blocking(rt, [path = std::move(path)] { return read_track_file(path); });
    auto read = co_await job.join();
    // Two layers of failure: this one is the job itself failing, while a file error travels inside
    // the ReaderResult below.
    if (!read) co_return ReaderResult{upload_id, room_id, err(std::string(kBackgroundTaskFailed))};
    co_return ReaderResult{upload_id, room_id, std::move(*read)};
}

asio::awaitable<Result<void>> upload_track(runtime::Runtime& rt, config::ServerEndpoint endpoint,
                                           protocol::SecretString ticket, TrackData data,
                                           std::pmr::memory_resource* frame_memory) {
    auto conn = co_await open_media_connection(rt, std::move(endpoint), std::move(ticket),
                                               data->size(), frame_memory);
    if (!conn) co_return err(std::move(conn.error()));
    // The data parameter lives in the coroutine frame, so its shared pointer keeps the bytes alive
    // while the write is suspended.
    if (!co_await conn->write_all(*data)) co_return err(std::string(kUploadWriteFailed));
    auto reply = co_await read_media_reply(*conn, kMediaAuthorizeRequestId);
    if (!reply) co_return err(std::move(reply.error()));
    if (reply->is<protocol::ServerMessage::Ack>()) co_return Result<void>{};
    // Shown to the user as the server wrote it; the screen sanitises it when drawn.
    if (const auto* refused = reply->get_if<protocol::ServerMessage::Error>()) {
        co_return err(refused->message);
    }
    co_return err(std::string(kUploadNotAcknowledged));
}

asio::awaitable<UploadResult> radio_upload(runtime::Runtime& rt, UploadArgs args) {
    auto done = co_await runtime::timeout(
        rt, kUploadLimit,
        upload_track(rt, std::move(args.endpoint), std::move(args.ticket), std::move(args.data)));
    if (!done) co_return UploadResult{args.upload_id, std::string(kUploadTimedOut)};
    if (!*done) co_return UploadResult{args.upload_id, std::move(done->error())};
    co_return UploadResult{args.upload_id, std::nullopt};
}

}  // namespace lorvane::radio
