// The guarded HTTPS download against the loopback HTTPS server: the test host names resolve
// (through the download seam) to 127.0.0.1, the only address allowed; every deadline is on the
// test clock.
#include "lorvane/images/download.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "image_http.hpp"
#include "lorvane/images/decode_async.hpp"
#include "lorvane/images/preview_worker.hpp"
#include "lorvane/net/builtin_roots.hpp"
#include "lorvane/runtime/task.hpp"
#include "support/https_server.hpp"
#include "support/test_pki.hpp"

namespace lorvane::images {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using test::http_ok;
using test::http_redirect;
using test::HttpRoute;
using test::HttpsTestServer;

constexpr Ipv4Address kLoopback{127, 0, 0, 1};
// Used only as a resolver answer. Every link that leads here is expected to be refused, so the
// tests never need a server at this address.
constexpr Ipv4Address kPrivate{10, 0, 0, 1};
const std::string kBase = "https://images.example.com";
const std::string kGifBase = "https://media.giphy.com";

// Byte i is seed + 31 * i modulo 256, so the default seed gives 7, 38, 69 and so on, wrapping from
// 255 at i = 8 to 30 at i = 9. Because 31 is odd, all 256 values appear before the pattern
// repeats, so a dropped or swapped byte shows up when bodies are compared. Equal arguments give
// equal bytes, which lets a test rebuild the expected body instead of keeping it.
Bytes bytes_of(std::size_t n, std::uint8_t seed = 7) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 31);
    return b;
}

// Two kinds of failure are kept apart here: a host missing from the table is a lookup error, while
// empty.example.com is a successful lookup with no addresses. Both public-looking hosts map to
// loopback, so a redirect from one to the other still reaches the same server.
Result<std::vector<IpAddress>> test_resolve(const std::string& host) {
    static const std::map<std::string, std::vector<IpAddress>> table = {
        {"images.example.com", {kLoopback}}, {"media.giphy.com", {kLoopback}},
        {"private.example.com", {kPrivate}}, {"mixed.example.com", {kLoopback, kPrivate}},
        {"empty.example.com", {}},
    };
    auto it = table.find(host);
    if (it == table.end()) return err(std::string("no such host"));
    return it->second;
}

// GoogleTest builds a new fixture for each test, so the request, connection and head counts of
// server_ start at zero in every test. Within one test they add up over all its downloads.
class DownloadTest : public ::testing::Test {
protected:
    // Test names map to loopback, and exactly that address is allowed.
    DownloadSeam loopback_seam(std::uint16_t port) {
        DownloadSeam seam;
        seam.resolve = test_resolve;
        seam.address_allowed = [](const IpAddress& a) { return a == IpAddress(kLoopback); };
        // Without this file the server's certificate has no trusted root and the TLS handshake
        // fails, as OnlyOurRootsAreTrusted shows.
        seam.extra_ca_file = ca_file_;
        // Links may name only port 443, so the server's real port is set here and the links in the
        // tests stay in their ordinary form.
        seam.connect_port = port;
        return seam;
    }
    ImageDownloader loopback_downloader() {
        return ImageDownloader::with_seam(rt_, loopback_seam(server_.port()));
    }
    // "/stall.png" sends its head, then nothing until the client closes.
    void route_stall() {
        HttpRoute stall = http_ok(bytes_of(1000));
        stall.stall_after_head = true;
        server_.route("/stall.png", stall);
    }
    // The error text a task's download ended with ("ok" for a success), once it has ended.
    template <class T>
    std::string outcome(runtime::Task<Result<T>>& task) {
        // Waits in real time, so a caller must first advance the test clock past any deadline it
        // expects to end the task. If the task has not ended when the wait gives up, the text
        // returned matches no expected message and the comparison fails.
        if (!pump_until([&] { return task.is_finished(); })) return "still running";
        // The result has two layers: the outer one says whether the task itself delivered a value,
        // the inner one is what the download returned. Either error comes back as plain text.
        auto r = task.take_result();
        if (!r.ok()) return r.error().text();
        return r->ok() ? "ok" : r->error();
    }
    // The production address rule and trust, with the test names only.
    ImageDownloader production_policy_downloader() {
        // Leaves address_allowed and extra_ca_file at their defaults. The port still points at the
        // test server, so a connection that slipped past the address check would show up in
        // server_.connections().
        DownloadSeam seam;
        seam.resolve = test_resolve;
        seam.connect_port = server_.port();
        return ImageDownloader::with_seam(rt_, std::move(seam));
    }

