/*
 * Checks that image decoding runs on the blocking pool with at most two jobs at once, and when
 * each permit is given back. The test thread drives the runtime and reads the permit counts, while
 * a gated decoder holds pool jobs at a chosen point. Each gate is opened before its test ends,
 * since a job blocked on one uses the decoder object on that test's stack. The last tests cover
 * error texts and real image bytes.
 */
#include "lorvane/images/decode_async.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "fixtures.hpp"
#include "lorvane/runtime/task.hpp"

namespace lorvane::images {
namespace {

using runtime::Runtime;
using runtime::Semaphore;
using runtime::Task;

// Runs the runtime until `done` holds; blocking-pool jobs finish on other threads, so the loop
// also gives them a moment when nothing is ready.
template <class P>
bool drive_until(Runtime& rt, P done) {
    // Measured in real time because the pool threads run in real time. A job that never ends fails
    // the test after 20 seconds instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        if (rt.run_until_idle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A decoder whose calls each wait for their own gate; the first input byte names the call.
struct GatedDecoder {
    // A promise can be fulfilled only once, so a test opens each gate a single time.
    std::array<std::promise<void>, 3> gates;
    std::array<std::shared_future<void>, 3> opened;
    // Atomic because pool threads write these flags while the test thread reads them.
    std::array<std::atomic<bool>, 3> started{};
    std::array<std::atomic<bool>, 3> finished{};

    GatedDecoder() {
        for (std::size_t i = 0; i < 3; ++i)
            opened[i] = gates[i].get_future().share();
    }

    detail::Decoder decoder() {
        // The lambda holds a pointer to this object, which must therefore outlive every decode
        // started with it.
        return [this](std::span<const std::uint8_t> bytes) -> Result<DecodedImage> {
            const std::size_t i = bytes[0];
            started[i] = true;
            opened[i].wait();
            finished[i] = true;
            // An error naming the call is enough to show that each task receives its own result,
            // without building an image.
            return err("decoded " + std::to_string(i));
        };
    }
};

Task<Result<DecodedImage>> start(Runtime& rt, Semaphore permits, std::uint8_t id,
                                 GatedDecoder& gd) {
    // The semaphore is passed by value, yet the tests see the counts change on their own object,
    // so copies share one state.
    return runtime::spawn(rt, detail::decode_image_using(rt, permits, {id}, gd.decoder()));
}

std::string error_of(Task<Result<DecodedImage>>& task) {
    // An aborted task has no result to take, which gets a text of its own, apart from a decoder
    // error.
    auto joined = task.take_result();
    if (!joined.ok()) return "task ended without a result";
    return joined->ok() ? "decoded an image" : joined->error();
}

TEST(DecodeImage, ThirdDecodeWaitsUntilOneOfTheFirstTwoEnds) {
    Runtime rt{runtime::test_clock};
    const Semaphore permits = make_decode_permits(rt);
    GatedDecoder gd;
    auto first = start(rt, permits, 0, gd);
    auto second = start(rt, permits, 1, gd);
    auto third = start(rt, permits, 2, gd);
    ASSERT_TRUE(drive_until(rt, [&] { return gd.started[0] && gd.started[1]; }));
    // Gives the third task another chance to run, so that its not having started is the permit's
    // doing and not a matter of timing.
    rt.run_until_idle();
    EXPECT_FALSE(gd.started[2]);
    EXPECT_EQ(permits.available_permits(), 0u);
    EXPECT_EQ(permits.waiting(), 1u);

    // The second job is released before the first to show that whichever decode ends makes room.
    gd.gates[1].set_value();
    ASSERT_TRUE(drive_until(rt, [&] { return second.is_finished() && gd.started[2].load(); }));
    EXPECT_EQ(error_of(second), "decoded 1");
    EXPECT_FALSE(first.is_finished());
    EXPECT_EQ(permits.waiting(), 0u);

    gd.gates[0].set_value();
    gd.gates[2].set_value();
    ASSERT_TRUE(drive_until(rt, [&] { return first.is_finished() && third.is_finished(); }));
    EXPECT_EQ(error_of(first), "decoded 0");
    EXPECT_EQ(error_of(third), "decoded 2");
    // Waited for instead of checked at once, as a permit may come back slightly after the caller
    // has its result.
    ASSERT_TRUE(drive_until(rt, [&] { return permits.available_permits() == 2; }));
}

TEST(DecodeImage, AnAbandonedDecodeKeepsItsPermitUntilItEnds) {
    Runtime rt{runtime::test_clock};
    const Semaphore permits = make_decode_permits(rt);
    GatedDecoder gd;
    auto caller = start(rt, permits, 0, gd);
    ASSERT_TRUE(drive_until(rt, [&] { return gd.started[0].load(); }));
    // Aborting ends the waiting task but cannot stop a pool job already running. That job keeps
    // its permit, so one of the two stays taken and the limit still counts real work.
    caller.abort();
    ASSERT_TRUE(drive_until(rt, [&] { return caller.is_finished(); }));
    rt.run_until_idle();
    EXPECT_EQ(permits.available_permits(), 1u);
    EXPECT_FALSE(gd.finished[0]);

    gd.gates[0].set_value();
    ASSERT_TRUE(drive_until(rt, [&] { return permits.available_permits() == 2; }));
    EXPECT_TRUE(gd.finished[0]);
}

TEST(DecodeImage, ACallerCancelledWhileWaitingTakesNoPermit) {
    Runtime rt{runtime::test_clock};
    const Semaphore permits = make_decode_permits(rt);
    // Taking both permits by hand makes the decode queue up before its decoder is called.
    auto a = permits.try_acquire();
    auto b = permits.try_acquire();
    ASSERT_TRUE(a.ok() && b.ok());
    GatedDecoder gd;
    auto waiting = start(rt, permits, 0, gd);
    rt.run_until_idle();
    EXPECT_EQ(permits.waiting(), 1u);
    // The cancelled caller must leave the queue. If it stayed, a permit released below could go to
    // a task that no longer exists.
    waiting.abort();
    ASSERT_TRUE(drive_until(rt, [&] { return waiting.is_finished(); }));
    EXPECT_EQ(permits.waiting(), 0u);
    a->release();
    b->release();
    rt.run_until_idle();
    EXPECT_EQ(permits.available_permits(), 2u);
    EXPECT_FALSE(gd.started[0]);
    // Lets a decoder call end if one had been made after all, so that it could not block a pool
    // thread.
    gd.gates[0].set_value();
}

TEST(DecodeImage, ClosedPermitsAndLostDecodesHaveTheirTexts) {
    Runtime rt{runtime::test_clock};
    const Semaphore closed = make_decode_permits(rt);
    closed.close();
    // The bytes are not an image, but the closed semaphore is reported first, before any decoding.
    const auto unavailable = runtime::block_on(rt, decode_image(rt, closed, {1, 2, 3}));
    ASSERT_FALSE(unavailable.ok());
    EXPECT_EQ(unavailable.error(), "Image decoder is unavailable");

    const Semaphore permits = make_decode_permits(rt);
    // An exception on the pool thread becomes an ordinary error result, and the permit must still
    // be returned.
    const auto thrown = runtime::block_on(
        rt, detail::decode_image_using(rt, permits, {1},
                                       [](std::span<const std::uint8_t>) -> Result<DecodedImage> {
                                           throw std::runtime_error("lost");
                                       }));
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error(), "Image decoding failed");
    ASSERT_TRUE(drive_until(rt, [&] { return permits.available_permits() == 2; }));
}

TEST(DecodeImage, DecodesRealBytesOnThePoolAndReturnsTheResultUnchanged) {
    Runtime rt{runtime::test_clock};
    const Semaphore permits = make_decode_permits(rt);
    const auto png = runtime::block_on(
        rt, decode_image(rt, permits, fixtures::encode_png(fixtures::pattern(1920, 1080))));
    ASSERT_TRUE(png.ok()) << png.error();
    const auto& image = std::get<DecodedImage::Still>(png->value).image;
    // 1920 x 1080 is divided by 3 to fit the 640-pixel width.
    EXPECT_EQ(image.width, 640u);
    EXPECT_EQ(image.height, 360u);

    // A refusal by the decoder itself passes through with its own text, not the general "Image
    // decoding failed".
    const auto text = runtime::block_on(rt, decode_image(rt, permits, {'h', 'i'}));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "Image is not a supported PNG, JPEG, WebP, or GIF");
}

}  // namespace
}  // namespace lorvane::images
