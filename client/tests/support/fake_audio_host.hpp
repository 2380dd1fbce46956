// An audio device layer for unit tests: devices with any configuration (also ones no real
// server offers), streams whose buffers the test delivers by hand, and failures on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lorvane/voice/audio/host.hpp"

namespace lorvane::testing {

struct FakeDeviceSpec {
    std::string name;
    voice::StreamConfig config{48'000, 1, voice::SampleFormat::F32};
    bool name_fails = false;
    std::optional<std::string> config_error;
};

inline FakeDeviceSpec fake_device(std::string name, voice::StreamConfig config = {
                                                        48'000, 1, voice::SampleFormat::F32}) {
    FakeDeviceSpec spec;
    spec.name = std::move(name);
    spec.config = config;
    return spec;
}

// What the fake keeps of every stream built, alive or released.
struct FakeStreamCore {
    voice::Direction direction = voice::Direction::Input;
    std::string device;
    voice::StreamConfig config;
    // The latency asked for, if any.
    std::optional<std::chrono::microseconds> buffer;
    voice::InputCallback input;
    voice::OutputCallback output;
    voice::ErrorCallback error;
    std::atomic<bool> playing{false};
    std::atomic<bool> released{false};

    // Runs the stream's callbacks as the device layer would (nothing once released).
    void feed(const voice::InputBuffer& buffer, voice::Instant now);
    void pull(const voice::OutputBuffer& buffer);
    void fail();
};

class FakeAudioHost final : public voice::AudioHost {
public:
    void add_device(voice::Direction direction, FakeDeviceSpec spec, bool is_default = false);
    void fail_enumeration(voice::Direction direction, std::string text);
    void fail_build(std::string text) { build_error_ = std::move(text); }
    void fail_play(std::string text) { play_error_ = std::move(text); }

    // Every stream built, in order.
    const std::vector<std::shared_ptr<FakeStreamCore>>& streams() const { return streams_; }
    // The last stream built in a direction that is still open.
    std::shared_ptr<FakeStreamCore> open_stream(voice::Direction direction) const;

    std::optional<voice::AudioDevicePtr> default_device(voice::Direction direction) override;
    Result<std::vector<voice::AudioDevicePtr>> devices(voice::Direction direction) override;
    Result<std::unique_ptr<voice::AudioStream>> build_input_stream(
        const voice::AudioDevice& device, const voice::StreamConfig& config,
        voice::InputCallback data, voice::ErrorCallback error) override;
    Result<std::unique_ptr<voice::AudioStream>> build_output_stream(
        const voice::AudioDevice& device, const voice::StreamConfig& config,
        voice::OutputCallback data, voice::ErrorCallback error) override;
    Result<std::unique_ptr<voice::AudioStream>> build_input_stream_buffered(
        const voice::AudioDevice& device, const voice::StreamConfig& config,
        voice::InputCallback data, voice::ErrorCallback error,
        std::chrono::microseconds buffer) override;
    Result<std::unique_ptr<voice::AudioStream>> build_output_stream_buffered(
        const voice::AudioDevice& device, const voice::StreamConfig& config,
        voice::OutputCallback data, voice::ErrorCallback error,
        std::chrono::microseconds buffer) override;

private:
    struct Side {
        std::vector<voice::AudioDevicePtr> devices;
        std::optional<voice::AudioDevicePtr> default_device;
        std::optional<std::string> enumeration_error;
    };
    Side& side(voice::Direction direction) {
        return direction == voice::Direction::Input ? inputs_ : outputs_;
    }
    Result<std::unique_ptr<voice::AudioStream>> build(std::shared_ptr<FakeStreamCore> core,
                                                      const voice::AudioDevice& device);

    Side inputs_;
    Side outputs_;
    std::optional<std::string> build_error_;
    std::optional<std::string> play_error_;
    std::vector<std::shared_ptr<FakeStreamCore>> streams_;
};

}  // namespace lorvane::testing
