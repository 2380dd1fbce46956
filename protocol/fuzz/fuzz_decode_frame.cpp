/*
 * Fuzzes the frame decoder: whatever it accepts must encode back to the same bytes.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "lorvane/protocol/frame.hpp"

using namespace lorvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto frame = decode_frame(ByteSpan(data, size));
    if (!frame) return 0;
    auto bytes = encode_frame(*frame);
    FUZZ_CHECK(bytes.ok());
    // Sizes are compared first so std::equal cannot read past data.
    FUZZ_CHECK(bytes->size() == size && std::equal(bytes->begin(), bytes->end(), data));
    return 0;
}
