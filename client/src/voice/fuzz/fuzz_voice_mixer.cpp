// Drives the voice mixer with packets built from the input: hostile Opus payloads, sequence
// numbers, kinds, names and arrival times, interleaved with mixing. Every mixed sample must stay
// finite and within [-1, 1].
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lorvane/voice/audio/dsp/voice_mixer.hpp"

using namespace lorvane::voice;

namespace {

// Cuts the input into values. Reads past the end give 0, so an operation cut short by the end of
// the input still runs with defined values.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | byte();
        return v;
    }
};

}  // namespace

// The mixer, the sequence numbers and the clock are all new in each call, and time moves only by
// the operations below, so an input gives the same run every time.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VoiceMixer mixer;
    Reader in{data, size};
    Instant now = Instant{} + std::chrono::hours(1);
    // Indexed directly by session, which runs from 1 to 12.
    std::uint32_t seq[16] = {};
    static const char* const names[] = {"alice", "bob", "carol", "dave"};

    while (in.more()) {
        const std::uint8_t op = in.byte();
        switch (op % 6) {
            case 0:
            case 1: {  // a packet: session, sequence step, kind, name, payload
                const std::uint8_t who = in.byte();
                const std::uint64_t session = (who % 12) + 1;
                const std::uint8_t step = in.byte();
                // The step is signed, so a sender can repeat or go back: from 0, a step byte of
                // 255 is -1 and wraps to 4294967295.
                seq[session] += static_cast<std::uint32_t>(static_cast<std::int8_t>(step));
                std::uint8_t kind = in.byte();
                // Bytes below 250 fold to kind 0 or 1, so most packets are of a known kind; 250 to
                // 255 go through unchanged.
                kind = kind < 250 ? (kind & 1) : kind;
                const std::size_t high = in.byte();
                const std::size_t wanted = ((high << 8) | in.byte()) % 600;
                // Up to 599 bytes are asked for, which goes past MAX_OPUS_PACKET. The cut to what
                // is left keeps the span inside the input, and `at` never exceeds `size`, so the
                // subtraction cannot wrap.
                const std::size_t len = std::min(wanted, in.size - in.at);
                VoicePacketView packet{session, seq[session], 0, kind,
                                       std::span(in.data + in.at, len)};
                in.at += len;
                // The top bit of `who` changes the name under the same session: 8 gives session 9
                // as "bob", 128 gives session 9 as "alicex".
                const std::string name = (who & 0x80) ? std::string(names[who % 4]) + "x"
                                                      : std::string(names[session % 4]);
                (void)mixer.add_voice_packet(packet, name, now);
                break;
            }
            case 2: {  // mix a frame
                const VoiceFrame frame = mixer.mix_voice_frame(now);
                for (float s : frame.samples) {
                    // Written as a negated range test so that NaN, which fails both comparisons,
                    // aborts too.
                    if (!(s >= -1.0f && s <= 1.0f)) std::abort();
                }
                if (frame.talking.size() > MAX_VOICE_SENDERS) std::abort();
                now += std::chrono::milliseconds(20);
                break;
            }
            case 3:  // time passes (up to about 2.5 s)
                now += std::chrono::milliseconds(in.byte() * 10);
                break;
            case 4:
                mixer.set_user_volume(names[in.byte() % 4], in.byte());
                break;
            case 5: {
                const std::uint64_t keep[] = {static_cast<std::uint64_t>(in.byte() % 12) + 1};
                // An odd byte keeps a single session; after an even one, a further byte must be 0
                // to clear them all, which makes clearing rare.
                if (in.byte() & 1) {
                    (void)mixer.retain_senders(keep);
                } else if (in.byte() == 0) {
                    (void)mixer.clear_senders();
                }
                break;
            }
        }
        // Checked after every operation, so the one that broke the limit is the last one run.
        if (mixer.sender_count() > MAX_VOICE_SENDERS) std::abort();
    }
    return 0;
}
