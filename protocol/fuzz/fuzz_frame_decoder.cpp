// Feeds a stream to FrameDecoder in chunks whose sizes come from the input itself.
// Input: byte 0 and 1 pick the chunk sizes; the rest is the stream.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "lorvane/protocol/frame.hpp"

using namespace lorvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t step_a = 1 + data[0];
    const std::size_t step_b = 1 + static_cast<std::size_t>(data[1]) * 37;
    const ByteSpan stream(data + 2, size - 2);

    FrameDecoder decoder;
    Bytes reencoded;
    std::size_t pos = 0;
    bool failed = false;
    for (int turn = 0; pos <= stream.size(); ++turn) {
        const std::size_t step = (turn % 2 == 0) ? step_a : step_b;
        const ByteSpan chunk = stream.subspan(pos, std::min(step, stream.size() - pos));
        auto frames = decoder.push(chunk);
        if (!frames) {
            failed = true;
            FUZZ_CHECK(decoder.poisoned());
            auto again = decoder.push(ByteSpan{});
            FUZZ_CHECK(!again && again.error() == ProtocolError(ProtocolError::BufferPoisoned{}));
            break;
        }
        for (const Frame& frame : *frames) {
            FUZZ_CHECK(frame.payload.size() <= MAX_PAYLOAD_LEN);
            auto bytes = encode_frame(frame);
            FUZZ_CHECK(bytes.ok());
            reencoded.insert(reencoded.end(), bytes->begin(), bytes->end());
        }
        // A decoder never holds a complete frame, nor more than one frame's bytes.
        FUZZ_CHECK(decoder.buffered() <= MAX_FRAME_LENGTH + 4);
        if (pos == stream.size()) break;
        pos += chunk.size();
    }
    if (!failed) {
        // Every frame returned re-encodes to exactly the bytes it came from.
        FUZZ_CHECK(reencoded.size() + decoder.buffered() == stream.size());
        FUZZ_CHECK(std::equal(reencoded.begin(), reencoded.end(), stream.begin()));
    }
    return 0;
}
