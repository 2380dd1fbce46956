/*
 * Finds audio devices, opens the capture and playback streams on them, and converts samples
 * between each device's format and the mono floats held in the two FIFOs. Opening goes in a fixed
 * order: device, default configuration, range check, FIFO and flags, a callback typed for the
 * sample format, then build and play. From there the device layer drives the work: capture mixes
 * each frame to one sample and pushes it, playback pops one sample for each frame. The callbacks
 * meet the other threads through shared atomics and FIFOs, and a device error travels back through
 * those same flags.
 */
#include "audio/devices/devices.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lorvane::voice {

std::string device_not_found_text(std::string_view name) {
    std::string text = "Audio device not found: ";
    text += name;
    return text;
}

std::string backend_error_text(std::string_view detail) {
    std::string text = "A backend-specific error has occurred: ";
    text += detail;
    return text;
}

// The braces follow the field order of CaptureFlags. Several fields share one type, so swapping
// two of them would still compile and silently connect the wrong flag.
CaptureFlags new_capture_flags(SharedFlag talking, SharedCounter talk_counter,
                               SharedFlag audio_stop) {
    return CaptureFlags{new_flag(), std::move(talking), std::move(talk_counter), new_flag(),
                        new_flag(), new_counter(),      std::move(audio_stop)};
}

// A capture callback that is already running checks the gate before each frame, so capture can
// stop in the middle of a buffer.
void close_capture(const CaptureFlags& flags) {
    flags.capture_allowed->store(false);
    flags.capture_open->store(false);
    end_talk_spurt(*flags.talking, *flags.talk_counter);
}

// Without a name the host's default is used, and having none gives a fixed text for the direction.
// A given name must match exactly and never falls back to the default; when two devices share a
// name, the first in the host's order wins.
Result<AudioDevicePtr> find_audio_device(AudioHost& host, const std::optional<std::string>& name,
                                         bool input) {
    const Direction direction = input ? Direction::Input : Direction::Output;
    if (!name) {
        auto device = host.default_device(direction);
        if (!device) return err(std::string(input ? kNoMicrophone : kNoAudioOutput));
        return std::move(*device);
    }
    auto devices = host.devices(direction);
    if (!devices) return err(std::move(devices).error());
    for (auto& device : *devices) {
        auto device_name = device->name();
        // A device whose name cannot be read is passed over, so it does not end the search.
        if (device_name && *device_name == *name) return std::move(device);
    }
    return err(device_not_found_text(*name));
}

// Keeps the host's order and any duplicates. Devices without a readable name are left out, so the
// list can be shorter than the device list.
Result<std::vector<std::string>> list_device_names(AudioHost& host, bool input) {
    auto devices = host.devices(input ? Direction::Input : Direction::Output);
    if (!devices) return err(std::move(devices).error());
    std::vector<std::string> names;
    names.reserve(devices->size());
    for (const auto& device : *devices) {
        auto name = device->name();
        if (name) names.push_back(std::move(*name));
    }
    return names;
}

namespace {

// Both ends of each range are accepted. The callbacks depend on the lower channel bound: they step
// through the buffer by `channels`, so zero would never advance, and capture also divides by it.
bool supported_range(const StreamConfig& config) {
    return config.sample_rate >= MIN_DEVICE_RATE && config.sample_rate <= MAX_DEVICE_RATE &&
           config.channels >= 1 && config.channels <= MAX_DEVICE_CHANNELS;
}

// The closure holds its own copies of the shared handles, so it does not depend on the caller's
// CaptureFlags object staying alive.
ErrorCallback error_callback_for(const CaptureFlags& flags, const SharedFlag& stream_failed) {
    return [state = ErrorCallbackState{flags, stream_failed}]() mutable {
        stream_error_callback(state);
    };
}

// Starts a built stream; a stream that does not start is released before the error returns.
Result<std::unique_ptr<AudioStream>> start(Result<std::unique_ptr<AudioStream>> built) {
    // A build error passes straight through, so the callers test one result for both building and
    // starting.
    if (!built) return built;
    auto stream = std::move(*built);
    if (auto played = stream->play(); !played) {
        stream.reset();
        return err(std::move(played).error());
    }
    return stream;
}

}  // namespace

Result<CaptureStream> open_audio_stream(AudioHost& host, const std::optional<std::string>& name,
                                        const CaptureFlags& flags,
                                        std::shared_ptr<ThreadWake> frame_ready) {
    auto device = find_audio_device(host, name, true);
    if (!device) return err(std::move(device).error());
    auto config = (*device)->default_config();
    if (!config) return err(std::move(config).error());
    if (!supported_range(*config)) return err(std::string(kDeviceRangeUnsupported));

    // One entry per device frame, whatever the channel count: 4800 entries at 48 kHz.
    auto fifo = std::make_shared<CaptureFifo>(fifo_capacity(config->sample_rate));
    auto stream_failed = new_flag();
    // The state gets a copy of `fifo`, and the returned stream gets the other, so both ends use
    // one queue. It starts disarmed, and `pushed` keeps its default of zero.
    auto callback = capture_callback_for(
        config->format,
        CaptureCallbackState{false, 0, flags.capture_open, flags.talk_counter, flags.device_failed,
                             flags.audio_stop, fifo, config->channels, std::move(frame_ready),
                             frames_per_voice_frame(config->sample_rate)});
    if (!callback) return err(std::string(kMicrophoneFormatUnsupported));

    auto stream = start(host.build_input_stream_buffered(**device, *config, std::move(*callback),
                                                         error_callback_for(flags, stream_failed),
                                                         CAPTURE_BUFFER));
    if (!stream) return err(std::move(stream).error());
    return CaptureStream{std::move(*stream), std::move(fifo), std::move(stream_failed),
                         config->sample_rate};
}

