// Fuzz target for cell writing and the diff writer: whatever text is drawn, no cell keeps more
// than its cap, and the bytes sent to the terminal are our own CSI sequences and valid
// printable UTF-8, never a control character or a stray byte that came from the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lorvane/common/utf8.hpp"
#include "lorvane/term/text.hpp"
#include "lorvane/term/unicode.hpp"
#include "lorvane/term/writer.hpp"

namespace {

using namespace lorvane;
using namespace lorvane::term;

void check_output(std::string_view out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto b = static_cast<unsigned char>(out[i]);
        if (b == 0x1B) {
            // ESC [ params final, with the finals the writer uses.
            if (i + 1 >= out.size() || out[i + 1] != '[') __builtin_trap();
            std::size_t j = i + 2;
            while (j < out.size() &&
                   ((out[j] >= '0' && out[j] <= '9') || out[j] == ';' || out[j] == '?')) {
                ++j;
            }
            if (j >= out.size()) __builtin_trap();
            char f = out[j];
            if (f != 'H' && f != 'm' && f != 'J' && f != 'h' && f != 'l') __builtin_trap();
            i = j;
            continue;
        }
        // Text: valid UTF-8 without C0, DEL or C1 controls (raw C1 bytes included).
        Utf8Char c = decode_utf8(out, i);
        if (!c.valid || is_control_char(c.cp)) __builtin_trap();
        i += c.len - 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::uint16_t cols = 1 + data[0] % 40;
    const std::uint16_t rows = 1 + data[1] % 6;
    std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    Screen screen(Size{cols, rows});
    for (int frame = 0; frame < 2; ++frame) {
        Frame& f = screen.begin_frame();
        std::vector<Line> lines;
        std::size_t start = 0;
        for (std::uint16_t y = 0; y < rows && start <= text.size(); ++y) {
            std::size_t len = (text.size() - start) / (rows - y) + frame;
            lines.emplace_back(std::string(text.substr(start, len)), fg(rgb(0x123456u * y)));
            start += len;
        }
        draw_lines(f.buffer(), Rect{static_cast<std::uint16_t>(frame), 0, cols, rows}, lines,
                   Style{});
        for (const Cell& c : f.buffer().cells()) {
            if (c.symbol.size() > kMaxCellBytes) __builtin_trap();
        }
        if (frame == 1) f.set_cursor(Position{static_cast<std::uint16_t>(cols - 1), 0});
        check_output(screen.end_frame());
    }
    return 0;
}
