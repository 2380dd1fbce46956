// The guarded HTTPS download of images: previews and GIF attachments both fetch through
// download_image_bytes. Every hop of a redirect chain is judged by the link policy again, every
// address a host resolves to must be public and is pinned for the connection, the body is
// capped at MAX_DOWNLOAD_BYTES and the whole download ends within 15 s.
//
// No asio or curl here: callers that co_await the download include <asio/awaitable.hpp>.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lorvane/common/result.hpp"
#include "lorvane/images/link_policy.hpp"

namespace asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace lorvane::runtime {
class Runtime;
}

namespace lorvane::images {

using Bytes = std::vector<std::uint8_t>;
template <class T>
using Awaitable = asio::awaitable<T, asio::any_io_executor>;

// The Accept values of the two kinds of download.
inline constexpr std::string_view PREVIEW_ACCEPT = "image/png, image/jpeg, image/webp, image/gif";
inline constexpr std::string_view GIF_ACCEPT = "image/gif";
inline constexpr std::string_view USER_AGENT = "lorvane-image-preview";

inline constexpr std::size_t MAX_REDIRECTS = 3;
inline constexpr std::uint16_t HTTPS_PORT = 443;
inline constexpr std::chrono::seconds DOWNLOAD_TIME_LIMIT{15};
inline constexpr std::chrono::seconds CONNECT_TIME_LIMIT{5};
inline constexpr std::chrono::seconds REQUEST_TIME_LIMIT{15};

namespace download_text {
inline constexpr std::string_view kTimedOut = "Image download timed out";
inline constexpr std::string_view kNoHost = "Image URL has no host";
inline constexpr std::string_view kResolveFailed = "Could not resolve image server";
inline constexpr std::string_view kNonpublicAddress =
    "Image server resolves to a nonpublic address";
inline constexpr std::string_view kInitFailed = "Could not initialize image download";
inline constexpr std::string_view kFailed = "Image download failed";
inline constexpr std::string_view kTooManyRedirects = "Image link redirects too many times";
inline constexpr std::string_view kNoDestination = "Image redirect has no valid destination";
inline constexpr std::string_view kInvalidRedirect = "Invalid image redirect";
inline constexpr std::string_view kInterrupted = "Image download was interrupted";
// "Image server returned {}" with the status code.
std::string server_returned(long status);
}  // namespace download_text

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

bool is_public_address(const IpAddress& address);

// What tests change on the download path, and nothing else: the host lookup, which addresses
// may be connected to, one CA trusted besides the built-in roots, and the port actually
// connected to (the link itself stays on 443). The program never fills it in: no setting or
// environment variable reaches it. The link policy is never relaxed.
struct DownloadSeam {
    // Blocking; runs on the blocking pool. An error is a failed lookup.
    std::function<Result<std::vector<IpAddress>>(const std::string& host)> resolve;
    std::function<bool(const IpAddress&)> address_allowed;
    std::optional<std::filesystem::path> extra_ca_file;
    std::optional<std::uint16_t> connect_port;
};

namespace detail {
struct DownloadSetup;
}

// What every download shares: the runtime, the trust and the address rules. Copies share them.
class ImageDownloader {
public:
    // The program's downloader: the system resolver, public addresses only, built-in roots only,
    // port 443. The trust is built by the first download (and shared by every copy); when it
    // cannot be built, every download gives kInitFailed.
    static ImageDownloader production(runtime::Runtime& rt);
    // A downloader for tests.
    static ImageDownloader with_seam(runtime::Runtime& rt, DownloadSeam seam);

    runtime::Runtime& runtime() const;
    const detail::DownloadSetup& setup() const { return *setup_; }

private:
    ImageDownloader(runtime::Runtime& rt, std::shared_ptr<const detail::DownloadSetup> setup)
        : rt_(&rt), setup_(std::move(setup)) {}

    runtime::Runtime* rt_;
    std::shared_ptr<const detail::DownloadSetup> setup_;
};

// The body of the link (at most MAX_DOWNLOAD_BYTES), or one error text: a message of this
// header, of check_fetch_url, or "Image exceeds the 5 MiB download limit".
Awaitable<Result<Bytes, std::string>> download_image_bytes(ImageDownloader downloader,
                                                           std::string link, std::string accept,
                                                           bool gif_only);

// download_image_bytes bound to a downloader, for parts that are handed the download as a
// function (attachment preparation): (link, accept, gif_only).
using DownloadImageBytes =
    std::function<Awaitable<Result<Bytes, std::string>>(std::string, std::string, bool)>;
DownloadImageBytes bind_download(ImageDownloader downloader);

}  // namespace lorvane::images
