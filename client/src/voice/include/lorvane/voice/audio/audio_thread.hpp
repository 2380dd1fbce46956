// The voice audio thread: capture, Opus encoding, mixing and playback of one voice session at a
// time, and the microphone test. The voice worker starts it once, sends it AudioCommands and
// receives AudioEvents; the thread never waits for the worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/common/variant.hpp"
#include "lorvane/platform/key_source.hpp"
#include "lorvane/protocol/voice_packet.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/voice/audio/audio_event.hpp"
#include "lorvane/voice/audio/host.hpp"
#include "lorvane/voice/audio/shared_flags.hpp"

namespace lorvane::voice {

inline constexpr std::uint32_t AUDIO_SAMPLE_RATE = 48'000;
inline constexpr std::size_t AUDIO_COMMAND_CAPACITY = 64;
inline constexpr std::size_t MAX_OPUS_PACKET = 512;

inline constexpr std::string_view kAudioStoppedUnexpectedly =
    "Voice audio stopped unexpectedly; microphone closed";

// Real time for the dedicated threads; tests give a clock they move by hand.
class ThreadClock {
public:
    virtual ~ThreadClock() = default;
    virtual Instant now() const = 0;
    virtual void sleep_for(std::chrono::steady_clock::duration d) = 0;
};

std::shared_ptr<ThreadClock> steady_thread_clock();

class ThreadWake;

struct AudioCommand : VariantAccess<AudioCommand> {
    struct Start {
        std::uint64_t generation = 0;
        std::string ptt_key;
        std::optional<std::string> input_device;
        std::optional<std::string> output_device;
        bool muted = false;
        bool deafened = false;
    };
    struct Stop {};
    struct SetMuted {
        bool muted = false;
    };
    struct SetDeafened {
        bool deafened = false;
    };
    struct SetUserVolume {
        std::string user;
        std::uint8_t percent = 100;
    };
    struct Packet {
        std::string user;
        protocol::VoicePacket packet;
    };
    struct Roster {
        std::vector<std::uint64_t> sessions;
    };
    struct ListDevices {};
    struct MicTest {
        std::optional<std::string> input_device;
    };
    using Value = std::variant<Start, Stop, SetMuted, SetDeafened, SetUserVolume, Packet, Roster,
                               ListDevices, MicTest>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, AudioCommand>>>
    AudioCommand(V&& v) : value(std::forward<V>(v)) {}
};

// One step of the thread's work on the way of a voice frame, for measurements of where the delay
// goes.
struct AudioTraceRecord {
    enum class Kind : std::uint8_t {
        Encoded,  // a frame of ours was encoded and handed to the worker
        Arrived,  // a voice packet was taken into the mixer
        Mixed,    // a frame was mixed and queued for playback
        Dropped,  // captured samples of a spurt were lost to the rules on age and gaps
    };
    Kind kind = Kind::Encoded;
    Instant at{};
    std::uint32_t sequence = 0;  // Encoded, Arrived; Dropped: the next frame's
    // Encoded, Mixed: index of the frame's first sample louder than TRACE_LOUD, or -1.
    std::int32_t loud_at = -1;
    // Mixed: device samples queued for playback ahead of the frame. Dropped: samples lost.
    std::uint32_t queued = 0;
    std::uint32_t device_rate = 0;
    // Mixed: device buffers so far that found the playback queue empty.
    std::uint64_t underruns = 0;
};

inline constexpr float TRACE_LOUD = 0.1f;

// Index of the first sample louder than TRACE_LOUD in magnitude, or -1.
std::int32_t first_loud_sample(std::span<const float> samples);

// Records the audio thread leaves for one reader. Recording never waits, locks or allocates; a
// record that finds the trace full is lost.
class AudioTrace {
public:
    explicit AudioTrace(std::size_t capacity = 16'384);
    ~AudioTrace();
    AudioTrace(const AudioTrace&) = delete;
    AudioTrace& operator=(const AudioTrace&) = delete;

    void record(const AudioTraceRecord& record);
    // The oldest record not read yet.
    std::optional<AudioTraceRecord> next();

private:
    struct Ring;
    std::unique_ptr<Ring> ring_;
};

// What the thread uses of the outside world; empty members get the real ones (cubeb, the X11
// key state, the steady clock). `trace`, when given, receives a record of each frame's steps.
struct AudioThreadOptions {
    std::shared_ptr<AudioHost> host;
    platform::KeySourceFactory key_source;
    std::shared_ptr<ThreadClock> clock;
    std::shared_ptr<AudioTrace> trace = nullptr;
};

// The worker's hold on the thread. Releasing it stops the thread (as mark_audio_failed) without
// waiting for it.
class AudioThreadHandle {
public:
    AudioThreadHandle(runtime::Sender<AudioCommand> commands, SharedFlag talking,
                      SharedCounter talk_counter, SharedFlag audio_stop, std::thread thread,
                      SharedFlag finished, std::shared_ptr<ThreadWake> wake = nullptr);
    AudioThreadHandle(AudioThreadHandle&&) noexcept;
    AudioThreadHandle& operator=(AudioThreadHandle&&) = delete;
    ~AudioThreadHandle();

    runtime::Sender<AudioCommand> commands;
    SharedFlag talking;
    SharedCounter talk_counter;
    SharedFlag audio_stop;

    // The join handle: whether the thread has finished, and joining it (only once finished, or
    // to wait for it).
    bool finished() const;
    bool joinable() const { return thread_.joinable(); }
    void join();

    // During a session the thread looks at its commands at least every 5 ms; after sending one
    // that should not wait for that (a voice packet: its play-out delay starts when it is
    // taken), this has it looked at now. Never waits; idle, the thread is woken by any command.
    void nudge() const;

private:
    std::thread thread_;
    SharedFlag finished_;
    std::shared_ptr<ThreadWake> wake_;
};

// Starts "lorvane-voice-audio" with a command queue of 64; events go to `events` without
// waiting. The error is the system's text when the thread cannot be created.
Result<AudioThreadHandle> start_audio_thread(runtime::Runtime& rt,
                                             runtime::Sender<AudioEvent> events,
                                             AudioThreadOptions options = {});

// Tells the thread to stop and closes the capture gate: audio_stop set, talking cleared,
// talk_counter counted.
void mark_audio_failed(AudioThreadHandle& handle);

}  // namespace lorvane::voice
