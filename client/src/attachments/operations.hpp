// One attachment operation: its job under the operation's deadline, and the event it sends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "context.hpp"
#include "lorvane/attachments/records.hpp"
#include "lorvane/runtime/queue.hpp"

namespace lorvane::attachments {

inline constexpr std::chrono::seconds kPrepareDeadline{30};
inline constexpr std::chrono::seconds kUploadDeadline{60};
inline constexpr std::chrono::seconds kDownloadDeadline{30};

// The event of an operation whose job failed unexpectedly: "Attachment worker failed", and for
// an upload delivery unknown (its bytes may have reached the server). None for Cancel and Reset.
std::optional<AttachmentEvent> operation_fallback_event(const AttachmentRequest& request);

// The job of a Prepare, Upload or Download under its deadline; its outcome as an event.
asio::awaitable<AttachmentEvent> run_attachment_job(std::shared_ptr<const AttachmentContext> ctx,
                                                    const AttachmentRequest& request);

// Runs the job and sends its one event, waiting for room. An aborted operation sends nothing.
asio::awaitable<void> attachment_operation(std::shared_ptr<const AttachmentContext> ctx,
                                           AttachmentRequest request,
                                           runtime::Sender<AttachmentEvent> events);

}  // namespace lorvane::attachments
