/*
 * Plays and records test tones through an audio host and measures the recorded samples. TonePlayer
 * and ToneRecorder each find a device by its exact name, open a stream with that device's default
 * configuration and share a state object with the stream's callback, which runs apart from the
 * test's calls. The test controls the callbacks through atomics in that state and reads frame
 * counts and onset times back from them. tone_share and tone_breaks work on plain sample blocks,
 * such as those ToneRecorder::last returns, and judge how pure and how unbroken a tone is.
 */
#include "support/audio_tone.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <type_traits>
#include <variant>

namespace lorvane::testing {

// The result does not depend on loudness: close to 1 for a pure tone at `hz` over whole cycles,
// and near 0 when the energy lies at other frequencies.
double tone_share(std::span<const float> samples, double hz, double rate) {
    // Goertzel: the power of one frequency against the block's whole energy.
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
    double s1 = 0.0, s2 = 0.0, energy = 0.0;
    for (float v : samples) {
        const double s0 = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += static_cast<double>(v) * v;
    }
    // Silence would otherwise divide zero by zero.
    if (energy <= 0.0 || samples.empty()) return 0.0;
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // A sine of amplitude A over N samples has power (A N / 2)^2 and energy A^2 N / 2, so this
    // scale brings it to 1. With A = 0.5 and N = 480: 120^2 = 14400, energy 60, and 14400 / (240 *
    // 60) = 1.
    return power / (static_cast<double>(samples.size()) / 2.0 * energy);
}

// Counts the places where a tone of `period` samples per cycle drops out or jumps. Each block
// spans two whole periods, so an unbroken tone shows the same phase in every block, and lost or
// repeated samples show as a phase step. `period` must be above zero, or the loop would not
// advance; a remainder shorter than a block is ignored.
int tone_breaks(std::span<const float> samples, std::size_t period) {
    struct Block {
        double level;
        double phase;
    };
    const std::size_t block = 2 * period;
    std::vector<Block> blocks;
    const double w = 2.0 * std::numbers::pi / static_cast<double>(period);
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        double i = 0.0, q = 0.0;
        for (std::size_t n = 0; n < block; ++n) {
            i += samples[at + n] * std::cos(w * static_cast<double>(n));
            q += samples[at + n] * std::sin(w * static_cast<double>(n));
        }
        blocks.push_back({std::hypot(i, q), std::atan2(q, i)});
    }
    if (blocks.size() < 2) return 0;
    std::vector<double> levels;
    for (const auto& b : blocks)
        levels.push_back(b.level);
    // The median serves as the usual level because a few silent blocks hardly move it, while they
    // would pull an average down.
    std::nth_element(levels.begin(),
                     levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    const double usual = levels[levels.size() / 2];
    int breaks = 0;
    bool in_break = false;
    for (std::size_t k = 1; k < blocks.size(); ++k) {
        double step = std::fabs(blocks[k].phase - blocks[k - 1].phase);
        // Phases wrap at a full turn: 179 and -179 degrees differ by 358, but the real step is 2.
        step = std::min(step, 2.0 * std::numbers::pi - step);
        // With a period of 48 samples one sample is 7.5 degrees, so a shift of three samples
        // (22.5) counts as a break and one of two (15) does not.
        const bool broken = blocks[k].level < 0.5 * usual || step > 20.0 * std::numbers::pi / 180.0;
        // Neighbouring broken blocks count as one break, so a gap and the phase step right after
        // it are not counted twice.
        if (broken && !in_break) ++breaks;
        in_break = broken;
    }
    return breaks;
}

Result<voice::AudioDevicePtr> find_device(voice::AudioHost& host, voice::Direction direction,
                                          std::string_view name) {
    auto devices = host.devices(direction);
    if (!devices) return err(std::move(devices).error());
    for (auto& device : *devices) {
        // A device whose name cannot be read is passed over rather than ending the search.
        if (auto n = device->name(); n && *n == name) return device;
    }
    return err("no device named " + std::string(name));
}

namespace {

template <class S>
S to_sample(float v) {
    if constexpr (std::is_same_v<S, float>) {
        return v;
    } else {
        // Expects values from -1 to 1. For 0.5 the product 16383.5 rounds to 16384, and the
        // unsigned form is 49152; silence becomes 0, or 32768 when unsigned.
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0f));
        if constexpr (std::is_same_v<S, std::uint16_t>) {
            return static_cast<std::uint16_t>(s + 32768);
        } else {
            return s;
        }
    }
}

