// The radio's playback queue on an output device: chunks appended by the player thread play one
// after another without gaps; the device callback maps their channels onto the device's, converts
// their rate (linear interpolation), scales by the volume and taps every played frame into the
// spectrum tap. The callback takes no locks and allocates nothing: chunks reach it through a
// lock-free ring and go back to the player thread, which frees them, through another.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lorvane/radio/spectrum_tap.hpp"
#include "lorvane/voice/audio/host.hpp"

namespace lorvane::radio {

// Each whole pair of bytes as a little-endian signed 16-bit sample times 2^-15; a trailing odd
// byte is ignored.
std::vector<float> pcm_to_f32(const std::vector<std::uint8_t>& bytes);

// One chunk's samples that push the mean of each frame's channels into the tap as they are
// taken (before volume), so the spectrum shows what is played.
class Tapped {
public:
    Tapped(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels,
           std::shared_ptr<SpectrumTap> tap);

    // The next sample; none when the chunk is exhausted.
    std::optional<float> next();

    std::uint32_t rate() const { return rate_; }
    std::uint16_t channels() const { return channels_; }
    std::size_t size() const { return inner_.size(); }

    std::uint64_t seq = 0;  // order of appending, set by the queue

private:
    std::vector<float> inner_;
    std::size_t position_ = 0;
    std::shared_ptr<SpectrumTap> tap_;
    float sum_ = 0.0F;
    std::uint16_t frame_channels_;
    std::uint16_t count_ = 0;
    std::uint32_t rate_;
    std::uint16_t channels_;
};

inline constexpr std::size_t kPlaybackRing = 64;

// Shared by the player thread (append, drop, volume, reclaim) and the device callback (render).
class PlaybackQueue {
public:
    PlaybackQueue(std::uint32_t device_rate, std::uint16_t device_channels);
    ~PlaybackQueue();
    PlaybackQueue(const PlaybackQueue&) = delete;
    PlaybackQueue& operator=(const PlaybackQueue&) = delete;

    // Player thread. False (and the chunk freed) when the ring is full.
    bool append(std::unique_ptr<Tapped> chunk);
    // Everything appended so far falls silent at the callback's next buffer.
    void drop();
    void set_volume(float volume) { volume_.store(volume, std::memory_order_relaxed); }
    float volume() const { return volume_.load(std::memory_order_relaxed); }
    // Appended chunks not yet finished or dropped.
    std::size_t unfinished() const;
    // Frees the chunks the callback has finished with.
    void reclaim();

    // Device callback: fills `out` (interleaved, device channels) with float samples.
    void render(float* out, std::size_t frames);

private:
    struct Frame {
        float left = 0.0F;
        float right = 0.0F;
        std::uint16_t channels = 1;
        std::uint32_t rate = 0;
        std::uint64_t seq = 0;
    };
    bool next_frame(Frame& frame);
    void finish_current();

    std::uint32_t device_rate_;
    std::uint16_t device_channels_;
    OverwritingRing<Tapped*> incoming_{kPlaybackRing};
    OverwritingRing<Tapped*> done_{kPlaybackRing * 2};
    std::atomic<float> volume_{0.5F};
    std::atomic<std::uint64_t> finished_{0};
    std::atomic<std::uint64_t> drop_through_{0};
    std::uint64_t appended_ = 0;  // player thread only

    // Callback only.
    Tapped* current_ = nullptr;
    Frame a_;
    Frame b_;
    bool have_a_ = false;
    bool have_b_ = false;
    double frac_ = 0.0;
};

// Fills a device buffer of any sample type from the queue, through `scratch` (sized for the
// largest buffer the device hands over; a larger one is rendered in parts).
void render_output(PlaybackQueue& queue, std::vector<float>& scratch,
                   const voice::OutputBuffer& buffer, std::uint16_t channels);

}  // namespace lorvane::radio
