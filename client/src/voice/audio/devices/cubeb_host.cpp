// The audio device layer on cubeb (PulseAudio here). Device records keep the enumeration they
// came from alive, since cubeb's device ids point into it.
#include <cubeb/cubeb.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "audio/devices/devices.hpp"
#include "lorvane/voice/audio/host.hpp"

namespace lorvane::voice {

namespace {

// Turns cubeb into the AudioHost, AudioDevice and AudioStream interfaces. The host creates one
// cubeb context on first need, enumerates devices through it and wraps each entry as a device that
// shares ownership of the enumeration. Building a stream takes such a device back, translates the
// config into cubeb parameters and hands cubeb a heap-held callback record. Audio then flows
// through the C callbacks into the caller's functions once play() has started the stream.
// Ownership runs from stream to enumeration to context, so a stream can outlive both the device
// and the host it came from.
constexpr const char* kContextName = "lorvane";
constexpr const char* kStreamName = "lorvane voice";

// Held through shared_ptr by the host and by each enumeration, so cubeb_destroy runs only after
// the last of them is gone.
struct Context {
    cubeb* ctx = nullptr;
    ~Context() {
        if (ctx != nullptr) cubeb_destroy(ctx);
    }
};

// One enumeration result. The destructor needs a live context to free the list, which the shared
// pointer guarantees: members are released only after the destructor body has run.
struct Collection {
    std::shared_ptr<Context> context;
    cubeb_device_collection devices{};
    ~Collection() { cubeb_device_collection_destroy(context->ctx, &devices); }
};

// Keeps the failing call and its number in the text, for instance "cubeb_init failed with code
// -1", before the shared backend wording is applied.
std::string call_failed(std::string_view call, int code) {
    return backend_error_text(std::string(call) + " failed with code " + std::to_string(code));
}

// Three cubeb codes map to the fixed texts of the device layer; any other code keeps its number in
// the message.
std::string build_error_text(int code) {
    switch (code) {
        case CUBEB_ERROR_DEVICE_UNAVAILABLE:
            return std::string(kDeviceGone);
        case CUBEB_ERROR_INVALID_FORMAT:
            return std::string(kStreamConfigUnsupported);
        case CUBEB_ERROR_INVALID_PARAMETER:
            return std::string(kInvalidArgument);
        default:
            return call_failed("cubeb_stream_init", code);
    }
}

// Only native byte order is usable here. A device reporting Other can still be listed, but build()
// refuses a config that carries that format.
SampleFormat sample_format(cubeb_device_fmt format) {
    switch (format) {
        case CUBEB_DEVICE_FMT_S16NE:
            return SampleFormat::I16;
        case CUBEB_DEVICE_FMT_F32NE:
            return SampleFormat::F32;
        default:
            return SampleFormat::Other;  // the other byte order
    }
}

// A device is an index into a shared enumeration, not a copy of its record, so the strings and the
// device id inside stay valid as long as this object does. The index must be below the
// collection's count, since info() does not check it.
class CubebDevice final : public AudioDevice {
public:
    CubebDevice(std::shared_ptr<Collection> collection, std::size_t index)
        : collection_(std::move(collection)), index_(index) {}

    Result<std::string> name() const override {
        const char* name = info().friendly_name;
        if (name == nullptr) return err(backend_error_text("the device has no name"));
        return std::string(name);
    }

    Result<StreamConfig> default_config() const override {
        const cubeb_device_info& i = info();
        // The channel count is clamped before narrowing to 16 bits: 70000 becomes 65535, where a
        // plain cast would wrap it to 4464.
        return StreamConfig{
            i.default_rate,
            static_cast<std::uint16_t>(std::min<std::uint32_t>(i.max_channels, UINT16_MAX)),
            sample_format(i.default_format)};
    }

