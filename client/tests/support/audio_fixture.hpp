// The audio test bed: a private PulseAudio on its own socket with two null sinks (a microphone
// feed and a speaker) and Xvfb on a display of its own, for tests labelled `audio`. Everything
// it starts is stopped by process id when the fixture goes; PULSE_SERVER and DISPLAY point at it
// meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/voice/audio/host.hpp"

namespace lorvane::testing {

class TonePlayer;

// Device descriptions as the audio layer lists them.
inline constexpr std::string_view kFeedSink = "LorvaneMicFeed";
inline constexpr std::string_view kFeedMonitor = "Monitor of LorvaneMicFeed";
inline constexpr std::string_view kSpeakerSink = "LorvaneSpeaker";
inline constexpr std::string_view kSpeakerMonitor = "Monitor of LorvaneSpeaker";
// The second client's pair, for tests with two voice clients (DevicePairs::Two).
inline constexpr std::string_view kFeedSink2 = "LorvaneMicFeedTwo";
inline constexpr std::string_view kFeedMonitor2 = "Monitor of LorvaneMicFeedTwo";
inline constexpr std::string_view kSpeakerSink2 = "LorvaneSpeakerTwo";
inline constexpr std::string_view kSpeakerMonitor2 = "Monitor of LorvaneSpeakerTwo";

enum class DevicePairs { One, Two };
// How the sound server is scheduled: as an ordinary process, or with the real-time priority a
// desktop's sound server gets (for measurements on a busy machine).
enum class ServerPriority { Ordinary, RealTime };

// A child process, ended by its pid (and killed with its parent should the test die).
class ChildProcess {
public:
    // argv[0] is looked up in PATH; `env` entries ("NAME=value") are added to this process's.
    static Result<ChildProcess> spawn(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env = {},
                                      std::optional<int> keep_fd = std::nullopt);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status once it ended within `limit`.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL when it has not ended within a second.
    void stop();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Moves the calling thread, and the threads it starts from then on, to the real-time round-robin
// class, below the sound server's own real-time threads; false where the system does not allow
// it. Audio tests call it before starting anything, so that busy programs on the machine do not
// starve their real-time streams (with ServerPriority::RealTime). Processes the fixture starts
// run as ordinary ones.
bool schedule_real_time();

// A sine at half of full scale that the sound server itself plays into a sink while this lives.
// Made inside the server, it cannot run dry when the test's own threads are starved of CPU time,
// as a stream the test writes can.
class ServerTone {
public:
    ~ServerTone();
    ServerTone(const ServerTone&) = delete;
    ServerTone& operator=(const ServerTone&) = delete;

private:
    friend class AudioFixture;
    ServerTone(std::string server, std::string module)
        : server_(std::move(server)), module_(std::move(module)) {}
    std::string server_;
    std::string module_;
};

class AudioFixture {
public:
    // One feed and speaker pair, or two (a second client's own microphone feed and speaker).
    static Result<std::unique_ptr<AudioFixture>> start(
        DevicePairs pairs = DevicePairs::One, ServerPriority priority = ServerPriority::Ordinary);
    ~AudioFixture();
    AudioFixture(const AudioFixture&) = delete;
    AudioFixture& operator=(const AudioFixture&) = delete;

    const std::string& pulse_server() const { return pulse_server_; }
    const std::string& display() const { return display_; }

    // Starts a tone of `hz` (whole hertz) played by the sound server into the microphone feed.
    Result<std::unique_ptr<ServerTone>> play_feed_tone(std::uint32_t hz) const;

    // Runs a program against the fixture's display in the background (xdotool key presses).
    Result<ChildProcess> spawn_on_display(const std::vector<std::string>& argv) const;

private:
    AudioFixture() = default;
    Result<void> start_pulseaudio(DevicePairs pairs, ServerPriority priority);
    Result<void> start_xvfb();
    Result<void> keep_sinks_on_time(DevicePairs pairs);

    std::string dir_;
    std::string pulse_server_;
    std::string display_;
    std::optional<ChildProcess> pulseaudio_;
    std::shared_ptr<voice::AudioHost> host_;
    std::vector<std::unique_ptr<TonePlayer>> keep_alive_;
    std::optional<ChildProcess> xvfb_;
    std::optional<std::string> old_pulse_server_;
    std::optional<std::string> old_display_;
};

}  // namespace lorvane::testing
