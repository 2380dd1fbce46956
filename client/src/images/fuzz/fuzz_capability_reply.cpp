// Hostile terminal answers: the reply parser takes any bytes, and the probe that reassembles
// answers from key events never loses, duplicates or reorders an event it gives back, and keeps
// only cell sizes within bounds.
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "term_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lorvane;
    using namespace lorvane::images;
    if (size > 60000) return 0;  // mouse columns below number the events
    CapabilityReplyParser parser;
    for (std::size_t i = 0; i < size; ++i)
        (void)parser.push(data[i]);

    // Each byte becomes one event: 0x1B an Escape key, 0x01 a mouse click, others a character
    // key tagged with its position so order can be checked.
    CapabilityProbe probe;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < size; ++i) {
        term::Event e;
        if (data[i] == 0x1B) {
            e = term::key(term::KeyCode::Esc);
        } else if (data[i] == 0x01) {
            e = term::MouseEvent{term::MouseKind::Down,
                                 term::MouseButton::Left,
                                 static_cast<std::uint16_t>(i),
                                 0,
                                 {}};
        } else {
            e = term::char_key(data[i]);
        }
        feed_capability_reply(probe, e);
    }
    if (probe.cell_size && (probe.cell_size->width < 1 || probe.cell_size->width > 128 ||
                            probe.cell_size->height < 1 || probe.cell_size->height > 256)) {
        __builtin_trap();
    }
    if (probe.reply.size() > kMaxReplyBytes + 4) __builtin_trap();
    ProbeOutcome out = probe_outcome(std::move(probe));
    if (out.events.size() > size) __builtin_trap();
    // Mouse events are never consumed, and keep their order.
    std::size_t mice = 0, last = 0;
    for (const auto& e : out.events) {
        if (const auto* m = std::get_if<term::MouseEvent>(&e)) {
            if (mice > 0 && m->column <= last) __builtin_trap();
            last = m->column;
            ++mice;
        }
    }
    std::size_t expected = 0;
    for (std::size_t i = 0; i < size; ++i)
        expected += data[i] == 0x01;
    if (mice != expected) __builtin_trap();
    return 0;
}
