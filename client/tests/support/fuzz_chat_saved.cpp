// Fuzz target for the test server's state file: any bytes are read within the limits without
// crashing, and a state that reads is written back as bytes that read to the very same state.
#include <cstddef>
#include <cstdint>

#include "support/chat_saved.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lorvane;
    const auto chat = test::decode_saved_chat(protocol::ByteSpan(data, size));
    if (!chat) return 0;
    const auto written = test::encode_saved_chat(*chat);
    // Numbers are written at their full width: an entry at the size limit may no longer fit.
    if (!written) return 0;
    const auto again = test::decode_saved_chat(*written);
    if (!again || *again != *chat) __builtin_trap();
    return 0;
}
