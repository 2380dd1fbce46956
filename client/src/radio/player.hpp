// The radio player thread "lorvane-radio": takes PlayerCommands with a blocking receive, decides
// when to open and close the output device and when to throw queued audio away, and appends
// each chunk to the playback queue.
#pragma once

#include <memory>
#include <string_view>

#include "lorvane/radio/spectrum_tap.hpp"
#include "lorvane/runtime/queue.hpp"
#include "lorvane/voice/audio/host.hpp"
#include "playback.hpp"
#include "player_messages.hpp"

namespace lorvane::radio {

inline constexpr std::string_view kNoOutputDevice = "No default audio output device";
inline constexpr std::string_view kOutputDeviceFailed = "Audio output device failed";
inline constexpr std::uint64_t kMaxOffsetJump = 120;
inline constexpr std::size_t kMaxBacklog = 15;
inline constexpr float kDefaultPlayerVolume = 0.5F;
// The largest device buffer rendered in one pass; larger ones are rendered in parts.
inline constexpr std::size_t kRenderFrames = 4096;

class RadioPlayer {
public:
    RadioPlayer(std::shared_ptr<voice::AudioHost> host, runtime::Sender<PlayerError> errors,
                std::shared_ptr<SpectrumTap> tap);
    ~RadioPlayer();
    RadioPlayer(const RadioPlayer&) = delete;
    RadioPlayer& operator=(const RadioPlayer&) = delete;

    void handle(PlayerCommand command);

    bool device_open() const { return output_ != nullptr; }
    bool queue_live() const { return queue_live_; }
    float volume() const { return volume_; }
    // Chunks appended to the live queue and not finished yet (0 without one).
    std::size_t queued() const;

private:
    struct Output;
    void play(PlayerCommand::Play chunk);
    void drop_queue();
    void close_output();
    Result<void> open_output();

    std::shared_ptr<voice::AudioHost> host_;
    runtime::Sender<PlayerError> errors_;
    std::shared_ptr<SpectrumTap> tap_;
    std::unique_ptr<Output> output_;
    bool queue_live_ = false;
    float volume_ = kDefaultPlayerVolume;
    std::uint64_t generation_ = 0;
    std::uint64_t item_ = 0;
    std::uint64_t offset_ = 0;
    bool continuing_ = false;
};

// Runs until every sender of `commands` is gone; then closes the device and releases `errors`.
void radio_player_thread(runtime::Receiver<PlayerCommand> commands,
                         runtime::Sender<PlayerError> errors, std::shared_ptr<SpectrumTap> tap,
                         std::shared_ptr<voice::AudioHost> host);

}  // namespace lorvane::radio