struct DeviceWithConfig {
    voice::AudioDevicePtr device;
    voice::StreamConfig config;
};

Result<DeviceWithConfig> device_with_config(voice::AudioHost& host, voice::Direction direction,
                                            std::string_view name) {
    auto device = find_device(host, direction, name);
    if (!device) return err(std::move(device).error());
    auto config = (*device)->default_config();
    if (!config) return err(std::move(config).error());
    return DeviceWithConfig{std::move(*device), *config};
}

// Passes a build error through and otherwise starts the stream. If starting fails, the stream is
// destroyed here with the argument.
Result<std::unique_ptr<voice::AudioStream>> playing(
    Result<std::unique_ptr<voice::AudioStream>> built) {
    if (!built) return err(std::move(built).error());
    if (auto played = (*built)->play(); !played) return err(std::move(played).error());
    return std::move(*built);
}

// Ten seconds at 48 kHz: what last() reads is never being written at the same time.
constexpr std::size_t kRecorderFrames = 480'000;

}  // namespace

Result<std::unique_ptr<TonePlayer>> TonePlayer::start(
    voice::AudioHost& host, std::string_view sink, double hz,
    std::optional<std::chrono::microseconds> buffer) {
    auto found = device_with_config(host, voice::Direction::Output, sink);
    if (!found) return err(std::move(found).error());
    std::unique_ptr<TonePlayer> player(new TonePlayer());
    // Phase advance per frame in radians: 1000 Hz at 48 kHz gives about 0.131, or 48 frames a
    // cycle.
    const double step = 2.0 * std::numbers::pi * hz / found->config.sample_rate;
    const std::size_t channels = found->config.channels;
    voice::OutputCallback callback = [state = player->state_, step, channels,
                                      phase = 0.0](const voice::OutputBuffer& out) mutable {
        // Read once per buffer, so the tone starts and stops only at buffer edges.
        const bool on = state->on.load();
        if (on && !state->onset_seen.exchange(true)) {
            state->onset = std::chrono::steady_clock::now();
        }
        std::visit(
            [&](auto span) {
                using S = typename decltype(span)::value_type;
                // Samples are interleaved, and each channel of a frame gets the same value. The
                // phase also runs on during silence, so a tone switched on may begin anywhere in
                // its cycle.
                for (std::size_t i = 0; i + channels <= span.size(); i += channels) {
                    const float v = on ? 0.5f * static_cast<float>(std::sin(phase)) : 0.0f;
                    phase += step;
                    for (std::size_t c = 0; c < channels; ++c)
                        span[i + c] = to_sample<S>(v);
                }
                // Silent frames count too; AudioFixture relies on this to see that a sink is
                // asking for data.
                state->frames.fetch_add(span.size() / channels);
            },
            out);
    };
    auto stream =
        playing(buffer ? host.build_output_stream_buffered(
                             *found->device, found->config, std::move(callback), [] {}, *buffer)
                       : host.build_output_stream(*found->device, found->config,
                                                  std::move(callback), [] {}));
    if (!stream) return err(std::move(stream).error());
    player->stream_ = std::move(*stream);
    return player;
}

TonePlayer::~TonePlayer() = default;

void TonePlayer::set(bool on) {
    // Cleared before the tone goes on. In the other order a buffer could note its onset and have
    // it wiped, and a later buffer would then supply the time.
    if (on) state_->onset_seen = false;
    state_->on = on;
}

std::optional<voice::Instant> TonePlayer::onset() const {
    if (!state_->onset_seen) return std::nullopt;
    return state_->onset.load();
}

