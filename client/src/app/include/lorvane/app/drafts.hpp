// Attachment drafts: one staged image or GIF per conversation, the intents that tie attachment
// requests on the main connection to the drafts and previews they serve, and the draft
// preview links "lorvane-draft:{}".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/app/types.hpp"
#include "lorvane/attachments/records.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/protocol/request.hpp"

namespace lorvane::app {

struct App;
struct Effect;

enum class DraftState : std::uint8_t {
    Failed = 0,
    DeliveryUnknown = 1,
    Preparing = 2,
    Attached = 3,
    Reserving = 4,  // Reserving and Uploading count as being sent
    Uploading = 5,
};

inline bool is_being_sent(DraftState state) {
    return (static_cast<std::uint8_t>(state) & 6) == 4;
}

inline constexpr std::string_view kAttachmentsCapability = "attachments";
inline constexpr std::string_view kDraftLinkPrefix = "lorvane-draft:";
inline constexpr std::string_view kDisconnectedBeforeTransfer =
    "Disconnected before attachment transfer";
inline constexpr std::string_view kDisconnectedDeliveryUnknown =
    "Disconnected; attachment delivery is unknown. Check the conversation before retrying";
inline constexpr std::string_view kDisconnectedBeforeDownload =
    "Disconnected before attachment download";
inline constexpr std::string_view kDisconnectedBeforeDownloadCompleted =
    "Disconnected before attachment download completed";
inline constexpr std::string_view kAttachmentConversationInactive =
    "The attachment conversation is no longer active";
inline constexpr std::string_view kAttachmentAlreadySending =
    "An attachment is already being sent in this conversation";
inline constexpr std::string_view kFourDrafts = "Four conversations already have attachment drafts";
inline constexpr std::string_view kDraftLimitReached = "Attachment request limit reached";
inline constexpr std::string_view kDraftBudgetExceeded =
    "Attachment previews exceed the 64 MiB draft memory budget; send or clear another draft "
    "first";
inline constexpr std::string_view kClearWhileUploading =
    "The upload is in progress; wait for its outcome before clearing it";
inline constexpr std::string_view kAttachUsage =
    "Usage: /attach <path>, /attach clipboard, /attach preview, /attach clear, or /attach retry";
inline constexpr std::string_view kNoAttachmentToRetry = "No attachment to retry";
inline constexpr std::string_view kDraftPreviewsDisabled = "Image previews are disabled";
inline constexpr std::string_view kNoPreparedAttachment = "No prepared attachment";
inline constexpr std::string_view kConnectForAttachments =
    "Connect to a server with attachment support first";
inline constexpr std::string_view kChooseRoomOrDm = "Choose a room or DM first";
inline constexpr std::string_view kFourDraftsSendOrClear =
    "Four conversations already have attachment drafts; send or clear one first";
inline constexpr std::string_view kChooseImageFile = "Choose a PNG, JPEG, WebP, or GIF file";
inline constexpr std::string_view kNoAttachmentSupport =
    "Not connected to a server with attachment support";
inline constexpr std::string_view kCaptionTooLong = "Attachment caption is too long";
inline constexpr std::string_view kChooseConversationFirst = "Choose a conversation first";
inline constexpr std::string_view kNoAttachmentSelected = "No attachment selected";
inline constexpr std::string_view kGifPreviewReplaced =
    "The GIF preview was replaced; choose the GIF again";
inline constexpr std::string_view kStillPreparing = "The attachment is still being prepared";
inline constexpr std::string_view kAlreadyBeingSent = "This attachment is already being sent";
inline constexpr std::string_view kDeliveryUnknownRetry =
    "Attachment delivery is unknown. Check the conversation before using /attach retry; "
    "retrying may send a duplicate";
inline constexpr std::string_view kChooseAttachmentAgain = "Choose the attachment again";
inline constexpr std::uint64_t kDraftBudgetBytes = 67'108'864;
inline constexpr std::size_t kMaxDrafts = 4;

// "Attachment sent to {}" with "#name", "room {id}" or "@peer".
std::string attachment_sent_text(std::string_view destination);

struct AttachmentDraft {
    std::string caption;                 // of the last send
    std::string composer_text;           // recorded at a send from the composer
    std::optional<std::string> message;  // failure text shown in the draft bar
    std::optional<ReplyTarget> reply;    // sent with the last reservation
    std::uint64_t draft_id = 0;
    std::uint64_t session = 0;
    attachments::SharedPrepared prepared;
    bool preview_paused = false;
    bool clear_composer = true;
    DraftState state = DraftState::Preparing;
};

// What an attachment request on the main connection serves until its outcome.
struct AttachmentIntent : VariantAccess<AttachmentIntent> {
    struct Reserve {
        protocol::ClientRequest request;  // the ReserveAttachment exactly as queued
        ConversationKey conversation;
        std::uint64_t draft_id = 0;
        bool operator==(const Reserve&) const = default;
    };
    struct Download {
        std::string url;
        std::uint64_t preview_request_id = 0;
        std::string attachment_id;  // 32 characters
        bool operator==(const Download&) const = default;
    };
    using Value = std::variant<Reserve, Download>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, AttachmentIntent>>>
    AttachmentIntent(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const AttachmentIntent&) const = default;
};

// What a GIF send brings to `send_draft`: the reply target of its search and the draft id the
// picker shows.
struct GifSendContext {
    std::optional<ReplyTarget> reply;
    std::uint64_t draft_id = 0;
};

// "lorvane-draft:{}".
std::string draft_link(std::uint64_t draft_id);
// The draft id a draft link names: "+" allowed, digits only, no overflow.
std::optional<std::uint64_t> parse_draft_link(std::string_view url);

// The draft of the current conversation.
const AttachmentDraft* current_draft(const App& app);
// Whether the animated preview named by `url` is paused (a draft's flag, or the cache's set).
bool draft_preview_state(const App& app, std::string_view url);
// The prepared data of the draft a draft link names.
const attachments::PreparedAttachment* find_draft_preview(const App& app, std::string_view url);
// The animation of that prepared data; none for a still preview.
std::shared_ptr<const images::Animation> draft_preview_image(const App& app, std::string_view url);

// Stages a draft for the conversation from a source and asks the attachment service to
// prepare it; gives the new draft's id.
Result<std::uint64_t> stage_draft(App& app, const ConversationKey& conversation,
                                  attachments::AttachmentSource source,
                                  std::vector<Effect>& effects);
// An /attach command.
Result<void> run_attach_command(App& app, std::string_view argument, std::vector<Effect>& effects);
// Sends the current conversation's draft with that caption: Enter (no retry, no GIF),
// "/attach retry" (the stored reply target, also after an unknown delivery) or a GIF send.
Result<void> send_draft(App& app, std::string caption, bool retry,
                        std::optional<GifSendContext> gif, std::vector<Effect>& effects);
// Attaches a local image file, or the clipboard's image when `path` is absent.
Result<void> attach_path(App& app, std::optional<std::string> path, std::vector<Effect>& effects);
// Takes a submitted or pasted text as the path of an image to attach; true when it did.
bool attach_if_image_path(App& app, std::string_view text, std::vector<Effect>& effects);
// Removes the current conversation's draft unless it is being sent.
Result<void> clear_draft(App& app);
// Opens the image viewer on the current conversation's draft with that id.
void open_draft_preview(App& app, std::uint64_t draft_id);
// Pauses or resumes a draft's animated preview, or a cached animation; true when now paused.
bool toggle_preview_pause(App& app, std::string_view url);

// The prepared data when its decoded preview fits the 64 MiB budget beside `others` bytes of
// the other drafts' previews.
Result<attachments::SharedPrepared> check_draft_budget(std::uint64_t others,
                                                       attachments::SharedPrepared prepared);
// A preparation or upload result of the attachment service.
void apply_attachment_prepared(App& app, attachments::AttachmentEvent::Prepared event);
void apply_attachment_uploaded(App& app, attachments::AttachmentEvent::Uploaded event);

// The failure of the request an intent serves.
void fail_attachment_intent(App& app, AttachmentIntent intent, std::string_view text);
// The effect dispatcher could not hand `request` over: its intent waits for the failure.
void discard_unsent_request(App& app, const protocol::ClientRequest& request);
// The end of a session: the service is reset, drafts in transfer fail, intents are dropped.
void reset_drafts(App& app, std::vector<Effect>& effects);

}  // namespace lorvane::app
