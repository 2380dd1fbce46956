// Fuzz target for the input decoder: arbitrary bytes must never crash it, feeding the same
// bytes in two chunks must give the same events as feeding them at once, with a paste left open
// cut at its idle limit; and whatever state they leave, a byte and an idle limit after it give
// the keyboard back.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lorvane/term/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using lorvane::term::InputDecoder;
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    const InputDecoder::Instant start{};
    const InputDecoder::Instant idle = start + InputDecoder::kPasteIdleLimit;

    InputDecoder whole;
    std::vector<lorvane::term::Event> a;
    whole.feed(bytes, start, a);
    whole.settle(idle, a);
    whole.flush(a);

    InputDecoder parts;
    std::vector<lorvane::term::Event> b;
    parts.feed(bytes.substr(0, split), start, b);
    parts.feed(bytes.substr(split), start, b);
    parts.settle(idle, b);
    parts.flush(b);

    if (a != b) __builtin_trap();

    const InputDecoder::Instant later = idle + InputDecoder::kPasteIdleLimit;
    whole.feed("x", idle, a);
    whole.settle(later, a);
    whole.flush(a);
    whole.feed("q", later, a);
    if (whole.in_paste() || a.empty() ||
        a.back() != lorvane::term::Event{lorvane::term::char_key('q')})
        __builtin_trap();
    return 0;
}
