/*
 * Tests three small utilities: a result type holding a value or an error, integer arithmetic that
 * clamps at its type's limits, and a fixed-capacity buffer that zeroes its bytes. The buffer tests
 * pass in an allocator that copies each block into a log as it is freed. The log outlives the
 * buffer, so the assertions can inspect it after the destructor has run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/common/secret_buffer.hpp"

namespace lorvane {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return err("not a digit");
    return c - '0';
}

TEST(Result, CarriesValueOrError) {
    auto good = parse_digit('7');
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit");

    // A default-constructed Result<void> counts as success.
    Result<void> nothing;
    EXPECT_TRUE(nothing.ok());
    Result<void> failed = err(std::string("broken"));
    EXPECT_EQ(failed.error(), "broken");
}

TEST(Saturating, StopsAtBounds) {
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    // Plain unsigned addition would wrap to 3 here.
    EXPECT_EQ(sat_add<std::uint64_t>(max64 - 1, 5), max64);
    EXPECT_EQ(sat_add<std::uint32_t>(2, 3), 5u);
    EXPECT_EQ(sat_sub<std::uint32_t>(3, 5), 0u);
    EXPECT_EQ(sat_sub<std::uint32_t>(5, 3), 2u);
    // The product, 90000, exceeds the 16-bit maximum of 65535.
    EXPECT_EQ(sat_mul<std::uint16_t>(300, 300), 65535);
    EXPECT_EQ(sat_mul<std::uint16_t>(0, 65535), 0);
}

// Records what each block held when it was handed back, so a test can see that the
// buffer wiped it first without reading freed memory.
struct ReleaseLog {
    std::vector<std::vector<std::uint8_t>> released;
    int allocations = 0;
};

struct RecordingAlloc {
    using value_type = std::uint8_t;
    // A pointer, so copies of the allocator write to the same log.
    ReleaseLog* log;
    std::uint8_t* allocate(std::size_t n) {
        ++log->allocations;
        return std::allocator<std::uint8_t>().allocate(n);
    }
    void deallocate(std::uint8_t* p, std::size_t n) {
        // The copy must come before the deallocation, since the block may not be read afterwards.
        log->released.emplace_back(p, p + n);
        std::allocator<std::uint8_t>().deallocate(p, n);
    }
};

bool all_zero(const std::vector<std::uint8_t>& block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(SecretBuffer, WipesBeforeReleaseAndNeverReallocates) {
    ReleaseLog log;
    {
        BasicSecretBuffer<RecordingAlloc> secret(64, RecordingAlloc{&log});
        // Eight appends of eight bytes fill the capacity of 64 exactly.
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(secret.append("password"));
        EXPECT_FALSE(secret.append("x"));  // full: refused, not grown
        EXPECT_EQ(secret.size(), 64u);
        EXPECT_EQ(log.allocations, 1);
    }
    ASSERT_EQ(log.released.size(), 1u);
    EXPECT_EQ(log.released[0].size(), 64u);
    EXPECT_TRUE(all_zero(log.released[0]));
}

TEST(SecretBuffer, MovedFromBufferReleasesNothing) {
    ReleaseLog log;
    {
        BasicSecretBuffer<RecordingAlloc> a(16, RecordingAlloc{&log});
        ASSERT_TRUE(a.append("hunter22"));
        // Both buffers are destroyed at the end of this block, so the single release expected
        // below shows that only one of them still owned the storage.
        BasicSecretBuffer<RecordingAlloc> b(std::move(a));
        EXPECT_EQ(b.view(), "hunter22");
        EXPECT_EQ(a.size(), 0u);
    }
    ASSERT_EQ(log.released.size(), 1u);
    EXPECT_TRUE(all_zero(log.released[0]));
}

TEST(SecretBuffer, EditsWipeVacatedBytes) {
    SecretBuffer s(16);
    ASSERT_TRUE(s.append("secret"));
    ASSERT_TRUE(s.insert(0, ">>"));
    ASSERT_TRUE(s.insert(100, "<"));  // past the end: appended
    EXPECT_EQ(s.view(), ">>secret<");
    // Removes "sec" and moves the tail "ret<" down, taking the size from 9 to 6.
    s.erase(2, 3);
    EXPECT_EQ(s.view(), ">>ret<");
    // The three bytes after the new end held "et<" before the erase.
    EXPECT_TRUE(std::all_of(s.data() + s.size(), s.data() + s.capacity(),
                            [](std::uint8_t b) { return b == 0; }));
    // A count past the end is cut to what is there: only "t<" goes.
    s.erase(4, 100);
    EXPECT_EQ(s.view(), ">>re");
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(
        std::all_of(s.data(), s.data() + s.capacity(), [](std::uint8_t b) { return b == 0; }));
    // One byte over the capacity of 16 is refused, and nothing is stored.
    EXPECT_FALSE(s.assign(std::string(17, 'a')));
    EXPECT_TRUE(s.empty());
}

TEST(SecretBuffer, ZeroCapacityHoldsOnlyEmptyText) {
    SecretBuffer s(0);
    EXPECT_TRUE(s.append(""));
    EXPECT_FALSE(s.append("x"));
    // Erasing from an empty buffer must be harmless.
    s.erase(0, 1);
    s.clear();
    EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace lorvane
