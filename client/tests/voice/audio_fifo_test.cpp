/*
 * Checks two bounded queues in one thread, where order, refusal when full and emptying can be
 * asserted step by step, and then between real threads. The threaded tests use small capacities
 * against 200,000 values, so the producer keeps meeting a full queue and the consumers an empty
 * one. A failed push or pop is simply retried there, and a lost, repeated or reordered value shows
 * up in the final counts or the expected sequence.
 */
#include "audio/devices/fifo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lorvane::voice {
namespace {

TEST(AudioFifo, SingleConsumerKeepsOrderAcrossWrapsAndLosesTheNewestWhenFull) {
    SpscFifo<int> fifo(3);
    for (int lap = 0; lap < 5; ++lap) {
        EXPECT_TRUE(fifo.push(lap * 10 + 1));
        EXPECT_TRUE(fifo.push(lap * 10 + 2));
        EXPECT_TRUE(fifo.push(lap * 10 + 3));
        EXPECT_FALSE(fifo.push(99));  // full: the new value is lost
        EXPECT_EQ(fifo.size(), 3u);
        EXPECT_EQ(fifo.pop(), lap * 10 + 1);
        EXPECT_EQ(fifo.pop(), lap * 10 + 2);
        EXPECT_EQ(fifo.pop(), lap * 10 + 3);
        EXPECT_EQ(fifo.pop(), std::nullopt);
    }
}

TEST(AudioFifo, ManyConsumersKeepOrderAndClearEmpties) {
    SpmcFifo<float> fifo(4);
    for (float x : {1.0f, 2.0f, 3.0f, 4.0f})
        EXPECT_TRUE(fifo.push(x));
    EXPECT_FALSE(fifo.push(5.0f));
    EXPECT_EQ(fifo.pop(), 1.0f);
    EXPECT_TRUE(fifo.push(5.0f));
    fifo.clear();
    EXPECT_EQ(fifo.size(), 0u);
    EXPECT_EQ(fifo.pop(), std::nullopt);
    EXPECT_TRUE(fifo.push(6.0f));
    EXPECT_EQ(fifo.pop(), 6.0f);
}

// The playback FIFO is drained by the device callback and emptied by the audio thread at once:
// every value must be taken exactly once.
TEST(AudioFifo, ConcurrentConsumersTakeEveryValueExactlyOnce) {
    constexpr std::uint32_t kCount = 200'000;
    SpmcFifo<std::uint32_t> fifo(64);
    // Indexed by the value itself; values run from 1 to kCount, so slot 0 stays unused.
    std::vector<std::atomic<std::uint8_t>> seen(kCount + 1);
    std::atomic<bool> done{false};
    auto consume = [&] {
        for (;;) {
            if (auto v = fifo.pop()) {
                seen[*v].fetch_add(1);
            } else if (done.load()) {
                // The earlier pop may have failed just before the last push. Since done is set
                // after that push, an empty queue seen here can't fill again, and the consumer may
                // leave.
                if (!fifo.size()) return;
            }
        }
    };
    std::thread a(consume);
    std::thread b(consume);
    for (std::uint32_t v = 1; v <= kCount;) {
        // The value advances only once it is accepted; a full queue means trying the same one
        // again.
        if (fifo.push(v)) ++v;
    }
    done = true;
    a.join();
    b.join();
    for (std::uint32_t v = 1; v <= kCount; ++v)
        ASSERT_EQ(seen[v].load(), 1) << v;
}

TEST(AudioFifo, SingleConsumerAcrossThreadsLosesNothingThatFits) {
    constexpr std::uint32_t kCount = 200'000;
    SpscFifo<std::uint32_t> fifo(32);
    std::thread producer([&] {
        for (std::uint32_t v = 0; v < kCount;) {
            if (fifo.push(v)) ++v;
        }
    });
    std::uint32_t expected = 0;
    while (expected < kCount) {
        if (auto v = fifo.pop()) {
            ASSERT_EQ(*v, expected);
            ++expected;
        }
    }
    producer.join();
}

}  // namespace
}  // namespace lorvane::voice
