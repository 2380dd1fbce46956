/*
 * Stands in for the audio device layer with objects a test can script and drive by hand. Building
 * a stream makes one FakeStreamCore, shared between the FakeStream handed to the caller and the
 * host's list, so the test can still inspect it after the caller drops the stream. Callbacks run
 * on whichever thread calls feed, pull or fail; no thread is started here. Failures have to be set
 * up before the call they should affect.
 */
#include "support/fake_audio_host.hpp"

namespace lorvane::testing {

namespace {

class FakeDevice final : public voice::AudioDevice {
public:
    explicit FakeDevice(FakeDeviceSpec spec) : spec_(std::move(spec)) {}
    Result<std::string> name() const override {
        if (spec_.name_fails) return err("device name unavailable");
        return spec_.name;
    }
    Result<voice::StreamConfig> default_config() const override {
        if (spec_.config_error) return err(*spec_.config_error);
        return spec_.config;
    }
    // Unlike name(), this ignores name_fails, so a stream on a device with a failing name is still
    // recorded under its label.
    const std::string& label() const { return spec_.name; }

private:
    FakeDeviceSpec spec_;
};

class FakeStream final : public voice::AudioStream {
public:
    FakeStream(std::shared_ptr<FakeStreamCore> core, std::optional<std::string> play_error)
        : core_(std::move(core)), play_error_(std::move(play_error)) {}
    // Destroying the stream is what marks the core released, and from then on feed, pull and fail
    // do nothing. The host's list still holds the core.
    ~FakeStream() override {
        core_->playing = false;
        core_->released = true;
    }
    Result<void> play() override {
        // A failed play leaves playing false, so buffers fed to the stream are dropped.
        if (play_error_) return err(*play_error_);
        core_->playing = true;
        return {};
    }

private:
    std::shared_ptr<FakeStreamCore> core_;
    std::optional<std::string> play_error_;
};

}  // namespace

void FakeStreamCore::feed(const voice::InputBuffer& buffer, voice::Instant now) {
    // Buffers reach the callback only between play() and destruction. On an output stream input is
    // empty, so the call does nothing.
    if (!released && playing && input) input(buffer, now);
}

void FakeStreamCore::pull(const voice::OutputBuffer& buffer) {
    if (!released && playing && output) output(buffer);
}

void FakeStreamCore::fail() {
    // Playing is not required here, so an error can also be delivered to a stream that was built
    // but not yet started.
    if (!released && error) error();
}

void FakeAudioHost::add_device(voice::Direction direction, FakeDeviceSpec spec, bool is_default) {
    auto device = std::make_shared<FakeDevice>(std::move(spec));
    side(direction).devices.push_back(device);
    // The default is also in the device list, as the same object. A later default for the same
    // direction replaces the earlier one.
    if (is_default) side(direction).default_device = device;
}

void FakeAudioHost::fail_enumeration(voice::Direction direction, std::string text) {
    side(direction).enumeration_error = std::move(text);
}

std::shared_ptr<FakeStreamCore> FakeAudioHost::open_stream(voice::Direction direction) const {
    // Walks from newest to oldest: with input A, output B and a released input C, asking for input
    // gives A. The result is null if no stream matches.
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        if ((*it)->direction == direction && !(*it)->released) return *it;
    }
    return nullptr;
}

std::optional<voice::AudioDevicePtr> FakeAudioHost::default_device(voice::Direction direction) {
    return side(direction).default_device;
}

Result<std::vector<voice::AudioDevicePtr>> FakeAudioHost::devices(voice::Direction direction) {
    if (side(direction).enumeration_error) return err(*side(direction).enumeration_error);
    return side(direction).devices;
}

Result<std::unique_ptr<voice::AudioStream>> FakeAudioHost::build(
    std::shared_ptr<FakeStreamCore> core, const voice::AudioDevice& device) {
    // A refused build returns before the core is listed, so streams() holds successful builds
    // only.
    if (build_error_) return err(*build_error_);
    // The cast is unchecked: the device must be one that this fake made.
    core->device = static_cast<const FakeDevice&>(device).label();
    streams_.push_back(core);
    // The play error is copied now, so fail_play affects only streams built after it.
    return std::unique_ptr<voice::AudioStream>(std::make_unique<FakeStream>(core, play_error_));
}

Result<std::unique_ptr<voice::AudioStream>> FakeAudioHost::build_input_stream(
    const voice::AudioDevice& device, const voice::StreamConfig& config, voice::InputCallback data,
    voice::ErrorCallback error) {
    auto core = std::make_shared<FakeStreamCore>();
    core->direction = voice::Direction::Input;
    core->config = config;
    core->input = std::move(data);
    core->error = std::move(error);
    return build(std::move(core), device);
}

Result<std::unique_ptr<voice::AudioStream>> FakeAudioHost::build_output_stream(
    const voice::AudioDevice& device, const voice::StreamConfig& config, voice::OutputCallback data,
    voice::ErrorCallback error) {
    auto core = std::make_shared<FakeStreamCore>();
    core->direction = voice::Direction::Output;
    core->config = config;
    core->output = std::move(data);
    core->error = std::move(error);
    return build(std::move(core), device);
}

Result<std::unique_ptr<voice::AudioStream>> FakeAudioHost::build_input_stream_buffered(
    const voice::AudioDevice& device, const voice::StreamConfig& config, voice::InputCallback data,
    voice::ErrorCallback error, std::chrono::microseconds buffer) {
    auto built = build_input_stream(device, config, std::move(data), std::move(error));
    // A successful build has just appended its core, so back() is this stream. After a failure it
    // would be an older stream, or the list would be empty.
    if (built) streams_.back()->buffer = buffer;
    return built;
}

Result<std::unique_ptr<voice::AudioStream>> FakeAudioHost::build_output_stream_buffered(
    const voice::AudioDevice& device, const voice::StreamConfig& config, voice::OutputCallback data,
    voice::ErrorCallback error, std::chrono::microseconds buffer) {
    auto built = build_output_stream(device, config, std::move(data), std::move(error));
    if (built) streams_.back()->buffer = buffer;
    return built;
}

}  // namespace lorvane::testing
