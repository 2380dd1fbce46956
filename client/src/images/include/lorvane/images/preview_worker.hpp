// The image worker: turns preview requests from the main loop into replies, at most two jobs at
// a time, each downloading and decoding its link within 15 s. Included by the program (it pulls
// in asio through the runtime's queues).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lorvane/images/cache.hpp"
#include "lorvane/images/decode.hpp"
#include "lorvane/images/download.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/semaphore.hpp"

namespace lorvane::images {

inline constexpr std::size_t MAX_PREVIEW_JOBS = 2;
inline constexpr std::chrono::seconds PREVIEW_TIME_LIMIT{15};

namespace preview_text {
inline constexpr std::string_view kFailed = "Image preview failed";
inline constexpr std::string_view kTimedOut = "Image preview timed out";
}  // namespace preview_text

struct ImagePreviewWorkerOptions {
    runtime::Semaphore decode_permits;  // make_decode_permits, shared with attachments
    ImageDownloader downloader;         // the program's, shared with the other users of its trust
};

// Runs until the request queue has ended or the reply queue has closed, then aborts its jobs and
// waits for them.
asio::awaitable<void> image_preview_worker(runtime::Runtime& rt,
                                           runtime::Receiver<Command> requests,
                                           runtime::Sender<Event> replies,
                                           ImagePreviewWorkerOptions options);

// One request's reply; a failure of the fetch itself (an exception) gives kFailed.
asio::awaitable<ImagePreviewReply> image_preview_job(ImageDownloader downloader,
                                                     runtime::Semaphore decode_permits,
                                                     ImagePreviewRequest request);

// download_image within PREVIEW_TIME_LIMIT, counted from now.
asio::awaitable<Result<DecodedImage>> fetch_preview(ImageDownloader downloader,
                                                    runtime::Semaphore decode_permits,
                                                    std::string link);

// The link's body with the preview Accept value (no GIF rule), decoded.
asio::awaitable<Result<DecodedImage>> download_image(ImageDownloader downloader,
                                                     runtime::Semaphore decode_permits,
                                                     std::string link);

namespace detail {
// What a job runs for its link (fetch_preview in the program).
using PreviewFetch = std::function<asio::awaitable<Result<DecodedImage>>(std::string link)>;

asio::awaitable<void> image_preview_worker_using(runtime::Runtime& rt,
                                                 runtime::Receiver<ImagePreviewRequest> requests,
                                                 runtime::Sender<ImagePreviewReply> replies,
                                                 PreviewFetch fetch);
asio::awaitable<ImagePreviewReply> image_preview_job_using(PreviewFetch fetch,
                                                           ImagePreviewRequest request);
}  // namespace detail

}  // namespace lorvane::images
