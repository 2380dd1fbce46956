// GIF search rules: the search text, the results (GifHit) and the acceptable media links.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lorvane/common/result.hpp"
#include "lorvane/protocol/errors.hpp"
#include "lorvane/protocol/field.hpp"

namespace lorvane::protocol {

// The GIF service's host: media links must be on it or on one of its subdomains.
inline constexpr std::string_view GIF_SERVICE_HOST = "giphy.com";

inline constexpr std::size_t MAX_GIF_RESULTS = 25;
inline constexpr std::size_t MAX_GIF_QUERY_CHARS = 50;
inline constexpr std::size_t MAX_GIF_ID_LEN = 100;
inline constexpr std::size_t MAX_GIF_TITLE_LEN = 256;
inline constexpr std::size_t MAX_GIF_URL_LEN = 2048;
inline constexpr std::uint32_t MAX_GIF_SIDE = 8192;
inline constexpr std::uint64_t MAX_GIF_PIXELS = 16000000;
inline constexpr std::uint64_t MAX_GIF_BYTES = 5242880;

inline constexpr std::string_view kGifQueryControlError =
    "GIF search cannot contain control characters";
inline constexpr std::string_view kGifQueryLengthError = "GIF search must contain 1-50 characters";
inline constexpr std::string_view kGifIdError = "Invalid GIF identifier";
inline constexpr std::string_view kGifTitleError = "Invalid GIF title";
inline constexpr std::string_view kGifUrlError = "Invalid GIF media URL";
inline constexpr std::string_view kGifLimitsError = "GIF rendition exceeds preview limits";

// One search result.
struct GifHit {
    std::string id;
    std::string title;
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t size = 0;

    bool operator==(const GifHit&) const = default;
};

// The trimmed search text to send, or the error text for the user.
Result<std::string, std::string> validate_gif_query(std::string_view text);

// Nothing, or the first rule the hit breaks, as the error text for the user.
Result<void, std::string> validate_gif_hit(const GifHit& hit);

// Decodes the value bytes of one Struct and applies validate_gif_hit.
Result<GifHit, ProtocolError> decode_gif_hit(ByteSpan bytes);

// True for an https link on the GIF service's host (or a subdomain), port 443, no user
// information, no fragment, with a path ending in ".gif".
bool is_allowed_gif_url(std::string_view text);

}  // namespace lorvane::protocol
