// Grapheme clusters and display widths: the one width function used both for
// laying out text and for placing it into cells.
#pragma once

#include <cstddef>
#include <string_view>

#include "lorvane/common/utf8.hpp"

namespace lorvane::term {

// UTF-8 decoding and the character classes are in lorvane/common/utf8.hpp.

// End of the extended grapheme cluster that starts at pos (pos must be a boundary).
std::size_t next_grapheme_boundary(std::string_view s, std::size_t pos);
// Start of the cluster that ends at pos (0 when pos is 0).
std::size_t previous_grapheme_boundary(std::string_view s, std::size_t pos);
// The first boundary at or after pos (pos clamped to the size).
std::size_t grapheme_boundary_at_or_after(std::string_view s, std::size_t pos);

// Whether every text breaks clusters between the adjacent code points a and b, whatever comes
// before a. Places where it does let cluster boundaries be found near a position without
// reading the text from its start.
bool breaks_in_any_context(char32_t a, char32_t b);
// The last character boundary at or before pos where breaks_in_any_context holds, else 0; pos
// itself when it is the end of the text. The result is a cluster boundary.
std::size_t context_free_boundary_at_or_before(std::string_view s, std::size_t pos);

// Calls f(cluster, byte_offset) for every extended grapheme cluster of s.
template <class F>
void for_each_grapheme(std::string_view s, F&& f) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t end = next_grapheme_boundary(s, pos);
        f(s.substr(pos, end - pos), pos);
        pos = end;
    }
}

// Columns one cluster occupies: 0, 1 or 2.
unsigned cluster_width(std::string_view cluster);
// Sum of the cluster widths.
std::size_t display_width(std::string_view s);
// Width of a single character (0, 1 or 2; controls count 0).
unsigned char_width(char32_t cp);

// Whether terminals may give the cluster another width than cluster_width: one of more than one
// code point that holds a zero-width joiner, a variation selector, a skin-tone modifier or a
// regional indicator, or whose code points' own widths add up to another width. Terminals that
// lay out code point by code point move on by the sum; others cluster as we do.
bool is_uncertain_cluster(std::string_view cluster);
// The most columns a terminal that lays out code point by code point may fill with the cluster:
// two for every code point that is not zero-width.
unsigned code_point_columns_bound(std::string_view cluster);

// A cluster the cell writer refuses: controls, line breaks, bidirectional formatting and
// other characters of the grapheme "Control" class.
bool is_control_cluster(std::string_view cluster);

}  // namespace lorvane::term
