/*
 * Builds attachment links from an id and a file name, parses them back, and finds them in message
 * text. Each link has one canonical spelling: the parser decodes a candidate, rebuilds it with
 * attachment_url and accepts it only if the bytes match. The message scanner cuts text into tokens
 * and passes each to that parser. Changing the escaping therefore changes which existing links are
 * still recognised.
 */
#include "lorvane/protocol/attachment.hpp"

#include <algorithm>

#include "lorvane/common/utf8.hpp"
#include "lorvane/protocol/url.hpp"

namespace lorvane::protocol {
namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Returns -1 for a non-digit, which percent_decode tests before combining two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Escapes every byte except ASCII letters and digits, even "." and "_", so "a b.txt" becomes
// "a%20b%2Etxt". Multi-byte UTF-8 characters are escaped byte by byte.
std::string percent_encode(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() * 3);
    for (char ch : name) {
        // char may be signed; without the cast a byte such as 0xC3 could be negative and c >> 4
        // would index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (is_ascii_alnum(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// A '%' not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound requires both digits to exist, so "%4" at the end is kept. Decoding is a
        // single pass: "%2541" gives "%41", not "A".
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool is_link_delimiter(char32_t c) {
    switch (c) {
        case '"':
        case '\'':
        case '(':
        case ')':
        case '<':
        case '>':
        case '[':
        case ']':
        case '`':
            return true;
        default:
            return is_white_space(c);
    }
}

bool is_trailing_punctuation(char c) {
    return c == ',' || c == '.' || c == '!' || c == ':' || c == ';';
}

}  // namespace

// Upper-case hex digits are refused, so an id has a single spelling.
bool is_attachment_id(std::string_view text) {
    if (text.size() != ATTACHMENT_ID_LEN) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<void, std::string> check_attachment_filename(std::string_view name) {
    const Err<std::string> refused{std::string(kAttachmentFilenameError)};
    if (name.empty() || name.size() > MAX_ATTACHMENT_FILENAME_LEN) return refused;
    // Must come before the loop below, which steps through the name by decoded character length.
    if (!is_valid_utf8(name)) return refused;
    if (trim_white_space(name).empty()) return refused;
    if (name == "." || name == "..") return refused;
    for (std::size_t pos = 0; pos < name.size();) {
        const Utf8Char c = decode_utf8(name, pos);
        if (is_control_char(c.cp) || c.cp == '/' || c.cp == '\\') return refused;
        pos += c.len;
    }
    return {};
}

Result<std::string, std::string> attachment_url(std::string_view id, std::string_view file_name) {
    if (!is_attachment_id(id)) return err(std::string(kAttachmentIdError));
    auto name_ok = check_attachment_filename(file_name);
    if (!name_ok) return err(std::move(name_ok.error()));
    std::string link(ATTACHMENT_URL_PREFIX);
    link.append(id);
    link.push_back('/');
    link.append(percent_encode(file_name));
    return link;
}

std::optional<AttachmentLink> parse_attachment_url(std::string_view text) {
    // Only the canonical form is accepted, and it always begins with the exact prefix: other
    // text is refused before it costs a URL parse.
    if (text.substr(0, ATTACHMENT_URL_PREFIX.size()) != ATTACHMENT_URL_PREFIX) return std::nullopt;
    const auto parsed = url::parse(text);
    if (!parsed) return std::nullopt;
    if (parsed->scheme != "lorvane" || parsed->host != "attachment") return std::nullopt;
    if (parsed->user || parsed->password || parsed->explicit_port || parsed->query ||
        parsed->fragment) {
        return std::nullopt;
    }
    // A view into parsed, as are id and encoded below, so parsed has to live until the result has
    // copied the id.
    std::string_view path = parsed->path;
    if (path.empty() || path[0] != '/') return std::nullopt;
    path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view id = path.substr(0, slash);
    const std::string_view encoded = path.substr(slash + 1);
    // Catches a literal extra slash; an escaped "%2F" decodes to "/" and is refused by the file
    // name check in attachment_url.
    if (encoded.find('/') != std::string_view::npos) return std::nullopt;
    std::string file_name = percent_decode(encoded);
    if (!is_valid_utf8(file_name)) return std::nullopt;
    // Validates the id and name, then enforces the canonical form. A link ending in "a.txt" or
    // "a%2etxt" fails here because the rebuilt one ends in "a%2Etxt".
    auto rebuilt = attachment_url(id, file_name);
    if (!rebuilt || *rebuilt != text) return std::nullopt;
    return AttachmentLink{std::string(id), std::move(file_name)};
}

std::vector<AttachmentLink> find_attachment_links(std::string_view message) {
    std::vector<AttachmentLink> found;
    std::size_t pos = 0;
    // Repeats are not added to found, so the limit counts distinct links, kept in order of first
    // appearance.
    while (pos < message.size() && found.size() < MAX_ATTACHMENT_LINKS) {
        // Skip delimiters, then take the token up to the next delimiter.
        const std::size_t start = pos;
        const Utf8Char first = decode_utf8(message, pos);
        if (is_link_delimiter(first.cp)) {
            pos += first.len;
            continue;
        }
        std::size_t end = pos + first.len;
        while (end < message.size()) {
            const Utf8Char c = decode_utf8(message, end);
            if (is_link_delimiter(c.cp)) break;
            end += c.len;
        }
        pos = end;
        std::string_view token = message.substr(start, end - start);
        // Lets a link end a sentence. No valid link is shortened, because a canonical one ends in
        // a letter or digit, its own punctuation being escaped.
        while (!token.empty() && is_trailing_punctuation(token.back()))
            token.remove_suffix(1);
        if (token.empty()) continue;
        auto link = parse_attachment_url(token);
        if (!link) continue;
        if (std::find(found.begin(), found.end(), *link) == found.end()) {
            found.push_back(std::move(*link));
        }
    }
    return found;
}

}  // namespace lorvane::protocol
