// The App: the one record that holds everything the client knows and shows. The main loop
// owns exactly one, hands every input to `handle_app_event` (dispatch.hpp) and lets the
// drawing code read it between events. Every timer counts from `now`, the instant of the
// latest tick; the wall clock is read only to stamp sends and local lines.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvane/app/click_regions.hpp"
#include "lorvane/app/click_target.hpp"
#include "lorvane/app/conversation.hpp"
#include "lorvane/app/drafts.hpp"
#include "lorvane/app/geometry.hpp"
#include "lorvane/app/gif.hpp"
#include "lorvane/app/intents.hpp"
#include "lorvane/app/login.hpp"
#include "lorvane/app/notices.hpp"
#include "lorvane/app/overlay.hpp"
#include "lorvane/app/types.hpp"
#include "lorvane/app/voice_state.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/images/cache.hpp"
#include "lorvane/input/text_field.hpp"
#include "lorvane/protocol/records.hpp"
#include "lorvane/term/geometry.hpp"

namespace lorvane::app {

inline constexpr Duration kStatusLifetime = std::chrono::seconds(5);
inline constexpr std::string_view kDefaultServerName = "lorvane";
inline constexpr std::size_t kDefaultMaxMessageBytes = 4000;
inline constexpr std::string_view kNoRoomSelected = "No room selected";

// Milliseconds since the Unix epoch: 0 before 1970, saturating at the largest u64.
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_unix_ms();

// What the App is given besides the settings: the drawing code's geometry, the wall clock and
// the instant it starts at.
struct AppServices {
    std::shared_ptr<const ScreenGeometry> geometry;
    WallClock wall_clock = system_unix_ms;
    Instant start;
};

// A room's latest radio state and the instant it arrived.
struct RadioStateEntry {
    protocol::RadioQueueState state;
    Instant arrived;
};

// Where someone types: the conversation and the user name.
struct TypingKey {
    ConversationKey conversation;
    std::string user;

