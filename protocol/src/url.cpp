/*
 * Splits a URL into its parts with libcurl. A handle is made for each parse, filled from the text,
 * then queried part by part, and the unique_ptr frees it on every return path.
 */
#include "lorvane/protocol/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace lorvane::protocol::url {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the string libcurl allocated, then releases it with curl_free. A part the URL lacks gives
// nullopt.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

std::optional<Parsed> parse(std::string_view text) {
    // libcurl reads a C string: text with an embedded NUL is not a URL.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    // A string_view need not end in NUL, so the text is copied for c_str().
    const std::string owned(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    Parsed out;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    out.scheme = std::move(*scheme);
    out.user = part(handle.get(), CURLUPART_USER);
    out.password = part(handle.get(), CURLUPART_PASSWORD);
    out.host = part(handle.get(), CURLUPART_HOST);
    out.zone_id = part(handle.get(), CURLUPART_ZONEID);
    auto given_port = part(handle.get(), CURLUPART_PORT);
    // Without flags, only a port written in the URL is returned. An https URL with none gives
    // false here and "443" below.
    out.explicit_port = given_port.has_value();
    out.port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    out.path = part(handle.get(), CURLUPART_PATH).value_or("");
    out.query = part(handle.get(), CURLUPART_QUERY);
    out.fragment = part(handle.get(), CURLUPART_FRAGMENT);
    return out;
}

}  // namespace lorvane::protocol::url