    const cubeb_device_info& info() const { return collection_->devices.device[index_]; }
    const std::shared_ptr<Collection>& collection() const { return collection_; }

private:
    std::shared_ptr<Collection> collection_;
    std::size_t index_;
};

// What the C callbacks reach through their user pointer.
struct Callbacks {
    // A stream carries one direction, so build_input and build_output each fill only one of the
    // two data functions and leave the other empty.
    InputCallback input;
    OutputCallback output;
    ErrorCallback error;
    SampleFormat format = SampleFormat::F32;
    std::uint32_t channels = 1;
};

// Runs on cubeb's side, not on the caller's thread. The format in the record decides how the
// untyped buffers are cast, so it must match the one the stream was opened with.
long data_callback(cubeb_stream*, void* user, const void* input, void* output, long frames) {
    auto& cb = *static_cast<Callbacks*>(user);
    // cubeb counts frames but the spans count interleaved samples: 480 stereo frames make 960
    // samples.
    const auto count = static_cast<std::size_t>(frames) * cb.channels;
    if (input != nullptr && cb.input) {
        // The instant is when the block arrived here, not when its first sample was recorded.
        const Instant now = std::chrono::steady_clock::now();
        if (cb.format == SampleFormat::I16) {
            cb.input(std::span<const std::int16_t>(static_cast<const std::int16_t*>(input), count),
                     now);
        } else {
            cb.input(std::span<const float>(static_cast<const float*>(input), count), now);
        }
    }
    if (output != nullptr && cb.output) {
        if (cb.format == SampleFormat::I16) {
            cb.output(std::span<std::int16_t>(static_cast<std::int16_t*>(output), count));
        } else {
            cb.output(std::span<float>(static_cast<float*>(output), count));
        }
    }
    // Returning the full count keeps the stream running; cubeb takes a smaller count as the end of
    // the data and starts draining.
    return frames;
}

void state_callback(cubeb_stream*, void* user, cubeb_state state) {
    auto& cb = *static_cast<Callbacks*>(user);
    // Started, stopped and drained are ignored; only the error state reaches the caller.
    if (state == CUBEB_STATE_ERROR && cb.error) cb.error();
}

// Owns the cubeb stream and the record its callbacks point to. The destructor body destroys the
// stream first, and only then are the record and the enumeration released, so no callback can
// reach freed memory.
class CubebStream final : public AudioStream {
public:
    CubebStream(std::shared_ptr<Collection> collection, std::unique_ptr<Callbacks> callbacks)
        : collection_(std::move(collection)), callbacks_(std::move(callbacks)) {}
    ~CubebStream() override {
        if (stream_ != nullptr) {
            if (started_) cubeb_stream_stop(stream_);
            cubeb_stream_destroy(stream_);
        }
    }
    CubebStream(const CubebStream&) = delete;
    CubebStream& operator=(const CubebStream&) = delete;

    Result<void> play() override {
        const int rv = cubeb_stream_start(stream_);
        if (rv == CUBEB_ERROR_DEVICE_UNAVAILABLE) return err(std::string(kStreamDeviceGone));
        if (rv != CUBEB_OK) return err(call_failed("cubeb_stream_start", rv));
        // Set only after a successful start, so the destructor does not stop a stream that never
        // ran.
        started_ = true;
        return {};
    }

    // cubeb_stream_init writes the new stream straight into this object, which then owns it.
    cubeb_stream** handle() { return &stream_; }
    Callbacks* callbacks() { return callbacks_.get(); }

private:
    std::shared_ptr<Collection> collection_;
    std::unique_ptr<Callbacks> callbacks_;
    cubeb_stream* stream_ = nullptr;
    bool started_ = false;
};

class CubebHost final : public AudioHost {
public:
    // Takes the first entry with any preference flag set. A failed enumeration and a list without
    // a preferred device both give nullopt, so the error text is available only through devices().
    std::optional<AudioDevicePtr> default_device(Direction direction) override {
        auto devices = enumerate(direction);
        if (!devices) return std::nullopt;
        for (std::size_t i = 0; i < (*devices)->devices.count; ++i) {
            if ((*devices)->devices.device[i].preferred != CUBEB_DEVICE_PREF_NONE) {
                return std::make_shared<CubebDevice>(*devices, i);
            }
        }
        return std::nullopt;
    }

