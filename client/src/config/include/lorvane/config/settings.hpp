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

namespace lorvane::config {

inline constexpr std::uint16_t kDefaultPort = 6667;

inline constexpr std::string_view kServerAddressError =
    "server must be a hostname or IP address with an optional nonzero port";
inline constexpr std::string_view kNoConfigFolder =
    "cannot locate the platform config directory; use --config";
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";
inline constexpr std::string_view kWriteZero = "failed to write whole buffer";

// The server host of the built-in settings.
inline constexpr std::string_view kDefaultServer = "localhost";
// The portable settings file beside the executable, and the per-user one.
inline constexpr std::string_view kPortableConfigName = "client.toml";
inline constexpr std::string_view kConfigFolderName = "lorvane";
inline constexpr std::string_view kConfigFileName = "config.toml";

// "cannot inspect portable client config {path}: {reason}"
std::string cannot_inspect_portable_text(const std::filesystem::path& path,
                                         std::string_view reason);
// "cannot read client config {path}: {reason}"
std::string cannot_read_config_text(const std::filesystem::path& path, std::string_view reason);
// "invalid client config {path}{ near line N}; expected ..."
std::string invalid_config_text(const std::filesystem::path& path, std::optional<std::size_t> line);
// ".lorvane-config-{pid}-{n}.tmp"
std::string temp_config_name(long pid, std::uint64_t n);
// The reason of a settings file that is not UTF-8 text.
inline constexpr std::string_view kNotUtf8Reason = "stream did not contain valid UTF-8";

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

ClientConfig default_settings();

// The settings path for this run: the --config path unchanged, else client.toml beside the
// executable when anything exists there, else config.toml in the user's configuration folder.
Result<std::filesystem::path> resolve_config_path(
    const std::optional<std::filesystem::path>& given);
// The same with the executable's path and the user's configuration folder given.
Result<std::filesystem::path> resolve_config_path_from(
    const std::optional<std::filesystem::path>& given,
    const Result<std::filesystem::path>& executable,
    const std::optional<std::filesystem::path>& config_folder);

// Reads the settings file; a missing file gives default_settings(). Never writes.
Result<ClientConfig> load_config(const std::filesystem::path& path);
// The settings from the text of a settings file at `path`.
Result<ClientConfig> parse_config(std::string_view text, const std::filesystem::path& path);

// The settings file's text: the five keys in order, ca_cert only when set (made absolute).
Result<std::string> config_text(const ClientConfig& config);
// Writes the settings through a new temporary file in the same folder, renamed over `path`.
Result<void> save_config(const ClientConfig& config, const std::filesystem::path& path);

// Address texts as the address rule reads them (no brackets, no zone index, no leading zeros
// in IPv4 numbers).
bool is_ipv4_address(std::string_view text);
bool is_ipv6_address(std::string_view text);

}  // namespace lorvane::config