// `flags` is used here only by the error callback, which means that a failing output device also
// shuts the microphone gate.
Result<PlaybackStream> open_playback_stream(AudioHost& host, const std::optional<std::string>& name,
                                            bool deafened, const CaptureFlags& flags) {
    auto device = find_audio_device(host, name, false);
    if (!device) return err(std::move(device).error());
    auto config = (*device)->default_config();
    if (!config) return err(std::move(config).error());
    if (!supported_range(*config)) return err(std::string(kDeviceRangeUnsupported));

    auto fifo = std::make_shared<PlaybackFifo>(fifo_capacity(config->sample_rate));
    auto stream_failed = new_flag();
    // Set before the stream starts, so a deafened user does not hear even the first buffer.
    auto silenced = new_flag(deafened);
    auto empty_count = new_counter();
    auto callback = playback_callback_for(
        config->format, PlaybackCallbackState{fifo, silenced, config->channels, empty_count});
    if (!callback) return err(std::string(kOutputFormatUnsupported));

    auto stream = start(host.build_output_stream_buffered(**device, *config, std::move(*callback),
                                                          error_callback_for(flags, stream_failed),
                                                          PLAYBACK_BUFFER));
    if (!stream) return err(std::move(stream).error());
    return PlaybackStream{std::move(*stream),  std::move(fifo),     std::move(stream_failed),
                          std::move(silenced), config->sample_rate, std::move(empty_count)};
}

// Maps -32768 to -1.0 and 32767 to just under 1.0.
float sample_to_float(std::int16_t s) {
    return static_cast<float>(s) / 32768.0f;
}

// Unsigned samples are centred on 32768, which becomes 0.0; 49152 gives 16384 / 32768 = 0.5.
float sample_to_float(std::uint16_t s) {
    return (static_cast<float>(s) - 32768.0f) / 32768.0f;
}

float sample_to_float(float s) {
    return s;
}

template <>
std::int16_t float_to_sample<std::int16_t>(float s) {
    // NaN has to be caught first: clamp would let it through, and converting it to an integer is
    // undefined.
    if (std::isnan(s)) return 0;
    // Full scale does not fit: 1.0 scales to 32768 and is held at 32767, while -1.0 fits exactly.
    // Infinities end at the same limits.
    const float scaled = std::clamp(s * 32768.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

// Flipping the top bit of the signed result adds the 32768 offset: 0 becomes 32768, -32768 becomes
// 0 and 32767 becomes 65535.
template <>
std::uint16_t float_to_sample<std::uint16_t>(float s) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(float_to_sample<std::int16_t>(s)) ^
                                      0x8000U);
}

template <>
float float_to_sample<float>(float s) {
    return s;
}

template <>
std::int16_t silence_sample<std::int16_t>() {
    return 0;
}
// Silence is the midpoint of the unsigned range; zero would be the lowest level, not quiet.
template <>
std::uint16_t silence_sample<std::uint16_t>() {
    return 32768;
}
template <>
float silence_sample<float>() {
    return 0.0f;
}

namespace {

bool gate_open(const CaptureCallbackState& state) {
    return state.capture_open->load() && !state.audio_stop->load() && !state.device_failed->load();
}

}  // namespace

template <class S>
void capture_callback(CaptureCallbackState& state, std::span<const S> buffer, Instant now) {
    if (buffer.empty()) return;
    // Read once and stamped on each sample of this buffer, so that a buffer never carries samples
    // under two spurt numbers.
    const std::uint64_t counter = state.talk_counter->load();
    if (!gate_open(state)) {
        // After the gate has been seen shut, the next open buffer is discarded again, even if the
        // counter has not changed.
        state.armed = false;
        return;
    }
    // The counter catches a spurt that ended and restarted between two buffers: armed at 7, a
    // buffer at 8 arms afresh and is dropped.
    if (!state.armed || state.armed_counter != counter) {
        // The first buffer of a talk spurt may hold sound from before the key was pressed.
        state.armed = true;
        state.armed_counter = counter;
        state.pushed = 0;
        return;
    }
    const std::size_t channels = state.channels;
    bool frame_completed = false;
    // Takes whole frames only: 7 samples on 2 channels give 3 frames, and the last sample is
    // ignored.
    for (std::size_t at = 0; at + channels <= buffer.size(); at += channels) {
        // Checked again for every frame, so that releasing the key cuts off the rest of the
        // buffer.
        if (!gate_open(state) || state.talk_counter->load() != counter) break;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c)
            sum += sample_to_float(buffer[at + c]);
        float mean = sum / static_cast<float>(channels);
        // Float devices can deliver values beyond full scale or non-finite ones. One NaN channel
        // makes the mean NaN, and the frame becomes silence.
        mean = std::isfinite(mean) ? std::clamp(mean, -1.0f, 1.0f) : 0.0f;
        // A full FIFO loses this sample instead of making the device layer's thread wait. All
        // samples of a buffer share the same `now`.
        state.fifo->push(CaptureSample{now, counter, mean});
        // The count carries over between buffers: at 48 kHz a voice frame is 960 frames, so
        // buffers of 240 complete one on every fourth call.
        if (++state.pushed == state.frame_frames) {
            state.pushed = 0;
            frame_completed = true;
        }
    }
    // After the pushes, so that the woken thread finds the frame's samples.
    if (frame_completed && state.frame_ready) state.frame_ready->wake();
}

