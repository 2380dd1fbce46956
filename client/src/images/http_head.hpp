// Pure parts of the image download: reading a response head line by line as the HTTP client
// hands it over, and judging a redirect. No I/O; fuzzed by fuzz_http_head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lorvane/common/result.hpp"
#include "lorvane/images/link_policy.hpp"

namespace lorvane::images {

struct ResponseHead {
    long status = 0;
    // The first Location field's value without surrounding blanks, byte for byte.
    std::optional<std::string> location;
    // The first Content-Length field, when it is a plain decimal number (saturating).
    std::optional<std::uint64_t> content_length;
};

// Collects the head of the final response: interim (1xx) heads are skipped, lines after the
// final head (trailers) are ignored.
class ResponseHeadReader {
public:
    // One line of the head, its line ending included. True once the final head is complete.
    bool feed(std::string_view line);
    bool complete() const { return complete_; }
    const ResponseHead& head() const { return head_; }

private:
    ResponseHead head_;
    bool in_head_ = false;
    bool complete_ = false;
};

// The text of a Location value resolved against the link it came from, as the URL standard
// resolves a reference against a base; kInvalidRedirect when that fails.
Result<std::string> resolve_location(std::string_view base, std::string_view value);

// The link that hop `hop` (0 to MAX_REDIRECTS) redirects to, judged in the order the rules
// are applied: the hop count, the Location bytes, their form, resolution, then the link policy
// (and the GIF rule with `gif_only`).
Result<PreviewLink> follow_redirect(std::string_view current,
                                    const std::optional<std::string>& location, std::size_t hop,
                                    bool gif_only);

}  // namespace lorvane::images
