#include "support/audio_tone.hpp"

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <type_traits>
#include <variant>

namespace lorvane::testing {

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
    if (energy <= 0.0 || samples.empty()) return 0.0;
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return power / (static_cast<double>(samples.size()) / 2.0 * energy);
}

Result<voice::AudioDevicePtr> find_device(voice::AudioHost& host, voice::Direction direction,
                                          std::string_view name) {
    auto devices = host.devices(direction);
    if (!devices) return err(std::move(devices).error());
    for (auto& device : *devices) {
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
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0f));
        if constexpr (std::is_same_v<S, std::uint16_t>) {
            return static_cast<std::uint16_t>(s + 32768);
        } else {
            return s;
        }
    }
}

}  // namespace

Result<std::unique_ptr<TonePlayer>> TonePlayer::start(voice::AudioHost& host, std::string_view sink,
                                                      double hz) {
    auto device = find_device(host, voice::Direction::Output, sink);
    if (!device) return err(std::move(device).error());
    auto config = (*device)->default_config();
    if (!config) return err(std::move(config).error());
    std::unique_ptr<TonePlayer> player(new TonePlayer());
    const double step = 2.0 * std::numbers::pi * hz / config->sample_rate;
    const std::size_t channels = config->channels;
    auto stream = host.build_output_stream(
        **device, *config,
        [state = player->state_, step, channels,
         phase = 0.0](const voice::OutputBuffer& buffer) mutable {
            const bool on = state->on.load();
            if (on && !state->onset_seen.exchange(true)) {
                state->onset = std::chrono::steady_clock::now();
            }
            std::visit(
                [&](auto span) {
                    using S = typename decltype(span)::value_type;
                    for (std::size_t i = 0; i + channels <= span.size(); i += channels) {
                        const float v = on ? 0.5f * static_cast<float>(std::sin(phase)) : 0.0f;
                        phase += step;
                        for (std::size_t c = 0; c < channels; ++c)
                            span[i + c] = to_sample<S>(v);
                    }
                    state->frames.fetch_add(span.size() / channels);
                },
                buffer);
        },
        [] {});
    if (!stream) return err(std::move(stream).error());
    if (auto played = (*stream)->play(); !played) return err(std::move(played).error());
    player->stream_ = std::move(*stream);
    return player;
}

TonePlayer::~TonePlayer() = default;

void TonePlayer::set(bool on) {
    if (on) state_->onset_seen = false;
    state_->on = on;
}

std::optional<voice::Instant> TonePlayer::onset() const {
    if (!state_->onset_seen) return std::nullopt;
    return state_->onset.load();
}

}  // namespace lorvane::testing
