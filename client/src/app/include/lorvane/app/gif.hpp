// The GIF search session: at most one search at a time, for one conversation and one
// connection session, with the intents of its search requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/drafts.hpp"
#include "lorvane/app/intents.hpp"
#include "lorvane/app/types.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/protocol/gif.hpp"
#include "lorvane/protocol/request.hpp"

namespace lorvane::app {

struct App;
struct Effect;

// The picker's actions; the number is the control code of its click targets.
enum class GifAction : std::uint8_t {
    Send = 0,
    Next = 1,
    Previous = 2,
    Cancel = 3,
    TogglePause = 4
};

inline constexpr std::string_view kGiphyCapability = "giphy";
inline constexpr std::size_t kGifStatusChars = 256;
inline constexpr std::size_t kMaxGifSearches = 4;  // queued, held and numbered together

inline constexpr std::string_view kReconnectForGif = "Reconnect before searching for a GIF";
inline constexpr std::string_view kGifSearchDisabled = "GIF search is not enabled on this server";
inline constexpr std::string_view kGifNeedsAttachments =
    "Server attachment support is required to send a GIF";
inline constexpr std::string_view kTooManyGifSearches =
    "Too many GIF searches are pending; wait for a search to finish";
inline constexpr std::string_view kGifSearchLimit = "GIF search request limit reached";
inline constexpr std::string_view kNoGifsAvailable = "No GIFs are available";
inline constexpr std::string_view kGifStillPreparing = "The GIF is still loading";

inline constexpr std::string_view kGifUploadInProgress =
    "The upload is in progress; wait for its outcome";
inline constexpr std::string_view kGifDeliveryUnknown =
    "Attachment delivery is unknown. Check the conversation and explicitly /attach clear "
    "before choosing another GIF";
inline constexpr std::string_view kGifSearchCancelled = "GIF search was cancelled";
inline constexpr std::string_view kGifDraftChanged =
    "The attachment draft changed; GIF results were discarded";
inline constexpr std::string_view kNoActiveGifSearch = "No active GIF search";
inline constexpr std::string_view kGifConversationInactive =
    "The GIF conversation is no longer active";
inline constexpr std::string_view kGifStillLoading = "GIF search is still loading";
inline constexpr std::string_view kNoGifSelected = "No GIF is selected";
inline constexpr std::string_view kGifDraftReplaced = "The GIF draft changed; open a new search";

struct GifSession {
    std::optional<std::uint64_t> staged_draft;
    std::optional<std::uint64_t> base_draft;
    std::string query;
    std::vector<protocol::GifHit> results;
    ConversationKey conversation;
    std::optional<std::string> status;
    std::optional<ReplyTarget> reply;
    std::uint64_t id = 0;
    std::uint64_t session = 0;
    std::size_t selection = 0;
    bool loading = true;
};

// What a GIF search request serves.
struct GifIntent {
    std::string query;
    ConversationKey conversation;
    std::uint64_t id = 0;
    std::uint64_t session = 0;

    bool operator==(const GifIntent&) const = default;
};

struct GifGroup {
    std::optional<GifSession> session;
    IntentQueue<GifIntent> intents;
    std::uint64_t last_id = 0;
};

// Why the draft state forbids going on with a GIF, if it does.
std::optional<std::string> gif_state_guard(DraftState state);
// Why the session cannot go on with its conversation's draft, if it cannot.
std::optional<std::string> gif_draft_guard(const App& app);
// The staged GIF's draft, while the session and its conversation are current.
const AttachmentDraft* current_gif_draft(const App& app);

// A /giphy command: a search for the current conversation with the picker open.
Result<void> start_gif_search(App& app, std::string query, std::vector<Effect>& effects);
// A picker action (key or click). Errors are returned for the caller to show.
Result<void> choose_gif(App& app, GifAction action, std::vector<Effect>& effects);
// Stages a search hit as the conversation's GIF draft; the draft it replaces, when still being
// prepared, is cancelled first.
Result<void> stage_gif(App& app, const protocol::GifHit& hit, std::size_t index,
                       std::vector<Effect>& effects);
// Whether the outcome of the intent's search may be shown: its session is the visible one and
// the draft allows going on. Otherwise the session ends (saying why when the draft changed).
bool gif_outcome_shown(App& app, const GifIntent& intent);
// Shows why a search gives nothing, or ends a session that is no longer visible.
void show_gif_message(App& app, const GifIntent& intent, std::string_view text);
// Drops the session and closes its picker.
void end_gif_session(App& app);
// The end of a connection session: the session and every search intent go.
void reset_gif_session(App& app);
// The effect dispatcher could not hand `request` over: its intent waits for the failure.
void discard_unsent_gif_search(App& app, const protocol::ClientRequest& request);

}  // namespace lorvane::app
