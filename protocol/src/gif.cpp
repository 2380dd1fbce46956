/*
 * Decides which GIF searches and search hits are acceptable, and decodes a hit from its wire
 * fields. decode_gif_hit checks the field structure first, then read_gif_hit fills the record and
 * hands it to validate_gif_hit, which in turn relies on is_allowed_gif_url for the link. A hit
 * found inside a larger message enters at read_gif_hit, so it meets the same value rules without a
 * second structural pass.
 */
#include "lorvane/protocol/gif.hpp"

#include <algorithm>

#include "lorvane/common/ascii.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/protocol/url.hpp"
#include "record_decoders.hpp"

namespace lorvane::protocol {
namespace {

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "né" is the three bytes 6E
// C3 A9 and counts as 2.
std::size_t count_chars(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80; }));
}

bool is_gif_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_GIF_ID_LEN) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string, std::string> validate_gif_query(std::string_view query) {
    // Controls are refused before trimming, so a tab or line feed at an end counts too.
    if (has_control_char(query)) return err(std::string(kGifQueryControlError));
    const std::string_view trimmed = trim_white_space(query);
    const std::size_t chars = count_chars(trimmed);
    // The limit applies to the trimmed text, so a query of spaces alone has 0 characters and is
    // refused.
    if (chars == 0 || chars > MAX_GIF_QUERY_CHARS) return err(std::string(kGifQueryLengthError));
    return std::string(trimmed);
}

Result<void, std::string> validate_gif_hit(const GifHit& hit) {
    if (!is_gif_id(hit.id)) return err(std::string(kGifIdError));
    if (hit.title.size() > MAX_GIF_TITLE_LEN || has_control_char(hit.title)) {
        return err(std::string(kGifTitleError));
    }
    if (!is_allowed_gif_url(hit.url)) return err(std::string(kGifUrlError));
    const bool sides_ok = hit.width >= 1 && hit.width <= MAX_GIF_SIDE && hit.height >= 1 &&
                          hit.height <= MAX_GIF_SIDE;
    // Widened before multiplying: in 32 bits, 65536 x 65536 would wrap to 0 and slip under the
    // limit.
    const bool pixels_ok =
        static_cast<std::uint64_t>(hit.width) * static_cast<std::uint64_t>(hit.height) <=
        MAX_GIF_PIXELS;
    const bool size_ok = hit.size >= 1 && hit.size <= MAX_GIF_BYTES;
    if (!sides_ok || !pixels_ok || !size_ok) return err(std::string(kGifLimitsError));
    return {};
}

namespace detail {

Fail read_gif_hit(ByteSpan bytes, GifHit& out) {
    const RecordReader<6> r(bytes);
    if (Fail e = r.str(1, out.id)) return e;
    if (Fail e = r.str(2, out.title)) return e;
    if (Fail e = r.str(3, out.url)) return e;
    if (Fail e = r.uint(4, out.width)) return e;
    if (Fail e = r.uint(5, out.height)) return e;
    if (Fail e = r.uint(6, out.size)) return e;
    // Whichever rule failed, the caller sees the one kGifHit error; the specific text is dropped
    // here.
    if (!validate_gif_hit(out)) return ProtocolError::InvalidValue{invalid::kGifHit};
    return std::nullopt;
}

}  // namespace detail

Result<GifHit, ProtocolError> decode_gif_hit(ByteSpan bytes) {
    return detail::validate_and_read(bytes, detail::read_gif_hit);
}

bool is_allowed_gif_url(std::string_view link) {
    if (link.size() > MAX_GIF_URL_LEN) return false;
    for (std::size_t pos = 0; pos < link.size();) {
        const Utf8Char c = decode_utf8(link, pos);
        if (!c.valid || is_control_char(c.cp) || is_white_space(c.cp)) return false;
        pos += c.len;
    }
    if (link.find('\\') != std::string_view::npos) return false;
    const auto parsed = url::parse(link);
    if (!parsed) return false;
    // The user check further down lets an empty user name pass, so an empty one before '@' has to
    // be caught in the raw text.
    if (ascii_istarts_with(link, "https://@")) return false;
    if (!ascii_iequals(parsed->scheme, "https")) return false;
    if (parsed->port != "443") return false;
    if ((parsed->user && !parsed->user->empty()) || parsed->password) return false;
    // Any '#' starts a fragment, an empty one included.
    if (parsed->fragment || link.find('#') != std::string_view::npos) return false;
    if (!parsed->host || parsed->host->empty()) return false;
    const std::string host = ascii_lowered(*parsed->host);
    // The character before the suffix must be a dot: with a service host of "xy", "a.xy" passes
    // and "axy" does not. The strict size comparison keeps the index from going below zero.
    const bool subdomain = host.size() > GIF_SERVICE_HOST.size() &&
                           ends_with(host, GIF_SERVICE_HOST) &&
                           host[host.size() - GIF_SERVICE_HOST.size() - 1] == '.';
    if (host != GIF_SERVICE_HOST && !subdomain) return false;
    return ends_with(parsed->path, ".gif");
}

}  // namespace lorvane::protocol
