/*
 * Finds the emoji shortcode being typed at the cursor and returns its byte range with the name in
 * lower case. The word that holds the cursor is located first; then the text before it decides
 * whether its colon can start a shortcode, since a command line, a path or an open code span rules
 * that out. Positions are byte offsets into UTF-8 text, and nothing is kept between calls.
 */
#include "lorvane/emoji/token.hpp"

#include "lorvane/common/ascii.hpp"
#include "lorvane/common/utf8.hpp"

namespace lorvane::emoji {

namespace {

bool is_shortcode_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '_';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool on_boundary(std::string_view text, std::size_t pos) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character. The
    // caller has already refused a pos beyond the end.
    return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

bool white_space_at(std::string_view text, std::size_t pos) {
    return is_white_space(decode_utf8(text, pos).cp);
}

// A command line or one that starts with a path, where a colon is not a shortcode.
bool command_or_path(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        const Utf8Char c = decode_utf8(line, pos);
        if (!is_white_space(c.cp)) break;
        pos += c.len;
    }
    line.remove_prefix(pos);
    if (line.starts_with("/") || line.starts_with("./") || line.starts_with("../") ||
        line.starts_with("~/") || line.starts_with("\\")) {
        return true;
    }
    return line.size() >= 3 && is_ascii_letter(line[0]) && line[1] == ':' &&
           (line[2] == '/' || line[2] == '\\');
}

// Whether a code span (backticks, or three or more tildes) is still open at the end of the
// text; a run after an odd number of backslashes is ordinary text.
bool inside_code(std::string_view text) {
    char open = 0;
    std::size_t open_length = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c != '`' && c != '~') {
            ++pos;
            continue;
        }
        std::size_t backslashes = 0;
        while (backslashes < pos && text[pos - 1 - backslashes] == '\\')
            ++backslashes;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] == c)
            ++pos;
        const std::size_t length = pos - start;
        // An odd count means the last backslash escapes the run, while two backslashes before it
        // are a literal backslash. pos is already past the run, so all of it is skipped.
        if (backslashes % 2 == 1) continue;
        if (open == 0) {
            if (c == '`' || length >= 3) {
                open = c;
                open_length = length;
            }
        } else if (c == open &&
                   (length == open_length || (open_length >= 3 && length > open_length))) {
            // A span opened by one backtick needs exactly one to close, so "`a``b" stays open; a
            // run of three or more also closes with a longer one.
            open = 0;
        }
    }
    return open != 0;
}

}  // namespace

std::optional<EmojiToken> emoji_token_at_cursor(std::string_view text, std::size_t cursor) {
    if (cursor == 0 || cursor > text.size() || !on_boundary(text, cursor)) return std::nullopt;
    std::size_t word = 0;
    for (std::size_t pos = 0; pos < cursor;) {
        const Utf8Char c = decode_utf8(text, pos);
        pos += c.len;
        if (is_white_space(c.cp)) word = pos;
    }
    // For "hi :Smi" with the cursor at 7, word is 3, end becomes 7 and the name is "smi".
    if (word >= cursor || text[word] != ':') return std::nullopt;
    const std::string_view before = text.substr(0, word);
    // The command check looks at the current line, but the code check needs all the text before
    // the word because a span can cross lines.
    const std::size_t line_feed = before.rfind('\n');
    if (command_or_path(line_feed == std::string_view::npos ? before
                                                            : before.substr(line_feed + 1))) {
        return std::nullopt;
    }
    if (inside_code(before)) return std::nullopt;
    std::size_t end = word + 1;
    // A name over the limit stops the scan at another name character, which the white space test
    // below then refuses.
    while (end < text.size() && end - (word + 1) < kMaxShortcodeName &&
           is_shortcode_char(text[end]))
        ++end;
    std::string name = ascii_lowered(text.substr(word + 1, end - (word + 1)));
    if (end < text.size() && text[end] == ':') {
        if (name.empty()) return std::nullopt;
        ++end;
    }
    // The cursor must lie within the token or at its end; in ":a!" a cursor after the "!" gives
    // nothing.
    if (end < cursor) return std::nullopt;
    if (end < text.size() && !white_space_at(text, end)) return std::nullopt;
    return EmojiToken{word, end, std::move(name)};
}

}  // namespace lorvane::emoji