    Result<std::vector<AudioDevicePtr>> devices(Direction direction) override {
        auto devices = enumerate(direction);
        if (!devices) return err(std::move(devices).error());
        std::vector<AudioDevicePtr> result;
        for (std::size_t i = 0; i < (*devices)->devices.count; ++i) {
            // All devices of one call share a single enumeration, which is freed when the last of
            // them, and the last stream built from them, is gone.
            result.push_back(std::make_shared<CubebDevice>(*devices, i));
        }
        return result;
    }

    Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                            const StreamConfig& config,
                                                            InputCallback data,
                                                            ErrorCallback error) override {
        return build_input(device, config, std::move(data), std::move(error), std::nullopt);
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream_buffered(
        const AudioDevice& device, const StreamConfig& config, InputCallback data,
        ErrorCallback error, std::chrono::microseconds buffer) override {
        return build_input(device, config, std::move(data), std::move(error), buffer);
    }

    Result<std::unique_ptr<AudioStream>> build_output_stream(const AudioDevice& device,
                                                             const StreamConfig& config,
                                                             OutputCallback data,
                                                             ErrorCallback error) override {
        return build_output(device, config, std::move(data), std::move(error), std::nullopt);
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream_buffered(
        const AudioDevice& device, const StreamConfig& config, OutputCallback data,
        ErrorCallback error, std::chrono::microseconds buffer) override {
        return build_output(device, config, std::move(data), std::move(error), buffer);
    }

private:
    using Buffer = std::optional<std::chrono::microseconds>;

    Result<std::unique_ptr<AudioStream>> build_input(const AudioDevice& device,
                                                     const StreamConfig& config, InputCallback data,
                                                     ErrorCallback error, Buffer buffer) {
        auto callbacks = std::make_unique<Callbacks>();
        callbacks->input = std::move(data);
        callbacks->error = std::move(error);
        return build(device, config, std::move(callbacks), true, buffer);
    }

    Result<std::unique_ptr<AudioStream>> build_output(const AudioDevice& device,
                                                      const StreamConfig& config,
                                                      OutputCallback data, ErrorCallback error,
                                                      Buffer buffer) {
        auto callbacks = std::make_unique<Callbacks>();
        callbacks->output = std::move(data);
        callbacks->error = std::move(error);
        return build(device, config, std::move(callbacks), false, buffer);
    }

    // Creates the context on first use and caches only a success, so after a failed cubeb_init the
    // next call tries again.
    Result<std::shared_ptr<Context>> context() {
        if (context_) return context_;
        auto context = std::make_shared<Context>();
        const int rv = cubeb_init(&context->ctx, kContextName, nullptr);
        if (rv != CUBEB_OK) {
            context->ctx = nullptr;
            return err(call_failed("cubeb_init", rv));
        }
        context_ = context;
        return context;
    }

    Result<std::shared_ptr<Collection>> enumerate(Direction direction) {
        auto context = this->context();
        if (!context) return err(std::move(context).error());
        auto collection = std::make_shared<Collection>();
        collection->context = *context;
        const int rv = cubeb_enumerate_devices(
            (*context)->ctx,
            direction == Direction::Input ? CUBEB_DEVICE_TYPE_INPUT : CUBEB_DEVICE_TYPE_OUTPUT,
            &collection->devices);
        if (rv != CUBEB_OK) {
            // Leaves the destructor an empty list to free, whatever the failed call wrote.
            collection->devices = {};
            return err(call_failed("cubeb_enumerate_devices", rv));
        }
        return collection;
    }

    Result<std::unique_ptr<AudioStream>> build(const AudioDevice& device,
                                               const StreamConfig& config,
                                               std::unique_ptr<Callbacks> callbacks, bool input,
                                               Buffer buffer) {
        // Only devices made by this layer carry a cubeb id; any other AudioDevice implementation
        // is rejected as an invalid argument.
        const auto* cubeb_device = dynamic_cast<const CubebDevice*>(&device);
        if (cubeb_device == nullptr) return err(std::string(kInvalidArgument));
        cubeb_stream_params params{};
        switch (config.format) {
            case SampleFormat::I16:
                params.format = CUBEB_SAMPLE_S16NE;
                break;
            case SampleFormat::F32:
                params.format = CUBEB_SAMPLE_FLOAT32NE;
                break;
            default:
                return err(std::string(kStreamConfigUnsupported));
        }
        params.rate = config.sample_rate;
        params.channels = config.channels;
        params.layout = config.channels == 1   ? CUBEB_LAYOUT_MONO
                        : config.channels == 2 ? CUBEB_LAYOUT_STEREO
                                               : CUBEB_LAYOUT_UNDEFINED;
        params.prefs = CUBEB_STREAM_PREF_NONE;
        // The data callback reads both values, so they are set before cubeb_stream_init hands it
        // the record.
        callbacks->format = config.format;
        callbacks->channels = config.channels;

        const auto& collection = cubeb_device->collection();
        // The device's own context is used rather than the host's cached one, because the device
        // id belongs to the context that enumerated it.
        cubeb* ctx = collection->context->ctx;
        // The layer's latency in frames: for PulseAudio the whole target buffer of a playback
        // stream, and four times the fragment in which a recording is handed over.
        std::uint32_t latency = 0;
        if (buffer) {
            // The product is taken in 64 bits: 48000 Hz times 100000 µs is 4.8 billion, beyond 32
            // bits. A 20000 µs buffer at 48000 Hz gives 960 frames.
            latency =
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(config.sample_rate) *
                                           static_cast<std::uint64_t>(buffer->count()) / 1'000'000);
        } else if (cubeb_get_min_latency(ctx, &params, &latency) != CUBEB_OK) {
            latency = 0;
        }
        // Falls back to 10 ms, 480 frames at 48000 Hz, when the minimum is unknown or the
        // requested buffer is shorter than one frame: 20 µs at 48000 Hz truncates to 0.
        if (latency == 0) latency = config.sample_rate / 100;
        auto stream = std::make_unique<CubebStream>(collection, std::move(callbacks));
        const cubeb_devid id = cubeb_device->info().devid;
        // Null parameters tell cubeb that a direction is unused. The callback record lives on the
        // heap, so its address stays the same when the stream object changes owner.
        const int rv = cubeb_stream_init(ctx, stream->handle(), kStreamName, input ? id : nullptr,
                                         input ? &params : nullptr, input ? nullptr : id,
                                         input ? nullptr : &params, latency, data_callback,
                                         state_callback, stream->callbacks());
        // The handle is cleared on failure so that the stream's destructor does not destroy
        // something that was never opened.
        if (rv != CUBEB_OK) {
            *stream->handle() = nullptr;
            return err(build_error_text(rv));
        }
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    std::shared_ptr<Context> context_;
};

}  // namespace

// Does not contact the audio backend yet; a backend that cannot be reached shows up at the first
// device query. Each call makes a host with its own context.
std::shared_ptr<AudioHost> make_cubeb_host() {
    return std::make_shared<CubebHost>();
}

}  // namespace lorvane::voice
