// One request of an image download: a fresh libcurl client per request, driven by the runtime
// (the multi interface with the runtime's io_context watching its sockets), pinned to addresses
// that were checked first. Dropping the request removes its handle and closes its connection.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http_head.hpp"
#include "lorvane/images/download.hpp"
#include "lorvane/net/tls.hpp"
#include "lorvane/runtime/runtime.hpp"

namespace lorvane::images {

namespace detail {
struct DownloadSetup {
    std::function<Result<std::vector<IpAddress>>(const std::string& host)> resolve;
    std::function<bool(const IpAddress&)> address_allowed;
    // Built by the first download that needs it; null inside when it could not be built.
    std::shared_ptr<net::LazyTlsConfig> trust;
    std::uint16_t connect_port = HTTPS_PORT;
};

// The system resolver (getaddrinfo), blocking.
Result<std::vector<IpAddress>> system_resolve(const std::string& host);
}  // namespace detail

class HttpTransfer;

using BodySink = std::function<Result<void>(std::span<const std::uint8_t>)>;

// A response whose head has arrived; its body waits (paused) until read_body.
class HttpResponse {
public:
    HttpResponse(std::shared_ptr<HttpTransfer> transfer, std::optional<runtime::Instant> deadline);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    const ResponseHead& head() const;
    long status() const { return head().status; }

    // Hands the body to `sink` chunk by chunk until its end. A refusal of the sink ends the
    // read with the sink's text; a failed read (or the client's own time limit) with
    // kInterrupted.
    asio::awaitable<Result<void>> read_body(BodySink sink);

private:
    std::shared_ptr<HttpTransfer> transfer_;
    std::optional<runtime::Instant> deadline_;
};

// Looks up and checks the link's addresses, builds a client pinned to them and sends one GET
// with `accept`, giving the response once its head has arrived. The client's own limits
// (connect 5 s, total 15 s from the start of connecting) count only when they fall before
// `stop_at`, the caller's deadline, which otherwise answers for the time.
asio::awaitable<Result<HttpResponse>> image_http_client(ImageDownloader downloader,
                                                        PreviewLink link, std::string accept,
                                                        runtime::Instant stop_at);

namespace detail {
// download_image_bytes under a caller's deadline as well: when `outer` falls before the
// download's own 15 s, reaching it gives `outer_text` instead of kTimedOut (at the same instant
// the download's own limit answers).
asio::awaitable<Result<Bytes>> download_image_bytes_until(ImageDownloader downloader,
                                                          std::string link, std::string accept,
                                                          bool gif_only,
                                                          std::optional<runtime::Instant> outer,
                                                          std::string_view outer_text);
}  // namespace detail

}  // namespace lorvane::images
