/*
 * Fuzzes the voice packet decoder: an accepted packet must encode back to exactly the input.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "lorvane/protocol/voice_packet.hpp"

using namespace lorvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = decode_voice_packet(ByteSpan(data, size));
    if (!packet) return 0;
    auto bytes = encode_voice_packet(*packet);
    FUZZ_CHECK(bytes.ok());
    // The size test guards std::equal, which takes its length from bytes.
    FUZZ_CHECK(bytes->size() == size && std::equal(bytes->begin(), bytes->end(), data));
    return 0;
}
