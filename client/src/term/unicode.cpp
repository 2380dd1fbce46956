#include "lorvane/term/unicode.hpp"

#include <utf8proc.h>

namespace lorvane::term {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Allowed range of the second byte, which rules out overlong forms, surrogates and values
// past U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char b) {
    if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
    if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
    if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
    if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
    return b >= 0x80 && b <= 0xBF;
}

int boundclass(char32_t cp) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass;
}

}  // namespace

Utf8Char decode_utf8(std::string_view s, std::size_t pos) {
    auto lead = static_cast<unsigned char>(s[pos]);
    int n = sequence_length(lead);
    if (n == 1) return {lead, 1, true};
    if (n == 0 || pos + static_cast<std::size_t>(n) > s.size()) return {kReplacement, 1, false};
    auto b1 = static_cast<unsigned char>(s[pos + 1]);
    if (!second_byte_ok(lead, b1)) return {kReplacement, 1, false};
    char32_t cp = lead & (0x7F >> n);
    cp = (cp << 6) | (b1 & 0x3F);
    for (int i = 2; i < n; ++i) {
        auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return {kReplacement, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, static_cast<std::uint8_t>(n), true};
}

bool is_incomplete_utf8(std::string_view s, std::size_t pos) {
    auto lead = static_cast<unsigned char>(s[pos]);
    int n = sequence_length(lead);
    if (n <= 1) return false;
    std::size_t have = s.size() - pos;
    if (have >= static_cast<std::size_t>(n)) return false;
    if (have >= 2 && !second_byte_ok(lead, static_cast<unsigned char>(s[pos + 1]))) return false;
    for (std::size_t i = 2; i < have; ++i) {
        if ((static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80) return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        Utf8Char c = decode_utf8(s, pos);
        if (c.valid) {
            out.append(s.substr(pos, c.len));
        } else {
            append_utf8(out, kReplacement);
        }
        pos += c.len;
    }
    return out;
}

std::size_t next_grapheme_boundary(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return s.size();
    Utf8Char first = decode_utf8(s, pos);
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

std::size_t previous_grapheme_boundary(std::string_view s, std::size_t pos) {
    if (pos > s.size()) pos = s.size();
    // Regional-indicator pairs and emoji sequences need context from the left, so boundaries
    // are found by walking from the start; texts here are short.
    std::size_t last = 0;
    std::size_t at = 0;
    while (at < pos) {
        last = at;
        at = next_grapheme_boundary(s, at);
    }
    return last;
}

std::size_t grapheme_boundary_at_or_after(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return s.size();
    std::size_t at = 0;
    while (at < pos)
        at = next_grapheme_boundary(s, at);
    return at;
}

bool is_control_char(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

unsigned char_width(char32_t cp) {
    if (is_control_char(cp)) return 0;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    if (w < 0) return 0;
    return w > 2 ? 2u : static_cast<unsigned>(w);
}

bool is_control_cluster(std::string_view cluster) {
    if (cluster.empty()) return false;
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
    if (emoji_presentation && pictographic) return 2;
    if (width == 0) width = rest_max;
    return width > 2 ? 2 : width;
}

std::size_t display_width(std::string_view s) {
    std::size_t total = 0;
    // Plain ASCII needs no segmentation.
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto b = static_cast<unsigned char>(s[pos]);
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

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace lorvane::term
