// Voice audio devices: finding them, opening the capture and playback streams in each device's
// default configuration, and the real-time callbacks that feed and drain the two FIFOs.
// Everything here is called by the voice audio thread, except the callbacks, which the device
// layer runs on its own threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices/fifo.hpp"
#include "audio/thread_wake.hpp"
#include "lorvane/common/result.hpp"
#include "lorvane/voice/audio/host.hpp"
#include "lorvane/voice/audio/shared_flags.hpp"

namespace lorvane::voice {

inline constexpr std::string_view kNoMicrophone = "No microphone available";
inline constexpr std::string_view kNoAudioOutput = "No audio output available";
inline constexpr std::string_view kDeviceRangeUnsupported =
    "Audio device must support 8-192 kHz and 1-8 channels";
inline constexpr std::string_view kMicrophoneFormatUnsupported =
    "Microphone format is unsupported; choose a 16-bit or float device";
inline constexpr std::string_view kOutputFormatUnsupported =
    "Output format is unsupported; choose a 16-bit or float device";
// "Audio device not found: {name}"
std::string device_not_found_text(std::string_view name);

// The device layer's own failures.
inline constexpr std::string_view kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamConfigUnsupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kInvalidArgument =
    "The requested device does not support this capability (invalid argument)";
inline constexpr std::string_view kStreamDeviceGone =
    "the device associated with the stream is no longer available";
// "A backend-specific error has occurred: {detail}"
std::string backend_error_text(std::string_view detail);

// The buffering voice asks of the device layer for its two streams, instead of the layer's
// default (25 ms through cubeb). Playback: the least that PulseAudio kept up with on a busy
// machine in the mouth-to-ear measure; with 6 or 8 ms the sound broke up. Capture is handed over
// in quarters of its buffer and cannot break up (a late hand-over only delays), so it is smaller:
// a frame is complete about a millisecond after its last sample.
inline constexpr std::chrono::microseconds CAPTURE_BUFFER{5'000};
inline constexpr std::chrono::microseconds PLAYBACK_BUFFER{10'000};

inline constexpr std::uint32_t MIN_DEVICE_RATE = 8'000;
inline constexpr std::uint32_t MAX_DEVICE_RATE = 192'000;
inline constexpr std::uint16_t MAX_DEVICE_CHANNELS = 8;

// The shared flags through which the audio thread, the push-to-talk thread and the stream
// callbacks coordinate. `talking`, `talk_counter` and `audio_stop` are the audio thread's own;
// the other four are new for every session and microphone test.
struct CaptureFlags {
    SharedFlag capture_open;
    SharedFlag talking;
    SharedCounter talk_counter;
    SharedFlag capture_allowed;
    SharedFlag device_failed;
    SharedCounter allow_counter;
    SharedFlag audio_stop;
};

CaptureFlags new_capture_flags(SharedFlag talking, SharedCounter talk_counter,
                               SharedFlag audio_stop);

// Disallows capture: gate shut, talk spurt ended (counted once).
void close_capture(const CaptureFlags& flags);

struct CaptureSample {
    Instant captured_at{};
    std::uint64_t talk_counter = 0;
    float sample = 0.0f;
};

using CaptureFifo = SpscFifo<CaptureSample>;
using PlaybackFifo = SpmcFifo<float>;

// 100 ms of device frames.
inline std::size_t fifo_capacity(std::uint32_t sample_rate) {
    return sample_rate / 10;
}

struct CaptureStream {
    std::unique_ptr<AudioStream> stream;
    std::shared_ptr<CaptureFifo> fifo;
    SharedFlag stream_failed;
    std::uint32_t sample_rate = 0;
};

struct PlaybackStream {
    std::unique_ptr<AudioStream> stream;
    std::shared_ptr<PlaybackFifo> fifo;
    SharedFlag stream_failed;
    SharedFlag silenced;
    std::uint32_t sample_rate = 0;
    // Buffers of the device that found the FIFO empty, wholly or in part.
    SharedCounter empty_count;
};

Result<AudioDevicePtr> find_audio_device(AudioHost& host, const std::optional<std::string>& name,
                                         bool input);
Result<std::vector<std::string>> list_device_names(AudioHost& host, bool input);
// `frame_ready`, when given, is woken each time the callback has pushed another 20 ms of device
// frames in a talk spurt: a whole frame is then waiting to be encoded.
Result<CaptureStream> open_audio_stream(AudioHost& host, const std::optional<std::string>& name,
                                        const CaptureFlags& flags,
                                        std::shared_ptr<ThreadWake> frame_ready = nullptr);
Result<PlaybackStream> open_playback_stream(AudioHost& host, const std::optional<std::string>& name,
                                            bool deafened, const CaptureFlags& flags);

// Sample conversions of the callbacks.
float sample_to_float(std::int16_t s);
float sample_to_float(std::uint16_t s);
float sample_to_float(float s);
template <class S>
S float_to_sample(float s);
template <>
std::int16_t float_to_sample<std::int16_t>(float s);
template <>
std::uint16_t float_to_sample<std::uint16_t>(float s);
template <>
float float_to_sample<float>(float s);
template <class S>
S silence_sample();
template <>
std::int16_t silence_sample<std::int16_t>();
template <>
std::uint16_t silence_sample<std::uint16_t>();
template <>
float silence_sample<float>();

// Callback states: owned by the stream's callback, touched only on the layer's thread apart from
// the shared atomics and FIFOs.
struct CaptureCallbackState {
    bool armed = false;
    std::uint64_t armed_counter = 0;
    SharedFlag capture_open;
    SharedCounter talk_counter;
    SharedFlag device_failed;
    SharedFlag audio_stop;
    std::shared_ptr<CaptureFifo> fifo;
    std::uint16_t channels = 1;
    // Woken after every `frame_frames` frames pushed since the spurt was armed (none: no wake).
    std::shared_ptr<ThreadWake> frame_ready = nullptr;
    std::size_t frame_frames = 0;
    std::size_t pushed = 0;
};

// Device frames in one 20 ms voice frame.
inline std::size_t frames_per_voice_frame(std::uint32_t sample_rate) {
    return std::max<std::size_t>(sample_rate / 50, 1);
}

struct PlaybackCallbackState {
    std::shared_ptr<PlaybackFifo> fifo;
    SharedFlag silenced;
    std::uint16_t channels = 1;
    SharedCounter empty_count = nullptr;
};

struct ErrorCallbackState {
    CaptureFlags flags;
    SharedFlag stream_failed;
};

// Mixes each whole frame to mono and pushes it, stamped with `now`, while the gate is open; the
// first buffer of every talk spurt is discarded. Wakes `frame_ready` (once per buffer at most)
// when a 20 ms frame has been completed.
template <class S>
void capture_callback(CaptureCallbackState& state, std::span<const S> buffer, Instant now);
// One FIFO sample per group of `channels` output samples, written to the whole group; a buffer
// that finds the FIFO empty is counted.
template <class S>
void playback_callback(PlaybackCallbackState& state, std::span<S> buffer);
// Turns a device error into the failure flags.
void stream_error_callback(ErrorCallbackState& state);

// The callbacks for a sample format, or nothing for a format voice does not take.
std::optional<InputCallback> capture_callback_for(SampleFormat format, CaptureCallbackState state);
std::optional<OutputCallback> playback_callback_for(SampleFormat format,
                                                    PlaybackCallbackState state);

}  // namespace lorvane::voice