    // Makes a new downloader for each call. A test that looks at state kept between downloads has
    // to hold its own and call download_with.
    Result<Bytes> download(const std::string& link, bool gif_only = false,
                           std::string accept = std::string(PREVIEW_ACCEPT)) {
        return download_with(loopback_downloader(), link, gif_only, std::move(accept));
    }
    Result<Bytes> download_with(ImageDownloader d, const std::string& link, bool gif_only = false,
                                std::string accept = std::string(PREVIEW_ACCEPT)) {
        return runtime::block_on(
            rt_, download_image_bytes(std::move(d), link, std::move(accept), gif_only));
    }

    // Runs the runtime until `done` holds (real sockets finish on their own time).
    template <class P>
    bool pump_until(P done) {
        // The limit is on the real clock because the runtime's test clock does not follow real
        // time. It keeps a broken test from hanging forever.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            // Ready tasks run first, since they may start the socket operations that the wait
            // below is meant to complete.
            rt_.run_until_idle();
            auto& io = rt_.io_context();
            // An io_context that has run out of work stays stopped, and run_one_for would then
            // return at once without handling anything. It has to be restarted on every pass.
            io.restart();
            // Handles at most one event and waits no longer than 5 ms, so `done` is checked again
            // soon even when no socket has anything to report.
            io.run_one_for(5ms);
        }
        return true;
    }

    // Runs socket work for a short real while (lets the client take what the server sent).
    void pump_for(std::chrono::milliseconds real) {
        // Unlike pump_until this has no condition and always uses the full time. It suits checks
        // that something has not happened, and it leaves the test clock alone, so no deadline
        // comes nearer.
        const auto until = std::chrono::steady_clock::now() + real;
        while (std::chrono::steady_clock::now() < until) {
            rt_.run_until_idle();
            rt_.io_context().restart();
            rt_.io_context().run_one_for(1ms);
        }
    }

    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests())
            out.push_back(r.target);
        return out;
    }

    // Deadlines fall due when a test calls advance, which is why limits of several seconds can be
    // checked to the millisecond without waiting for them.
    Runtime rt_{runtime::test_clock};
    HttpsTestServer server_;
    test::TempDir dir_;
    // Members are initialized in declaration order, so dir_ has to stay above this line: its
    // directory must exist before the file is written.
    std::filesystem::path ca_file_ = dir_.write("ca.pem", test::test_pki().ca_pem);
};

TEST_F(DownloadTest, DownloadsTheBodyWithOneGetCarryingAcceptAndUserAgent) {
    // A TLS record carries at most 16 KiB, so this body arrives in at least seven records and the
    // client has to join them in order.
    const Bytes body = bytes_of(100'000);
    server_.route("/pics/a.png?size=2", http_ok(body));
    auto r = download(kBase + "/pics/a.png?size=2");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, body);
    const auto seen = server_.requests();
    // ASSERT rather than EXPECT, because the lines below index seen[0] and must not run on an
    // empty list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].host, "images.example.com");
    EXPECT_EQ(seen[0].accept, "image/png, image/jpeg, image/webp, image/gif");
    EXPECT_EQ(seen[0].user_agent, "lorvane-image-preview");
}

// Making a downloader costs nothing: its trust store is built by the first download that needs
// it, once, and every copy and every later download uses that same store.
TEST_F(DownloadTest, TrustIsBuiltByTheFirstDownloadOnceAndShared) {
    const ImageDownloader production = ImageDownloader::production(rt_);
    EXPECT_FALSE(production.setup().trust->built()) << "built before any download";

    const ImageDownloader downloader = loopback_downloader();
    const ImageDownloader copy = downloader;
    // Compares addresses, not contents: a copy has to point at the very same setup, or each copy
    // would build a trust store of its own.
    EXPECT_EQ(&copy.setup(), &downloader.setup());
    EXPECT_FALSE(downloader.setup().trust->built());

    server_.route("/a.png", http_ok(bytes_of(10)));
    auto first = download_with(downloader, kBase + "/a.png");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(downloader.setup().trust->built());
    // Kept only to compare identity after the second download. The downloader's setup still owns
    // the store.
    const net::TlsClientConfig* store = downloader.setup().trust->get().get();
    ASSERT_NE(store, nullptr);
    // The one extra anchor is the test CA from extra_ca_file, added to the built-in roots rather
    // than replacing them.
    EXPECT_EQ(store->anchor_count(), net::kBuiltinRootCount + 1);

    auto second = download_with(copy, kBase + "/a.png");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(copy.setup().trust->get().get(), store) << "a second store was built";
}

