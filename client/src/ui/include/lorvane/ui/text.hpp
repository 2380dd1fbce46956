// Display text: every text from the network, from files or typed by a user is cleaned here
// before drawing, and measured, cut, padded and wrapped in display columns (never bytes or
// characters), only ever between grapheme clusters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::ui {

// Appends `text` to `out` with tab and carriage return as a space, line feed kept only when
// allowed (else a space), other controls, U+200E/U+200F and the bidirectional embedding,
// override and isolate characters as "?". One output character per input character; invalid
// UTF-8 bytes come out as U+FFFD.
void sanitize_for_display(std::string_view text, std::string& out, bool allow_newlines);
std::string sanitized(std::string_view text, bool allow_newlines);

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
