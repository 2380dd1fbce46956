// Which links the client may fetch for image previews, and how much of them it may download.
// Pure functions: each gives the accepted link or one fixed sentence from link_text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/common/result.hpp"

namespace lorvane::images {

inline constexpr std::size_t MAX_LINK_BYTES = 2048;
inline constexpr std::size_t MAX_DOWNLOAD_BYTES = 5'242'880;
inline constexpr std::size_t MAX_DIRECT_IMAGE_LINKS = 3;
inline constexpr std::array<std::string_view, 6> BLOCKED_HOST_NAMES = {
    "localhost", "local", "internal", "home", "test", "invalid"};

namespace link_text {
inline constexpr std::string_view kInvalidUrl = "Invalid image URL";
inline constexpr std::string_view kHttpsOnly =
    "Image previews require HTTPS on port 443 without credentials";
inline constexpr std::string_view kLocalHost = "Local image addresses are not allowed";
inline constexpr std::string_view kNonpublicHost = "Nonpublic image addresses are not allowed";
inline constexpr std::string_view kNotDirect =
    "Preview requires a direct PNG, JPEG, WebP, or GIF link";
inline constexpr std::string_view kDownloadTooLarge = "Image exceeds the 5 MiB download limit";
inline constexpr std::string_view kGifOnly = "GIF download requires an HTTPS GIPHY GIF URL";
}  // namespace link_text

enum class HostKind { Domain, Ipv4, Ipv6 };

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;

// A link that passed the policy, as the URL standard reads it.
struct PreviewLink {
    std::string text;  // the serialization without fragment: the preview's identity
    HostKind host_kind = HostKind::Domain;
    std::string host;  // lower-case ASCII domain (trailing dots kept), dotted IPv4, or IPv6
                       // without brackets
    Ipv4Address ipv4{};
    Ipv6Address ipv6{};
    std::string path;  // percent-encoded, without query and fragment

    // The link's host as it appears in the link ("[...]" around IPv6), for pinning addresses.
    std::string url_host() const;
};

Result<PreviewLink> check_preview_url(std::string_view text);
Result<PreviewLink> check_preview_link(std::string_view text);
// The normalized link text, or the message.
Result<std::string> preview_link_error(std::string_view text);
Result<PreviewLink> check_fetch_url(std::string_view text, bool gif_only, bool direct);

bool is_public_address(const Ipv4Address& address);
bool is_public_address(const Ipv6Address& address);
bool is_blocked_host(std::string_view host);

// Appends the chunk unless the body would pass MAX_DOWNLOAD_BYTES; then the body is unchanged.
Result<void> append_download_chunk(std::vector<std::uint8_t>& body,
                                   std::span<const std::uint8_t> chunk);

// Up to three normalized direct image links of a message, in order of first appearance.
std::vector<std::string> find_direct_image_links(std::string_view text);

}  // namespace lorvane::images
