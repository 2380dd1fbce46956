/*
 * Carries decoded chunks from the player thread to the device callback and resamples them on the
 * way. append numbers each chunk and pushes it into incoming_; render pulls frames through
 * next_frame, blends neighbouring ones and sends exhausted chunks back through done_, where
 * reclaim frees them. The threads share the two rings and a few atomics, and the sequence numbers
 * let drop and unfinished work without touching the chunks. render_output wraps render to fill
 * integer or float device buffers.
 */
#include "playback.hpp"

#include <algorithm>
#include <cmath>

namespace lorvane::radio {

std::vector<float> pcm_to_f32(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> out;
    out.reserve(bytes.size() / 2);
    // The low byte comes first: 00 40 becomes 16,384 and then 0.5, while 00 80 becomes -32,768 and
    // then -1.0.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto value = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(bytes[i]) | (static_cast<std::uint16_t>(bytes[i + 1]) << 8));
        out.push_back(static_cast<float>(value) / 32768.0F);
    }
    return out;
}

// A channel count of 0 is raised to 1, so that a frame always has at least one sample to complete
// it.
Tapped::Tapped(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels,
               std::shared_ptr<SpectrumTap> tap)
    : inner_(std::move(samples)),
      tap_(std::move(tap)),
      frame_channels_(std::max<std::uint16_t>(channels, 1)),
      rate_(rate),
      channels_(std::max<std::uint16_t>(channels, 1)) {}

std::optional<float> Tapped::next() {
    if (position_ >= inner_.size()) return std::nullopt;
    const float s = inner_[position_++];
    sum_ += s;
    // The last channel of a frame completes the mean, so stereo samples 0.2 and 0.6 push a single
    // 0.4. A partial frame at the end of a chunk never reaches the tap.
    if (++count_ == frame_channels_) {
        tap_->push(sum_ / static_cast<float>(count_));
        sum_ = 0.0F;
        count_ = 0;
    }
    return s;
}

PlaybackQueue::PlaybackQueue(std::uint32_t device_rate, std::uint16_t device_channels)
    : device_rate_(std::max<std::uint32_t>(device_rate, 1)),
      device_channels_(std::max<std::uint16_t>(device_channels, 1)) {}

// A chunk is owned by exactly one place at a time, current_, incoming_ or done_, so emptying all
// three frees each chunk once.
PlaybackQueue::~PlaybackQueue() {
    // The device is closed by now: nothing renders any more.
    delete current_;
    Tapped* chunk = nullptr;
    while (incoming_.try_pop(chunk))
        delete chunk;
    reclaim();
}

bool PlaybackQueue::append(std::unique_ptr<Tapped> chunk) {
    // Numbering starts at 1, which leaves 0 in finished_ and drop_through_ to mean that no chunk
    // is gone yet. If the push fails, appended_ stays put and the next chunk reuses the number.
    chunk->seq = appended_ + 1;
    Tapped* raw = chunk.get();
    // Ownership passes to the callback on a successful push, and the chunk may be in use or
    // finished at once, so it must not be touched afterwards. On failure the unique_ptr still owns
    // it.
    if (!incoming_.try_push(raw)) return false;
    (void)chunk.release();
    ++appended_;
    return true;
}

void PlaybackQueue::drop() {
    // Storing a number instead of a flag spares chunks appended later, even if the callback has
    // not yet seen the drop.
    drop_through_.store(appended_, std::memory_order_release);
}

std::size_t PlaybackQueue::unfinished() const {
    // A drop counts at once, before the callback acts on it. With 10 appended, 6 finished and a
    // drop through 8, the result is 2.
    const std::uint64_t gone = std::max(finished_.load(std::memory_order_acquire),
                                        drop_through_.load(std::memory_order_acquire));
    return static_cast<std::size_t>(appended_ - std::min(gone, appended_));
}

void PlaybackQueue::reclaim() {
    Tapped* chunk = nullptr;
    while (done_.try_pop(chunk))
        delete chunk;
}

void PlaybackQueue::finish_current() {
    // The number is read before the chunk enters done_, since the player thread may delete it as
    // soon as it is there.
    finished_.store(current_->seq, std::memory_order_release);
    // The ring holds twice what can be in flight, so the push does not fail.
    (void)done_.try_push(current_);
    current_ = nullptr;
}

