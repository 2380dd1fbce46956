// Decoding from a worker task: at most DECODE_PERMITS decodes run at once in the whole program,
// each on the runtime's blocking pool. Include only where decodes are started (it pulls in asio).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "lorvane/images/decode.hpp"
#include "lorvane/runtime/semaphore.hpp"

namespace lorvane::images {

inline constexpr std::size_t DECODE_PERMITS = 2;

// The program's decode permits: made once at start-up and handed (copies share the permits) to
// every part that decodes: image previews, attachment downloads and attachment preparation.
runtime::Semaphore make_decode_permits(runtime::Runtime& rt);

// Waits for a permit (first come, first served), then runs decode_image_bytes on the blocking
// pool. A decode that has started runs to its end and keeps its permit until then, even when
// the caller stops waiting; a caller cancelled while waiting for a permit takes none.
asio::awaitable<Result<DecodedImage>> decode_image(runtime::Runtime& rt, runtime::Semaphore permits,
                                                   std::vector<std::uint8_t> bytes);

namespace detail {
using Decoder = std::function<Result<DecodedImage>(std::span<const std::uint8_t>)>;
// decode_image with another decoder in place of decode_image_bytes (for tests).
asio::awaitable<Result<DecodedImage>> decode_image_using(runtime::Runtime& rt,
                                                         runtime::Semaphore permits,
                                                         std::vector<std::uint8_t> bytes,
                                                         Decoder decoder);
}  // namespace detail

}  // namespace lorvane::images