// `written` counts frames since the start and is not a ring index; the slot is its remainder, so
// frame 480'500 lands in slot 500. The ring has its full size from the outset, so the callback
// never has to grow it.
struct ToneRecorder::State {
    std::vector<float> ring = std::vector<float>(kRecorderFrames);
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> armed{false};
    std::atomic<voice::Instant> onset{};
    std::atomic<bool> onset_seen{false};
};

Result<std::unique_ptr<ToneRecorder>> ToneRecorder::start(voice::AudioHost& host,
                                                          std::string_view source,
                                                          float threshold) {
    auto found = device_with_config(host, voice::Direction::Input, source);
    if (!found) return err(std::move(found).error());
    std::unique_ptr<ToneRecorder> recorder(new ToneRecorder());
    recorder->state_ = std::make_shared<State>();
    recorder->rate_ = found->config.sample_rate;
    const std::size_t channels = std::max<std::size_t>(found->config.channels, 1);
    const double rate = found->config.sample_rate;
    auto stream = playing(host.build_input_stream(
        *found->device, found->config,
        [state = recorder->state_, channels, rate, threshold](const voice::InputBuffer& buffer,
                                                              voice::Instant at) {
            std::visit(
                [&](auto span) {
                    const std::size_t frames = span.size() / channels;
                    // Relaxed is enough here, as the callback is the only writer of this counter.
                    std::uint64_t w = state->written.load(std::memory_order_relaxed);
                    for (std::size_t f = 0; f < frames; ++f) {
                        // Only the first channel of each frame is kept.
                        const float v = sample_as_float(span[f * channels]);
                        state->ring[w % kRecorderFrames] = v;
                        ++w;
                        // The level is tested first, so quiet samples leave the recorder armed and
                        // the first loud one disarms it. Later loud samples do not move the onset.
                        if (std::fabs(v) > threshold && state->armed.exchange(false)) {
                            // `at` is taken as the time of the buffer's end. For sample 120 of 480
                            // at 48 kHz, 360 frames remain, so the onset lies 7.5 ms before `at`.
                            const auto back = std::chrono::duration<double>(
                                static_cast<double>(frames - f) / rate);
                            state->onset =
                                at - std::chrono::duration_cast<voice::Instant::duration>(back);
                            // Set after the time is stored, so that a reader who sees the flag
                            // also finds the new onset.
                            state->onset_seen = true;
                        }
                    }
                    // Pairs with the acquire in frames_recorded(): whoever reads this count also
                    // sees the samples stored before it.
                    state->written.store(w, std::memory_order_release);
                },
                buffer);
        },
        [] {}));
    if (!stream) return err(std::move(stream).error());
    recorder->stream_ = std::move(*stream);
    return recorder;
}

ToneRecorder::~ToneRecorder() = default;

void ToneRecorder::arm() {
    // The old result is cleared before arming; otherwise an onset caught in between would be lost.
    state_->onset_seen = false;
    state_->armed = true;
}

std::optional<voice::Instant> ToneRecorder::onset() const {
    if (!state_->onset_seen) return std::nullopt;
    return state_->onset.load();
}

std::uint64_t ToneRecorder::frames_recorded() const {
    return state_->written.load(std::memory_order_acquire);
}

// May return fewer frames than asked for: no more than have been recorded, and at most half the
// ring, which leaves the other half for the callback to fill during the copy. With 500'000 frames
// recorded, the last 48'000 start at slot 452'000 and wrap round to end at slot 19'999.
std::vector<float> ToneRecorder::last(std::size_t frames) const {
    const std::uint64_t end = frames_recorded();
    const std::uint64_t count = std::min<std::uint64_t>({frames, end, kRecorderFrames / 2});
    std::vector<float> out;
    out.reserve(count);
    for (std::uint64_t i = end - count; i < end; ++i)
        out.push_back(state_->ring[i % kRecorderFrames]);
    return out;
}

}  // namespace lorvane::testing
