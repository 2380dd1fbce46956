// TLS trust for every connection of the program: the built-in roots plus an optional extra CA
// file, TLS 1.2 and 1.3 only, and the server-name rules.
//
// OpenSSL types stay out of this header; users that need the native handles include
// <openssl/ssl.h> themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/result.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace lorvane::net {

// The largest extra CA file accepted (1 MiB).
inline constexpr std::size_t kMaxExtraCaFileBytes = 1'048'576;

inline constexpr std::string_view kCaOpenFailed = "Could not open extra CA certificate: ";
inline constexpr std::string_view kCaInspectFailed = "Could not inspect extra CA certificate: ";
inline constexpr std::string_view kCaNotRegularOrTooLarge =
    "Extra CA certificate must be a regular file of at most 1 MiB";
inline constexpr std::string_view kCaReadFailed = "Could not read extra CA certificate: ";
inline constexpr std::string_view kCaNoCertificates = "Extra CA file contains no certificates";
inline constexpr std::string_view kCaInvalidCertificate = "Invalid extra CA certificate: ";
inline constexpr std::string_view kTlsConfigureFailed = "Could not configure TLS: ";

// One certificate in DER form.
using DerCertificate = std::vector<std::uint8_t>;

// Reads the extra CA file: every PEM "CERTIFICATE" section in file order, other sections
// skipped. The file is opened without blocking and refused unless it is a regular file of at
// most 1 MiB, so a FIFO or a device can never stall the caller. The DER bytes are not parsed
// here (each TLS library turns them into trust anchors itself).
Result<std::vector<DerCertificate>> load_extra_ca_file(const std::filesystem::path& path);

// The certificates of PEM text (at most 1 MiB), with the same texts as load_extra_ca_file.
Result<std::vector<DerCertificate>> parse_extra_ca_pem(std::string_view text);

// An immutable client configuration: root store, protocol versions, peer verification.
class TlsClientConfig {
public:
    ~TlsClientConfig();
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;

    // The OpenSSL context; callers create their SSL objects from it (see new_client_ssl).
    ssl_ctx_st* native() const { return ctx_; }
    // How many trust anchors the store holds (built-in plus extra).
    std::size_t anchor_count() const { return anchors_; }

private:
    friend Result<std::unique_ptr<TlsClientConfig>> build_tls_client_config(
        const std::optional<std::filesystem::path>& extra_ca);
    TlsClientConfig(ssl_ctx_st* ctx, std::size_t anchors) : ctx_(ctx), anchors_(anchors) {}

    ssl_ctx_st* ctx_;
    std::size_t anchors_;
};

using SharedTlsConfig = std::shared_ptr<const TlsClientConfig>;

// Builds the configuration; blocking (reads the extra CA file when a path is given).
Result<std::unique_ptr<TlsClientConfig>> build_tls_client_config(
    const std::optional<std::filesystem::path>& extra_ca);

// The same, in shared form for connections that clone it.
Result<SharedTlsConfig> tls_client_config_from_path(
    const std::optional<std::filesystem::path>& extra_ca);

// A configuration built when it is first needed rather than when its user is made (building
// the root store is most of a start-up's work), exactly once, and then shared by every user.
// Safe to use from any thread; the first get() blocks while it builds.
class LazyTlsConfig {
public:
    explicit LazyTlsConfig(std::optional<std::filesystem::path> extra_ca = std::nullopt)
        : extra_ca_(std::move(extra_ca)) {}
    LazyTlsConfig(const LazyTlsConfig&) = delete;
    LazyTlsConfig& operator=(const LazyTlsConfig&) = delete;

    // The configuration, built on the first call; null when it could not be built.
    const SharedTlsConfig& get();
    // True once get() has built it (or failed to).
    bool built() const { return built_.load(std::memory_order_acquire); }

private:
    std::optional<std::filesystem::path> extra_ca_;
    std::once_flag once_;
    std::atomic<bool> built_{false};
    SharedTlsConfig config_;
};

// A host accepted as a TLS server name: an IP literal or a syntactically valid DNS name.
struct TlsServerName {
    std::string name;  // DNS name without a final dot, or the IP literal as given
    bool is_ip = false;
};

// None when the host is neither an IP literal nor a valid DNS name.
std::optional<TlsServerName> make_tls_server_name(std::string_view host);

// A new client SSL object for one connection: peer verification on, the host name checked
// against the certificate (an IP literal against its IP addresses, and not sent as SNI).
// Null on failure (out of memory). The caller owns the result.
ssl_st* new_client_ssl(const TlsClientConfig& config, const TlsServerName& name);

}  // namespace lorvane::net
