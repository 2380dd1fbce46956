/*
 * Checks, decodes and trims UTF-8 text. The validator judges a whole buffer, while has_control and
 * trim_white_space step through with next_code_point, which also copes with broken input by moving
 * on one byte.
 */
#include "text.hpp"

namespace lorvane::protocol::text {

bool is_valid_utf8(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        // Eight ASCII bytes at a time: the common case for chat text.
        while (i + 8 <= size) {
            std::uint64_t chunk = 0;
            for (int k = 0; k < 8; ++k)
                chunk |= static_cast<std::uint64_t>(data[i + k]) << (8 * k);
            // A set top bit in any of the eight bytes stops the fast path; the code below then
            // handles one code point before it is tried again.
            if ((chunk & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= size) break;
        std::uint8_t b = data[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        // Only the second byte's range varies. E0 needs A0 or more and F0 needs 90 or more, which
        // bars overlong forms; ED stops at 9F to bar surrogates, and F4 at 8F to stay within
        // U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (size - i - 1 < need) return false;
        std::uint8_t second = data[i + 1];
        if (second < lo || second > hi) return false;
        for (std::size_t k = 2; k <= need; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
        }
        i += need + 1;
    }
    return true;
}

// Requires pos < s.size(). For E2 82 AC, c goes from 2 to 0x82 to 0x20AC, and pos advances by 3.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b = byte(pos);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    std::size_t need;
    char32_t c;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        c = b & 0x07;
    } else {
        ++pos;
        return kInvalid;
    }
    if (s.size() - pos - 1 < need) {
        ++pos;
        return kInvalid;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        std::uint8_t cont = byte(pos + k);
        if ((cont & 0xC0) != 0x80) {
            ++pos;
            return kInvalid;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    // Two-byte forms need no test, as leads C0 and C1 were refused above.
    bool overlong = (need == 2 && c < 0x800) || (need == 3 && c < 0x10000);
    if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        ++pos;
        return kInvalid;
    }
    pos += need + 1;
    return c;
}

bool has_control(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (is_control(next_code_point(s, pos))) return true;
    }
    return false;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_code_point(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // Goes back over at most three continuation bytes, and never past begin.
        while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        std::size_t probe = start;
        char32_t c = next_code_point(s, probe);
        // Unless decoding ends exactly at end, the tail is a broken sequence and is kept.
        if (probe != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace lorvane::protocol::text
