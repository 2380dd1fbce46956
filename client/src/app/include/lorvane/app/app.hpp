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

struct App {
    // Login form and composer.
    LoginForm login;
    input::TextField composer;

    // The last drawn frame.
    std::vector<ui::ClickRegion> click_regions;
    std::optional<std::uint64_t> drawn_scroll;
    std::optional<std::uint64_t> sidebar_scroll;
    std::optional<std::uint64_t> selected_message_id;

    // Voice and radio.
    VoiceState voice;
    std::optional<std::uint64_t> radio_room;
    IntentQueue<std::uint64_t> radio_tune_intents;    // generations of tune-in requests
    IntentQueue<std::uint64_t> radio_stream_intents;  // generations of stream requests

    // GIF search and attachments.
    GifGroup gif;
    IntentQueue<AttachmentIntent> attachment_intents;
    std::uint64_t last_draft_id = 0;
    bool attachment_work_started = false;
    // Preview request id -> (link, preview request id) of downloads handed to the service.
    std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> attachment_downloads;
    std::map<ConversationKey, AttachmentDraft> drafts;

    // Conversations.
    std::vector<RoomEntry> rooms;
    std::vector<DirectEntry> directs;
    // Derived: the sums over every conversation of `unread` and of `mentioned`, so that a frame
    // need not visit every conversation. set_unread and recount_unread keep them.
    std::uint64_t unread_total = 0;
    std::uint64_t mentioned_total = 0;
    images::PreviewCache previews;
    std::vector<DeliveryNotice> notices;
    std::uint64_t next_notice_id = 1;
    std::string server_name{kDefaultServerName};
    std::deque<std::uint64_t> members_queue;
    std::set<std::uint64_t> members_in_flight;
    std::optional<std::string> own_name;
    std::optional<Identity> identity;
    std::optional<ReplyTarget> reply_target;
    std::optional<std::vector<float>> spectrum;
    std::optional<CompletionCycle> completion;
    std::size_t completion_selection = 0;
    bool completion_dismissed = false;
    std::optional<StatusLine> status;
    std::optional<ConversationKey> conversation;
    std::optional<EmojiContext> emoji_context;
    Overlay overlay = Overlay::None{};
    Instant now;
    std::optional<std::pair<ConversationKey, Instant>> typing_conversation;
    std::optional<Instant> typing_since;
    ConnectionPhase phase = ConnectionPhase::Disconnected{};
    std::map<std::string, bool> presence;
    std::set<std::string> capabilities;
    std::map<std::uint64_t, RadioStateEntry> radio_states;
    std::set<std::uint64_t> radio_queue_loading;
    std::map<TypingKey, Instant> typing;  // who types where, until when
    std::map<ConversationKey, SavedComposer> saved_composers;
    std::map<RequestKey, PendingRequest> pending;
    std::map<RequestKey, std::uint64_t> sent_at;  // wall-clock ms of numbered message sends
    std::uint64_t session = 0;
    std::uint64_t radio_generation = 0;

    // Layout reports and flags.
    std::size_t overlay_scroll = 0;
    std::size_t overlay_scroll_max = 0;
    std::size_t message_rows = 18;
    std::size_t message_lines = 0;
    bool message_anchored = false;
    std::size_t max_message_bytes = kDefaultMaxMessageBytes;
    term::Size terminal_size{80, 24};
    bool mouse_capture = true;
    bool share_typing = true;
    bool image_previews = true;
    bool radio_muted = false;
    bool spectrum_enabled = false;
    bool signed_in_before = false;
    std::uint8_t radio_volume = 50;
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
    static App create(main::ClientConfig config, AppServices services);

    bool connected() const { return phase.is<ConnectionPhase::Connected>(); }
    // The login screen is shown while disconnected or before the own name is known.
    bool on_login_screen() const {
        return phase.is<ConnectionPhase::Disconnected>() || !own_name.has_value();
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
