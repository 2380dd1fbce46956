// The audio device layer as voice uses it: devices by direction, their default configuration,
// and streams whose callbacks run on the layer's own threads. cubeb serves it in the program;
// tests use a fake that delivers buffers by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/runtime/instant.hpp"

namespace lorvane::voice {

using runtime::Instant;

enum class Direction { Input, Output };

// Sample formats a device may report (native byte order). Voice accepts the first three.
enum class SampleFormat { I16, U16, F32, I24, I32, Other };

struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const StreamConfig&) const = default;
};

// Interleaved buffers of the stream's sample type.
using InputBuffer = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>,
                                 std::span<const float>>;
using OutputBuffer =
    std::variant<std::span<std::int16_t>, std::span<std::uint16_t>, std::span<float>>;

// Called on the layer's thread: they must not block, lock or allocate. The input callback is
// given the instant at which the layer handed the buffer over.
using InputCallback = std::function<void(const InputBuffer&, Instant)>;
using OutputCallback = std::function<void(const OutputBuffer&)>;
// A device error after the stream started; the layer's details are not passed on.
using ErrorCallback = std::function<void()>;

// A built stream. Releasing it stops the device; its callbacks are not called afterwards.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual Result<void> play() = 0;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // The display name, or the layer's error when it cannot be read.
    virtual Result<std::string> name() const = 0;
    virtual Result<StreamConfig> default_config() const = 0;
};

using AudioDevicePtr = std::shared_ptr<const AudioDevice>;

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // The system's default device of a direction, if there is one.
    virtual std::optional<AudioDevicePtr> default_device(Direction direction) = 0;
    // Every device of a direction in the layer's order, or the layer's error text.
    virtual Result<std::vector<AudioDevicePtr>> devices(Direction direction) = 0;
    // Builds (does not start) a stream with the configuration's rate, channels and format and
    // the layer's default buffer size.
    virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                                    const StreamConfig& config,
                                                                    InputCallback data,
                                                                    ErrorCallback error) = 0;
    virtual Result<std::unique_ptr<AudioStream>> build_output_stream(const AudioDevice& device,
                                                                     const StreamConfig& config,
                                                                     OutputCallback data,
                                                                     ErrorCallback error) = 0;
    // The same with the latency asked of the layer; a layer without that choice uses its
    // default.
    virtual Result<std::unique_ptr<AudioStream>> build_input_stream_buffered(
        const AudioDevice& device, const StreamConfig& config, InputCallback data,
        ErrorCallback error, std::chrono::microseconds) {
        return build_input_stream(device, config, std::move(data), std::move(error));
    }
    virtual Result<std::unique_ptr<AudioStream>> build_output_stream_buffered(
        const AudioDevice& device, const StreamConfig& config, OutputCallback data,
        ErrorCallback error, std::chrono::microseconds) {
        return build_output_stream(device, config, std::move(data), std::move(error));
    }
};

// The host of the system's audio server through cubeb. It connects on first use and again after
// a failed connection.
std::shared_ptr<AudioHost> make_cubeb_host();

}  // namespace lorvane::voice
