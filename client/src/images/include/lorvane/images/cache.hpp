// The preview cache: one entry per link from request until eviction, with three budgets
// (24 entries, 2 loading, 64 MiB of decoded pixels) and the set of paused animations.
// A plain record of the application core, used on the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/images/decode.hpp"

namespace lorvane::images {

inline constexpr std::size_t MAX_PREVIEW_ENTRIES = 24;
inline constexpr std::size_t MAX_LOADING_PREVIEWS = 2;
inline constexpr std::uint64_t PREVIEW_CACHE_BUDGET_BYTES = 67'108'864;
inline constexpr std::size_t MAX_MESSAGE_IMAGE_URLS = 3;

namespace cache_text {
inline constexpr std::string_view kTwoLoading = "Two images are already loading";
inline constexpr std::string_view kOverBudget = "Image exceeds the 64 MiB preview cache budget";
inline constexpr std::string_view kIdExhausted = "image request id exhausted";
}  // namespace cache_text

struct ImagePreviewRequest {
    std::string url;
    std::uint64_t request_id = 0;

    friend bool operator==(const ImagePreviewRequest&, const ImagePreviewRequest&) = default;
};

struct ImagePreviewReply {
    std::string url;
    std::uint64_t request_id = 0;
    Result<DecodedImage> result;  // the image, or the error text to show in its place
};

// The preview worker's queues, named as every worker names them.
using Command = ImagePreviewRequest;
using Event = ImagePreviewReply;
inline constexpr std::size_t kCommandQueueCapacity = 2;
inline constexpr std::size_t kEventQueueCapacity = 2;

struct PreviewState : VariantAccess<PreviewState> {
    struct Loading {
        std::uint64_t request_id = 0;
    };
    struct Still {
        SharedImage image;
    };
    struct Animated {
        std::shared_ptr<const Animation> animation;
    };
    struct Failed {
        std::string error;
    };
    using Value = std::variant<Loading, Still, Animated, Failed>;
    Value value;

    template <AlternativeOf<Value> V>
    PreviewState(V&& v) : value(std::forward<V>(v)) {}

    // Pixel bytes held: the image's buffer, all frames of an animation, 0 otherwise.
    std::uint64_t decoded_bytes() const;
};

struct PreviewEntry {
    std::string url;
    PreviewState state;
};

class PreviewCache {
public:
    // Request ids handed out continue after `last_request_id` (0 for a new cache).
    explicit PreviewCache(std::uint64_t last_request_id = 0) : last_request_id_(last_request_id) {}

    // A refusal text, or the request to send (nothing when the link needs no fetch).
    // Running out of request ids is fatal: it throws std::logic_error with ID_EXHAUSTED.
    Result<std::optional<ImagePreviewRequest>> request(std::string_view url);
    // True when the reply belonged to a Loading entry and was applied.
    bool complete(ImagePreviewReply reply);
    const PreviewState* get(std::string_view url) const;
    // True when the animation is paused afterwards.
    bool toggle_pause(std::string_view url);
    bool is_paused(std::string_view url) const;
    void clear();
    void remove(std::string_view url);
    std::uint64_t decoded_bytes() const;

    const std::deque<PreviewEntry>& entries() const { return entries_; }
    std::uint64_t last_request_id() const { return last_request_id_; }

private:
    PreviewEntry* find(std::string_view url);
    const PreviewEntry* find(std::string_view url) const;

    std::deque<PreviewEntry> entries_;
    std::set<std::string, std::less<>> paused_;
    std::uint64_t last_request_id_ = 0;
};

// The links of a message that get previews: attachment links first, then direct image links,
// at most three texts and none twice.
std::vector<std::string> message_image_urls(std::string_view text);

}  // namespace lorvane::images
