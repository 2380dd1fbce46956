// The App side of the room radio: tuning in and out, the /radio commands, the radio pane's
// clicks, the radio state requests and the playback position, the undoing of radio requests
// that failed or could not be sent, and the worker's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/app/click_target.hpp"
#include "lorvane/commands/command.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/protocol/request.hpp"
#include "lorvane/radio/messages.hpp"
#include "lorvane/term/event.hpp"

namespace lorvane::app {

struct App;
struct Effect;

// A status that stays while its add-radio-link request is pending.
inline constexpr std::string_view kAddingRadioLink = "Adding radio link";
inline constexpr std::string_view kRadioNotConnected = "Not connected; radio request was not sent";
inline constexpr std::string_view kRadioUnsupported = "This server does not support radio";
inline constexpr std::string_view kRadioRoomGone = "No longer a member of this radio room";
inline constexpr std::string_view kRadioLinksDisabled =
    "Radio links are not enabled on this server";
inline constexpr std::string_view kAlreadyListening = "Already listening to this room";
inline constexpr std::string_view kTuningIn = "Tuning in to room radio";
inline constexpr std::string_view kRadioOff = "Radio off";
inline constexpr std::string_view kPreparingRadioUpload = "Preparing radio upload";
inline constexpr std::string_view kTuneInBeforeVoting = "Tune in with /radio on before voting";
inline constexpr std::string_view kTuneInToThisRoom = "Tune in to this room before voting";
inline constexpr std::string_view kRadioStateLoading = "Radio state is loading";
inline constexpr std::string_view kNoTrackPlaying = "No track is playing";
inline constexpr std::string_view kAlreadyVotedSkip = "You already voted to skip this track";
inline constexpr std::string_view kRadioMuted = "Radio muted";
inline constexpr std::string_view kRadioUnmuted = "Radio unmuted";
inline constexpr std::string_view kSpectrumShown = "Spectrum shown";
inline constexpr std::string_view kSpectrumHidden = "Spectrum hidden";

inline constexpr std::uint8_t kMaxRadioVolume = 100;
inline constexpr std::uint8_t kRadioVolumeStep = 5;  // per wheel notch on the volume control

std::string radio_volume_text(std::uint8_t percent);  // "Radio volume: {}%"

// Tunes in to a room's radio, leaving the one tuned before; the error text, if refused.
Result<void> radio_tune_in(App& app, std::uint64_t room_id, std::vector<Effect>& effects);
// A /radio command; the error text to show, if any.
Result<void> run_radio_command(App& app, commands::RadioSubcommand command,
                               std::vector<Effect>& effects);
// Turns the radio off locally; a tuned radio advances its generation and the worker stops.
void stop_radio(App& app, std::vector<Effect>& effects);
// A left press or, on the volume control, a wheel notch on one of the radio pane's targets.
// True when the target is one of the radio pane's, whether or not it acted.
bool radio_skip_vote(App& app, const ClickTarget& target, const term::MouseEvent& mouse,
                     std::vector<Effect>& effects);
// Asks the server for a room's radio state (once, unless forced).
void radio_request_allowed(App& app, std::uint64_t room_id, bool force,
                           std::vector<Effect>& effects);
// Where the playing track of a room is now: the position the server sent plus the time since
// it arrived, never past the track's end; 0 without a state or a playing track.
std::uint64_t radio_position_ms(const App& app, std::uint64_t room_id);
void radio_request_failed(App& app, const protocol::ClientRequest& request,
                          std::optional<std::uint64_t> generation, std::vector<Effect>& effects);
void discard_unsent_radio_request(App& app, const protocol::ClientRequest& request);
// A worker event of the current session (the dispatcher checks the session).
void apply_radio_event(App& app, radio::RadioEvent event, std::vector<Effect>& effects);

}  // namespace lorvane::app
