// Bounded lock-free FIFOs between the audio device callbacks and the voice audio thread. Storage
// is allocated once at construction; push and pop never allocate, lock or wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

namespace lorvane::voice {

// Keeps the producer's and the consumers' indices on separate cache lines.
inline constexpr std::size_t kFifoIndexAlign = 64;

// One producer thread, one consumer thread.
template <class T>
class SpscFifo {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit SpscFifo(std::size_t capacity)
        : slots_(std::make_unique<T[]>(capacity)), capacity_(capacity) {}

    // Producer: false (and the value is lost) when full.
    bool push(const T& value) {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= capacity_) return false;
        slots_[tail % capacity_] = value;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer.
    std::optional<T> pop() {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
        T value = slots_[head % capacity_];
        head_.store(head + 1, std::memory_order_release);
        return value;
    }

    std::size_t size() const {
        return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) -
                                        head_.load(std::memory_order_acquire));
    }
    std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<T[]> slots_;
    std::size_t capacity_;
    alignas(kFifoIndexAlign) std::atomic<std::uint64_t> head_{0};
    alignas(kFifoIndexAlign) std::atomic<std::uint64_t> tail_{0};
};

// One producer thread, any number of consumer threads. Slots are atomics so that a consumer
// that loses the race for a slot may read it while the producer refills it; it then retries.
template <class T>
class SpmcFifo {
    static_assert(std::atomic<T>::is_always_lock_free);

public:
    explicit SpmcFifo(std::size_t capacity)
        : slots_(std::make_unique<std::atomic<T>[]>(capacity)), capacity_(capacity) {}

    // Producer: false (and the value is lost) when full.
    bool push(T value) {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= capacity_) return false;
        slots_[tail % capacity_].store(value, std::memory_order_relaxed);
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Any consumer.
    std::optional<T> pop() {
        std::uint64_t head = head_.load(std::memory_order_acquire);
        for (;;) {
            if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
            const T value = slots_[head % capacity_].load(std::memory_order_relaxed);
            // Success: the slot was ours when read (the producer cannot pass an unclaimed slot).
            if (head_.compare_exchange_weak(head, head + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
                return value;
            }
        }
    }

    // Any consumer: takes everything queued now.
    void clear() {
        while (pop()) {
        }
    }

    std::size_t size() const {
        const std::uint64_t head = head_.load(std::memory_order_acquire);
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        return tail > head ? static_cast<std::size_t>(tail - head) : 0;
    }
    std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<std::atomic<T>[]> slots_;
    std::size_t capacity_;
    alignas(kFifoIndexAlign) std::atomic<std::uint64_t> head_{0};
    alignas(kFifoIndexAlign) std::atomic<std::uint64_t> tail_{0};
};

}  // namespace lorvane::voice
