/*
 * Downloads an image over HTTP, following redirects by hand, and returns its bytes or an error
 * text. The link is checked first, then one deadline is fixed for the whole chain of requests, and
 * fetch_hops runs under it until a response succeeds or something refuses. An ImageDownloader
 * carries the runtime and a shared setup with the resolver, address filter and trust settings,
 * which tests or other callers can replace piece by piece through the seam.
 */
#include <asio/awaitable.hpp>
#include <utility>

#include "image_http.hpp"
#include "lorvane/images/download.hpp"
#include "lorvane/runtime/time.hpp"

namespace lorvane::images {

std::string download_text::server_returned(long status) {
    return "Image server returned " + std::to_string(status);
}

// The lambda receives the concrete address type held by the variant, so the call inside it picks
// the overload for that type.
bool is_public_address(const IpAddress& address) {
    return std::visit([](const auto& a) { return is_public_address(a); }, address);
}

namespace {

// Each call builds a fresh setup, so with_seam can alter its own without touching another
// downloader's.
std::shared_ptr<detail::DownloadSetup> make_setup(
    const std::optional<std::filesystem::path>& extra_ca) {
    auto setup = std::make_shared<detail::DownloadSetup>();
    setup->resolve = detail::system_resolve;
    setup->address_allowed = [](const IpAddress& a) { return is_public_address(a); };
    setup->trust = std::make_shared<net::LazyTlsConfig>(extra_ca);
    return setup;
}

// Steps 3 to 6 of a download: up to four requests, then the body of the first success.
asio::awaitable<Result<Bytes>> fetch_hops(ImageDownloader downloader, PreviewLink link,
                                          std::string accept, bool gif_only,
                                          runtime::Instant stop_at) {
    // The loop has no bound of its own: hop counts redirects from 0 and goes to follow_redirect,
    // whose error ends the chain.
    for (std::size_t hop = 0;; ++hop) {
        auto response = co_await image_http_client(downloader, link, accept, stop_at);
        if (!response) co_return err(std::move(response.error()));
        const long status = response->status();
        if (status >= 300 && status <= 399) {
            auto next = follow_redirect(link.text, response->head().location, hop, gif_only);
            if (!next) co_return err(std::move(next.error()));
            // Replacing the link means the next Location is handled relative to the address that
            // sent it, not the first one.
            link = std::move(*next);
            continue;
        }
        if (status < 200 || status > 299) co_return err(download_text::server_returned(status));
        const auto& length = response->head().content_length;
        // A declared length is checked before it is used to reserve memory. Without one, both
        // steps are skipped and append_download_chunk handles the bytes as they arrive.
        if (length && *length > MAX_DOWNLOAD_BYTES) co_return err(link_text::kDownloadTooLarge);
        Bytes body;
        if (length) body.reserve(static_cast<std::size_t>(*length));
        auto read = co_await response->read_body([&body](std::span<const std::uint8_t> chunk) {
            return append_download_chunk(body, chunk);
        });
        if (!read) co_return err(std::move(read.error()));
        co_return body;
    }
}

}  // namespace

ImageDownloader ImageDownloader::production(runtime::Runtime& rt) {
    return ImageDownloader(rt, make_setup(std::nullopt));
}

// Parts the seam leaves unset keep their production values. The extra CA file must go in through
// make_setup, because the trust settings are built there.
ImageDownloader ImageDownloader::with_seam(runtime::Runtime& rt, DownloadSeam seam) {
    auto setup = make_setup(seam.extra_ca_file);
    if (seam.resolve) setup->resolve = std::move(seam.resolve);
    if (seam.address_allowed) setup->address_allowed = std::move(seam.address_allowed);
    if (seam.connect_port) setup->connect_port = *seam.connect_port;
    return ImageDownloader(rt, std::move(setup));
}

runtime::Runtime& ImageDownloader::runtime() const {
    return *rt_;
}

namespace detail {

// outer_text is only a view, so its characters must outlive the awaited download; the strings are
// taken by value and live in the coroutine.
asio::awaitable<Result<Bytes>> download_image_bytes_until(ImageDownloader downloader,
                                                          std::string link, std::string accept,
                                                          bool gif_only,
                                                          std::optional<runtime::Instant> outer,
                                                          std::string_view outer_text) {
    auto first = check_fetch_url(link, gif_only, true);
    if (!first) co_return err(std::move(first.error()));
    runtime::Runtime& rt = downloader.runtime();
    const runtime::Instant own = rt.now() + DOWNLOAD_TIME_LIMIT;
    // The earlier deadline wins and decides which text a timeout reports; on a tie it is the
    // download's own.
    const bool outer_first = outer && *outer < own;
    const runtime::Instant stop_at = outer_first ? *outer : own;
    auto r = co_await runtime::timeout_at(
        rt, stop_at,
        fetch_hops(downloader, std::move(*first), std::move(accept), gif_only, stop_at));
    // Two results are nested: an empty outer one means the time ran out, while the inner one is
    // fetch_hops' own success or error.
    if (!r) co_return err(std::string(outer_first ? outer_text : download_text::kTimedOut));
    co_return std::move(*r);
}

}  // namespace detail

asio::awaitable<Result<Bytes>> download_image_bytes(ImageDownloader downloader, std::string link,
                                                    std::string accept, bool gif_only) {
    return detail::download_image_bytes_until(std::move(downloader), std::move(link),
                                              std::move(accept), gif_only, std::nullopt, {});
}

DownloadImageBytes bind_download(ImageDownloader downloader) {
    // The download coroutine takes its own copy of the downloader, so a started download doesn't
    // depend on this function object staying alive.
    return [downloader](std::string link, std::string accept, bool gif_only) {
        return download_image_bytes(downloader, std::move(link), std::move(accept), gif_only);
    };
}

}  // namespace lorvane::images