TEST_F(DownloadTest, RedirectChains) {
    // Each Location is resolved against the address that sent it: "b/c" from /a.png gives /b/c,
    // "/d/../e?x=1" collapses to /e?x=1, and "//images.example.com/final.jpg#frag" takes over
    // https and loses its fragment before the request. The hops /b/c and /e need no image
    // extension, although a first link does.
    const Bytes body = bytes_of(1000);
    // Relative, absolute, scheme-relative and extensionless hops, three redirects in all.
    server_.route("/a.png", http_redirect(301, "b/c"));
    server_.route("/b/c", http_redirect(302, kBase + "/d/../e?x=1"));
    server_.route("/e?x=1", http_redirect(307, "//images.example.com/final.jpg#frag"));
    server_.route("/final.jpg", http_ok(body));
    auto r = download(kBase + "/a.png");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, body);
    EXPECT_EQ(targets(), (std::vector<std::string>{"/a.png", "/b/c", "/e?x=1", "/final.jpg"}));
}

struct RedirectCase {
    std::string name;
    int status;
    // When this is empty the response carries no Location header at all, which is a different case
    // from a header with an empty value.
    std::optional<std::string> location;
    std::string expected;
    // How many requests the case adds to the server's count, not the running total.
    std::size_t requests;
};

TEST_F(DownloadTest, RedirectRefusals) {
    // The slash and 2,048 letters make 2,049 bytes. Every character is valid in a path, so only
    // the length can cause the refusal.
    const std::string long_location = "/" + std::string(2048, 'a');
    const std::vector<RedirectCase> cases = {
        {"304 without Location", 304, std::nullopt, "Image redirect has no valid destination", 1},
        {"byte above 0x7E", 302, "/caf\xC3\xA9.png", "Image redirect has no valid destination", 1},
        {"a space", 302, "/a b.png", "Invalid image redirect", 1},
        {"a tab", 302, "/a\tb.png", "Invalid image redirect", 1},
        {"2,049 bytes", 302, long_location, "Invalid image redirect", 1},
        {"http", 302, "http://images.example.com/x.png",
         "Image previews require HTTPS on port 443 without credentials", 1},
        {"another port", 302, "https://images.example.com:8443/x.png",
         "Image previews require HTTPS on port 443 without credentials", 1},
        {"credentials", 302, "https://user:pw@images.example.com/x.png",
         "Image previews require HTTPS on port 443 without credentials", 1},
        {"private literal", 302, "https://10.0.0.1/x.png",
         "Nonpublic image addresses are not allowed", 1},
        {"single label", 302, "https://intranet/x.png", "Local image addresses are not allowed", 1},
        // Judged at the next hop, where its address is looked up; no connection is made.
        {"private by lookup", 302, "https://private.example.com/x.png",
         "Image server resolves to a nonpublic address", 1},
        {"unresolvable", 302, "https://nowhere.example.com/x.png", "Could not resolve image server",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRoute route;
        route.status = c.status;
        if (c.location) route.headers.emplace_back("Location", *c.location);
        // The case's index in the vector gives each case its own route, "/0.png" for the first.
        // This works only while c is a reference into cases, since a copy would have an unrelated
        // address. The extension is needed for the first link to be accepted.
        const std::string target = "/" + std::to_string(&c - cases.data()) + ".png";
        server_.route(target, route);
        // The server is shared by all cases, so each one is judged by the difference from this
        // count.
        const std::size_t before = server_.requests().size();
        auto r = download(kBase + target);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(server_.requests().size() - before, c.requests);
    }
    // One connection per case, twelve in all: each first link connected, and no refused
    // destination was contacted.
    EXPECT_EQ(server_.connections(), cases.size());
}

TEST_F(DownloadTest, AFourthRedirectIsRefusedAfterFourRequests) {
    server_.route("/0.png", http_redirect(302, "/1"));
    server_.route("/1", http_redirect(302, "/2"));
    server_.route("/2", http_redirect(302, "/3"));
    server_.route("/3", http_redirect(302, "/4.png"));
    // The last target exists and would succeed, so the error can come only from the redirect
    // limit. The answer from /3 is the fourth redirect; it is received but not followed, so /4.png
    // is missing from the targets below.
    server_.route("/4.png", http_ok(bytes_of(10)));
    auto r = download(kBase + "/0.png");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Image link redirects too many times");
    EXPECT_EQ(targets(), (std::vector<std::string>{"/0.png", "/1", "/2", "/3"}));
}

TEST_F(DownloadTest, StatusCodes) {
    server_.route("/missing.png", [] {
        HttpRoute r = http_ok(bytes_of(50));
        r.status = 404;
        return r;
    }());
    auto missing = download(kBase + "/missing.png");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Image server returned 404");

    // A 204 counts as success with zero bytes. The downloader does not judge whether the body is
    // an image; that is left to the decoder, as the second half of the test shows.
    HttpRoute empty;
    empty.status = 204;
    server_.route("/empty.png", empty);
    auto no_content = download(kBase + "/empty.png");
    ASSERT_TRUE(no_content.ok()) << no_content.error();
    EXPECT_TRUE(no_content->empty());
    // The empty body reaches the decoder, which refuses it.
    auto permits = make_decode_permits(rt_);
    auto decoded = runtime::block_on(
        rt_, download_image(loopback_downloader(), permits, kBase + "/empty.png"));
    ASSERT_FALSE(decoded.ok());
    // Compared with the decoder's own answer for empty input, so the test holds even if the
    // wording of that error changes.
    EXPECT_EQ(decoded.error(), decode_image_bytes({}).error());
}

TEST_F(DownloadTest, SizeCap) {
    // The limit is inclusive: exactly MAX_DOWNLOAD_BYTES passes and one byte more is refused.
    const Bytes exact = bytes_of(MAX_DOWNLOAD_BYTES);
    Bytes over = bytes_of(MAX_DOWNLOAD_BYTES + 1);
    server_.route("/exact.png", http_ok(exact));
    HttpRoute exact_chunked = http_ok(exact);
    // Chunked framing announces no total length, so the client can find an oversized body only by
    // counting while it reads.
    exact_chunked.framing = HttpRoute::Framing::Chunked;
    server_.route("/exact-chunked.png", exact_chunked);
    HttpRoute over_chunked = http_ok(over);
    over_chunked.framing = HttpRoute::Framing::Chunked;
    server_.route("/over-chunked.png", over_chunked);
    // Announces one byte too many: refused from the head, before the body is read.
    HttpRoute announced = http_ok(bytes_of(10));
    announced.content_length = MAX_DOWNLOAD_BYTES + 1;
    announced.stall_after_head = true;
    server_.route("/announced.png", announced);

    for (const std::string target : {"/exact.png", "/exact-chunked.png"}) {
        SCOPED_TRACE(target);
        auto r = download(kBase + target);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, exact);
    }
    for (const std::string target : {"/over-chunked.png", "/announced.png"}) {
        SCOPED_TRACE(target);
        auto r = download(kBase + target);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Image exceeds the 5 MiB download limit");
    }
}

