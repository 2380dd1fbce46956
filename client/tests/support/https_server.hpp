// A scripted HTTPS server on loopback for the image download tests: one GET per connection,
// answered from a table of routes by request target. Built on the scripted TLS server (one
// thread per connection, real time, nothing shared with the client's runtime); its
// certificate carries the web names of test_pki().web.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/tls_server.hpp"

namespace lorvane::test {

struct HttpRoute {
    enum class Framing { Length, Chunked };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
    Framing framing = Framing::Length;
    // Announced instead of the body's own size (Length framing only).
    std::optional<std::uint64_t> content_length;
    // After the head: send nothing more and keep the connection open until the client closes.
    bool stall_after_head = false;
};

HttpRoute http_ok(std::vector<std::uint8_t> body);
HttpRoute http_redirect(int status, std::string location);

struct HttpRequestSeen {
    std::string method;
    std::string target;
    std::string host;
    std::string accept;
    std::string user_agent;
};

class HttpsTestServer {
public:
    HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const { return server_.port(); }
    // Unknown targets get 404 with an empty body.
    void route(std::string target, HttpRoute route);

    std::vector<HttpRequestSeen> requests() const;
    std::size_t connections() const { return server_.accepted(); }
    // Connections whose client closed while the server still held them open (stalls).
    std::size_t closed_by_client() const;
    // Heads sent so far.
    std::size_t heads_sent() const;

    void stop() { server_.stop(); }

private:
    void serve(ServerConnection& c);

    mutable std::mutex mutex_;
    std::map<std::string, HttpRoute> routes_;
    std::vector<HttpRequestSeen> requests_;
    std::size_t closed_by_client_ = 0;
    std::size_t heads_sent_ = 0;
    TlsTestServer server_;  // last: its threads stop before the routes go
};

}  // namespace lorvane::test
