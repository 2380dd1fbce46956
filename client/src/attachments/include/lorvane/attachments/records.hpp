// The records that travel between the application core, the main loop and the attachment
// service: requests, the identity of a draft's preparation, what is prepared, and the events
// that report each operation's outcome.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/images/decode.hpp"
#include "lorvane/protocol/conversation.hpp"
#include "lorvane/protocol/secret_string.hpp"

namespace lorvane::attachments {

inline constexpr std::string_view kWorkerUnavailable = "Attachment worker is unavailable or busy";

// The identity of one draft's preparation.
struct AttachmentKey {
    std::uint64_t session = 0;
    std::uint64_t draft_id = 0;

    bool operator==(const AttachmentKey&) const = default;
    auto operator<=>(const AttachmentKey&) const = default;
};

struct AttachmentSource : VariantAccess<AttachmentSource> {
    struct LocalFile {
        std::string path;
        bool operator==(const LocalFile&) const = default;
    };
    struct GifLink {
        std::string url;
        std::string file_name;
        bool operator==(const GifLink&) const = default;
    };
    // 8-bit RGBA pixels, rows packed.
    struct ClipboardImage {
        std::vector<std::uint8_t> pixels;
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        bool operator==(const ClipboardImage&) const = default;
    };
    using Value = std::variant<LocalFile, GifLink, ClipboardImage>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, AttachmentSource>>>
    AttachmentSource(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const AttachmentSource&) const = default;
};

// The result of a preparation: shared between the draft and an upload, never changed.
struct PreparedAttachment {
    std::string file_name;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // exactly what is uploaded
    images::SharedImage preview;                             // for an animation, its first frame
    std::shared_ptr<const images::Animation> animation;

    // Pixel bytes held: the animation's frames, plus the preview unless it is the animation's
    // first frame (the same shared image); the preview alone without an animation. Saturating.
    std::uint64_t decoded_bytes() const;
    // Byte length of `bytes`.
    std::uint64_t size() const;
};

using SharedPrepared = std::shared_ptr<const PreparedAttachment>;

struct AttachmentRequest : VariantAccess<AttachmentRequest> {
    struct Prepare {
        protocol::ConversationKey conversation;
        AttachmentSource source;
        AttachmentKey key;
        bool operator==(const Prepare&) const = default;
    };
    struct Upload {
        config::ServerEndpoint endpoint;
        protocol::SecretString ticket;
        SharedPrepared prepared;
        std::uint64_t session = 0;
        std::uint64_t draft_id = 0;
        std::uint64_t size = 0;
        bool operator==(const Upload&) const = default;
    };
    struct Download {
        std::string url;
        std::uint64_t preview_request_id = 0;
        config::ServerEndpoint endpoint;
        protocol::SecretString ticket;
        std::uint64_t session = 0;
        std::uint64_t size = 0;
        bool operator==(const Download&) const = default;
    };
    struct Cancel {
        AttachmentKey key;
        bool operator==(const Cancel&) const = default;
    };
    struct Reset {
        bool operator==(const Reset&) const = default;
    };
    using Value = std::variant<Prepare, Upload, Download, Cancel, Reset>;

    Value value;

    template <class V,
              class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                       !std::is_same_v<std::decay_t<V>, AttachmentRequest>>>
    AttachmentRequest(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const AttachmentRequest&) const = default;
};

struct AttachmentEvent : VariantAccess<AttachmentEvent> {
    struct Prepared {
        protocol::ConversationKey conversation;
        Result<SharedPrepared> result;
        AttachmentKey key;
    };
    struct Uploaded {
        Result<void> result;
        bool delivery_unknown = false;  // the server may hold the upload
        std::uint64_t session = 0;
        std::uint64_t draft_id = 0;
    };
    struct Downloaded {
        std::string url;
        Result<images::DecodedImage> result;
        std::uint64_t preview_request_id = 0;
        std::uint64_t session = 0;
    };
    using Value = std::variant<Prepared, Uploaded, Downloaded>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, AttachmentEvent>>>
    AttachmentEvent(V&& v) : value(std::forward<V>(v)) {}
};

// The worker's queues, named as every worker names them.
using Command = AttachmentRequest;
using Event = AttachmentEvent;
inline constexpr std::size_t kCommandQueueCapacity = 16;
inline constexpr std::size_t kEventQueueCapacity = 32;

// The failure event of a request carrying `message`; none for Cancel and Reset.
std::optional<AttachmentEvent> attachment_failure_event(const AttachmentRequest& request,
                                                        std::string_view message);

// The same for a request that could not be handed to the service; consumes both.
std::optional<AttachmentEvent> attachment_rejected_event(AttachmentRequest request,
                                                         std::string message);

}  // namespace lorvane::attachments