TEST_F(DownloadTest, StallAfterTheHeadTimesOutOnTheTestClockAndClosesTheConnection) {
    route_stall();
    auto task =
        runtime::spawn(rt_, download_image_bytes(loopback_downloader(), kBase + "/stall.png",
                                                 std::string(PREVIEW_ACCEPT), false));
    // The clock must not move before the server has sent the head. Otherwise the limit could
    // expire during the connect or the handshake, and the test would no longer cover a stalled
    // body.
    ASSERT_TRUE(pump_until([&] { return server_.heads_sent() == 1; }));
    // Let the client take the head; nothing ends before the limit.
    pump_for(100ms);
    // Stopping 1 ms short and then adding that 1 ms pins the limit exactly. The clock has stood
    // still since the task was spawned, so the whole limit is still ahead here.
    rt_.advance(DOWNLOAD_TIME_LIMIT - 1ms);
    EXPECT_FALSE(task.is_finished());
    rt_.advance(1ms);
    EXPECT_EQ(outcome(task), "Image download timed out");
    EXPECT_TRUE(pump_until([&] { return server_.closed_by_client() == 1; }));
}

TEST_F(DownloadTest, PreviewOfAStallSaysDownloadTimedOutWhenBothLimitsFallTogether) {
    route_stall();
    auto permits = make_decode_permits(rt_);
    auto task =
        runtime::spawn(rt_, fetch_preview(loopback_downloader(), permits, kBase + "/stall.png"));
    ASSERT_TRUE(pump_until([&] { return server_.heads_sent() == 1; }));
    // A single step makes the download's limit and the preview's limit due together. The message
    // has to be the download's own, which tells the user more precisely what went wrong.
    rt_.advance(PREVIEW_TIME_LIMIT);
    EXPECT_EQ(outcome(task), "Image download timed out");
}

