// Small text rules shared by the command parser, the application core and the drawing code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lorvane::commands {

// One character's place in a text.
struct CharSpan {
    std::size_t pos = 0;
    std::size_t len = 0;
};

// The first White_Space character at or after byte `from`; {text.size(), 0} when there is none.
CharSpan find_white_space(std::string_view text, std::size_t from = 0);
// The words of the text: maximal runs without White_Space.
std::vector<std::string_view> split_words(std::string_view text);

// A decimal number: digits only after one optional leading "+" (a lone sign, a "-" and any
// value above `max` are refused).
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace lorvane::commands
