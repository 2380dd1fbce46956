/*
 * Runs image decoding on the blocking pool while a semaphore bounds how many decodes run at once.
 * A coroutine waits for a permit, moves it with the bytes into a pool job, and then awaits the
 * job's result. The decoder is a parameter of the inner function, and decode_image supplies the
 * real one.
 */
#include "lorvane/images/decode_async.hpp"

#include <utility>

#include "lorvane/runtime/task.hpp"

namespace lorvane::images {

runtime::Semaphore make_decode_permits(runtime::Runtime& rt) {
    return runtime::Semaphore(rt, DECODE_PERMITS);
}

asio::awaitable<Result<DecodedImage>> decode_image(runtime::Runtime& rt, runtime::Semaphore permits,
                                                   std::vector<std::uint8_t> bytes) {
    return detail::decode_image_using(rt, std::move(permits), std::move(bytes), decode_image_bytes);
}

namespace detail {

asio::awaitable<Result<DecodedImage>> decode_image_using(runtime::Runtime& rt,
                                                         runtime::Semaphore permits,
                                                         std::vector<std::uint8_t> bytes,
                                                         Decoder decoder) {
    // Waiting happens before the job is spawned, so a queued decode takes up no pool thread. rt is
    // held by reference and must outlive this wait.
    auto permit = co_await permits.acquire();
    if (!permit.ok()) co_return err(decode_text::kUnavailable);
    // The permit moves into the job and is given back the moment the decoder returns, on the
    // pool thread, whether or not anyone still waits for the result.
    auto job =
        runtime::spawn_blocking(rt,
                                [permit = std::move(*permit), bytes = std::move(bytes),
                                 decoder = std::move(decoder)]() mutable -> Result<DecodedImage> {
                                    // A destructor does the release, so it also happens when the
                                    // decoder throws.
                                    struct ReleaseAtEnd {
                                        runtime::Permit& permit;
                                        ~ReleaseAtEnd() { permit.release(); }
                                    } release{permit};
                                    return decoder(bytes);
                                });
    auto joined = co_await job.join();
    if (!joined.ok()) co_return err(decode_text::kDecodingFailed);
    // The joined value is itself a Result, so the decoder's own error passes through unchanged.
    co_return std::move(*joined);
}

}  // namespace detail

}  // namespace lorvane::images
