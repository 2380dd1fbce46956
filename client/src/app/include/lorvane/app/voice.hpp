// The App side of voice: joining and leaving, the /voice commands, the voice pane's clicks,
// the undoing of join requests that failed or could not be sent, the worker's events and the
// ducking of the radio.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lorvane/app/click_target.hpp"
#include "lorvane/app/voice_state.hpp"
#include "lorvane/commands/command.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/protocol/request.hpp"
#include "lorvane/term/event.hpp"
#include "lorvane/voice/messages.hpp"

namespace lorvane::app {

struct App;
struct Effect;

inline constexpr Duration kTalkingMark = std::chrono::milliseconds(900);
inline constexpr std::string_view kVoiceNotConnected = "Not connected; voice was not joined";
inline constexpr std::string_view kVoiceUnsupported = "This server does not support voice";
inline constexpr std::string_view kVoiceRoomGone = "No longer a member of this voice room";
inline constexpr std::string_view kAlreadyInVoiceRoom =
    "Already joining or connected to this voice room";
inline constexpr std::string_view kJoiningVoice =
    "Joining voice; microphone stays gated until push-to-talk";
inline constexpr std::string_view kVoiceOff = "Voice off; microphone stopped";
inline constexpr std::string_view kSelectRoomForParticipants =
    "Select a room before opening voice participants";
inline constexpr std::string_view kVoiceSettingRejoin =
    "Voice setting saved; /voice on rejoins with the new setting";
inline constexpr std::string_view kVoiceSettingSaved = "Voice setting saved for the next join";
inline constexpr std::string_view kVoiceVolumeLimit =
    "At most 256 voice volume preferences can be stored per session";
inline constexpr std::string_view kLeaveVoiceBeforeTest =
    "Leave voice with /voice off before testing your microphone";
inline constexpr std::string_view kMicTestRunning = "A microphone test is already running";
inline constexpr std::string_view kMicTestStarted =
    "Local microphone level test; audio is not sent to anyone";

inline constexpr Duration kMicTestLength = std::chrono::seconds(6);
inline constexpr std::size_t kMaxUserVolumes = 256;  // names with a stored volume
inline constexpr std::uint8_t kMaxUserVolume = 200;  // percent
inline constexpr std::uint8_t kDefaultUserVolume = 100;
inline constexpr std::uint8_t kUserVolumeStep = 10;  // per wheel notch on a participant

std::string voice_connected_text(std::string_view push_to_talk_key);  // "Voice connected; ..."
std::string voice_stopped_text(std::string_view reason);              // "Voice stopped: {}"

// A /voice command; the error text to show, if any.
Result<void> run_voice_command(App& app, commands::VoiceSubcommand command,
                               std::vector<Effect>& effects);

// Why voice cannot be used in that room now, if it cannot.
std::optional<std::string_view> voice_available(const App& app, std::uint64_t room_id);
// Joins a room's voice, leaving the voice joined before; the error text, if refused.
Result<void> join_voice(App& app, std::uint64_t room_id, std::vector<Effect>& effects);
// Leaves voice locally: the generation advances, flags and levels reset, the worker is told.
void stop_voice(App& app, std::vector<Effect>& effects);
// Forgets the voice bookkeeping of a connection: participants, join intents, participant
// requests.
void forget_voice_connection(App& app);
// A left press or, on a participant, a wheel notch on one of the voice pane's targets.
// True when the target is one of the voice pane's, whether or not it acted.
bool voice_pane_click(App& app, const ClickTarget& target, const term::MouseEvent& mouse,
                      std::vector<Effect>& effects);
// The join is the one in progress: its generation and room are the voice state's.
bool is_current_voice_join(const App& app, const VoiceJoinIntent& intent);
void voice_request_failed(App& app, const protocol::ClientRequest& request,
                          std::optional<VoiceJoinIntent> intent, std::vector<Effect>& effects);
void discard_unsent_voice_join(App& app, const protocol::ClientRequest& request);
// A worker event, already checked against nothing: the generation checks are made here.
void apply_voice_event(App& app, voice::VoiceEvent event, std::vector<Effect>& effects);
void update_radio_ducking(App& app, std::vector<Effect>& effects);

}  // namespace lorvane::app