template <class S>
void playback_callback(PlaybackCallbackState& state, std::span<S> buffer) {
    const std::size_t channels = state.channels;
    // Read once, so a change takes effect with the next buffer.
    const bool silenced = state.silenced->load();
    bool found_empty = false;
    for (std::size_t at = 0; at < buffer.size(); at += channels) {
        // Samples are popped even while silenced. Otherwise the queue would fill up and old sound
        // would play when silence is lifted.
        const std::optional<float> next = state.fifo->pop();
        found_empty = found_empty || !next;
        const S value = silenced || !next ? silence_sample<S>() : float_to_sample<S>(*next);
        // The last group may be short: 5 samples on 2 channels are filled as 2, 2 and 1.
        const std::size_t end = std::min(buffer.size(), at + channels);
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                  buffer.begin() + static_cast<std::ptrdiff_t>(end), value);
    }
    // Adds one per buffer, however many samples were missing.
    if (found_empty && state.empty_count) state.empty_count->fetch_add(1);
}

// The header only declares these templates, so other source files link against the instantiations
// listed here. A new sample type needs its own entries, as well as cases in both format switches
// below.
template void capture_callback<std::int16_t>(CaptureCallbackState&, std::span<const std::int16_t>,
                                             Instant);
template void capture_callback<std::uint16_t>(CaptureCallbackState&, std::span<const std::uint16_t>,
                                              Instant);
template void capture_callback<float>(CaptureCallbackState&, std::span<const float>, Instant);
template void playback_callback<std::int16_t>(PlaybackCallbackState&, std::span<std::int16_t>);
template void playback_callback<std::uint16_t>(PlaybackCallbackState&, std::span<std::uint16_t>);
template void playback_callback<float>(PlaybackCallbackState&, std::span<float>);

// `stream_failed` is stored last, so a thread that sees it set finds the capture flags already
// updated.
void stream_error_callback(ErrorCallbackState& state) {
    state.flags.device_failed->store(true);
    state.flags.capture_allowed->store(false);
    state.flags.capture_open->store(false);
    end_talk_spurt(*state.flags.talking, *state.flags.talk_counter);
    state.stream_failed->store(true);
}

namespace {

// The state lives inside the closure, which is mutable so that `armed` and `pushed` persist from
// one buffer to the next. A buffer holding another sample type is ignored.
template <class S>
InputCallback typed_capture(CaptureCallbackState state) {
    return [state = std::move(state)](const InputBuffer& buffer, Instant now) mutable {
        if (const auto* samples = std::get_if<std::span<const S>>(&buffer)) {
            capture_callback(state, *samples, now);
        }
    };
}

template <class S>
OutputCallback typed_playback(PlaybackCallbackState state) {
    return [state = std::move(state)](const OutputBuffer& buffer) mutable {
        // On a type mismatch the output buffer is left untouched, not filled with silence.
        if (const auto* samples = std::get_if<std::span<S>>(&buffer)) {
            playback_callback(state, *samples);
        }
    };
}

}  // namespace

// The format is resolved once, when the stream is opened, so no buffer pays for a conversion
// switch per sample. The empty result becomes the caller's unsupported-format error before any
// stream is built.
std::optional<InputCallback> capture_callback_for(SampleFormat format, CaptureCallbackState state) {
    switch (format) {
        case SampleFormat::I16:
            return typed_capture<std::int16_t>(std::move(state));
        case SampleFormat::U16:
            return typed_capture<std::uint16_t>(std::move(state));
        case SampleFormat::F32:
            return typed_capture<float>(std::move(state));
        default:
            return std::nullopt;
    }
}

std::optional<OutputCallback> playback_callback_for(SampleFormat format,
                                                    PlaybackCallbackState state) {
    switch (format) {
        case SampleFormat::I16:
            return typed_playback<std::int16_t>(std::move(state));
        case SampleFormat::U16:
            return typed_playback<std::uint16_t>(std::move(state));
        case SampleFormat::F32:
            return typed_playback<float>(std::move(state));
        default:
            return std::nullopt;
    }
}

}  // namespace lorvane::voice
