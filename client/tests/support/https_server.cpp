/*
 * Answers each TLS connection with one scripted HTTP response and then ends it. The connection
 * script reads the request head, records what it parsed, looks up a route by exact target and
 * sends head and body as that route prescribes. The mutex guards the routes, the request list and
 * the counters, which the connection threads share with the test; it is never held while sending
 * or waiting.
 */
#include "support/https_server.hpp"

#include <algorithm>
#include <string_view>

#include "lorvane/common/ascii.hpp"

namespace lorvane::test {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The request head: up to the blank line, at most 64 KiB.
std::optional<std::string> read_head(ServerConnection& c) {
    std::string head;
    // The whole head is searched again after each read because the blank line may be split between
    // two chunks. A connection that ends first gives nullopt, and serve then drops it without
    // recording a request.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > 65536) return std::nullopt;
        auto chunk = c.read_some(4096);
        if (chunk.empty()) return std::nullopt;
        head.append(chunk.begin(), chunk.end());
    }
    return head.substr(0, head.find("\r\n\r\n"));
}

HttpRequestSeen parse_request(const std::string& head) {
    HttpRequestSeen seen;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    seen.method = first.substr(0, sp1);
    // For "GET /a.png HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4.
    seen.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos && line_end + 2 < head.size()) {
        const std::size_t start = line_end + 2;
        // The head arrives without its closing blank line, so the last header has no line break
        // after it; npos then takes the rest of the text and ends the loop.
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = ascii_lowered(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        // A value of blanks only gives npos here, which erases all of it and leaves an empty
        // string.
        value.erase(0, value.find_first_not_of(' '));
        if (name == "host") seen.host = value;
        if (name == "accept") seen.accept = value;
        if (name == "user-agent") seen.user_agent = value;
    }
    return seen;
}

char hex_digit(unsigned v) {
    return "0123456789abcdef"[v & 0xF];
}

// Lowercase hex without leading zeros, built from the lowest digit up: 300 gives "c", "2c", then
// "12c". The loop body runs once even for 0, which gives "0".
std::string hex(std::size_t n) {
    std::string out;
    do {
        out.insert(out.begin(), hex_digit(static_cast<unsigned>(n)));
        n >>= 4;
    } while (n != 0);
    return out;
}

}  // namespace

HttpRoute http_ok(std::vector<std::uint8_t> body) {
    HttpRoute r;
    r.body = std::move(body);
    return r;
}

HttpRoute http_redirect(int status, std::string location) {
    HttpRoute r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

HttpsTestServer::HttpsTestServer()
    : server_([] {
          TlsTestServer::Options o;
          o.cert = test_pki().web;
          return o;
      }()) {
    // The script keeps a pointer to this object, so the object must stay at its address while the
    // server runs.
    server_.set_default_script([this](ServerConnection& c) { serve(c); });
}

void HttpsTestServer::route(std::string target, HttpRoute route) {
    std::lock_guard lock(mutex_);
    // Setting a target again replaces its route for later requests; a response already under way
    // keeps its own copy.
    routes_[std::move(target)] = std::move(route);
}

std::vector<HttpRequestSeen> HttpsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpsTestServer::closed_by_client() const {
    std::lock_guard lock(mutex_);
    return closed_by_client_;
}

std::size_t HttpsTestServer::heads_sent() const {
    std::lock_guard lock(mutex_);
    return heads_sent_;
}

void HttpsTestServer::serve(ServerConnection& c) {
    if (!c.handshake()) return;
    const auto head = read_head(c);
    if (!head) return;
    HttpRequestSeen seen = parse_request(*head);
    HttpRoute route;
    route.status = 404;
    {
        std::lock_guard lock(mutex_);
        // Recorded before anything is sent, so a client that has received any of the response can
        // already find its request in requests().
        requests_.push_back(seen);
        auto it = routes_.find(seen.target);
        if (it != routes_.end()) route = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(route.status) + " Scripted\r\n";
    for (const auto& [name, value] : route.headers)
        out += name + ": " + value + "\r\n";
    if (route.framing == HttpRoute::Framing::Chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (route.status != 204 && route.status != 304) {
        // An announced length does not change what is sent: a 10-byte body announced as 1000 sends
        // 10 bytes and then closes, which the client sees as a cut-off body.
        out +=
            "Content-Length: " + std::to_string(route.content_length.value_or(route.body.size())) +
            "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!c.send_raw(as_bytes(out))) return;
    {
        std::lock_guard lock(mutex_);
        // Counted only once the head was sent successfully, and before a stall begins, so a test
        // can wait for this count to know that the head is out.
        ++heads_sent_;
    }
    if (route.stall_after_head) {
        // The wait is limited to 60 seconds, and a client that stays connected longer is not
        // counted. The body is never sent on this path.
        if (c.wait_closed(std::chrono::seconds(60))) {
            std::lock_guard lock(mutex_);
            ++closed_by_client_;
        }
        return;
    }
    const std::span<const std::uint8_t> body(route.body);
    if (route.framing == HttpRoute::Framing::Chunked) {
        constexpr std::size_t kChunk = 65536;
        // A body of 150000 bytes goes out as chunks of 65536, 65536 and 18928. An empty body skips
        // the loop, leaving just the zero-size chunk that ends the message.
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            const auto part = body.subspan(at, std::min(kChunk, body.size() - at));
            if (!c.send_raw(as_bytes(hex(part.size()) + "\r\n")) || !c.send_raw(part) ||
                !c.send_raw(as_bytes("\r\n"))) {
                return;
            }
        }
        if (!c.send_raw(as_bytes("0\r\n\r\n"))) return;
    } else if (!body.empty() && !c.send_raw(body)) {
        return;
    }
    // Reached only after a complete send, so the TLS closing alert marks a deliberate end; the
    // early returns above leave it out.
    c.close_notify();
}

}  // namespace lorvane::test
