/*
 * Keeps the image previews of a client by url, each one loading, failed, still or animated. A
 * caller first asks for a request, which reserves a loading entry under a fresh id, and later
 * hands the reply to complete, which accepts it when url and id still match. Entries are appended
 * as they are requested, so searches from the front evict the oldest first, under both an entry
 * limit and a budget of decoded bytes. Paused urls sit in a separate set that has to be cleaned
 * whenever an entry goes. The last function picks the image urls out of a message.
 */
#include "lorvane/images/cache.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "lorvane/images/link_policy.hpp"
#include "lorvane/protocol/attachment.hpp"

namespace lorvane::images {

std::uint64_t PreviewState::decoded_bytes() const {
    if (const auto* still = std::get_if<Still>(&value)) {
        return still->image ? still->image->byte_size() : 0;
    }
    if (const auto* animated = std::get_if<Animated>(&value)) {
        return animated->animation ? animated->animation->byte_size() : 0;
    }
    return 0;
}

PreviewEntry* PreviewCache::find(std::string_view url) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [url](const PreviewEntry& e) { return e.url == url; });
    return it == entries_.end() ? nullptr : &*it;
}

const PreviewEntry* PreviewCache::find(std::string_view url) const {
    // The shared search changes nothing, so casting const away here does not modify the cache.
    return const_cast<PreviewCache*>(this)->find(url);
}

Result<std::optional<ImagePreviewRequest>> PreviewCache::request(std::string_view url) {
    // An entry that is loading or ready yields success with no request, so the same url is not
    // fetched twice. A failed one falls through and can be tried again.
    if (const PreviewEntry* entry = find(url)) {
        if (!std::holds_alternative<PreviewState::Failed>(entry->state.value)) {
            return std::optional<ImagePreviewRequest>{};
        }
    }
    const auto loading = std::count_if(entries_.begin(), entries_.end(), [](const PreviewEntry& e) {
        return std::holds_alternative<PreviewState::Loading>(e.state.value);
    });
    if (static_cast<std::size_t>(loading) >= MAX_LOADING_PREVIEWS) {
        return err(cache_text::kTwoLoading);
    }
    // Drops the failed entry, if there is one, so a url has one entry and a retry joins the back
    // of the queue.
    remove(url);
    if (entries_.size() >= MAX_PREVIEW_ENTRIES) {
        // Loading entries are passed over because their replies are still expected.
        auto victim = std::find_if(entries_.begin(), entries_.end(), [](const PreviewEntry& e) {
            return !std::holds_alternative<PreviewState::Loading>(e.state.value);
        });
        if (victim != entries_.end()) {
            paused_.erase(victim->url);
            entries_.erase(victim);
        }
    }
    // Checked before the increment, because wrapping round would reuse ids and let an old reply
    // match a new request.
    if (last_request_id_ == std::numeric_limits<std::uint64_t>::max()) {
        throw std::logic_error(std::string(cache_text::kIdExhausted));
    }
    const std::uint64_t id = ++last_request_id_;
    entries_.push_back({std::string(url), {PreviewState::Loading{id}}});
    return std::optional<ImagePreviewRequest>{ImagePreviewRequest{std::string(url), id}};
}

bool PreviewCache::complete(ImagePreviewReply reply) {
    PreviewEntry* entry = find(reply.url);
    if (entry == nullptr) return false;
    const auto* loading = std::get_if<PreviewState::Loading>(&entry->state.value);
    // If request 7 is cleared and the url is requested again as 8, the late reply for 7 finds
    // Loading with id 8 and is dropped.
    if (loading == nullptr || loading->request_id != reply.request_id) return false;

    if (!reply.result) {
        entry->state.value = PreviewState::Failed{std::move(reply.result.error())};
    } else if (auto* still = std::get_if<DecodedImage::Still>(&reply.result->value)) {
        entry->state.value =
            PreviewState::Still{std::make_shared<const RgbaImage>(std::move(still->image))};
    } else {
        auto& animated = std::get<DecodedImage::Animated>(reply.result->value);
        entry->state.value = PreviewState::Animated{
            std::make_shared<const Animation>(std::move(animated.animation))};
    }
    // An image over the budget by itself turns into a failure here; otherwise the loop below would
    // evict the other images and still not fit.
    if (entry->state.decoded_bytes() > PREVIEW_CACHE_BUDGET_BYTES) {
        entry->state.value = PreviewState::Failed{std::string(cache_text::kOverBudget)};
    }

    while (decoded_bytes() > PREVIEW_CACHE_BUDGET_BYTES) {
        auto victim = std::find_if(entries_.begin(), entries_.end(), [&](const PreviewEntry& e) {
            // The image just stored is spared, and entries without decoded bytes are skipped since
            // evicting them frees nothing. Comparing urls avoids using entry after an erase may
            // have invalidated it.
            return e.url != reply.url && e.state.decoded_bytes() != 0;
        });
        if (victim == entries_.end()) break;
        paused_.erase(victim->url);
        entries_.erase(victim);
    }
    // True means the reply was accepted, even if what it recorded is a failure.
    return true;
}

const PreviewState* PreviewCache::get(std::string_view url) const {
    const PreviewEntry* entry = find(url);
    // The pointer leads into the cache, so it must not be kept across a call that adds or removes
    // entries.
    return entry == nullptr ? nullptr : &entry->state;
}

// Returns the new state: true when the animation is now paused, false when it runs again or the
// url has no animation.
bool PreviewCache::toggle_pause(std::string_view url) {
    const PreviewEntry* entry = find(url);
    if (entry == nullptr || !std::holds_alternative<PreviewState::Animated>(entry->state.value)) {
        return false;
    }
    if (auto it = paused_.find(url); it != paused_.end()) {
        paused_.erase(it);
        return false;
    }
    paused_.emplace(url);
    return true;
}

bool PreviewCache::is_paused(std::string_view url) const {
    return paused_.contains(url);
}

void PreviewCache::clear() {
    entries_.clear();
    paused_.clear();
}

void PreviewCache::remove(std::string_view url) {
    std::erase_if(entries_, [url](const PreviewEntry& e) { return e.url == url; });
    if (auto it = paused_.find(url); it != paused_.end()) paused_.erase(it);
}

std::uint64_t PreviewCache::decoded_bytes() const {
    std::uint64_t total = 0;
    for (const PreviewEntry& entry : entries_)
        total += entry.state.decoded_bytes();
    return total;
}

std::vector<std::string> message_image_urls(std::string_view text) {
    std::vector<std::string> urls;
    for (const auto& link : protocol::find_attachment_links(text)) {
        auto url = protocol::attachment_url(link.id, link.file_name);
        // Attachment links take the places first; direct links fill what is left and are skipped
        // when the same url is already listed.
        if (url && urls.size() < MAX_MESSAGE_IMAGE_URLS) urls.push_back(std::move(*url));
    }
    for (auto& direct : find_direct_image_links(text)) {
        if (urls.size() >= MAX_MESSAGE_IMAGE_URLS) break;
        if (std::find(urls.begin(), urls.end(), direct) == urls.end()) {
            urls.push_back(std::move(direct));
        }
    }
    return urls;
}

}  // namespace lorvane::images
