// A thin owner of one libcurl URL parse (a fresh handle per parse).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvane::protocol::url {

struct Parsed {
    std::string scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;
    std::string port;  // the effective port ("" when the scheme has no default)
    bool explicit_port = false;
    std::string path;  // as written (percent escapes kept)
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Parses an absolute URL of any scheme; nothing when libcurl refuses it.
std::optional<Parsed> parse(std::string_view text);

}  // namespace lorvane::protocol::url
