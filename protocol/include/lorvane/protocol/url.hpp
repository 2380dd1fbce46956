// The one URL parser of the program: libcurl's URL API, a fresh handle per parse. Every link is
// read through it (the GIF rule, attachment links, image previews, image names), so a link
// means the same thing wherever it is checked or shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvane::protocol::url {

struct Parsed {
    std::string scheme{};
    std::optional<std::string> user{};  // "https://@host" gives an empty user
    std::optional<std::string> password{};
    std::optional<std::string> host{};     // as written, IPv6 in brackets; not lower-cased
    std::optional<std::string> zone_id{};  // of an IPv6 host ("[fe80::1%25eth0]")
    std::string port{};                    // the effective port ("" when the scheme has none)
    bool explicit_port = false;
    std::string path{};  // as written (percent escapes kept), dot segments resolved
    std::optional<std::string> query{};
    std::optional<std::string> fragment{};

    bool operator==(const Parsed&) const = default;
};

// Parses an absolute URL of any scheme; nothing when libcurl refuses it or the text holds a NUL.
std::optional<Parsed> parse(std::string_view text);

}  // namespace lorvane::protocol::url
