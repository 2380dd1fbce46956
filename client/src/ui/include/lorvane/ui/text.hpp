// Display text: every text from the network, from files or typed by a user is cleaned here
// before drawing, and measured, cut, padded and wrapped in display columns (never bytes or
// characters), only ever between grapheme clusters.
#pragma once

#include "lorvane/common/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::ui {

// Text from outside made safe to draw (lorvane/common/utf8.hpp has the rules): the App uses the
// same function for text it copies to the clipboard.
using lorvane::sanitize_for_display;
using lorvane::sanitized;

// Display width in terminal columns (the terminal layer's width rules).
std::size_t text_width(std::string_view text);

// The text if it fits, else its longest cluster prefix within max_width - 1 and "…".
std::string truncate_to_width(std::string_view text, std::size_t max_width);
// The longest prefix of whole grapheme clusters whose widths add up to at most `width`.
std::string prefix_within_width(std::string_view text, std::size_t width);

std::string pad_center(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);   // right-aligned
std::string pad_right(std::string_view text, std::size_t width);  // left-aligned

// Word wrap at Unicode white space; words longer than a line are broken between clusters.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);
// Widths [least, most].
struct WidthRange {
    std::size_t least = 0;
    std::size_t most = SIZE_MAX;

    bool contains(std::size_t width) const { return least <= width && width <= most; }
};
// wrap_text(text, width).size(), without building the lines. With `same`, narrows it to the
// widths at which the text wraps into the very same lines.
std::size_t wrapped_line_count(std::string_view text, std::size_t width,
                               WidthRange* same = nullptr);
// Whether every byte is printable ASCII or a line feed: such text is its own sanitised form,
// and each byte is one cluster one column wide.
bool printable_ascii_or_line_feed(std::string_view text);

// What local_clock_time shows for a time it cannot format.
inline constexpr std::string_view kUnknownClockTime = "??:??";
// "HH:MM" in local time for milliseconds since the Unix epoch, or kUnknownClockTime.
std::string local_clock_time(std::uint64_t unix_ms);

// The name of an image link that names nothing.
inline constexpr std::string_view kUnnamedImage = "image";
// Short name of an image link: the attachment's file name, else the last path segment of
// the URL, else kUnnamedImage; sanitized and cut to 80 columns.
std::string image_display_name(std::string_view link);

}  // namespace lorvane::ui
