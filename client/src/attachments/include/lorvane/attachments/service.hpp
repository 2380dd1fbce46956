// The attachment worker: prepares, uploads and downloads attachments, at most four at a time,
// each operation answered by exactly one event. The program starts it once and owns its queues.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/attachments/records.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/semaphore.hpp"

namespace lorvane::attachments {

inline constexpr std::size_t ATTACHMENT_BLOCKING_PERMITS = 4;
inline constexpr std::size_t kMaxOperations = 4;
inline constexpr std::size_t kMaxPendingRejections = 64;

inline constexpr std::string_view kTooManyOperations =
    "Too many attachment operations; try again shortly";
inline constexpr std::string_view kWorkerFailed = "Attachment worker failed";
inline constexpr std::string_view kPreparationTimedOut = "Attachment preparation timed out";
inline constexpr std::string_view kUploadTimedOut = "Attachment upload timed out";
inline constexpr std::string_view kDownloadTimedOut = "Attachment download timed out";

// The permits of the subsystem's blocking work (transfer TLS set-ups, file reads, clipboard
// encodings): made once by the program and handed to the service (copies share the permits).
runtime::Semaphore make_attachment_blocking_permits(runtime::Runtime& rt);

// The guarded HTTPS download of an image: the link, the Accept value, and whether the link
// and every redirect must pass the GIF-only rule. The body, or the download's failure text.
using DownloadImageBytes = std::function<asio::awaitable<Result<std::vector<std::uint8_t>>>(
    std::string link, std::string accept, bool gif_only)>;

struct AttachmentServiceOptions {
    runtime::Semaphore blocking_permits;  // make_attachment_blocking_permits
    runtime::Semaphore decode_permits;    // images::make_decode_permits, shared with previews
    DownloadImageBytes download;
};

// Runs until the request queue or the event queue closes (or the task is aborted).
asio::awaitable<void> attachment_service(runtime::Runtime& rt, runtime::Receiver<Command> requests,
                                         runtime::Sender<Event> events,
                                         AttachmentServiceOptions options);

}  // namespace lorvane::attachments
