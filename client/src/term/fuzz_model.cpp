// Fuzz target for the diff writer against terminal models: random frames made of texts holding
// joined emoji, flags, variation selectors, skin tones and other clusters whose width terminals
// disagree on, drawn over a part that every frame shares; after every frame each model (one
// clustering, two laying out code point by code point) shows the buffer on every cell outside
// those clusters, never wrapped or scrolled, with auto-wrap on again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lorvane/term/writer.hpp"
#include "terminal_model.hpp"

namespace {

using namespace lorvane::term;

constexpr std::string_view kTokens[] = {
    "a",
    "b",
    " ",
    "\u65E5",                                      // wide
    "e\u0301",                                     // combining mark
    "\u2502",                                      // border
    "\U0001F468\u200D\U0001F469\u200D\U0001F467",  // family
    "\U0001F1EB\U0001F1F7",                        // flag
    "\u2764\uFE0F",                                // heart, emoji presentation
    "\U0001F44B\U0001F3FB",                        // skin tone
    "\U0001F44D\U0001F3FD",                        // skin tone
    "\u2764\uFE0F\u200D\U0001F525",                // heart on fire
    "#\uFE0F\u20E3",                               // keycap
    "\U0001F408\u200D\u2B1B",                      // black cat
    "\U0001F469\U0001F3FD\u200D\U0001F4BB",        // technologist, skin tone
    "\u1100\u1161",                                // conjoining jamo
    "\u263A\uFE0E",                                // text presentation
    "\U0001F3F3\uFE0F\u200D\U0001F308",            // rainbow flag
    "\U0001F1EB",                                  // a lone regional indicator
    "\U0001F468\U0001F3FB\u200D\u2764\uFE0F\u200D\U0001F48B\u200D\U0001F468\U0001F3FF",  // kiss
};
constexpr std::size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

const Style kStyles[] = {
    Style{},
    fg(rgb(0xcdd6f4)),
    fg_bg(rgb(0x11111b), rgb(0x89b4fa)).with_bold(),
    fg(rgb(0xf38ba8)).with_italic(),
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// One drawing step; false at the end of a frame, which may ask for a full repaint.
bool draw_op(Reader& in, Frame& f, Size size, Screen* screen) {
    const std::uint8_t kind = in.next();
    const auto x = static_cast<std::uint16_t>(in.next() % size.columns);
    const auto y = static_cast<std::uint16_t>(in.next() % size.rows);
    switch (kind % 5) {
        case 0:
        case 1: {
            std::string text;
            const unsigned count = 1 + in.next() % 8;
            for (unsigned i = 0; i < count; ++i)
                text += kTokens[in.next() % kTokenCount];
            f.buffer().set_string(x, y, text, kStyles[kind / 5 % 4]);
            return true;
        }
        case 2: {
            const auto w = static_cast<std::uint16_t>(1 + in.next() % size.columns);
            const auto h = static_cast<std::uint16_t>(1 + in.next() % size.rows);
            f.buffer().fill(Rect{x, y, w, h}, kStyles[kind / 5 % 4]);
            return true;
        }
        case 3:
            f.set_cursor(Position{x, y});
            return true;
        default:
            if (screen != nullptr && kind / 5 % 8 == 0) screen->invalidate();
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const Size screen_size{static_cast<std::uint16_t>(2 + data[0] % 30),
                           static_cast<std::uint16_t>(1 + data[1] % 6)};
    const unsigned shared_ops = data[2] % 12;
    Screen screen(screen_size);
    TerminalModel models[] = {
        TerminalModel(screen_size, TextLayout::Clusters),
        TerminalModel(screen_size, TextLayout::CodePoints),
        TerminalModel(screen_size, TextLayout::CodePointsJoiningAfterZwj),
    };
    Reader in(data + 3, size - 3);
    // The part every frame draws first, so that most cells stay unchanged between frames.
    std::string shared;
    for (unsigned i = 0; i < shared_ops * 12 && !in.done(); ++i)
        shared += static_cast<char>(in.next());
    for (int frame = 0; frame < 24 && !in.done(); ++frame) {
        Frame& f = screen.begin_frame();
        Reader base(reinterpret_cast<const std::uint8_t*>(shared.data()), shared.size());
        while (!base.done())
            (void)draw_op(base, f, screen_size, nullptr);
        for (int op = 0; op < 32 && !in.done() && draw_op(in, f, screen_size, &screen); ++op) {
        }
        const Buffer want = f.buffer();
        const std::string bytes = screen.end_frame();
        for (TerminalModel& model : models) {
            model.feed(bytes);
            const bool exact = &model == &models[0];
            if (!model.error().empty() || !model_mismatch(model, want, exact).empty() ||
                model.scrolled() != 0 || !model.autowrap()) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
