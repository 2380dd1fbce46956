#include "lorvane/app/gif.hpp"

#include "lorvane/app/app.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/common/utf8.hpp"

namespace lorvane::app {
namespace {

// The session's picker is the one on screen, for the current session and conversation.
bool picker_is_active(const App& app, const GifSession& session) {
    const auto* gif = app.overlay.get_if<Overlay::Gif>();
    return gif != nullptr && gif->search_id == session.id && session.session == app.session &&
           app.conversation == session.conversation;
}

}  // namespace

std::optional<std::string> gif_state_guard(DraftState state) {
    if (is_being_sent(state)) return std::string(kGifUploadInProgress);
    if (state == DraftState::DeliveryUnknown) return std::string(kGifDeliveryUnknown);
    return std::nullopt;
}

std::optional<std::string> gif_draft_guard(const App& app) {
    if (!app.gif.session) return std::string(kGifSearchCancelled);
    const GifSession& session = *app.gif.session;
    const auto draft = app.drafts.find(session.conversation);
    if (draft == app.drafts.end()) {
        if (!session.base_draft) return std::nullopt;
        return std::string(kGifDraftChanged);
    }
    if (session.base_draft != draft->second.draft_id) return std::string(kGifDraftChanged);
    return gif_state_guard(draft->second.state);
}

const AttachmentDraft* current_gif_draft(const App& app) {
    if (!app.gif.session) return nullptr;
    const GifSession& session = *app.gif.session;
    if (session.session != app.session || app.conversation != session.conversation) return nullptr;
    const auto draft = app.drafts.find(session.conversation);
    if (draft == app.drafts.end() || session.staged_draft != draft->second.draft_id) return nullptr;
    return &draft->second;
}

// Paging and sending come with the GIF search; so far the picker cancels and pauses.
Result<void> choose_gif(App& app, GifAction action, Effects& effects) {
    if (!app.gif.session) return err(std::string(kNoActiveGifSearch));
    GifSession& session = *app.gif.session;
    if (!picker_is_active(app, session)) return err(std::string(kGifConversationInactive));
    if (action == GifAction::Cancel) {
        if (const AttachmentDraft* draft = current_gif_draft(app)) {
            if (auto guard = gif_state_guard(draft->state)) return err(std::move(*guard));
            const bool preparing = draft->state == DraftState::Preparing;
            const attachments::AttachmentKey key{draft->session, draft->draft_id};
            if (auto cleared = clear_draft(app); !cleared) return cleared;
            if (preparing) {
                effects.push_back(Effect::Attachment{attachments::AttachmentRequest::Cancel{key}});
            }
        }
        end_gif_session(app);
        return {};
    }
    if (session.loading) return err(std::string(kGifStillLoading));
    if (!session.staged_draft) return err(std::string(kNoGifSelected));
    const AttachmentDraft* draft = current_gif_draft(app);
    if (draft == nullptr) return err(std::string(kGifDraftReplaced));
    if (action == GifAction::TogglePause) {
        toggle_preview_pause(app, draft_link(*session.staged_draft));
        return {};
    }
    if (auto guard = gif_state_guard(draft->state)) return err(std::move(*guard));
    return {};
}

void show_gif_message(App& app, const GifIntent& intent, std::string_view text) {
    if (!app.gif.session || app.gif.session->id != intent.id) return;
    GifSession& session = *app.gif.session;
    const bool visible = intent.session == session.session && session.session == app.session &&
                         app.connected() && app.conversation == intent.conversation &&
                         app.overlay == Overlay(Overlay::Gif{session.id});
    if (!visible) {
        end_gif_session(app);
        return;
    }
    if (auto guard = gif_draft_guard(app)) {
        end_gif_session(app);
        set_status(app, std::move(*guard));
        return;
    }
    std::string status = strip_control_chars(text, kGifStatusChars);
    session.status = status;
    session.loading = false;
    set_status(app, std::move(status));
}

void end_gif_session(App& app) {
    std::optional<GifSession> session = std::exchange(app.gif.session, std::nullopt);
    if (session && app.overlay == Overlay(Overlay::Gif{session->id})) {
        set_overlay(app, Overlay::None{});
    }
}

void reset_gif_session(App& app) {
    end_gif_session(app);
    app.gif.intents.clear();
}

void discard_unsent_gif_search(App& app, const protocol::ClientRequest& request) {
    const auto* search = request.get_if<protocol::ClientRequest::GifSearch>();
    if (search == nullptr) return;
    app.gif.intents.hold_last(
        [&](const GifIntent& intent) { return intent.query == search->query; });
}

}  // namespace lorvane::app
