// The shared tap between radio playback and the spectrum analyser: a bounded lock-free queue of
// mono samples whose push never waits (a full queue loses its oldest sample), and the rate of the
// stream most recently queued for playback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace lorvane::radio {

// Bounded multi-producer, multi-consumer queue (per-slot sequence numbers). Capacity is a power
// of two fixed at construction; no operation allocates or blocks afterwards.
template <class T>
class OverwritingRing {
public:
    explicit OverwritingRing(std::size_t capacity_pow2)
        : mask_(capacity_pow2 - 1), cells_(new Cell[capacity_pow2]) {
        for (std::size_t i = 0; i < capacity_pow2; ++i) {
            cells_[i].sequence.store(i, std::memory_order_relaxed);
        }
    }

    std::size_t capacity() const { return mask_ + 1; }

    bool try_push(const T& value) {
        std::size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[pos & mask_];
            const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::ptrdiff_t>(seq - pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    cell.value = value;
                    cell.sequence.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;  // full
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    bool try_pop(T& out) {
        std::size_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[pos & mask_];
            const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::ptrdiff_t>(seq - (pos + 1));
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    out = cell.value;
                    cell.sequence.store(pos + mask_ + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;  // empty
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

    // Pushes, discarding the oldest element while the queue is full. Gives up after a few rounds
    // (only when other threads race for the same slots) so that the caller never spins: the new
    // value is then lost instead.
    bool force_push(const T& value) {
        for (int round = 0; round < 8; ++round) {
            if (try_push(value)) return true;
            T discarded;
            (void)try_pop(discarded);
        }
        return false;
    }

private:
    struct Cell {
        std::atomic<std::size_t> sequence{0};
        T value{};
    };

    // Head and tail on their own cache lines: producer and consumer run on different threads.
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
    std::size_t mask_;
    std::unique_ptr<Cell[]> cells_;
};

inline constexpr std::size_t SPECTRUM_TAP_CAPACITY = 16384;

// Shared by reference count between the radio player (pushes, stores the rate) and the radio
// worker (drains, reads the rate).
struct SpectrumTap {
    SpectrumTap() : samples(SPECTRUM_TAP_CAPACITY) {}

    // One mono sample per played frame; the newest 16,384 survive.
    OverwritingRing<float> samples;
    // Rate of the chunk most recently handed to playback; 0 until the first one.
    std::atomic<std::uint32_t> rate{0};

    void push(float sample) { (void)samples.force_push(sample); }
};

// Pops and discards every queued sample.
void drain_spectrum_tap(SpectrumTap& tap);

}  // namespace lorvane::radio