    bool operator==(const TypingKey&) const = default;
    auto operator<=>(const TypingKey&) const = default;
};

// The composer: its text field, the message it answers and the text kept per conversation
// while another one is open.
struct ComposerState {
    input::TextField field;
    std::optional<ReplyTarget> reply_target;
    std::map<ConversationKey, SavedComposer> saved;
};

// What the last drawn frame reported back, and the scrolls drawing reads.
struct FrameState {
    ShownClickRegions click_regions;
    std::optional<std::uint64_t> drawn_scroll;
    std::optional<std::uint64_t> sidebar_scroll;
    std::size_t message_rows = 18;
    std::size_t message_lines = 0;
    bool message_anchored = false;
    term::Size terminal_size{80, 24};
};

// The account's conversations, the open one and the message selected in it.
struct ConversationsState {
    std::optional<ConversationKey> current;
    std::vector<RoomEntry> rooms;
    std::vector<DirectEntry> directs;
    // Derived: the sums over every conversation of `unread` and of `mentioned`, so that a frame
    // need not visit every conversation. set_unread and recount_unread keep them.
    std::uint64_t unread_total = 0;
    std::uint64_t mentioned_total = 0;
    std::optional<std::uint64_t> selected_message_id;
    // Local lines added so far: the number of the latest (see ConversationLine::Local).
    std::uint64_t local_lines = 0;
};

// The connection to the server and who is signed in over it.
struct ConnectionState {
    ConnectionPhase phase = ConnectionPhase::Disconnected{};
    std::uint64_t session = 0;
    std::string server_name{kDefaultServerName};
    std::optional<std::string> own_name;
    std::optional<Identity> identity;
    std::set<std::string> capabilities;
    std::size_t max_message_bytes = kDefaultMaxMessageBytes;
    bool signed_in_before = false;
};

// Requests sent and not yet answered.
struct RequestsState {
    std::map<RequestKey, PendingRequest> pending;
    std::map<RequestKey, std::uint64_t> sent_at;  // wall-clock ms of numbered message sends
};

// Room member lists still to fetch or being fetched, and who is online.
struct MembersState {
    std::deque<std::uint64_t> queue;
    std::set<std::uint64_t> in_flight;
    std::map<std::string, bool> presence;
};

// Who types where, and the own typing notices sent.
struct TypingState {
    std::map<TypingKey, Instant> others;  // who types where, until when
    std::optional<std::pair<ConversationKey, Instant>> conversation;
    std::optional<Instant> since;
};

// The composer's completion popup.
struct CompletionState {
    std::optional<CompletionCycle> cycle;
    std::size_t selection = 0;
    bool dismissed = false;
};

// The open overlay, its scroll and the emoji picker's context.
struct OverlayState {
    Overlay current = Overlay::None{};
    std::size_t scroll = 0;
    std::size_t scroll_max = 0;
    std::optional<EmojiContext> emoji_context;
};

// The status line and the notices of sends whose delivery is unknown.
struct NoticesState {
    std::optional<StatusLine> status;
    std::vector<DeliveryNotice> delivery;
    std::uint64_t next_id = 1;
};

// What one connection session knows of radio: room states, queue loads and intents in flight.
struct RadioSessionState {
    std::map<std::uint64_t, RadioStateEntry> states;
    std::set<std::uint64_t> queue_loading;
    IntentQueue<std::uint64_t> tune_intents;    // generations of tune-in requests
    IntentQueue<std::uint64_t> stream_intents;  // generations of stream requests
};

struct RadioState {
    std::optional<std::uint64_t> room;
    std::uint64_t generation = 0;
    bool muted = false;
    std::uint8_t volume = 50;
    bool spectrum_enabled = false;
    std::optional<std::vector<float>> spectrum;
    RadioSessionState session;
};

// Link previews and whether they are shown.
struct ImagesState {
    images::PreviewCache previews;
    bool enabled = true;
};

// Attachment drafts and the work handed to the attachment service.
struct AttachmentsState {
    IntentQueue<AttachmentIntent> intents;
    // Preview request id -> (link, preview request id) of downloads handed to the service.
    std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> downloads;
    std::map<ConversationKey, AttachmentDraft> drafts;
    std::uint64_t last_draft_id = 0;
    bool work_started = false;
};

// The user's switches that are not radio's.
struct OptionsState {
    bool mouse_capture = true;
    bool share_typing = true;
};

struct App {
    LoginForm login;
    ComposerState composer;
    FrameState frame;
    ConversationsState conversations;
    ConnectionState connection;
    RequestsState requests;
    MembersState members;
    TypingState typing;
    CompletionState completion;
    OverlayState overlay;
    NoticesState notices;
    VoiceState voice;
    RadioState radio;
    GifGroup gif;
    ImagesState images;
    AttachmentsState attachments;
    OptionsState options;

    Instant now;
    // Raised by handle_app_event for every event that may change what a frame shows: a frame
    // drawn at one revision shows the same as another at that revision, apart from what follows
    // the clocks (ui::time_shown). A tick raises it only when it expired something, the frame
    // reports only when they moved a scroll (their other fields are drawing's output, which
    // drawing never reads back).
    std::uint64_t revision = 0;

    // Given at construction.
    std::shared_ptr<const ScreenGeometry> geometry;
    WallClock wall_clock;

    // The App at start, from the settings (not kept whole).
    static App create(config::ClientConfig config, AppServices services);

    bool connected() const { return connection.phase.is<ConnectionPhase::Connected>(); }
    // The login screen is shown while disconnected or before the own name is known.
    bool on_login_screen() const {
        return connection.phase.is<ConnectionPhase::Disconnected>() ||
               !connection.own_name.has_value();
    }
    std::uint64_t unix_ms() const { return wall_clock(); }
};

// The status line for 5 s from `now`.
void set_status(App& app, std::string text);
// The same as an error, also added to the current conversation as a local line.
void set_status_error(App& app, std::string text);
// The room id of the current conversation, or kNoRoomSelected.
Result<std::uint64_t> current_room(const App& app);
// Closes the command popup until the composer text changes.
void dismiss_completion(App& app);
// Undoes the loading marks of a request that failed or was refused.
void clear_request_marks(App& app, const PendingRequest& pending);

}  // namespace lorvane::app
