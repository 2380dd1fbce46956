// The inside of the voice audio thread: its state, one pass of its loop and what it waits for
// after a pass, apart from the thread and its waiting so that tests can run passes at instants
// of their choosing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/devices/devices.hpp"
#include "audio/playback_level.hpp"
#include "audio/push_to_talk.hpp"
#include "audio/thread_wake.hpp"
#include "lorvane/voice/audio/audio_thread.hpp"
#include "lorvane/voice/audio/dsp/resampler.hpp"
#include "lorvane/voice/audio/dsp/voice_mixer.hpp"

struct OpusEncoder;

namespace lorvane::voice {

inline constexpr std::string_view kSessionDeviceFailed =
    "Audio device or global push-to-talk failed; microphone closed";
inline constexpr std::string_view kLeaveVoiceFirst = "Leave voice before testing the microphone";
inline constexpr std::string_view kMicTestDeviceFailed =
    "Microphone test stopped: audio device failed";
// "{call}: {opus_strerror(code)}"
std::string opus_error_text(std::string_view call, int code);

// The longest wait after a pass while a session or a microphone test runs.
inline constexpr std::chrono::milliseconds PASS_SLEEP{5};
inline constexpr std::size_t COMMANDS_PER_PASS = 32;
inline constexpr std::chrono::milliseconds MAX_SAMPLE_AGE{80};
inline constexpr std::chrono::milliseconds MAX_CAPTURE_GAP{80};
inline constexpr std::chrono::milliseconds MAX_FRAME_AGE{100};
inline constexpr std::chrono::milliseconds LEVEL_INTERVAL{100};
inline constexpr std::chrono::milliseconds PLAYBACK_PERIOD{20};
inline constexpr std::chrono::milliseconds MAX_PLAYBACK_LATENESS{60};
inline constexpr std::chrono::seconds MIC_TEST_LENGTH{5};
// What the playback FIFO keeps just before a push: room for the audio thread's and the
// device's lateness. It starts at two steps, the least that PulseAudio's requests needed in the
// mouth-to-ear measure (a smaller start broke the sound once while it grew), and grows by one
// whenever the device finds the FIFO short.
inline constexpr std::chrono::microseconds PLAYBACK_CUSHION_STEP{2'000};
inline constexpr std::size_t PLAYBACK_CUSHION_STEPS = 10;
inline constexpr std::size_t PLAYBACK_CUSHION_START_STEPS = 2;
inline constexpr std::int32_t OPUS_BITRATE = 32'000;
inline constexpr std::int32_t OPUS_COMPLEXITY = 5;

// Peak to percent: times 100, limited to 0..100, truncated.
std::uint8_t level_percent(float peak);

struct EncoderDeleter {
    void operator()(OpusEncoder* encoder) const;
};
using EncoderPtr = std::unique_ptr<OpusEncoder, EncoderDeleter>;

// Starts the key thread of a session.
using PushToTalkStarter =
    std::function<Result<PushToTalkHandle>(std::string key, const CaptureFlags& flags)>;

struct AudioThreadDeps {
    std::shared_ptr<AudioHost> host;
    PushToTalkStarter start_push_to_talk;
    std::shared_ptr<ThreadClock> clock;
    // Ends the wait after a pass: woken by the session's capture callback whenever a 20 ms frame
    // is complete, and by senders of commands that should not wait (AudioThreadHandle::nudge).
    std::shared_ptr<ThreadWake> wake = std::make_shared<ThreadWake>();
    std::shared_ptr<AudioTrace> trace = nullptr;
};

// What the thread waits for after a pass. Besides the instant below, a complete capture frame
// or a nudge ends the wait at once.
struct PassWait {
    // The next pass at the latest; absent when nothing runs that needs passes of its own, so
    // that only a command, the command queue's close or `audio_stop` starts the next one.
    std::optional<Instant> until;
    bool operator==(const PassWait&) const = default;
};

// Blocks until a command is queued, the command queue has closed or `stop` is set. Whoever sets
// `stop` then calls wake_command_wait with a sender of the same queue.
void wait_for_command(const runtime::Receiver<AudioCommand>& commands,
                      const std::atomic<bool>& stop);
void wake_command_wait(const runtime::Sender<AudioCommand>& commands);

struct AudioSession {
    AudioSession(CaptureStream capture, PlaybackStream playback, CaptureFlags flags,
                 PushToTalkHandle push_to_talk, EncoderPtr encoder, Resampler capture_resampler,
                 Resampler playback_resampler);
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;
    // Closes the capture gate, ends a talk spurt, then releases the fields in order: the
    // streams first, so that no callback runs on what follows.
    ~AudioSession();

    CaptureStream capture;
    PlaybackStream playback;
    CaptureFlags flags;
    std::optional<PushToTalkHandle> push_to_talk;
    EncoderPtr encoder;
    Resampler capture_resampler;
    Resampler playback_resampler;
    std::deque<std::pair<float, Instant>> frame_queue;
    VoiceMixer mixer;
    PlaybackLevel playback_level{0, 1};
    Instant next_playback_at{};
    Instant next_level_at{};
    std::optional<Instant> last_capture_at;
    std::uint64_t generation = 0;
    std::uint64_t last_talk_counter = 0;
    std::uint32_t sequence = 0;
    std::uint32_t timestamp = 0;
    bool muted = false;
    bool deafened = false;
    bool last_talking = false;
};

struct MicrophoneTest {
    CaptureStream capture;
    Instant deadline{};
    Instant next_level_at{};
    SharedFlag capture_open;
    float peak = 0.0f;
};

class AudioThreadState {
public:
    AudioThreadState(runtime::Receiver<AudioCommand> commands, runtime::Sender<AudioEvent> events,
                     SharedFlag talking, SharedCounter talk_counter, SharedFlag audio_stop,
                     AudioThreadDeps deps);
    AudioThreadState(const AudioThreadState&) = delete;
    AudioThreadState& operator=(const AudioThreadState&) = delete;
    ~AudioThreadState();

    // Passes until `audio_stop`, each followed by its wait; then the loop's ending.
    void run();
    // One pass: commands, then the session and the microphone test at one instant.
    void run_pass();
    // The wait after a pass that ended at `now`: idle, nothing but commands; otherwise 5 ms,
    // cut short by the session's next playback slot when that comes first.
    PassWait pass_wait(Instant now) const;
    // The loop's ending: session and test ended, talking cleared and counted.
    void finish();

    const AudioSession* session() const { return session_.get(); }
    AudioSession* session() { return session_.get(); }
    const MicrophoneTest* mic_test() const { return mic_test_.get(); }
    std::uint64_t session_generation() const { return session_ ? session_->generation : 0; }
    bool stopping() const { return audio_stop_->load(); }
    const ThreadWake& wake() const { return *deps_.wake; }
    void send(AudioEvent event);

private:
    void handle(AudioCommand command);
    void start(const AudioCommand::Start& start);
    void stop();
    void set_capture_allowed();
    void mic_test(const AudioCommand::MicTest& command);
    void list_devices();

    void session_pass(Instant now);
    void test_pass(Instant now);
    void sync_talk_state(Instant now);
    void reset_capture_path();
    void reset_playback();
    void session_failure(std::string text);
    void end_session();
    void end_mic_test();

    runtime::Receiver<AudioCommand> commands_;
    runtime::Sender<AudioEvent> events_;
    SharedFlag talking_;
    SharedCounter talk_counter_;
    SharedFlag audio_stop_;
    AudioThreadDeps deps_;
    std::unique_ptr<AudioSession> session_;
    std::unique_ptr<MicrophoneTest> mic_test_;
    // Reused buffers of the session pass.
    std::vector<float> kept_;
    std::array<float, VOICE_FRAME_SAMPLES> frame_{};
    std::array<std::uint8_t, MAX_OPUS_PACKET> packet_{};
};

}  // namespace lorvane::voice
