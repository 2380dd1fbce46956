/*
 * Holds the size accounting of prepared attachments and turns a failed request into the event that
 * reports it. The size methods treat missing data as zero bytes. The event functions copy
 * identifying fields out of the request, so a receiver can match the failure to what it asked for.
 */
#include "lorvane/attachments/records.hpp"

#include "lorvane/common/saturating.hpp"

namespace lorvane::attachments {

// Counts the preview once when it is the very object that opens the animation. Three frames of 400
// bytes whose first is the preview give 1,200; with a separate 400-byte preview the total is
// 1,600. Null frames add nothing, and the sums saturate instead of wrapping round.
std::uint64_t PreparedAttachment::decoded_bytes() const {
    const std::uint64_t preview_bytes = preview ? preview->byte_size() : 0;
    if (!animation) return preview_bytes;
    std::uint64_t total = 0;
    for (const images::SharedImage& frame : animation->frames) {
        if (frame) total = sat_add(total, frame->byte_size());
    }
    const bool preview_is_first_frame =
        !animation->frames.empty() && animation->frames.front() == preview;
    return preview_is_first_frame ? total : sat_add(total, preview_bytes);
}

// The encoded size, unrelated to decoded_bytes. Missing bytes give 0, which can never match a
// valid upload size.
std::uint64_t PreparedAttachment::size() const {
    return bytes ? bytes->size() : 0;
}

// Cancel and Reset have no outcome event, so they yield none and callers must test the result. The
// visitor covers each request kind by name, so a new kind does not compile until it is handled
// here.
std::optional<AttachmentEvent> attachment_failure_event(const AttachmentRequest& request,
                                                        std::string_view message) {
    return std::visit(
        Overloaded{
            [&](const AttachmentRequest::Prepare& r) -> std::optional<AttachmentEvent> {
                return AttachmentEvent::Prepared{r.conversation, err(std::string(message)), r.key};
            },
            [&](const AttachmentRequest::Upload& r) -> std::optional<AttachmentEvent> {
                return AttachmentEvent::Uploaded{err(std::string(message)), false, r.session,
                                                 r.draft_id};
            },
            [&](const AttachmentRequest::Download& r) -> std::optional<AttachmentEvent> {
                return AttachmentEvent::Downloaded{r.url, err(std::string(message)),
                                                   r.preview_request_id, r.session};
            },
            [](const AttachmentRequest::Cancel&) -> std::optional<AttachmentEvent> {
                return std::nullopt;
            },
            [](const AttachmentRequest::Reset&) -> std::optional<AttachmentEvent> {
                return std::nullopt;
            },
        },
        request.value);
}

std::optional<AttachmentEvent> attachment_rejected_event(AttachmentRequest request,
                                                         std::string message) {
    return attachment_failure_event(request, message);
}

}  // namespace lorvane::attachments
