/*
 * Carries image attachments from selection to delivery, with at most one draft per conversation.
 * stage_draft starts a draft as Preparing, apply_attachment_prepared makes it Attached, send_draft
 * moves it to Reserving and records an intent for the reservation, and apply_attachment_uploaded
 * removes it on success. Failures leave the draft in place with a message, as Failed or, when the
 * outcome is not known, DeliveryUnknown. Results arrive later as events and are matched by session
 * and draft id, so one for a replaced draft changes nothing. reset_drafts settles whatever was
 * under way when the connection ends.
 */
#include "lorvane/app/drafts.hpp"

#include <algorithm>

#include "lorvane/app/app.hpp"
#include "lorvane/app/conversations.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/finder.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/previews.hpp"
#include "lorvane/app/requests.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/attachments/paths.hpp"
#include "lorvane/commands/tables.hpp"
#include "lorvane/commands/text.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/common/utf8.hpp"

namespace lorvane::app {
namespace {

// Drafts are keyed by conversation, so finding one by id takes a scan. At most one can match,
// since stage_draft gives every draft a new id.
AttachmentDraft* find_draft_by_id(App& app, std::uint64_t draft_id) {
    for (auto& [key, draft] : app.attachments.drafts) {
        if (draft.draft_id == draft_id) return &draft;
    }
    return nullptr;
}

const AttachmentDraft* find_draft_by_id(const App& app, std::uint64_t draft_id) {
    // The search itself changes nothing, and the result is const again on return.
    return find_draft_by_id(const_cast<App&>(app), draft_id);
}

bool attachments_available(const App& app) {
    return app.connected() &&
           app.connection.capabilities.contains(std::string(kAttachmentsCapability));
}

// Lets attach_if_image_path tell a pasted command from a path that begins at the root.
bool is_main_command_name(std::string_view word) {
    return std::any_of(commands::kMainCommands.begin(), commands::kMainCommands.end(),
                       [&](const commands::CommandEntry& entry) { return entry.name == word; });
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A path that names a file without a working directory: a drive letter with a separator
// ("C:\x.png", "C:/x.png"), a network, device or verbatim prefix (two backslashes), or, on
// this system, a path from the root ("/home/x.png", but not the "//" of an escaped message).
bool is_absolute_path(std::string_view path) {
    if (path.starts_with("\\\\")) return true;
    // The size test guards the reads of the first three characters. "C:x.png" fails on its third
    // character: it depends on the drive's working directory.
    if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' &&
        (path[2] == '\\' || path[2] == '/')) {
        return true;
    }
    return path.starts_with('/') && !path.starts_with("//");
}

AttachmentDraft* draft_of(App& app, const ConversationKey& key) {
    const auto it = app.attachments.drafts.find(key);
    return it == app.attachments.drafts.end() ? nullptr : &it->second;
}

// After a successful upload: the composer that sent it is cleared if it still holds the text
// it had then, and its reply target goes when it is the one sent.
void clear_sent_composer(App& app, const ConversationKey& key, const AttachmentDraft& draft) {
    // The user may have switched conversations during the upload, so the text is either in the
    // live field or among the saved composers.
    input::TextField* composer = nullptr;
    std::optional<ReplyTarget>* reply = nullptr;
    if (app.conversations.current == key) {
        composer = &app.composer.field;
        reply = &app.composer.reply_target;
    } else if (auto saved = app.composer.saved.find(key); saved != app.composer.saved.end()) {
        composer = &saved->second.composer;
        reply = &saved->second.reply_target;
    } else {
        return;
    }
    // Text edited since the send is kept: sent with "look" and now "look here", it stays.
    // push_history comes before clear because it needs the text still in the field.
    if (composer->text() == draft.composer_text) {
        composer->push_history();
        composer->clear();
    }
    // Checked apart from the text, so a reply target chosen after the send survives even if the
    // text is cleared.
    if (*reply == draft.reply) reply->reset();
}

// The error takes the same route as a finished download, under the same url and request id, so the
// preview that asked gets an answer.
void fail_download(App& app, const AttachmentIntent::Download& d, std::string_view text) {
    apply_image_result(
        app, images::ImagePreviewReply{d.url, d.preview_request_id, err(std::string(text))});
}

}  // namespace

std::string attachment_sent_text(std::string_view destination) {
    std::string text = "Attachment sent to ";
    text += destination;
    return text;
}

// Gives a draft an address in url form, so the image overlay and the pause controls can handle it
// like any other image. parse_draft_link reverses it.
std::string draft_link(std::uint64_t draft_id) {
    return std::string(kDraftLinkPrefix) + std::to_string(draft_id);
}

std::optional<std::uint64_t> parse_draft_link(std::string_view url) {
    // A bare prefix without a number is refused here, before the rest is parsed as a decimal.
    if (url.size() <= kDraftLinkPrefix.size() || !url.starts_with(kDraftLinkPrefix)) {
        return std::nullopt;
    }
    return commands::parse_decimal(url.substr(kDraftLinkPrefix.size()),
                                   std::numeric_limits<std::uint64_t>::max());
}

// The shared pointer keeps the animation alive for the caller even if the draft is erased
// meanwhile. Null covers a foreign url, a draft that is gone or not prepared, and one without an
// animation.
std::shared_ptr<const images::Animation> draft_preview_image(const App& app, std::string_view url) {
    const attachments::PreparedAttachment* prepared = find_draft_preview(app, url);
    return prepared != nullptr ? prepared->animation : nullptr;
}

const AttachmentDraft* current_draft(const App& app) {
    if (!app.conversations.current) return nullptr;
    const auto it = app.attachments.drafts.find(*app.conversations.current);
    return it == app.attachments.drafts.end() ? nullptr : &it->second;
}

// A draft keeps its own pause flag, while other urls are looked up in the preview store. A link to
// a draft that no longer exists counts as not paused.
bool draft_preview_state(const App& app, std::string_view url) {
    if (const auto id = parse_draft_link(url)) {
        const AttachmentDraft* draft = find_draft_by_id(app, *id);
        return draft != nullptr && draft->preview_paused;
    }
    return app.images.previews.is_paused(url);
}

// The draft owns the result through its `prepared` pointer; do not hold on to the raw pointer
// across changes to the drafts.
const attachments::PreparedAttachment* find_draft_preview(const App& app, std::string_view url) {
    const auto id = parse_draft_link(url);
    if (!id) return nullptr;
    const AttachmentDraft* draft = find_draft_by_id(app, *id);
    return draft != nullptr ? draft->prepared.get() : nullptr;
}

// Replaces the conversation's draft unless that one is being sent. All checks come before the
// first change, so an error leaves the drafts as they were.
Result<std::uint64_t> stage_draft(App& app, const ConversationKey& conversation,
                                  attachments::AttachmentSource source, Effects& effects) {
    // The key may have been noted before the user moved to another conversation, so it has to be
    // current still.
    if (!attachments_available(app) || app.conversations.current != conversation) {
        return err(std::string(kAttachmentConversationInactive));
    }
    const AttachmentDraft* existing = draft_of(app, conversation);
    if (existing != nullptr && is_being_sent(existing->state)) {
        return err(std::string(kAttachmentAlreadySending));
    }
    // Only a new entry counts against the limit; replacing a draft leaves the number the same.
    if (existing == nullptr && app.attachments.drafts.size() >= kMaxDrafts)
        return err(std::string(kFourDrafts));
    // Checked so that the increment below cannot wrap and hand out an id again.
    if (app.attachments.last_draft_id == std::numeric_limits<std::uint64_t>::max()) {
        return err(std::string(kDraftLimitReached));
    }
    const std::uint64_t draft_id = ++app.attachments.last_draft_id;
    // A replaced preparation is cancelled, so it gives its decode slot back at once.
    if (existing != nullptr && existing->state == DraftState::Preparing) {
        // `existing` points at the map entry that insert_or_assign overwrites below, so the old
        // key has to be read first.
        effects.push_back(Effect::Attachment{attachments::AttachmentRequest::Cancel{
            attachments::AttachmentKey{existing->session, existing->draft_id}}});
    }
    AttachmentDraft draft;
    draft.draft_id = draft_id;
    draft.session = app.connection.session;
    app.attachments.drafts.insert_or_assign(conversation, std::move(draft));
    // Tells reset_drafts that there is work to cancel.
    app.attachments.work_started = true;
    effects.push_back(Effect::Attachment{attachments::AttachmentRequest::Prepare{
        conversation, std::move(source),
        attachments::AttachmentKey{app.connection.session, draft_id}}});
    return draft_id;
}

// The words "clear", "retry", "preview" and "clipboard" are taken as actions; any other argument
// is parsed as a path.
Result<void> run_attach_command(App& app, std::string_view argument, Effects& effects) {
    if (argument.empty()) return err(std::string(kAttachUsage));
    if (argument == "clear") return clear_draft(app);
    if (argument == "retry") {
        const AttachmentDraft* draft = current_draft(app);
        if (draft == nullptr) return err(std::string(kNoAttachmentToRetry));
        // The caption is passed by value, so send_draft works on a copy while it rewrites the
        // draft.
        return send_draft(app, draft->caption, true, std::nullopt, effects);
    }
    if (argument == "preview") {
        if (!app.images.enabled) return err(std::string(kDraftPreviewsDisabled));
        const AttachmentDraft* draft = current_draft(app);
        if (draft == nullptr || !draft->prepared) return err(std::string(kNoPreparedAttachment));
        open_draft_preview(app, draft->draft_id);
        return {};
    }
    if (argument == "clipboard") return attach_path(app, std::nullopt, effects);
    Result<std::string> path = attachments::parse_attach_path(argument);
    if (!path) return err(std::move(path).error());
    return attach_path(app, std::move(path).value(), effects);
}

// An empty path means the clipboard. The limits are tested here although stage_draft tests them
// too, because the clipboard branch returns without calling it.
Result<void> attach_path(App& app, std::optional<std::string> path, Effects& effects) {
    if (!attachments_available(app)) return err(std::string(kConnectForAttachments));
    if (!app.conversations.current) return err(std::string(kChooseRoomOrDm));
    const ConversationKey conversation = *app.conversations.current;
    const AttachmentDraft* existing = draft_of(app, conversation);
    if (existing != nullptr && is_being_sent(existing->state)) {
        return err(std::string(kAttachmentAlreadySending));
    }
    if (existing == nullptr && app.attachments.drafts.size() >= kMaxDrafts) {
        return err(std::string(kFourDraftsSendOrClear));
    }
    if (!path) {
        // No draft exists yet at this point. The effect carries the conversation and session so
        // that the image can be tied to the place it was asked for.
        effects.push_back(Effect::PasteClipboard{conversation, app.connection.session, false});
        return {};
    }
    if (!attachments::has_image_extension(*path)) return err(std::string(kChooseImageFile));
    auto staged = stage_draft(app, conversation,
                              attachments::AttachmentSource::LocalFile{std::move(*path)}, effects);
    if (!staged) return err(std::move(staged).error());
    return {};
}

// Returns whether the text was used up as a path; on false the caller treats it as ordinary text.
bool attach_if_image_path(App& app, std::string_view text, Effects& effects) {
    const std::vector<std::string_view> words = commands::split_words(text);
    if (!words.empty() && is_main_command_name(words.front())) return false;
    Result<std::string> path = attachments::parse_attach_path(trim_white_space(text));
    // Asking for an absolute path keeps a pasted word such as "cat.png" as text.
    if (!path || !is_absolute_path(*path) || !attachments::has_image_extension(*path)) {
        return false;
    }
    // A failure is shown in the status and still gives true, so the path does not end up in the
    // message.
    if (auto attached = attach_path(app, std::move(path).value(), effects); !attached) {
        set_status_error(app, std::move(attached).error());
    }
    return true;
}

// Starts a normal send, a retry or a GIF send of the current conversation's draft. The draft is
// changed only after every check has passed. This step only asks for a reservation; the upload
// comes later.
Result<void> send_draft(App& app, std::string caption, bool retry,
                        std::optional<GifSendContext> gif, Effects& effects) {
    if (!attachments_available(app)) return err(std::string(kNoAttachmentSupport));
    // The limit is in bytes, not characters: in UTF-8 an "é" counts as 2.
    if (caption.size() > app.connection.max_message_bytes) return err(std::string(kCaptionTooLong));
    if (!app.conversations.current) return err(std::string(kChooseConversationFirst));
    const ConversationKey conversation = *app.conversations.current;
    AttachmentDraft* draft = draft_of(app, conversation);
    if (draft == nullptr) return err(std::string(kNoAttachmentSelected));
    // The draft may have been replaced while the GIF preview was open, and then a different image
    // would be sent.
    if (gif && draft->draft_id != gif->draft_id) return err(std::string(kGifPreviewReplaced));
    switch (draft->state) {
        case DraftState::Preparing:
            return err(std::string(kStillPreparing));
        case DraftState::Reserving:
        case DraftState::Uploading:
            return err(std::string(kAlreadyBeingSent));
        case DraftState::DeliveryUnknown:
            // The earlier upload may have arrived, so sending again could post it twice; that
            // takes an explicit retry.
            if (!retry) return err(std::string(kDeliveryUnknownRetry));
            break;
        case DraftState::Attached:
        case DraftState::Failed:
            break;
    }
    // A draft whose preparation failed is also Failed but has nothing to send, unlike one that
    // failed after it was prepared.
    if (!draft->prepared) return err(std::string(kChooseAttachmentAgain));

    std::optional<ReplyTarget> reply;
    bool clear_composer = true;
    // A GIF send brings its own reply target and leaves the composer alone. A retry repeats the
    // choices stored in the draft, and a normal send takes the composer's present reply target.
    if (gif) {
        reply = std::move(gif->reply);
        clear_composer = false;
    } else if (retry) {
        reply = draft->reply;
        clear_composer = draft->clear_composer;
    } else {
        reply = app.composer.reply_target;
    }
    // Built before the caption and reply are moved into the draft below, since it copies from
    // both.
    protocol::ClientRequest request = protocol::ClientRequest::ReserveAttachment{
        protocol::conversation_target(conversation), draft->prepared->file_name,
        draft->prepared->size(), caption,
        reply ? std::optional<std::uint64_t>(reply->message_id) : std::nullopt};

    draft->state = DraftState::Reserving;
    // A draft kept over a reconnect still carries the session it was staged in.
    draft->session = app.connection.session;
    draft->caption = std::move(caption);
    // Remembered so that clear_sent_composer can tell whether the text was edited during the
    // upload. A retry stores the text the composer holds now, not that of the first attempt.
    draft->composer_text = clear_composer ? std::string(app.composer.field.text()) : std::string();
    draft->reply = std::move(reply);
    draft->clear_composer = clear_composer;
    draft->message.reset();

    // The intent keeps its own copy of the request, which is moved away two statements later;
    // discard_unsent_request compares against that copy.
    app.attachments.intents.push(AttachmentIntent::Reserve{request, conversation, draft->draft_id});
    stop_typing(app, effects);
    queue_request(app.connection.session, conversation, std::move(request), effects);
    return {};
}

// Having nothing to clear counts as success. If the draft was still being prepared, its later
// result finds no matching draft and is ignored.
Result<void> clear_draft(App& app) {
    if (!app.conversations.current) return {};
    const auto it = app.attachments.drafts.find(*app.conversations.current);
    if (it == app.attachments.drafts.end()) return {};
    if (is_being_sent(it->second.state)) return err(std::string(kClearWhileUploading));
    app.attachments.drafts.erase(it);
    return {};
}

// Opens only if the id still belongs to the current conversation's draft and the image is ready;
// otherwise nothing happens.
void open_draft_preview(App& app, std::uint64_t draft_id) {
    const AttachmentDraft* draft = current_draft(app);
    if (!app.images.enabled || draft == nullptr || draft->draft_id != draft_id ||
        !draft->prepared) {
        return;
    }
    set_overlay(app, Overlay::Image{draft_link(draft_id)});
}

// Returns the new state, true for paused. False can also mean that the draft is gone or has no
// animation to pause.
bool toggle_preview_pause(App& app, std::string_view url) {
    if (const auto id = parse_draft_link(url)) {
        AttachmentDraft* draft = find_draft_by_id(app, *id);
        if (draft == nullptr || !draft->prepared || !draft->prepared->animation) return false;
        draft->preview_paused = !draft->preview_paused;
        return draft->preview_paused;
    }
    return app.images.previews.toggle_pause(url);
}

// `others` is what the remaining drafts already take up in decoded form. With a budget of 100 and
// 70 in use, 30 passes and 31 is refused. Subtracting with saturation avoids an overflowing sum
// and leaves no room if the others exceed the budget. A null attachment is refused as well.
Result<attachments::SharedPrepared> check_draft_budget(std::uint64_t others,
                                                       attachments::SharedPrepared prepared) {
    if (!prepared || prepared->decoded_bytes() > sat_sub(kDraftBudgetBytes, others)) {
        return err(std::string(kDraftBudgetExceeded));
    }
    return prepared;
}

void apply_attachment_prepared(App& app, attachments::AttachmentEvent::Prepared event) {
    if (event.key.session != app.connection.session) return;
    AttachmentDraft* draft = draft_of(app, event.conversation);
    // A newer draft in the same conversation has another id, so a late result for the old one
    // stops here.
    if (draft == nullptr || draft->draft_id != event.key.draft_id ||
        draft->state != DraftState::Preparing) {
        return;
    }
    if (!event.result) {
        draft->state = DraftState::Failed;
        draft->message = std::move(event.result).error();
        return;
    }
    std::uint64_t others = 0;
    for (const auto& [key, other] : app.attachments.drafts) {
        // The conversation's own entry is left out because the new image is passed to the check
        // separately. Drafts without a prepared image take up nothing.
        if (key != event.conversation && other.prepared) {
            others = sat_add(others, other.prepared->decoded_bytes());
        }
    }
    auto checked = check_draft_budget(others, std::move(event.result).value());
    if (!checked) {
        draft->state = DraftState::Failed;
        draft->message = std::move(checked).error();
        return;
    }
    // `prepared` is filled only here, after the budget check, so a refused image is not kept in
    // the draft.
    draft->prepared = std::move(checked).value();
    draft->state = DraftState::Attached;
}

// The event names the draft by id and not by conversation, so the drafts are scanned. Only one
// that is still Uploading may take the result.
void apply_attachment_uploaded(App& app, attachments::AttachmentEvent::Uploaded event) {
    if (event.session != app.connection.session) return;
    auto it = app.attachments.drafts.begin();
    while (it != app.attachments.drafts.end() &&
           (it->second.draft_id != event.draft_id || it->second.state != DraftState::Uploading)) {
        ++it;
    }
    if (it == app.attachments.drafts.end()) return;
    if (!event.result) {
        // An upload that may have reached the server is kept apart from a plain failure, because
        // send_draft then insists on a retry.
        it->second.state =
            event.delivery_unknown ? DraftState::DeliveryUnknown : DraftState::Failed;
        it->second.message = std::move(event.result).error();
        return;
    }
    // Both the key and the draft live in the map entry, so they are taken out before the erase and
    // used afterwards.
    const ConversationKey key = it->first;
    const AttachmentDraft draft = std::move(it->second);
    app.attachments.drafts.erase(it);
    // With the draft erased, its link no longer leads to an image, so an overlay showing it is
    // closed.
    if (const auto* image = app.overlay.current.get_if<Overlay::Image>();
        image != nullptr && image->url == draft_link(draft.draft_id)) {
        set_overlay(app, Overlay::None{});
    }
    if (draft.clear_composer) clear_sent_composer(app, key, draft);
    set_status(app, attachment_sent_text(conversation_title(app, key)));
}

void fail_attachment_intent(App& app, AttachmentIntent intent, std::string_view text) {
    std::visit(Overloaded{
                   [&](const AttachmentIntent::Download& d) { fail_download(app, d, text); },
                   [&](const AttachmentIntent::Reserve& r) {
                       AttachmentDraft* draft = draft_of(app, r.conversation);
                       // The draft may have been replaced since the request was made; the new one
                       // must not be marked as failed.
                       if (draft == nullptr || draft->draft_id != r.draft_id) return;
                       draft->state = DraftState::Failed;
                       draft->message = std::string(text);
                   },
               },
               intent.value);
}

// No request id is at hand here, so the intent is found by comparing it with the request itself.
void discard_unsent_request(App& app, const protocol::ClientRequest& request) {
    app.attachments.intents.hold_last(
        [&](const AttachmentIntent& intent) { return request_matches(intent, request); });
}

// Drafts that are Attached, Failed or DeliveryUnknown keep their state and can be sent or retried
// after a reconnect.
void reset_drafts(App& app, Effects& effects) {
    // The exchange makes this a single Reset: another call sends none until stage_draft sets the
    // flag again.
    if (std::exchange(app.attachments.work_started, false)) {
        effects.push_back(Effect::Attachment{attachments::AttachmentRequest::Reset{}});
    }
    for (auto& [key, draft] : app.attachments.drafts) {
        // Neither state has begun the transfer, so these are plain failures. A draft in Uploading
        // may already have been delivered and becomes DeliveryUnknown.
        if (draft.state == DraftState::Preparing || draft.state == DraftState::Reserving) {
            draft.state = DraftState::Failed;
            draft.message = std::string(kDisconnectedBeforeTransfer);
        } else if (draft.state == DraftState::Uploading) {
            draft.state = DraftState::DeliveryUnknown;
            draft.message = std::string(kDisconnectedDeliveryUnknown);
        }
    }
    std::vector<AttachmentIntent> intents;
    // The queue is emptied in one step, and the intents from all three of its places are then
    // gathered into one list.
    IntentQueue<AttachmentIntent> taken = std::exchange(app.attachments.intents, {});
    for (AttachmentIntent& intent : taken.fifo)
        intents.push_back(std::move(intent));
    for (auto& [id, intent] : taken.by_id)
        intents.push_back(std::move(intent));
    if (taken.held) intents.push_back(std::move(*taken.held));
    for (const AttachmentIntent& intent : intents) {
        // Reserve intents need no work here, because the loop above has already marked their
        // drafts as Failed.
        if (const auto* download = intent.get_if<AttachmentIntent::Download>()) {
            fail_download(app, *download, kDisconnectedBeforeDownload);
        }
    }
    // The map is swapped out first, so the loop runs over its own copy and
    // app.attachments.downloads is already empty when the errors are applied.
    for (auto& [id, download] : std::exchange(app.attachments.downloads, {})) {
        apply_image_result(
            app, images::ImagePreviewReply{download.first, download.second,
                                           err(std::string(kDisconnectedBeforeDownloadCompleted))});
    }
}

}  // namespace lorvane::app
