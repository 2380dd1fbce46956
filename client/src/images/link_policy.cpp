/*
 * Decides which link texts may be fetched as images and rewrites accepted ones into one normal
 * https form. The core check rejects malformed text, evens out slashes, has curl split the URL,
 * then sorts the host into domain, IPv4 or IPv6 and tests it against the rules for that kind. What
 * passes is serialized again and reparsed, so the returned text names the host that was tested.
 * The other link checks build on that core, adding an extension test, a GIF rule or a search
 * through free text. The functions share no state; a separate helper caps the size of a download
 * body.
 */
#include "lorvane/images/link_policy.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "lorvane/common/ascii.hpp"
#include "lorvane/common/big_endian.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/protocol/gif.hpp"
#include "lorvane/protocol/url.hpp"

namespace lorvane::images {

namespace {

// IDNA to ASCII as the URL standard asks (UTS #46, nontransitional); nothing on failure.
std::optional<std::string> domain_to_ascii(const std::string& host) {
    // libidn2 allocates this string, so it is copied and then released with idn2_free rather than
    // free.
    char* out = nullptr;
    // Nontransitional processing keeps letters such as "ß" as themselves in punycode instead of
    // turning them into "ss", which could name a different host.
    if (idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK ||
        out == nullptr) {
        return std::nullopt;
    }
    std::string ascii(out);
    idn2_free(out);
    return ascii;
}

// The scheme a text starts with (ALPHA *(ALPHA / DIGIT / "+" / "-" / ".") ":"), lower-cased.
std::optional<std::string> leading_scheme(std::string_view text) {
    // The first colon decides, wherever it stands: "example.com:443" yields the scheme
    // "example.com", since dots are allowed after the first letter.
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = ascii_lower(text[i]);
        const bool alpha = c >= 'a' && c <= 'z';
        // Digits, "+", "-" and "." count only after the first character, so "a1:" has a scheme and
        // "1a:" has none.
        if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
            return std::nullopt;
        }
        scheme += c;
    }
    return scheme;
}

// Compares exactly, so the scheme must already be lower-cased.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "https" || scheme == "http" || scheme == "wss" || scheme == "ws" ||
           scheme == "ftp" || scheme == "file";
}

// Behind a special scheme (file aside) the URL standard skips any run of "/" and "\" and reads
// "\" as "/" up to the query or fragment, so "https:host\a.png" is "https://host/a.png"; curl
// refuses such text or reads "\" as part of a user name. Rewritten here before curl parses.
std::string with_standard_slashes(std::string_view text) {
    const auto scheme = leading_scheme(text);
    if (!scheme || !is_special_scheme(*scheme) || *scheme == "file") return std::string(text);
    // Lower-casing keeps the length, so the scheme's size plus one for the colon is also the right
    // offset in the original text.
    std::string_view rest = text.substr(scheme->size() + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    std::string out = *scheme + "://";
    const std::size_t start = out.size();
    out += rest;
    // Backslashes are replaced only before the first "?" or "#": behind the scheme, "\\host\a?b\c"
    // becomes "host/a?b\c". With neither character present, the end is the whole text.
    const std::size_t end = std::min(out.find_first_of("?#", start), out.size());
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start),
                 out.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
    return out;
}

