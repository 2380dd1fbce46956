// Input: two bytes of opcode, then the payload.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "lorvane/protocol/message.hpp"
#include "support/reference_decoder.hpp"
#include "support/server_encoder.hpp"

using namespace lorvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Frame frame;
    frame.opcode = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    frame.payload.assign(data + 2, data + size);
    auto message = decode_server_message(frame);
    // The same message or the same error as the plain decoder over the field getters.
    auto reference = testing::reference_decode_server_message(frame);
    FUZZ_CHECK(message.ok() == reference.ok());
    if (!message) {
        FUZZ_CHECK(message.error() == reference.error());
        // Every failure has a display text.
        FUZZ_CHECK(!message.error().message().empty());
        return 0;
    }
    FUZZ_CHECK(*message == *reference);
    FUZZ_CHECK(message->opcode() == frame.opcode);
    // What was accepted survives a canonical re-encoding unchanged.
    auto again = testing::encode_server_message(*message, 0);
    if (!again) return 0;  // a re-encoding may exceed limits the input did not have to meet
    auto decoded = decode_server_message(*again);
    FUZZ_CHECK(decoded.ok());
    FUZZ_CHECK(*decoded == *message);
    return 0;
}
