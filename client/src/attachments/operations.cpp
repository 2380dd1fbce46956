/*
 * Runs one attachment request to its end and sends the event that reports it. attachment_operation
 * owns the request and calls run_attachment_job, which picks the preparation, upload or download
 * and puts it under its own deadline. Expected failures and timeouts travel inside the event's
 * result, while an exception is replaced by a fallback event unless the operation was cancelled.
 */
#include "operations.hpp"

#include <exception>
#include <utility>

#include <asio/this_coro.hpp>

#include "lorvane/runtime/time.hpp"
#include "prepare.hpp"
#include "transfer.hpp"

namespace lorvane::attachments {
namespace {

template <class T>
Result<T> or_timed_out(runtime::TimeoutResult<Result<T>> outcome, std::string_view text) {
    // The outer layer is empty when the deadline passed; otherwise the inner result, success or
    // error, is handed on unchanged.
    if (!outcome) return err(std::string(text));
    return std::move(*outcome);
}

}  // namespace

std::optional<AttachmentEvent> operation_fallback_event(const AttachmentRequest& request) {
    auto event = attachment_failure_event(request, kWorkerFailed);
    if (event) {
        if (auto* uploaded = std::get_if<AttachmentEvent::Uploaded>(&event->value)) {
            // The exception may have struck after the data went out, so the upload cannot be
            // reported as certainly undelivered.
            uploaded->delivery_unknown = true;
        }
    }
    return event;
}

asio::awaitable<AttachmentEvent> run_attachment_job(std::shared_ptr<const AttachmentContext> ctx,
                                                    const AttachmentRequest& request) {
    runtime::Runtime& rt = *ctx->rt;
    if (const auto* prepare = request.get_if<AttachmentRequest::Prepare>()) {
        auto outcome =
            or_timed_out(co_await runtime::timeout(rt, kPrepareDeadline,
                                                   prepare_attachment(*ctx, prepare->source)),
                         kPreparationTimedOut);
        co_return AttachmentEvent::Prepared{prepare->conversation, std::move(outcome),
                                            prepare->key};
    }
    if (const auto* upload = request.get_if<AttachmentRequest::Upload>()) {
        // An upload without a prepared attachment gets this empty one, which avoids dereferencing
        // null; being static, it outlives the suspension.
        static const PreparedAttachment kNothingPrepared;
        const PreparedAttachment& prepared =
            upload->prepared ? *upload->prepared : kNothingPrepared;
        // The flag lives outside the timed call, so what the upload recorded can still be read
        // after a timeout.
        bool delivery_unknown = false;
        auto outcome = or_timed_out(
            co_await runtime::timeout(rt, kUploadDeadline,
                                      upload_attachment(*ctx, upload->endpoint, upload->ticket,
                                                        prepared, upload->size, delivery_unknown)),
            kUploadTimedOut);
        // This is worked out before outcome is moved into the event, and a successful upload
        // always reports false.
        const bool unknown = !outcome.ok() && delivery_unknown;
        co_return AttachmentEvent::Uploaded{std::move(outcome), unknown, upload->session,
                                            upload->draft_id};
    }
    // Cancel and Reset have no job: std::get throws for them, and the fallback in
    // attachment_operation then yields no event.
    const auto& download = std::get<AttachmentRequest::Download>(request.value);
    auto outcome = or_timed_out(
        co_await runtime::timeout(
            rt, kDownloadDeadline,
            download_attachment(*ctx, download.endpoint, download.ticket, download.size)),
        kDownloadTimedOut);
    co_return AttachmentEvent::Downloaded{download.url, std::move(outcome),
                                          download.preview_request_id, download.session};
}

asio::awaitable<void> attachment_operation(std::shared_ptr<const AttachmentContext> ctx,
                                           AttachmentRequest request,
                                           runtime::Sender<AttachmentEvent> events) {
    std::optional<AttachmentEvent> event;
    // The exception is kept for later because co_await is not allowed inside a catch handler.
    std::exception_ptr failure;
    try {
        event.emplace(co_await run_attachment_job(ctx, request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // An abort unwinds on; anything else the job threw is a failure of the worker.
        auto state = co_await asio::this_coro::cancellation_state;
        // The cancellation state tells an abort from a real failure; rethrowing lets the abort end
        // the coroutine without sending an event.
        if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
        event = operation_fallback_event(request);
    }
    // The outcome of the send is deliberately ignored, as nothing remains to be done here if the
    // event is not taken.
    if (event) (void)co_await events.send(std::move(*event));
}

}  // namespace lorvane::attachments
