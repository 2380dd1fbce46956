// The settings record of the program, the server endpoint of the side connections, and the
// one validator of server addresses that the settings, the command line and the login form
// share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lorvane/common/result.hpp"

namespace lorvane::main {

inline constexpr std::uint16_t kDefaultPort = 6667;

inline constexpr std::string_view kServerAddressError =
    "server must be a hostname or IP address with an optional nonzero port";

struct ClientConfig {
    std::string server;  // the host alone once loaded
    std::uint16_t port = kDefaultPort;
    std::string username;
    std::optional<std::filesystem::path> ca_cert;
    bool mouse = true;

    bool operator==(const ClientConfig&) const = default;
};

// Where the side connections (attachments, radio, voice) of the server go.
struct ServerEndpoint {
    std::string host;
    std::optional<std::filesystem::path> ca_cert;
    std::uint16_t port = 0;

    static ServerEndpoint from_config(const ClientConfig& config);

    bool operator==(const ServerEndpoint&) const = default;
};

struct ServerAddress {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const ServerAddress&) const = default;
};

// "host", "host:port", "[ipv6]" or "[ipv6]:port", trimmed of white space; the port is never 0.
// The host text is kept as written (brackets and port removed). Fails with kServerAddressError.
Result<ServerAddress> parse_server_address(std::string_view text, std::uint16_t default_port);

// Address texts as the address rule reads them (no brackets, no zone index, no leading zeros
// in IPv4 numbers).
bool is_ipv4_address(std::string_view text);
bool is_ipv6_address(std::string_view text);

}  // namespace lorvane::main