// Loops until a chunk that was not dropped yields a frame, retiring dropped and exhausted chunks
// on the way. This joins chunks without a gap; false means the incoming ring is empty.
bool PlaybackQueue::next_frame(Frame& frame) {
    const std::uint64_t dropped = drop_through_.load(std::memory_order_acquire);
    for (;;) {
        if (current_ != nullptr && current_->seq <= dropped) finish_current();
        if (current_ == nullptr && !incoming_.try_pop(current_)) {
            current_ = nullptr;
            return false;
        }
        if (current_->seq <= dropped) continue;
        const auto first = current_->next();
        if (!first) {
            finish_current();
            continue;
        }
        frame.channels = current_->channels();
        frame.rate = current_->rate();
        frame.seq = current_->seq;
        frame.left = *first;
        frame.right = *first;
        // Every channel is consumed, even those beyond the second, to keep the next read on a
        // frame boundary and complete the tap's mean. Mono keeps right equal to left, and a
        // missing second sample becomes 0.
        for (std::uint16_t c = 1; c < frame.channels; ++c) {
            const auto more = current_->next();
            if (c == 1) frame.right = more.value_or(0.0F);
        }
        return true;
    }
}

void PlaybackQueue::render(float* out, std::size_t frames) {
    const float volume = volume_.load(std::memory_order_relaxed);
    const std::uint64_t dropped = drop_through_.load(std::memory_order_acquire);
    // The interpolator holds up to two frames outside any chunk, so a drop has to discard them too
    // or a trace of the old audio would still sound.
    if (have_a_ && a_.seq <= dropped) have_a_ = have_b_ = false;
    if (have_b_ && b_.seq <= dropped) have_b_ = false;
    for (std::size_t i = 0; i < frames; ++i) {
        float* slot = out + i * device_channels_;
        if (!have_a_) {
            have_a_ = next_frame(a_);
            have_b_ = false;
            frac_ = 0.0;
        }
        if (!have_a_) {
            std::fill(slot, slot + device_channels_, 0.0F);
            continue;
        }
        // Without a following frame the current one is held unblended, so the last frame of the
        // queue still plays.
        if (!have_b_) have_b_ = next_frame(b_);
        const float t = static_cast<float>(frac_);
        const float left = have_b_ ? a_.left + (b_.left - a_.left) * t : a_.left;
        const float right = have_b_ ? a_.right + (b_.right - a_.right) * t : a_.right;
        if (device_channels_ == 1) {
            // A mono device gets the average of left and right, but a mono source is passed
            // through unchanged.
            slot[0] = (a_.channels == 1 ? left : (left + right) * 0.5F) * volume;
        } else {
            slot[0] = left * volume;
            slot[1] = right * volume;
            std::fill(slot + 2, slot + device_channels_, 0.0F);
        }
        // frac_ is the position between a_ and b_ in source frames. A 24,000 Hz chunk on a 48,000
        // Hz device advances by 0.5, so each source frame spans two outputs; a source faster than
        // the device steps by more than 1 and the loop below may skip frames.
        frac_ += static_cast<double>(a_.rate) / static_cast<double>(device_rate_);
        while (frac_ >= 1.0) {
            frac_ -= 1.0;
            if (!have_b_) {
                have_a_ = false;
                break;
            }
            // The rate comes from a_, so a chunk with a different rate changes the step once its
            // first frame moves here.
            a_ = b_;
            have_b_ = next_frame(b_);
        }
    }
}

void render_output(PlaybackQueue& queue, std::vector<float>& scratch,
                   const voice::OutputBuffer& buffer, std::uint16_t channels) {
    const std::size_t per_frame = std::max<std::uint16_t>(channels, 1);
    std::visit(
        [&](auto out) {
            using Sample = typename decltype(out)::element_type;
            std::size_t done = 0;
            while (done < out.size()) {
                const std::size_t frames =
                    std::min((out.size() - done) / per_frame, scratch.size() / per_frame);
                // No whole frame fits, either because scratch is too small or because the buffer
                // ends in a partial frame; the rest is filled with default samples so that the
                // loop terminates.
                if (frames == 0) {
                    std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), Sample{});
                    return;
                }
                queue.render(scratch.data(), frames);
                for (std::size_t k = 0; k < frames * per_frame; ++k) {
                    // Clamping precedes the integer conversions, which would otherwise overflow.
                    // Signed output spans -32,767 to 32,767; unsigned output adds 32,768, so
                    // silence is 32,768 and the extremes are 1 and 65,535.
                    const float s = std::clamp(scratch[k], -1.0F, 1.0F);
                    if constexpr (std::is_same_v<Sample, float>) {
                        out[done + k] = s;
                    } else if constexpr (std::is_same_v<Sample, std::int16_t>) {
                        out[done + k] = static_cast<std::int16_t>(std::lround(s * 32767.0F));
                    } else {
                        out[done + k] =
                            static_cast<std::uint16_t>(std::lround(s * 32767.0F) + 32768);
                    }
                }
                done += frames * per_frame;
            }
        },
        buffer);
}

}  // namespace lorvane::radio
