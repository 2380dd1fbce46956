/*
 * Gets image previews into the cache and the viewer, and keeps the message list steady when one
 * arrives. Commands, clicks and viewer keys lead to request_image_preview, which opens what is
 * ready or asks the cache whether a fetch is needed. fetch_preview then hands web links to the
 * image worker and attachment links to the server. Answers come back through apply_image_result,
 * matched to their request by URL and request id.
 */
#include "lorvane/app/previews.hpp"

#include <algorithm>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/selection.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/images/link_policy.hpp"
#include "lorvane/protocol/attachment.hpp"

namespace lorvane::app {

namespace {

// A loaded preview is shown in the viewer.
bool is_loaded(const images::PreviewState* state) {
    return state != nullptr && (state->is<images::PreviewState::Still>() ||
                                state->is<images::PreviewState::Animated>());
}

// The image links of the selected message; empty when none is selected or found.
std::vector<std::string> selected_image_urls(const App& app) {
    const StoredMessage* record = selected_message(app);
    return record != nullptr ? images::message_image_urls(record->text)
                             : std::vector<std::string>{};
}

// Starts the fetch the cache asked for: the image worker for web links, the server and the
// attachment service for attachment links.
void fetch_preview(App& app, images::ImagePreviewRequest request, Effects& effects) {
    const std::optional<protocol::AttachmentLink> attachment =
        protocol::parse_attachment_url(request.url);
    if (!attachment) {
        effects.push_back(Effect::Image{std::move(request)});
        return;
    }
    if (!app.connected() ||
        !app.connection.capabilities.contains(std::string(kAttachmentsCapability))) {
        // Answers the request at once with an error under its own id, so the cache is not left
        // waiting for a download that was never started.
        apply_image_result(app,
                           images::ImagePreviewReply{std::move(request.url), request.request_id,
                                                     err(std::string(kNoAttachmentDownloads))});
        return;
    }
    // The server request carries just the attachment id; the intent keeps the URL and request id
    // needed to match the download to its preview.
    app.attachments.intents.push(
        AttachmentIntent::Download{request.url, request.request_id, attachment->id});
    queue_request(app.connection.session, app.conversations.current,
                  protocol::ClientRequest::DownloadAttachment{attachment->id}, effects);
}

}  // namespace

// Leaves cached previews and an open viewer alone. The flag takes effect in request_image_preview,
// which then refuses loaded images and drafts as well.
void set_previews_enabled(App& app, bool enabled) {
    app.images.enabled = enabled;
}

// Handles an empty argument, the words clear and pause, and otherwise a link. Errors are returned
// for the caller to show.
Result<void> run_image_command(App& app, std::string_view argument, Effects& effects) {
    if (argument.empty()) {
        const std::vector<std::string> urls = selected_image_urls(app);
        if (urls.empty()) return err(std::string(kSelectImageMessage));
        return request_image_preview(app, urls.front(), effects);
    }
    if (argument == "clear") {
        app.images.previews.clear();
        // The viewer would otherwise stay open on a preview that has just been removed.
        if (app.overlay.current.is<Overlay::Image>()) set_overlay(app, Overlay::None{});
        return {};
    }
    if (argument == "pause") {
        if (const auto* viewer = app.overlay.current.get_if<Overlay::Image>()) {
            // A draft's preview in the viewer pauses like the viewer's own key does.
            toggle_preview_pause(app, viewer->url);
            return {};
        }
        // With no viewer open, pausing falls to the first link of the selected message whose
        // animation is loaded.
        const std::optional<std::string> animated =
            first_animated_url(selected_image_urls(app), app.images.previews);
        if (!animated) return err(std::string(kSelectLoadedGif));
        app.images.previews.toggle_pause(*animated);
        return {};
    }
    std::string url(argument);
    // Attachment links skip the web link check; other links continue in the form that the check
    // returns.
    if (!protocol::parse_attachment_url(url)) {
        Result<std::string> link = images::preview_link_error(url);
        if (!link) return err(std::move(link).error());
        url = std::move(link).value();
    }
    if (auto requested = request_image_preview(app, url, effects); !requested) return requested;
    // Opens the viewer even while the image is loading. The empty argument above differs: it opens
    // the viewer just for a preview that is already loaded.
    set_overlay(app, Overlay::Image{std::move(url)});
    return {};
}

// Success means the request was accepted, not that an image is there: a refused attachment
// download also returns success and reports its error through the cache.
Result<void> request_image_preview(App& app, std::string_view url, Effects& effects) {
    if (!app.images.enabled) return err(std::string(kPreviewsDisabled));
    if (url.starts_with(kDraftLinkPrefix)) {
        if (find_draft_preview(app, url) == nullptr) return err(std::string(kDraftPreviewGone));
        // The URL is copied into the new overlay before the old one goes, so url may point into
        // the current viewer.
        set_overlay(app, Overlay::Image{std::string(url)});
        return {};
    }
    if (is_loaded(app.images.previews.get(url))) {
        set_overlay(app, Overlay::Image{std::string(url)});
        return {};
    }
    Result<std::optional<images::ImagePreviewRequest>> requested = app.images.previews.request(url);
    if (!requested) return err(std::move(requested).error());
    // An empty optional means the cache wants no new fetch for this link.
    if (*requested) fetch_preview(app, std::move(**requested), effects);
    return {};
}

void apply_image_result(App& app, images::ImagePreviewReply reply) {
    // Only a scrolled-up view without a selected message is kept steady; its slots are measured
    // before and after the change.
    ConversationView* view =
        app.conversations.current ? conversation_state(app, *app.conversations.current) : nullptr;
    const bool keep_steady = app.geometry && view != nullptr && view->scroll != 0 &&
                             !app.conversations.selected_message_id;
    std::vector<PreviewSlot> before;
    // Has to be measured before complete changes the cache, or the old heights are lost.
    if (keep_steady) before = app.geometry->message_view_geometry(app, reply.url);
    const std::string url = reply.url;
    if (!app.images.previews.complete(std::move(reply)) || !keep_steady) return;
    const std::vector<PreviewSlot> after = app.geometry->message_view_geometry(app, url);
    // Scroll counts lines up from the bottom, so this is the first visible line: 200 lines, 40
    // rows and scroll 30 give 130.
    const std::uint64_t top = sat_sub(
        sat_sub<std::uint64_t>(app.frame.message_lines, app.frame.message_rows), view->scroll);
    std::uint64_t growth = 0;
    for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
        if (before[i].first_line >= top && after[i].height >= before[i].height) {
            growth = sat_add(growth, after[i].height - before[i].height);
        }
    }
    view->scroll = sat_add(view->scroll, growth);
}

void open_message_image(App& app, std::uint64_t message_id, std::string_view url,
                        Effects& effects) {
    const StoredMessage* record = current_message(app, message_id);
    if (record == nullptr) return;
    const std::vector<std::string> urls = images::message_image_urls(record->text);
    // The link must still belong to the message; if not, typing state and selection stay
    // untouched.
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) return;
    stop_typing(app, effects);
    app.conversations.selected_message_id = message_id;
    if (auto requested = request_image_preview(app, url, effects); !requested) {
        set_status_error(app, std::move(requested).error());
    }
}

// Links still loading, failed or holding a still image are passed over, so the result can be a
// later link than the first.
std::optional<std::string> first_animated_url(std::span<const std::string> urls,
                                              const images::PreviewCache& cache) {
    for (const std::string& url : urls) {
        const images::PreviewState* state = cache.get(url);
        if (state != nullptr && state->is<images::PreviewState::Animated>()) return url;
    }
    return std::nullopt;
}

std::optional<std::string> first_animated_image(const images::PreviewCache& cache,
                                                std::string_view text) {
    // The temporary list lives until the call returns, and the result is a copy, so nothing refers
    // to it afterwards.
    return first_animated_url(images::message_image_urls(text), cache);
}

}  // namespace lorvane::app