TEST_F(DownloadTest, AConnectionThatHangsFailsAfterFiveSeconds) {
    // With its backlog full the listener completes no further connections, so the client's connect
    // neither succeeds nor is refused. Some kernels accept anyway, and the test is then skipped,
    // because there would be no hang to measure.
    test::FullBacklogListener listener;
    if (!listener.full()) GTEST_SKIP() << "the kernel kept accepting";
    // Kept in a variable because the test watches its trust store. The task gets a copy, but
    // copies share one setup, so built() turns true here as well.
    const ImageDownloader downloader =
        ImageDownloader::with_seam(rt_, loopback_seam(listener.port()));
    auto task = runtime::spawn(rt_, download_image_bytes(downloader, kBase + "/a.png",
                                                         std::string(PREVIEW_ACCEPT), false));
    // The connect's deadline starts once the trust store, built by this first download, is ready.
    ASSERT_TRUE(pump_until([&] { return downloader.setup().trust->built(); }));
    // Gives the client real time to start the connect after the store is ready, so its deadline is
    // set before the clock moves.
    pump_for(100ms);
    ASSERT_FALSE(task.is_finished());
    rt_.advance(CONNECT_TIME_LIMIT - 1ms);
    // Lets a task that ended too early show itself before the check below.
    pump_for(20ms);
    ASSERT_FALSE(task.is_finished());
    rt_.advance(1ms);
    // A connect that runs out of time is reported as a general failure; the "timed out" text
    // belongs to the limit on the whole download.
    EXPECT_EQ(outcome(task), "Image download failed");
}

TEST_F(DownloadTest, AbortingADownloadClosesItsConnectionAtOnce) {
    route_stall();
    auto task =
        runtime::spawn(rt_, download_image_bytes(loopback_downloader(), kBase + "/stall.png",
                                                 std::string(PREVIEW_ACCEPT), false));
    ASSERT_TRUE(pump_until([&] { return server_.heads_sent() == 1; }));
    task.abort();
    ASSERT_TRUE(pump_until([&] { return task.is_finished(); }));
    // No clock moved: the connection went with the aborted task.
    EXPECT_TRUE(pump_until([&] { return server_.closed_by_client() == 1; }));
}