// The URL standard's IPv4 number: decimal, "0x" hexadecimal or leading-zero octal. Values past
// 2^32 saturate; they can only fail later checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    // The size test keeps a lone "0" decimal. "0x" alone leaves no digits and reads as 0, while
    // "0x7f" and "0177" both give 127.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : part) {
        unsigned digit;
        if (ch >= '0' && ch <= '9') {
            digit = static_cast<unsigned>(ch - '0');
        } else if (ascii_lower(ch) >= 'a' && ascii_lower(ch) <= 'f') {
            digit = static_cast<unsigned>(ascii_lower(ch) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // Hexadecimal letters were accepted above for any radix, so this is what refuses "1a" as
        // decimal and "08" as octal.
        if (digit >= radix) return std::nullopt;
        // Capping at 2^40 stops long digit strings from wrapping round to a small number. One more
        // step from the cap stays below 2^45, well inside 64 bits, and 2^40 still exceeds the
        // largest limit in parse_ipv4.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Gives at least one label, even for an empty host, so callers may use back() without a check.
std::vector<std::string_view> split_labels(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Drops one trailing dot only: "1.2.3.4." has four labels, but "a.." keeps an empty second
    // one.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// The URL standard reads a host whose last label is a number as an IPv4 address.
bool ends_in_number(std::string_view host) {
    const auto parts = split_labels(host);
    const std::string_view last = parts.back();
    if (last.empty()) return false;
    // Digits count as a number even when they don't parse. "09" is bad octal, yet the host must go
    // to parse_ipv4 and fail there instead of passing as a domain name.
    if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, the last filling all the bytes the others leave. "127.1" becomes 1
// + (127 << 24), the bytes 127, 0, 0, 1.
std::optional<Ipv4Address> parse_ipv4(std::string_view host) {
    const auto parts = split_labels(host);
    // Also keeps 5 - numbers.size() below from going under zero.
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last number must fit the remaining bytes: with one number the limit is 2^32, with two
    // 2^24, with four 2^8. This also keeps the sum below from overlapping the leading bytes.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t value = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        value += numbers[i] << (8 * (3 - i));
    }
    return Ipv4Address{static_cast<std::uint8_t>(value >> 24),
                       static_cast<std::uint8_t>(value >> 16),
                       static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::string serialize_ipv4(const Ipv4Address& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// The URL standard's form: lower-case hexadecimal groups, the first longest run of two or
// more zero groups written "::".
std::string serialize_ipv6(const Ipv6Address& a) {
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = read_be16(a.data() + 2 * i);
    // Starting at length 1 leaves a single zero group written as "0"; the strict comparison below
    // keeps the first of two equally long runs.
    int best = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > best_length) best = i, best_length = j - i;
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // A group before the run has already written its own colon, so one more completes
            // "::"; at the very start both are needed.
            out += i == 0 ? "::" : ":";
            // One less than the run, because the loop's own increment adds the last step.
            i += best_length - 1;
            continue;
        }
        char buf[5];
        int n = 0;
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (groups[i] >> shift) & 0xF;
            // Skips leading zeros, but the last digit is written regardless, so a zero group gives
            // "0".
            if (d != 0 || started || shift == 0) buf[n++] = hex[d], started = true;
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (i != 7) out += ':';
    }
    return out;
}

// Percent-encodes what the URL standard encodes in a path or a query; existing escapes stay.
std::string percent_encode(std::string_view text, std::string_view also) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || also.find(ch) != std::string_view::npos) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

// Characters that end a link candidate in running text. Brackets are among them, so a link with an
// IPv6 host, or with parentheses in its path, is cut apart there.
bool is_separator(char32_t c) {
    return is_white_space(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == '<' ||
           c == '>' || c == '[' || c == ']' || c == '`';
}

}  // namespace

// The host is stored without brackets; a URL needs them so that the address's colons are not read
// as a port.
std::string PreviewLink::url_host() const {
    return host_kind == HostKind::Ipv6 ? "[" + host + "]" : host;
}

// Matches a listed name itself or any name below it. The dot test keeps to label borders: a listed
// "b.c" blocks "a.b.c" but not "ab.c". Expects lower case and no trailing dot.
bool is_blocked_host(std::string_view host) {
    for (std::string_view name : BLOCKED_HOST_NAMES) {
        if (host == name) return true;
        if (host.size() > name.size() && host.ends_with(name) &&
            host[host.size() - name.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// Refuses by range and accepts the rest, so a special range not listed here counts as public.
bool is_public_address(const Ipv4Address& address) {
    const unsigned a = address[0], b = address[1], c = address[2];
    // Unspecified, private and loopback blocks, then multicast, reserved and broadcast from 224
    // up.
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    // The /10 block shared by carrier NAT: second byte 64 to 127.
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
    if (a == 192 && b == 88 && c == 99) return false;
    if (a == 192 && b == 168) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    return true;
}

bool is_public_address(const Ipv6Address& address) {
    const unsigned g0 = read_be16(address.data());
    const unsigned g1 = read_be16(address.data() + 2);
    // Only global unicast space goes on. This one test already drops loopback, link-local, unique
    // local, multicast and IPv4-mapped addresses.
    if (g0 < 0x2000 || g0 > 0x3FFF) return false;
    // 6to4 addresses carry an IPv4 address inside, which would otherwise go unchecked.
    if (g0 == 0x2002) return false;
    // The first condition covers the protocol assignment block, Teredo included; the second is the
    // documentation prefix.
    if (g0 == 0x2001 && (g1 < 0x0200 || g1 == 0x0DB8)) return false;
    if (g0 == 0x3FFF && g1 < 0x1000) return false;
    return true;
}

// Host syntax is judged before the https rule and host ranges after it, so the order of the steps
// decides which error a link with several problems gets.
Result<PreviewLink> check_preview_url(std::string_view text) {
    if (text.size() > MAX_LINK_BYTES) return err(link_text::kInvalidUrl);
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = decode_utf8(text, at);
        // Rejected rather than trimmed or encoded, so text with a stray space or broken UTF-8
        // never reaches the parser.
        if (!c.valid || is_white_space(c.cp) || is_control_char(c.cp)) {
            return err(link_text::kInvalidUrl);
        }
        at += c.len;
    }

    const auto url = protocol::url::parse(with_standard_slashes(text));
    if (!url) {
        // The URL standard parses almost any text behind a non-special scheme; such links
        // are refused for their scheme, not as unparsable.
        const auto scheme = leading_scheme(text);
        if (scheme && !is_special_scheme(*scheme)) return err(link_text::kHttpsOnly);
        return err(link_text::kInvalidUrl);
    }
    const std::string scheme = ascii_lowered(url->scheme);

    // Host parsing as the URL standard does it for special schemes, on top of what curl gives:
    // lower case, IDNA to ASCII, and every IPv4 number form, trailing dot included.
    PreviewLink link;
    const std::optional<std::string>& host = url->host;
    if (is_special_scheme(scheme) && host) {
        // A zone id names a network interface of the local machine and has no meaning in a public
        // link.
        if (url->zone_id) return err(link_text::kInvalidUrl);
        if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
            const std::string inner = host->substr(1, host->size() - 2);
            // Writes the 16 bytes in network order, as serialize_ipv6 and is_public_address read
            // them.
            if (inet_pton(AF_INET6, inner.c_str(), link.ipv6.data()) != 1) {
                return err(link_text::kInvalidUrl);
            }
            link.host_kind = HostKind::Ipv6;
            link.host = serialize_ipv6(link.ipv6);
        } else {
            const bool ascii = std::all_of(host->begin(), host->end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x80;
            });
            std::optional<std::string> name = ascii ? host : domain_to_ascii(*host);
            if (!name || name->empty()) return err(link_text::kInvalidUrl);
            *name = ascii_lowered(*name);
            // Must follow the IDNA step, which maps full-width digits to ASCII ones and can
            // thereby turn a name into an address.
            if (ends_in_number(*name)) {
                const auto v4 = parse_ipv4(*name);
                if (!v4) return err(link_text::kInvalidUrl);
                link.host_kind = HostKind::Ipv4;
                link.ipv4 = *v4;
                // Every accepted spelling ends up in plain dotted form, so the same address gives
                // the same link text.
                link.host = serialize_ipv4(*v4);
            } else {
                link.host_kind = HostKind::Domain;
                link.host = *name;
            }
        }
    }

    const auto& user = url->user;
    const auto& password = url->password;
    // From here on the scheme is https, so a host that is present has been sorted into its kind
    // above. Empty user and password fields are tolerated and dropped on serializing.
    if (scheme != "https" || (user && !user->empty()) || (password && !password->empty()) ||
        url->port != "443") {
        return err(link_text::kHttpsOnly);
    }
    if (!host || host->empty()) return err(link_text::kNonpublicHost);
    switch (link.host_kind) {
        case HostKind::Domain: {
            std::string_view name = link.host;
            // Trailing dots are removed for this test alone, so that "localhost." is treated like
            // "localhost"; link.host keeps them.
            while (!name.empty() && name.back() == '.')
                name.remove_suffix(1);
            // A name without a dot can only be resolved locally, so it is refused along with the
            // listed names.
            if (name.find('.') == std::string_view::npos || is_blocked_host(name)) {
                return err(link_text::kLocalHost);
            }
            break;
        }
        case HostKind::Ipv4:
            if (!is_public_address(link.ipv4)) return err(link_text::kNonpublicHost);
            break;
        case HostKind::Ipv6:
            if (!is_public_address(link.ipv6)) return err(link_text::kNonpublicHost);
            break;
    }

    // Serialize as the URL standard would: no credentials, no default port, no fragment,
    // path and query percent-encoded with upper-case digits. Parsing this text again gives
    // the same host, so a download connects to what was checked here.
    link.path = percent_encode(url->path.empty() ? "/" : url->path, "\"#<>?`{}");
    link.text = "https://" + link.url_host() + link.path;
    if (url->query) link.text += "?" + percent_encode(*url->query, "\"#<>'");
    // Percent-encoding can triple a text within the limit; an accepted link must itself be a
    // link text the policy accepts, or the same link is refused when checked again.
    if (link.text.size() > MAX_LINK_BYTES) return err(link_text::kInvalidUrl);
    // The downloader parses this text with curl: it must read the very host checked here.
    const auto reparsed = protocol::url::parse(link.text);
    // Compared with url_host() because the parser gives IPv6 hosts in brackets.
    if (!reparsed || reparsed->host != link.url_host()) return err(link_text::kInvalidUrl);
    return link;
}

Result<PreviewLink> check_preview_link(std::string_view text) {
    auto link = check_preview_url(text);
    if (!link) return link;
    for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
        // Looks at the path without the query and ignores case: "/A.PNG?x=1" passes,
        // "/get?f=a.png" does not.
        if (ascii_iends_with(link->path, ext)) return link;
    }
    return err(link_text::kNotDirect);
}

// On success the result is the normalised link text, not an error; a refusal comes back as the
// error.
Result<std::string> preview_link_error(std::string_view text) {
    auto link = check_preview_link(text);
    if (!link) return err(std::move(link.error()));
    return std::move(link->text);
}

// The GIF rule sees the text as given, before normalisation, and comes on top of the general
// checks rather than replacing them. `direct` additionally asks for an image extension.
Result<PreviewLink> check_fetch_url(std::string_view text, bool gif_only, bool direct) {
    if (gif_only && !protocol::is_allowed_gif_url(text)) return err(link_text::kGifOnly);
    return direct ? check_preview_link(text) : check_preview_url(text);
}

Result<void> append_download_chunk(std::vector<std::uint8_t>& body,
                                   std::span<const std::uint8_t> chunk) {
    // The comparison comes first because the sizes are unsigned: subtracting from an already
    // overfull body would wrap to a huge room.
    const std::size_t room =
        body.size() >= MAX_DOWNLOAD_BYTES ? 0 : MAX_DOWNLOAD_BYTES - body.size();
    // Tested before inserting, so a refused chunk leaves the body as it was. With 10 bytes of
    // room, a chunk of 10 is taken and one of 11 refused.
    if (chunk.size() > room) return err(link_text::kDownloadTooLarge);
    body.insert(body.end(), chunk.begin(), chunk.end());
    return {};
}

// Returns normalised links in order of first appearance, at most MAX_DIRECT_IMAGE_LINKS of them;
// candidates that fail the check are skipped silently.
std::vector<std::string> find_direct_image_links(std::string_view text) {
    std::vector<std::string> links;
    auto consider = [&links](std::string_view token) {
        // Strips sentence punctuation, repeatedly, so "a.png?!" is tried as "a.png".
        while (!token.empty() &&
               std::string_view(",.!:;?").find(token.back()) != std::string_view::npos) {
            token.remove_suffix(1);
        }
        if (token.empty()) return;
        auto link = check_preview_link(token);
        if (!link) return;
        // Compares normalised texts, so two spellings that differ only in the host's case count as
        // one link and use up one place.
        if (std::find(links.begin(), links.end(), link->text) == links.end()) {
            links.push_back(std::move(link->text));
        }
    };
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size() && links.size() < MAX_DIRECT_IMAGE_LINKS;) {
        const Utf8Char c = decode_utf8(text, at);
        // Invalid bytes do not split the text; they stay in the candidate, which check_preview_url
        // then refuses.
        if (c.valid && is_separator(c.cp)) {
            consider(text.substr(start, at - start));
            start = at + c.len;
        }
        at += c.len;
    }
    // The last candidate has no separator behind it, so the loop never hands it over.
    if (links.size() < MAX_DIRECT_IMAGE_LINKS && start < text.size()) consider(text.substr(start));
    return links;
}

}  // namespace lorvane::images
