// The voice worker: runs voice sessions for the application between the main loop, the voice
// audio thread and the QUIC voice connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lorvane/common/result.hpp"
#include "lorvane/config/settings.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/voice/audio/audio_thread.hpp"
#include "lorvane/voice/messages.hpp"
#include "lorvane/voice/net/voice_connection.hpp"

namespace lorvane::voice {

inline constexpr std::size_t AUDIO_EVENT_CAPACITY = 32;
inline constexpr std::chrono::milliseconds kVoiceTick{50};
inline constexpr std::chrono::seconds kAudioStartLimit{5};
inline constexpr std::chrono::milliseconds kAudioCommandLimit{200};
inline constexpr std::chrono::milliseconds kVoiceEventLimit{500};
inline constexpr std::chrono::milliseconds kFrameAgeLimit{100};
inline constexpr std::chrono::milliseconds kLevelReportInterval{100};
inline constexpr std::chrono::milliseconds kTalkingReportInterval{200};
inline constexpr std::size_t kRosterSize = 8;
inline constexpr std::size_t kMaxVolumeUsers = 256;
inline constexpr std::uint8_t kMaxVolumePercent = 200;
inline constexpr std::chrono::seconds kAudioShutdownWait{2};
inline constexpr std::chrono::milliseconds kAudioShutdownPoll{20};

inline constexpr std::string_view kAudioDevicesUnavailable =
    "Audio devices unavailable; restart the client to retry";
inline constexpr std::string_view kMicTestUnavailable =
    "Microphone test unavailable; restart the client to retry";
inline constexpr std::string_view kLeaveBeforeMicTest = "Leave voice before testing the microphone";
inline constexpr std::string_view kAudioInitTimedOut = "Audio device initialization timed out";
inline constexpr std::string_view kAudioWorkerStopped = "Voice audio worker stopped";
inline constexpr std::string_view kAudioWorkerGone =
    "Voice audio worker is unavailable; restart the client to retry";
std::string audio_worker_unavailable_text(
    std::string_view error);                              // "Voice audio worker unavailable: {}"
std::string could_not_join_text(std::string_view error);  // "Could not join voice: {}"
std::string voice_disconnected_text(std::string_view error);  // "Voice disconnected: {}"

using AudioStarter =
    std::function<Result<AudioThreadHandle>(runtime::Runtime&, runtime::Sender<AudioEvent>)>;
using VoiceConnector = std::function<asio::awaitable<Result<VoiceLink, std::string>>(
    runtime::Runtime&, VoiceConnectionInputs)>;

// The server until a SetServer command replaces it, and what the worker uses of the outside
// world; empty members get the real ones (the audio thread on the devices, the QUIC connection).
struct VoiceWorkerOptions {
    config::ServerEndpoint endpoint;
    AudioStarter start_audio;
    VoiceConnector connect;
};

// Runs until the command queue is closed or the audio thread is gone.
asio::awaitable<void> voice_worker(runtime::Runtime& rt, runtime::Receiver<Command> commands,
                                   runtime::Sender<Event> events, VoiceWorkerOptions options);

}  // namespace lorvane::voice
