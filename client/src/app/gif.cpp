/*
 * Runs a GIF search from query to sent message. Starting a search opens a session and its picker,
 * files an intent and queues the request; a later outcome is shown only if its intent still fits
 * the session, the screen and the draft. Picked results are staged as the conversation's
 * attachment draft, which the picker then sends, swaps or cancels. The steps meet in
 * `app.gif.session`, which may end inside several of these calls, so references into it must not
 * outlive them.
 */
#include "lorvane/app/gif.hpp"

#include <limits>

#include "lorvane/app/app.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/protocol/attachment.hpp"

namespace lorvane::app {
namespace {

// The session's picker is the one on screen, for the current session and conversation.
bool picker_is_active(const App& app, const GifSession& session) {
    const auto* gif = app.overlay.current.get_if<Overlay::Gif>();
    return gif != nullptr && gif->search_id == session.id &&
           session.session == app.connection.session &&
           app.conversations.current == session.conversation;
}

// "giphy-{}.gif".
std::string gif_file_name(std::string_view id) {
    std::string name = "giphy-";
    name += id;
    name += ".gif";
    return name;
}

// Cancel: the staged GIF goes unless it is being sent (a preparation still running is
// cancelled), then the session ends.
Result<void> cancel_gif(App& app, Effects& effects) {
    if (const AttachmentDraft* draft = current_gif_draft(app)) {
        if (auto guard = gif_state_guard(draft->state)) return err(std::move(*guard));
        const bool preparing = draft->state == DraftState::Preparing;
        // `draft` points into the drafts map, so the state and the key are copied out before
        // clear_draft changes that map.
        const attachments::AttachmentKey key{draft->session, draft->draft_id};
        if (auto cleared = clear_draft(app); !cleared) return cleared;
        if (preparing) {
            effects.push_back(Effect::Attachment{attachments::AttachmentRequest::Cancel{key}});
        }
    }
    end_gif_session(app);
    return {};
}

}  // namespace

// Gives the message that refuses a change to a draft in this state, or nothing when the draft may
// be changed.
std::optional<std::string> gif_state_guard(DraftState state) {
    if (is_being_sent(state)) return std::string(kGifUploadInProgress);
    if (state == DraftState::DeliveryUnknown) return std::string(kGifDeliveryUnknown);
    return std::nullopt;
}

// Checks that the conversation's draft is still the one the session knows. With a base draft of 4,
// finding draft 5 or no draft at all counts as changed.
std::optional<std::string> gif_draft_guard(const App& app) {
    if (!app.gif.session) return std::string(kGifSearchCancelled);
    const GifSession& session = *app.gif.session;
    const auto draft = app.attachments.drafts.find(session.conversation);
    if (draft == app.attachments.drafts.end()) {
        if (!session.base_draft) return std::nullopt;
        return std::string(kGifDraftChanged);
    }
    // An empty `base_draft` differs from any id, so a draft added after a search that began
    // without one is also caught.
    if (session.base_draft != draft->second.draft_id) return std::string(kGifDraftChanged);
    return gif_state_guard(draft->second.state);
}

// The staged draft, or null when the session's connection or conversation is not the current one
// or another draft took its place. The pointer leads into the drafts map and lasts only as long as
// that entry.
const AttachmentDraft* current_gif_draft(const App& app) {
    if (!app.gif.session) return nullptr;
    const GifSession& session = *app.gif.session;
    if (session.session != app.connection.session ||
        app.conversations.current != session.conversation)
        return nullptr;
    const auto draft = app.attachments.drafts.find(session.conversation);
    if (draft == app.attachments.drafts.end() || session.staged_draft != draft->second.draft_id)
        return nullptr;
    return &draft->second;
}

// The checks come before the first change to `app.gif`, so a refused search leaves the earlier
// session and its id as they were.
Result<void> start_gif_search(App& app, std::string query, Effects& effects) {
    if (!app.connected()) return err(std::string(kReconnectForGif));
    if (!app.connection.capabilities.contains(std::string(kGiphyCapability))) {
        return err(std::string(kGifSearchDisabled));
    }
    if (!app.connection.capabilities.contains(std::string(kAttachmentsCapability))) {
        return err(std::string(kGifNeedsAttachments));
    }
    if (!app.conversations.current) return err(std::string(kChooseRoomOrDm));
    const ConversationKey conversation = *app.conversations.current;
    const AttachmentDraft* draft = current_draft(app);
    if (draft != nullptr) {
        if (auto guard = gif_state_guard(draft->state)) return err(std::move(*guard));
    }
    Result<std::string> valid = protocol::validate_gif_query(query);
    if (!valid) return err(std::move(valid).error());
    // end_gif_session leaves intents in the queue, so searches whose picker was closed still count
    // towards this limit.
    if (app.gif.intents.outstanding() >= kMaxGifSearches) {
        return err(std::string(kTooManyGifSearches));
    }
    // One more increment would wrap to 0 and let ids repeat, and ids are what tell a late outcome
    // from the present search.
    if (app.gif.last_id == std::numeric_limits<std::uint64_t>::max()) {
        return err(std::string(kGifSearchLimit));
    }
    const std::uint64_t id = ++app.gif.last_id;
    std::string validated = std::move(valid).value();
    // Replaces any earlier session, whose outcomes then fail the id check in gif_outcome_shown.
    // The reply target is captured here and is the one choose_gif sends with.
    app.gif.session = GifSession{
        .staged_draft = std::nullopt,
        .base_draft = draft != nullptr ? std::optional(draft->draft_id) : std::nullopt,
        .query = validated,
        .results = {},
        .conversation = conversation,
        .status = std::nullopt,
        .reply = app.composer.reply_target,
        .id = id,
        .session = app.connection.session,
        .selection = 0,
        .loading = true,
    };
    // The intent copies the query before the request below takes it by move;
    // discard_unsent_gif_search relies on both holding the same text.
    app.gif.intents.push(GifIntent{validated, conversation, id, app.connection.session});
    stop_typing(app, effects);
    set_overlay(app, Overlay::Gif{id});
    queue_request(app.connection.session, conversation,
                  protocol::ClientRequest::GifSearch{std::move(validated)}, effects);
    return {};
}

Result<void> choose_gif(App& app, GifAction action, Effects& effects) {
    if (!app.gif.session) return err(std::string(kNoActiveGifSearch));
    const GifSession& session = *app.gif.session;
    if (!picker_is_active(app, session)) return err(std::string(kGifConversationInactive));
    // Handled before the loading and staging checks, so a search can be cancelled while it has no
    // results yet.
    if (action == GifAction::Cancel) return cancel_gif(app, effects);
    if (session.loading) return err(std::string(kGifStillLoading));
    if (!session.staged_draft) return err(std::string(kNoGifSelected));
    const AttachmentDraft* draft = current_gif_draft(app);
    if (draft == nullptr) return err(std::string(kGifDraftReplaced));
    // Comes before the state guard because pausing the preview does not touch the draft: it works
    // during an upload too.
    if (action == GifAction::TogglePause) {
        toggle_preview_pause(app, draft_link(*session.staged_draft));
        return {};
    }
    if (auto guard = gif_state_guard(draft->state)) return err(std::move(*guard));
    if (action == GifAction::Next || action == GifAction::Previous) {
        const std::size_t n = session.results.size();
        if (n == 0) return err(std::string(kNoGifsAvailable));
        // Wraps at both ends: with 3 results, Next from 2 gives 0 and Previous from 0 gives (0 + 3
        // - 1) % 3 = 2. Adding n first keeps the unsigned value from going below zero.
        const std::size_t index = action == GifAction::Next ? (session.selection + 1) % n
                                                            : (session.selection + n - 1) % n;
        // Copied so that the hit does not depend on the session's results while stage_gif runs.
        // The selection moves only there, once staging has succeeded.
        const protocol::GifHit hit = session.results[index];
        return stage_gif(app, hit, index, effects);
    }
    if (draft->state == DraftState::Preparing) return err(std::string(kGifStillPreparing));
    auto sent = send_draft(app, session.query, false,
                           GifSendContext{session.reply, *session.staged_draft}, effects);
    // A failed send returns before end_gif_session, so this function does not close the picker on
    // an error.
    if (!sent) return sent;
    end_gif_session(app);
    return {};
}

Result<void> stage_gif(App& app, const protocol::GifHit& hit, std::size_t index, Effects& effects) {
    if (auto valid = protocol::validate_gif_hit(hit); !valid) return err(std::move(valid).error());
    std::string file_name = gif_file_name(hit.id);
    if (auto checked = protocol::check_attachment_filename(file_name); !checked) {
        return err(std::move(checked).error());
    }
    if (!app.gif.session) return err(std::string(kNoActiveGifSearch));
    // A staged GIF still being prepared is cancelled by stage_draft, before the new Prepare.
    auto staged =
        stage_draft(app, app.gif.session->conversation,
                    attachments::AttachmentSource::GifLink{hit.url, std::move(file_name)}, effects);
    if (!staged) return err(std::move(staged).error());
    // Looked up again because stage_draft works on the whole App and the session may be gone by
    // now.
    if (app.gif.session) {
        GifSession& session = *app.gif.session;
        // Both ids move together: if `base_draft` kept the old id, gif_draft_guard would take the
        // newly staged draft for a foreign change.
        session.staged_draft = session.base_draft = *staged;
        session.selection = index;
        session.status.reset();
    }
    return {};
}

// More than a test: when the intent belongs to the present session but can no longer be shown, it
// ends that session. An intent with another id returns false and leaves the newer session alone.
bool gif_outcome_shown(App& app, const GifIntent& intent) {
    if (!app.gif.session || app.gif.session->id != intent.id) return false;
    const GifSession& session = *app.gif.session;
    const bool visible = intent.session == session.session &&
                         session.session == app.connection.session && app.connected() &&
                         app.conversations.current == intent.conversation &&
                         app.overlay.current == Overlay(Overlay::Gif{session.id});
    if (!visible) {
        end_gif_session(app);
        return false;
    }
    if (auto guard = gif_draft_guard(app)) {
        end_gif_session(app);
        // The guard's text is set after the session has ended and reaches the user through the
        // status line, as the picker is closed.
        set_status(app, std::move(*guard));
        return false;
    }
    return true;
}

void show_gif_message(App& app, const GifIntent& intent, std::string_view text) {
    if (!gif_outcome_shown(app, intent)) return;
    GifSession& session = *app.gif.session;
    std::string status = strip_control_chars(text, kGifStatusChars);
    session.status = status;
    // Lifts the loading check in choose_gif, so the picker's other actions get past it.
    session.loading = false;
    set_status(app, std::move(status));
}

void end_gif_session(App& app) {
    // The session is taken out before the overlay changes, so set_overlay already runs without
    // one. Another overlay on top stays open, and the staged draft and the intents are not
    // touched.
    std::optional<GifSession> session = std::exchange(app.gif.session, std::nullopt);
    if (session && app.overlay.current == Overlay(Overlay::Gif{session->id})) {
        set_overlay(app, Overlay::None{});
    }
}

void reset_gif_session(App& app) {
    end_gif_session(app);
    app.gif.intents.clear();
}

// Requests of other kinds are ignored. The intent is found by its query text, since the request is
// built from the query without the search id.
void discard_unsent_gif_search(App& app, const protocol::ClientRequest& request) {
    const auto* search = request.get_if<protocol::ClientRequest::GifSearch>();
    if (search == nullptr) return;
    app.gif.intents.hold_last(
        [&](const GifIntent& intent) { return intent.query == search->query; });
}

}  // namespace lorvane::app
