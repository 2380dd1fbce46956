/*
 * Finds grapheme boundaries in UTF-8 text and computes how many terminal columns clusters take,
 * using utf8proc's tables. Forward search needs a start that is itself a boundary; the backward
 * and mid-text searches first step left to a boundary that is certain without context and then
 * walk forward from it. Widths build on char_width, with cluster_width deciding for a whole
 * cluster and display_width adding clusters up. Two further functions tell where terminals may
 * disagree with that width and how far.
 */
#include "lorvane/term/unicode.hpp"

#include <utf8proc.h>

namespace lorvane::term {

namespace {

int boundclass(char32_t cp) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass;
}

}  // namespace

std::size_t next_grapheme_boundary(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return s.size();
    Utf8Char first = decode_utf8(s, pos);
    // The state carries what the last pair alone cannot tell: of four regional indicators in a
    // row, the first two form one cluster. It starts empty, so `pos` must be a cluster boundary.
    utf8proc_int32_t state = 0;
    auto prev = static_cast<utf8proc_int32_t>(first.cp);
    std::size_t at = pos + first.len;
    while (at < s.size()) {
        Utf8Char c = decode_utf8(s, at);
        auto cp = static_cast<utf8proc_int32_t>(c.cp);
        if (utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
        prev = cp;
        at += c.len;
    }
    return at;
}

bool breaks_in_any_context(char32_t a, char32_t b) {
    // A cluster carries context across code points only in three ways: an emoji sequence or an
    // Indic conjunct goes on through Extend and ZWJ code points, and regional indicators pair up
    // by their count. Without those, the pair's classes alone decide.
    const int before = boundclass(a);
    if (before == UTF8PROC_BOUNDCLASS_EXTEND || before == UTF8PROC_BOUNDCLASS_ZWJ ||
        boundclass(b) == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR) {
        // False means "not certain", not "no break". It costs the caller a longer walk to the left
        // but cannot give a wrong start.
        return false;
    }
    return utf8proc_grapheme_break(static_cast<utf8proc_int32_t>(a),
                                   static_cast<utf8proc_int32_t>(b));
}

std::size_t context_free_boundary_at_or_before(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return s.size();
    // An offset inside a multi-byte character is moved to its first byte before anything is
    // decoded.
    pos = char_start_at(s, pos);
    // Stops at the start of the text at the latest, which is a boundary by definition. A long row
    // of flags is walked through entirely.
    while (pos > 0) {
        const std::size_t before = char_start_at(s, pos - 1);
        if (breaks_in_any_context(decode_utf8(s, before).cp, decode_utf8(s, pos).cp)) break;
        pos = before;
    }
    return pos;
}

std::size_t previous_grapheme_boundary(std::string_view s, std::size_t pos) {
    if (pos > s.size()) pos = s.size();
    if (pos == 0) return 0;
    // Regional-indicator pairs and emoji sequences need context from the left: the walk starts
    // at a boundary that needs none.
    std::size_t last = 0;
    // Starts from pos - 1 so that the result lies before `pos`. For two flags of 8 bytes each and
    // pos 16, the walk goes 0, 8, 16 and returns 8.
    std::size_t at = context_free_boundary_at_or_before(s, pos - 1);
    while (at < pos) {
        last = at;
        at = next_grapheme_boundary(s, at);
    }
    return last;
}

std::size_t grapheme_boundary_at_or_after(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return s.size();
    std::size_t at = context_free_boundary_at_or_before(s, pos);
    // A `pos` already on a boundary is returned as it is; inside the first of two flags, pos 4
    // gives 8.
    while (at < pos)
        at = next_grapheme_boundary(s, at);
    return at;
}

unsigned char_width(char32_t cp) {
    if (is_control_char(cp)) return 0;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    if (w < 0) return 0;
    return w > 2 ? 2u : static_cast<unsigned>(w);
}

bool is_control_cluster(std::string_view cluster) {
    if (cluster.empty()) return false;
    // The first code point is enough, because controls do not join with others except CR with LF,
    // and both of those are controls.
    char32_t cp = decode_utf8(cluster, 0).cp;
    if (is_control_char(cp)) return true;
    int bc = boundclass(cp);
    return bc == UTF8PROC_BOUNDCLASS_CONTROL || bc == UTF8PROC_BOUNDCLASS_CR ||
           bc == UTF8PROC_BOUNDCLASS_LF;
}

unsigned cluster_width(std::string_view cluster) {
    if (cluster.empty() || is_control_cluster(cluster)) return 0;
    Utf8Char first = decode_utf8(cluster, 0);
    unsigned width = char_width(first.cp);
    bool first_is_ri = boundclass(first.cp) == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR;
    bool pictographic = boundclass(first.cp) == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
    bool emoji_presentation = false;
    unsigned rest_max = 0;
    for (std::size_t at = first.len; at < cluster.size();) {
        Utf8Char c = decode_utf8(cluster, at);
        if (c.cp == 0xFE0F) emoji_presentation = true;
        unsigned w = char_width(c.cp);
        if (w > rest_max) rest_max = w;
        at += c.len;
    }
    // A flag (two regional indicators) and an emoji asked for in emoji presentation are drawn
    // two columns wide by terminals.
    if (first_is_ri && first.len < cluster.size()) return 2;
    // A heart U+2764 followed by U+FE0F becomes 2 this way. A digit with the same selector is not
    // pictographic and keeps its width of 1.
    if (emoji_presentation && pictographic) return 2;
    // Widths are not added up: a letter with an accent stays 1 and two joined wide emoji stay 2.
    // The rest counts only when the first code point has no width.
    if (width == 0) width = rest_max;
    return width > 2 ? 2 : width;
}

bool is_uncertain_cluster(std::string_view cluster) {
    if (cluster.empty()) return false;
    const Utf8Char first = decode_utf8(cluster, 0);
    if (first.len >= cluster.size()) return false;  // one code point
    unsigned sum = 0;
    for (std::size_t at = 0; at < cluster.size();) {
        const Utf8Char c = decode_utf8(cluster, at);
        const char32_t cp = c.cp;
        if (cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
            boundclass(cp) == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR) {
            return true;
        }
        // Catches clusters without special code points whose parts take another width one by one:
        // two letters of width 1 in one cluster sum to 2 against a cluster width of 1.
        sum += char_width(cp);
        at += c.len;
    }
    return sum != cluster_width(cluster);
}

unsigned code_point_columns_bound(std::string_view cluster) {
    unsigned total = 0;
    for (std::size_t at = 0; at < cluster.size();) {
        const Utf8Char c = decode_utf8(cluster, at);
        // Counts 2 even for a narrow code point, as a terminal may draw it wide. Two emoji around
        // a joiner give 4, a letter with a combining accent gives 2.
        if (char_width(c.cp) > 0) total += 2;
        at += c.len;
    }
    return total;
}

std::size_t display_width(std::string_view s) {
    std::size_t total = 0;
    // Plain ASCII needs no segmentation.
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto b = static_cast<unsigned char>(s[pos]);
        // The next byte must be ASCII as well, since a combining mark could otherwise belong to
        // this character: "e" before byte 0xCC goes the slow way and still counts 1.
        if (b >= 0x20 && b < 0x7F &&
            (pos + 1 == s.size() || static_cast<unsigned char>(s[pos + 1]) < 0x80)) {
            ++total;
            ++pos;
            continue;
        }
        std::size_t end = next_grapheme_boundary(s, pos);
        total += cluster_width(s.substr(pos, end - pos));
        pos = end;
    }
    return total;
}

}  // namespace lorvane::term
