// Track uploads: the file reader (kind, size and title checked before anything is asked of the
// server) and the upload over a media connection.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/protocol/secret_string.hpp"

namespace lorvane::runtime {
class Runtime;
}

namespace lorvane::radio {

inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";
inline constexpr std::string_view kChooseRegularAudioFile =
    "Choose a regular audio file of at most 24 MiB";
inline constexpr std::string_view kAudioFileSizeChanged =
    "Audio file must be between 1 byte and 24 MiB";
inline constexpr std::string_view kUntitledTrack = "Untitled track";
inline constexpr std::string_view kUploadWriteFailed = "Could not send the track";
inline constexpr std::string_view kUploadNotAcknowledged = "Upload was not acknowledged";
inline constexpr std::string_view kUploadTimedOut = "Upload timed out";

inline constexpr std::uint64_t kMaxTrackBytes = 25'165'824;
inline constexpr std::size_t kMaxTitleBytes = 120;
inline constexpr std::chrono::seconds kUploadLimit{120};

using TrackData = std::shared_ptr<const std::vector<std::uint8_t>>;

struct TrackFile {
    std::string title;
    TrackData data;
};

struct ReaderResult {
    std::uint64_t upload_id = 0;
    std::uint64_t room_id = 0;
    Result<TrackFile> file;
};

struct UploadResult {
    std::uint64_t upload_id = 0;
    std::optional<std::string> error;
};

// At most 120 bytes of the path's last component without control characters, trimmed;
// "Untitled track" when nothing is left.
std::string upload_track_title(std::string_view path);

// Blocking: opens without blocking (a FIFO cannot hang the thread), refuses anything but a
// regular file of 1 byte to 24 MiB, and reads at most one byte beyond the limit.
Result<TrackFile> read_track_file(const std::string& path);

// The two steps of read_track_file on an open descriptor: the size the file reports when it is
// a regular file of 1 byte to 24 MiB, then its bytes read to the end. The file may have changed
// in between: what was read is checked again, and no more than the limit plus one byte is read.
Result<std::uint64_t> check_track_file(int fd);
Result<std::vector<std::uint8_t>> read_track_bytes(int fd, std::uint64_t reported_size);

// Runs read_track_file on the blocking pool.
asio::awaitable<ReaderResult> radio_upload_reader(runtime::Runtime& rt, std::string path,
                                                  std::uint64_t upload_id, std::uint64_t room_id);

asio::awaitable<Result<void>> upload_track(
    runtime::Runtime& rt, config::ServerEndpoint endpoint, protocol::SecretString ticket,
    TrackData data, std::pmr::memory_resource* frame_memory = std::pmr::new_delete_resource());

struct UploadArgs {
    config::ServerEndpoint endpoint;
    protocol::SecretString ticket;
    TrackData data;
    std::uint64_t upload_id = 0;
};

// upload_track within 120 s counted from the start.
asio::awaitable<UploadResult> radio_upload(runtime::Runtime& rt, UploadArgs args);

}  // namespace lorvane::radio