TEST_F(DownloadTest, AddressChecksHappenBeforeAnyConnection) {
    struct Case {
        std::string link;
        std::string expected;
    };
    // The production address rule: loopback and private addresses are both refused.
    for (const Case& c : std::vector<Case>{
             {"https://private.example.com/a.png", "Image server resolves to a nonpublic address"},
             {"https://images.example.com/a.png", "Image server resolves to a nonpublic address"},
             {"https://empty.example.com/a.png", "Image server resolves to a nonpublic address"},
             {"https://nowhere.example.com/a.png", "Could not resolve image server"},
             {"https://images.example.com/a",
              "Preview requires a direct PNG, JPEG, WebP, or GIF link"},
             {"https://127.0.0.1/a.png", "Nonpublic image addresses are not allowed"},
         }) {
        SCOPED_TRACE(c.link);
        auto r = download_with(production_policy_downloader(), c.link);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.expected);
    }
    // One private address among allowed ones refuses the whole link.
    auto mixed = download("https://mixed.example.com/a.png");
    ASSERT_FALSE(mixed.ok());
    EXPECT_EQ(mixed.error(), "Image server resolves to a nonpublic address");
    // Covers all seven links of this test, including those whose host does resolve to the server's
    // address.
    EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(DownloadTest, OnlyOurRootsAreTrusted) {
    server_.route("/a.png", http_ok(bytes_of(10)));
    DownloadSeam seam = loopback_seam(server_.port());
    // Only the test CA is removed; the address and port still lead to the server. The failure
    // therefore comes from the certificate, and since the handshake precedes HTTP, the server sees
    // no request.
    seam.extra_ca_file.reset();
    auto r = download_with(ImageDownloader::with_seam(rt_, seam), kBase + "/a.png");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Image download failed");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadTest, ProxyEnvironmentVariablesHaveNoEffect) {
    const Bytes body = bytes_of(500);
    server_.route("/a.png", http_ok(body));
    const std::vector<std::string> names = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                            "http_proxy", "https_proxy", "all_proxy"};
    for (const auto& n : names)
        ::setenv(n.c_str(), "http://127.0.0.1:9", 1);  // nothing listens there
    auto r = download(kBase + "/a.png");
    // Cleared before the first ASSERT, because a failing ASSERT returns from the test at once and
    // the variables would stay set for later tests in this process.
    for (const auto& n : names)
        ::unsetenv(n.c_str());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, body);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/a.png");
}

TEST_F(DownloadTest, GifOnlyRuleOnEveryHop) {
    const Bytes gif = bytes_of(300);
    server_.route("/ok/a.gif", http_redirect(302, "/ok/b.gif"));
    server_.route("/ok/b.gif", http_ok(gif));
    // Each of these two redirects breaks one half of the rule: this one keeps a .gif path but
    // leaves the GIPHY host, the next one keeps the host but points to a .png.
    server_.route("/away/a.gif", http_redirect(302, kBase + "/b.gif"));
    server_.route("/png/a.gif", http_redirect(302, "/b.png"));

    auto ok = download(kGifBase + "/ok/a.gif", true, std::string(GIF_ACCEPT));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, gif);
    for (const auto& r : server_.requests())
        EXPECT_EQ(r.accept, "image/gif");

    for (const std::string& link :
         {kGifBase + "/away/a.gif", kGifBase + "/png/a.gif", kBase + "/ok/a.gif"}) {
        SCOPED_TRACE(link);
        auto r = download(link, true, std::string(GIF_ACCEPT));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "GIF download requires an HTTPS GIPHY GIF URL");
    }
    // The refused first link made no request; the two refused redirects one each.
    EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(DownloadTest, DownloadedPngAndJpegDecode) {
    const RgbaImage image = fixtures::pattern(64, 48);
    server_.route("/p.png", http_ok(fixtures::encode_png(image)));
    server_.route("/j.jpg", http_ok(fixtures::encode_jpeg(image)));
    auto permits = make_decode_permits(rt_);
    for (const std::string target : {"/p.png", "/j.jpg"}) {
        SCOPED_TRACE(target);
        auto r =
            runtime::block_on(rt_, download_image(loopback_downloader(), permits, kBase + target));
        ASSERT_TRUE(r.ok()) << r.error();
        // get_if gives null when the value holds another alternative, so this also checks that a
        // single picture is not decoded as an animation. Only the size is compared, because JPEG
        // is lossy and its pixels would not match exactly.
        const auto* still = std::get_if<DecodedImage::Still>(&r->value);
        ASSERT_NE(still, nullptr);
        EXPECT_EQ(still->image.width, 64u);
        EXPECT_EQ(still->image.height, 48u);
    }
}

TEST_F(DownloadTest, BoundDownloadIsTheSameProcedure) {
    server_.route("/x/a.gif", http_ok(bytes_of(20)));
    // The bound function keeps its downloader and takes only link, accept and gif_only. The GIPHY
    // link with gif_only set shows that these arguments reach the download in the right order.
    DownloadImageBytes fn = bind_download(loopback_downloader());
    auto r = runtime::block_on(rt_, fn(kGifBase + "/x/a.gif", std::string(GIF_ACCEPT), true));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, bytes_of(20));
}

}  // namespace
}  // namespace lorvane::images
