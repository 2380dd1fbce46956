// Fuzz target for display text: sanitized text holds no control or bidirectional character,
// wrapped lines and cut text never exceed their width, counting a wrap agrees with the wrap,
// and nothing crashes on any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/utf8.hpp"
#include "lorvane/term/unicode.hpp"
#include "lorvane/ui/text.hpp"

namespace {

using namespace lorvane;

void check_clean(std::string_view s, bool newlines_allowed) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        Utf8Char c = decode_utf8(s, pos);
        if (!c.valid) __builtin_trap();
        if (c.cp == '\n' && !newlines_allowed) __builtin_trap();
        if (c.cp != '\n' && is_control_char(c.cp)) __builtin_trap();
        if (c.cp == 0x200E || c.cp == 0x200F || (c.cp >= 0x202A && c.cp <= 0x202E) ||
            (c.cp >= 0x2066 && c.cp <= 0x2069)) {
            __builtin_trap();
        }
        pos += c.len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t width = data[0] % 24;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    check_clean(ui::sanitized(text, false), false);
    std::string multi = ui::sanitized(text, true);
    check_clean(multi, true);

    const std::vector<std::string> lines = ui::wrap_text(multi, width);
    for (const std::string& line : lines) {
        if (ui::text_width(line) > width) __builtin_trap();
        if (line.find('\n') != std::string::npos) __builtin_trap();
    }
    // Counting gives as many lines, and the widths it reports as wrapping alike do so.
    ui::WidthRange same;
    if (ui::wrapped_line_count(multi, width, &same) != lines.size()) __builtin_trap();
    if (!same.contains(width)) __builtin_trap();
    for (const std::size_t other : {same.least, std::min(same.most, width + 9)}) {
        if (ui::wrap_text(multi, other) != lines) __builtin_trap();
    }
    if (ui::text_width(ui::truncate_to_width(text, width)) > width) __builtin_trap();
    if (ui::text_width(ui::prefix_within_width(text, width)) > width) __builtin_trap();
    // Padding adds exactly the missing columns as spaces (measured on the text alone: a
    // leading combining mark may join a space once padded).
    std::size_t w = ui::text_width(text);
    if (ui::pad_center(text, width).size() != text.size() + (width > w ? width - w : 0)) {
        __builtin_trap();
    }

    std::string name = ui::image_display_name(text);
    check_clean(name, false);
    if (ui::text_width(name) > 80) __builtin_trap();

    std::uint64_t ms = 0;
    for (std::size_t i = 0; i < 8 && i < text.size(); ++i) {
        ms = (ms << 8) | static_cast<unsigned char>(text[i]);
    }
    if (ui::local_clock_time(ms).size() != 5) __builtin_trap();
    return 0;
}
