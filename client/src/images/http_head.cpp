/*
 * Turns the raw head lines of an HTTP response into a status, a location and a length, and decides
 * which link a redirect may lead to. ResponseHeadReader::feed takes one line at a time and moves
 * from waiting for a status line, through the head, to complete. The stored Location then goes to
 * follow_redirect, which checks its bytes, has resolve_location combine it with the current link
 * through curl's URL parser, and passes the result to the link policy.
 */
#include "http_head.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "lorvane/common/ascii.hpp"
#include "lorvane/common/utf8.hpp"
#include "lorvane/images/download.hpp"

namespace lorvane::images {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_blank(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": the three-digit code, 0 when the line is not a status line.
long parse_status_line(std::string_view line) {
    if (!line.starts_with("HTTP/")) return 0;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    long code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    // The code must end after three digits, so "HTTP/1.1 2000" is not a status line.
    if (line.size() > space + 4 && !is_blank(line[space + 4]) && line[space + 4] != '\r' &&
        line[space + 4] != '\n') {
        return 0;
    }
    return code;
}

std::optional<std::uint64_t> parse_length(std::string_view value) {
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Stops at the maximum instead of wrapping. After 1844674407370955161 a digit of 5 still
        // fits exactly, while 6 saturates, and further digits leave it there.
        n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    }
    return n;
}

// Visible ASCII or a tab: what a Location value may hold at all.
bool is_destination_byte(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c <= 0x7E) || c == '\t';
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The scheme a reference starts with, lower-cased; empty when it has none.
std::string reference_scheme(std::string_view text) {
    // A colon may also come later in a path: in "a/b:c" the slash ends the attempt, so there is no
    // scheme. The first character must be a letter.
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = ascii_lower(text[i]);
        const bool alpha = c >= 'a' && c <= 'z';
        if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
            return {};
        }
        scheme += c;
    }
    return scheme;
}

}  // namespace

// Lines before a status line are dropped, and a header line without a colon is skipped.
bool ResponseHeadReader::feed(std::string_view line) {
    if (complete_) return true;
    if (!in_head_) {
        const long status = parse_status_line(line);
        if (status == 0) return false;
        // Starting afresh drops the fields of an interim head, so a Location sent with a 103 does
        // not reach the final one.
        head_ = ResponseHead{};
        head_.status = status;
        in_head_ = true;
        return false;
    }
    // Only a line that starts with its line ending, or an empty one, closes the head; a line that
    // starts with a blank does not.
    if (trim(line).empty() && (line.empty() || line.front() == '\r' || line.front() == '\n')) {
        in_head_ = false;
        // An interim head (100 Continue, 103 Early Hints) is followed by the real one.
        if (head_.status >= 200) complete_ = true;
        return complete_;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (ascii_iequals(name, "location") && !head_.location) head_.location = std::string(value);
    if (ascii_iequals(name, "content-length") && !head_.content_length) {
        head_.content_length = parse_length(value);
    }
    return false;
}

Result<std::string> resolve_location(std::string_view base, std::string_view value) {
    std::string reference(value);
    const std::string scheme = reference_scheme(reference);
    if (!scheme.empty() && scheme != "https") return reference;  // absolute, another scheme
    if (scheme == "https") {
        const std::string_view rest = std::string_view(reference).substr(scheme.size() + 1);
        // "https://..." is absolute; "https:x.png" is relative to an https base.
        if (rest.starts_with('/') || rest.starts_with('\\')) return reference;
        // Without its scheme the rest resolves as relative: "https:x.png" against a base path of
        // /a/b.png leads to /a/x.png.
        reference = std::string(rest);
    }
    // Behind a special scheme "\" reads as "/" up to the query or fragment.
    const std::size_t end = std::min(reference.find_first_of("?#"), reference.size());
    std::replace(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(end), '\\',
                 '/');

    if (reference.empty()) return std::string(base);  // the base itself
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) return err(download_text::kInvalidRedirect);
    const std::string base_text(base);
    if (curl_url_set(url.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK) {
        return err(download_text::kInvalidRedirect);
    }
    // The handle already holds the base, so curl resolves this second URL against it.
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
        return err(download_text::kInvalidRedirect);
    }
    char* out = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) {
        return err(download_text::kInvalidRedirect);
    }
    // curl allocated the text, so it is copied before curl_free.
    std::string text(out);
    curl_free(out);
    return text;
}

Result<PreviewLink> follow_redirect(std::string_view current,
                                    const std::optional<std::string>& location, std::size_t hop,
                                    bool gif_only) {
    // hop counts from 0, so MAX_REDIRECTS - 1 is the last one followed.
    if (hop >= MAX_REDIRECTS) return err(download_text::kTooManyRedirects);
    if (!location || !std::all_of(location->begin(), location->end(), is_destination_byte)) {
        return err(download_text::kNoDestination);
    }
    if (location->size() > MAX_LINK_BYTES) return err(download_text::kInvalidRedirect);
    for (char c : *location) {
        const auto cp = static_cast<char32_t>(static_cast<unsigned char>(c));
        // Spaces and tabs pass is_destination_byte, so blanks inside the value are refused here,
        // with another message.
        if (is_white_space(cp) || is_control_char(cp)) return err(download_text::kInvalidRedirect);
    }
    auto target = resolve_location(current, *location);
    if (!target) return err(std::move(target.error()));
    // The policy judges the resolved text, so a relative Location is held to the same rules as an
    // absolute one.
    return check_fetch_url(*target, gif_only, false);
}

}  // namespace lorvane::images
