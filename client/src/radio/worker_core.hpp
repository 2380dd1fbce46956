// The radio worker's decisions: what each command, task result, player report and check beat
// does to the worker's state, as a list of actions for the worker loop to carry out in order.
// Nothing here waits, sends or touches a thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/common/variant.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/radio/messages.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "media.hpp"
#include "player_messages.hpp"
#include "upload.hpp"

namespace lorvane::radio {

inline constexpr std::string_view kUploadInProgress = "An upload is already in progress.";
inline constexpr std::string_view kPreparingUpload = "Preparing radio upload...";
inline constexpr std::string_view kUploadingTrack = "Uploading track...";
inline constexpr std::string_view kInvalidUploadSize = "Invalid upload size response.";
inline constexpr std::string_view kTrackAdded = "Track added to the room radio.";
inline constexpr std::string_view kInvalidStreamResponse = "Invalid radio stream response.";
inline constexpr std::string_view kStreamRequestFailed =
    "Could not open the radio stream. Tune in again to retry.";
inline constexpr std::string_view kAuthorizationTimedOut = "Radio stream authorization timed out.";
inline constexpr std::string_view kPlayerGone = "Radio audio worker stopped unexpectedly.";

std::string upload_failed_text(std::string_view error);
std::string upload_unconfirmed_text(std::string_view error);
std::string stream_stopped_text(std::string_view error);
std::string radio_stopped_text(std::string_view message);

inline constexpr std::uint8_t kDefaultVolume = 50;
inline constexpr std::uint8_t kMaxVolume = 100;
inline constexpr float kDuckedFactor = 0.25F;
inline constexpr std::chrono::seconds kAuthorizationLimit{30};

// 0 when muted; otherwise percent / 100, a quarter of that when ducked.
float radio_volume_factor(std::uint8_t volume, bool muted, bool ducked);

struct RadioAction : VariantAccess<RadioAction> {
    // Queue on the player, waiting for room; a closed queue is ignored.
    struct Player {
        PlayerCommand command;
    };
    // Report to the application core, waiting for room; dropped when the queue is closed.
    struct Emit {
        RadioEvent event;
    };
    struct AbortStream {};
    struct AbortTasks {};
    // Analyser back to idle; with `drain_tap` the samples waiting in the tap are thrown away.
    struct ResetSpectrum {
        bool drain_tap = false;
    };
    struct StartStream {
        config::ServerEndpoint endpoint;
        protocol::SecretString ticket;
        std::uint64_t playback_generation = 0;
        std::uint64_t room_id = 0;
    };
    struct StartReader {
        std::string path;
        std::uint64_t upload_id = 0;
        std::uint64_t room_id = 0;
    };
    struct StartUpload {
        UploadArgs args;
    };
    struct Shutdown {};

    using Value = std::variant<Player, Emit, AbortStream, AbortTasks, ResetSpectrum, StartStream,
                               StartReader, StartUpload, Shutdown>;
    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, RadioAction>>>
    RadioAction(V&& v) : value(std::forward<V>(v)) {}
};

using RadioActions = std::vector<RadioAction>;

struct PendingUpload {
    std::uint64_t upload_id = 0;
    std::uint64_t room_id = 0;
    TrackData data;  // present from the reader's result until the upload task takes it
    bool uploading = false;
};

class RadioCore {
public:
    explicit RadioCore(config::ServerEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

    RadioActions on_command(RadioCommand command, runtime::Instant now);
    RadioActions on_stream_result(StreamResult result);
    RadioActions on_reader_result(ReaderResult result);
    RadioActions on_upload_result(UploadResult result);
    RadioActions on_player_error(PlayerError error);
    // The player's report queue closed: the player thread has ended.
    RadioActions on_player_gone();
    RadioActions on_check(runtime::Instant now);

    // The spectrum beat runs only while a stream runs with the spectrum on.
    bool spectrum_beat_enabled() const { return spectrum_on_ && stream_running_; }
    bool spectrum_on() const { return spectrum_on_; }
    std::uint64_t session_number() const { return session_number_; }
    std::uint64_t generation() const { return generation_; }
    std::uint64_t playback_generation() const { return playback_generation_; }
    std::optional<std::uint64_t> tuned_room() const { return tuned_room_; }
    bool request_outstanding() const { return requested_at_.has_value(); }
    bool stream_running() const { return stream_running_; }
    std::uint8_t volume() const { return volume_; }
    const std::optional<PendingUpload>& pending_upload() const { return pending_upload_; }

private:
    void stop_playback(RadioActions& out);
    void stop_radio_with_notice(RadioActions& out, std::string message);
    void notice(RadioActions& out, std::string message, bool error) const;
    void request(RadioActions& out, std::optional<std::uint64_t> generation,
                 protocol::ClientRequest request) const;
    void player_volume(RadioActions& out) const;
    void forget_work(RadioActions& out);
    void on_media_ticket(RadioActions& out, RadioCommand::MediaTicket ticket);

    std::optional<std::uint64_t> stopped_generation_;
    std::optional<std::uint64_t> tuned_room_;
    config::ServerEndpoint endpoint_;
    std::optional<runtime::Instant> requested_at_;
    std::optional<PendingUpload> pending_upload_;
    std::uint64_t session_number_ = 0;
    std::uint64_t playback_generation_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t upload_counter_ = 0;
    bool stream_running_ = false;
    bool spectrum_on_ = false;
    bool muted_ = false;
    bool ducked_ = false;
    std::uint8_t volume_ = kDefaultVolume;
};

}  // namespace lorvane::radio
