/*
 * Downloads and decodes preview images, and runs such jobs concurrently for a queue of requests.
 * The worker loop takes requests while it has room, spawns one job for each, and sends the reply
 * of each job it collects. A job calls the fetch function it was given and turns failures into an
 * error reply, while an abort passes through without a reply. The fetch used by the public
 * functions downloads first and decodes second, both against a single deadline. The functions in
 * detail take the fetch as a parameter, so the loop and the error handling do not depend on the
 * network.
 */
#include "lorvane/images/preview_worker.hpp"

#include <asio/error.hpp>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "image_http.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/time.hpp"

namespace lorvane::images {

namespace {

bool is_abort(const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

// download_image with the decode also bounded by `deadline` (giving kTimedOut of previews).
asio::awaitable<Result<DecodedImage>> download_and_decode(
    ImageDownloader downloader, runtime::Semaphore permits, std::string link,
    std::optional<runtime::Instant> deadline) {
    // downloader is not moved here, since its runtime is still needed for the decode below.
    auto bytes = co_await detail::download_image_bytes_until(downloader, std::move(link),
                                                             std::string(PREVIEW_ACCEPT), false,
                                                             deadline, preview_text::kTimedOut);
    if (!bytes) co_return err(std::move(bytes.error()));
    runtime::Runtime& rt = downloader.runtime();
    if (!deadline) co_return co_await decode_image(rt, std::move(permits), std::move(*bytes));
    // The deadline is a point in time, not a duration, so whatever the download used up is no
    // longer available to the decode.
    auto decoded = co_await runtime::timeout_at(
        rt, *deadline, decode_image(rt, std::move(permits), std::move(*bytes)));
    // The outer value is empty only on a timeout. A decode error travels in the inner result and
    // is returned unchanged below.
    if (!decoded) co_return err(preview_text::kTimedOut);
    co_return std::move(*decoded);
}

}  // namespace

// Without a deadline neither the download nor the decode is limited in time here.
asio::awaitable<Result<DecodedImage>> download_image(ImageDownloader downloader,
                                                     runtime::Semaphore decode_permits,
                                                     std::string link) {
    return download_and_decode(std::move(downloader), std::move(decode_permits), std::move(link),
                               std::nullopt);
}

// This is a plain function returning an awaitable, so the clock starts when it is called, not when
// the result is first awaited.
asio::awaitable<Result<DecodedImage>> fetch_preview(ImageDownloader downloader,
                                                    runtime::Semaphore decode_permits,
                                                    std::string link) {
    // One deadline for the whole preview, handed down so that each stage stops at it itself.
    const runtime::Instant deadline = downloader.runtime().now() + PREVIEW_TIME_LIMIT;
    return download_and_decode(std::move(downloader), std::move(decode_permits), std::move(link),
                               deadline);
}

asio::awaitable<ImagePreviewReply> image_preview_job(ImageDownloader downloader,
                                                     runtime::Semaphore decode_permits,
                                                     ImagePreviewRequest request) {
    // The lambda passes its captures on without moving from them, so it stays usable for further
    // calls.
    return detail::image_preview_job_using(
        [downloader, decode_permits](std::string link) {
            return fetch_preview(downloader, decode_permits, std::move(link));
        },
        std::move(request));
}

asio::awaitable<void> image_preview_worker(runtime::Runtime& rt,
                                           runtime::Receiver<Command> requests,
                                           runtime::Sender<Event> replies,
                                           ImagePreviewWorkerOptions options) {
    return detail::image_preview_worker_using(
        rt, std::move(requests), std::move(replies),
        [downloader = std::move(options.downloader),
         decode_permits = std::move(options.decode_permits)](std::string link) {
            return fetch_preview(downloader, decode_permits, std::move(link));
        });
}

namespace detail {

// Produces exactly one reply unless the job is aborted. The reply carries the url and request_id
// of the request, so the receiver can match it even when jobs finish out of order.
asio::awaitable<ImagePreviewReply> image_preview_job_using(PreviewFetch fetch,
                                                           ImagePreviewRequest request) {
    std::optional<Result<DecodedImage>> result;
    try {
        // The url is not moved into the fetch, because the reply needs it afterwards.
        result.emplace(co_await fetch(request.url));
    } catch (const std::system_error& e) {
        if (is_abort(e)) throw;  // the job is being aborted: no reply
        result.emplace(err(preview_text::kFailed));
    } catch (const std::exception&) {
        result.emplace(err(preview_text::kFailed));
    }
    co_return ImagePreviewReply{std::move(request.url), request.request_id, std::move(*result)};
}

asio::awaitable<void> image_preview_worker_using(runtime::Runtime& rt,
                                                 runtime::Receiver<ImagePreviewRequest> requests,
                                                 runtime::Sender<ImagePreviewReply> replies,
                                                 PreviewFetch fetch) {
    // The set owns the running jobs, and its size is what limits how many run at once.
    runtime::TaskSet<ImagePreviewReply> jobs(rt);
    for (;;) {
        // At MAX_PREVIEW_JOBS the receive branch is switched off, so further requests wait in the
        // queue. With no jobs the join branch is switched off, leaving just the receive.
        auto next = co_await runtime::select(
            rt, runtime::random_start,
            runtime::when(jobs.size() < MAX_PREVIEW_JOBS, runtime::on_receive(requests)),
            runtime::when(!jobs.is_empty(), runtime::on_join_next(jobs)));
        if (next.index() == 0) {
            auto request = std::get<0>(std::move(next));
            if (!request) break;  // every sender is gone
            jobs.spawn(image_preview_job_using(fetch, std::move(*request)));
            continue;
        }
        auto finished = std::get<1>(std::move(next));
        if (!finished) continue;  // aborted, or failed outside the job's guard: no reply
        // While this send waits for room, the loop neither accepts requests nor collects other
        // jobs, so a slow receiver holds back new work.
        auto sent = co_await replies.send(std::move(*finished));
        if (!sent) break;  // the main loop is gone
    }
    // Both ways out of the loop lead here. Replies are sent only from the loop, so jobs still in
    // the set at this point get none.
    co_await jobs.shutdown();
}

}  // namespace detail

}  // namespace lorvane::images
