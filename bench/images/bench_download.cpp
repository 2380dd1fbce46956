// Downloading and decoding a JPEG of almost 5 MiB from the loopback HTTPS test server through
// the guarded download and the preview decoder, next to a plain libcurl download of the same
// bytes (one easy handle, its own defaults) followed by a bare libjpeg decode to RGB.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "fixtures.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/images/download.hpp"
#include "lorvane/images/preview_worker.hpp"
#include "lorvane/runtime/task.hpp"
#include "support/https_server.hpp"
#include "support/test_pki.hpp"

namespace fx = lorvane::images::fixtures;
namespace images = lorvane::images;

namespace {

// A noisy photo-sized JPEG as close under the download cap as a few tries get.
std::vector<std::uint8_t> big_jpeg() {
    // Builds the test picture by retrying: random colour noise compresses badly, so the file comes
    // out large, and a try that exceeds the cap is repeated with a smaller picture. The seed
    // restarts at 99 on each try, so the same sizes give the same noise on every run.
    std::uint32_t side = 2000;
    for (;;) {
        auto image = fx::pattern(side, side * 3 / 4);
        std::uint32_t state = 99;
        for (std::size_t i = 0; i < image.pixels.size(); ++i) {
            // Byte 3 of each RGBA pixel is its alpha and keeps the value the pattern gave it.
            if (i % 4 == 3) continue;
            state = state * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of a generator that wraps at a power of
            // two repeat after very few steps.
            image.pixels[i] = static_cast<std::uint8_t>(state >> 24);
        }
        auto jpeg = fx::encode_jpeg(image, {.quality = 95});
        if (jpeg.size() <= images::MAX_DOWNLOAD_BYTES) return jpeg;
        // Width and height shrink together, keeping 4:3: after 2000 x 1500 comes 1900 x 1425.
        side -= 100;
    }
}

// Members are initialised in the order they are declared, so dir must stay above ca, which writes
// a file into it. The route is added in the constructor body, when jpeg is complete.
struct Setup {
    lorvane::test::HttpsTestServer server;
    lorvane::test::TempDir dir;
    std::string ca = dir.write("ca.pem", lorvane::test::test_pki().ca_pem).string();
    std::vector<std::uint8_t> jpeg = big_jpeg();
    Setup() { server.route("/big.jpg", lorvane::test::http_ok(jpeg)); }
};

Setup& setup() {
    // Built on the first call and shared by both benchmarks. Each calls setup() before its loop,
    // so making the JPEG and starting the server are not timed.
    static Setup s;
    return s;
}

const std::string kLink = "https://images.example.com/big.jpg";

void BM_GuardedDownloadAndPreviewDecode(benchmark::State& state) {
    Setup& s = setup();
    lorvane::runtime::Runtime rt;
    images::DownloadSeam seam;
    const images::IpAddress loopback = images::Ipv4Address{127, 0, 0, 1};
    seam.resolve =
        [loopback](const std::string&) -> lorvane::Result<std::vector<images::IpAddress>> {
        return std::vector<images::IpAddress>{loopback};
    };
    // Accepts exactly the address that the resolver above hands out.
    seam.address_allowed = [loopback](const images::IpAddress& a) { return a == loopback; };
    seam.extra_ca_file = s.ca;
    seam.connect_port = s.server.port();
    const auto downloader = images::ImageDownloader::with_seam(rt, seam);
    auto permits = images::make_decode_permits(rt);
    for (auto _ : state) {
        // The downloader and the permits are made once, outside the loop; an iteration pays only
        // for the download and the decode.
        auto r = lorvane::runtime::block_on(rt, images::download_image(downloader, permits, kLink));
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    // Counts the compressed JPEG bytes, as the plain benchmark does, so the two rates can be
    // compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.jpeg.size()));
}
// Wall-clock time is measured because waiting on the network uses no CPU time on this thread.
BENCHMARK(BM_GuardedDownloadAndPreviewDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// A libcurl write callback: the unnamed size argument is always 1, so n is the byte count.
// Returning anything other than n would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t, std::size_t n, void* out) {
    auto* body = static_cast<std::vector<std::uint8_t>*>(out);
    body->insert(body->end(), data, data + n);
    return n;
}

std::vector<std::uint8_t> plain_decode(const std::vector<std::uint8_t>& jpeg) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager has to be in place before jpeg_create_decompress, which may already report
    // errors through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Reading the header sets the default output colour space, so the override belongs after it
    // and before jpeg_start_decompress.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    std::vector<std::uint8_t> out(std::size_t{cinfo.output_width} * cinfo.output_height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        // jpeg_read_scanlines advances output_scanline, so the row address is worked out afresh
        // each time; at a width of 2000, row 2 starts at byte 12,000.
        JSAMPROW row = out.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

void BM_PlainCurlAndLibjpeg(benchmark::State& state) {
    Setup& s = setup();
    const std::string url =
        "https://images.example.com:" + std::to_string(s.server.port()) + "/big.jpg";
    // The form is host:port:address, and host and port must match those in the URL for the entry
    // to apply. The certificate is still checked against images.example.com while the connection
    // goes to loopback.
    const std::string pin = "images.example.com:" + std::to_string(s.server.port()) + ":127.0.0.1";
    for (auto _ : state) {
        // A new handle for each iteration carries no open connection over, so every download pays
        // for its own TCP connection and TLS handshake.
        CURL* easy = curl_easy_init();
        curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
        std::vector<std::uint8_t> body;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(easy, CURLOPT_CAINFO, s.ca.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        const CURLcode rc = curl_easy_perform(easy);
        // libcurl does not copy this list, so it is freed only after the transfer has ended.
        curl_slist_free_all(resolve);
        curl_easy_cleanup(easy);
        // The size is compared as well because an HTTP error page still returns CURLE_OK with
        // these options.
        if (rc != CURLE_OK || body.size() != s.jpeg.size()) state.SkipWithError("plain download");
        benchmark::DoNotOptimize(plain_decode(body));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.jpeg.size()));
}
BENCHMARK(BM_PlainCurlAndLibjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
