/*
 * Fetches one HTTPS image link with curl, driven by the runtime's asio loop. image_http_client
 * finds the addresses, refuses the link unless they are all allowed, then configures and starts an
 * HttpTransfer and waits for the response head. HttpResponse then shares the transfer, and curl
 * holds the body back until read_body supplies a sink. curl asks for socket and timer events
 * through on_socket and on_timer, the events return through act, and collect wakes the waiting
 * coroutines. The transfer must be owned by a shared_ptr, as its handlers hold weak references.
 */
#include "image_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cstring>
#include <map>

#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "lorvane/runtime/wait.hpp"

namespace lorvane::images {

namespace detail {

// getaddrinfo blocks its thread, so this belongs on the blocking pool. The order of the answers is
// kept, repeats are dropped, and the list is empty when no entry is IPv4 or IPv6.
Result<std::vector<IpAddress>> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) {
        return err(download_text::kResolveFailed);
    }
    std::vector<IpAddress> out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        IpAddress address;
        if (a->ai_family == AF_INET) {
            Ipv4Address v4;
            std::memcpy(v4.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
            address = v4;
        } else if (a->ai_family == AF_INET6) {
            Ipv6Address v6;
            std::memcpy(v6.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
            address = v6;
        } else {
            continue;
        }
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    ::freeaddrinfo(found);
    return out;
}

}  // namespace detail

namespace {

std::string address_text(const IpAddress& address, bool brackets) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) {
        ::inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
        return buf;
    }
    ::inet_ntop(AF_INET6, std::get<Ipv6Address>(address).data(), buf, sizeof buf);
    return brackets ? "[" + std::string(buf) + "]" : std::string(buf);
}

std::optional<IpAddress> from_sockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        Ipv4Address v4;
        std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        return v4;
    }
    if (sa->sa_family == AF_INET6) {
        Ipv6Address v6;
        std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return v6;
    }
    return std::nullopt;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// curl_slist_append returns the head of the list, which is the same pointer once the list is not
// empty. The owner must let go first, or reset would free the list it is about to hold. On failure
// the old list stays owned.
bool append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
}

}  // namespace

// One request on its own multi handle (its own connection and name caches), on the runtime's
// io_context. Every callback runs on the runtime thread, inside curl_multi_socket_action.
class HttpTransfer : public std::enable_shared_from_this<HttpTransfer> {
public:
    explicit HttpTransfer(runtime::Runtime& rt) : rt_(rt), timer_(rt.io_context()) {}
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    bool configure(const detail::DownloadSetup& setup, const PreviewLink& link,
                   const std::vector<IpAddress>& addresses, const std::string& accept);
    void start();
    // Lets the body flow into `sink` (nullptr: stop taking it).
    void set_sink(BodySink sink);

    bool connected() const { return connected_; }
    bool head_complete() const { return reader_.complete(); }
    bool finished() const { return finished_; }
    CURLcode result() const { return result_; }
    const ResponseHead& head() const { return reader_.head(); }
    const std::optional<std::string>& sink_error() const { return sink_error_; }
    runtime::WaitList& changed() { return changed_; }
    runtime::Runtime& runtime() const { return rt_; }

private:
    // The asio side of one curl socket. curl owns the descriptor and sd only waits on it. what
    // holds curl's latest request, reading and writing tell whether a wait is pending, and active
    // turns false once the watch is released.
    struct Watch {
        Watch(asio::io_context& io, int fd) : sd(io, fd) {}
        asio::posix::stream_descriptor sd;
        int what = 0;
        bool reading = false;
        bool writing = false;
        bool active = true;
    };

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*);
    static int on_timer(CURLM*, long ms, void* self);
    static std::size_t on_header(char* data, std::size_t, std::size_t n, void* self);
    static std::size_t on_write(char* data, std::size_t, std::size_t n, void* self);
    static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address);
    static int on_prereq(void* self, char*, char*, int, int);
    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* self);

    void arm(const std::shared_ptr<Watch>& watch, curl_socket_t fd);
    void act(curl_socket_t fd, int flags);
    void collect();
    void release(std::map<curl_socket_t, std::shared_ptr<Watch>>::iterator it);

    runtime::Runtime& rt_;
    asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    bool added_ = false;
    // Set first in the destructor, where curl may still call on_socket and on_timer: they then
    // start no new waits.
    bool closing_ = false;
    // curl keeps pointers to these lists instead of copying them, so they must live until the easy
    // handle is cleaned up.
    Slist resolve_;
    Slist headers_;
    Slist connect_to_;
    std::string url_;
    std::vector<IpAddress> allowed_;
    net::SharedTlsConfig tls_;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    runtime::WaitList changed_;

    ResponseHeadReader reader_;
    bool connected_ = false;
    bool finished_ = false;
    bool paused_ = false;
    CURLcode result_ = CURLE_OK;
    BodySink sink_;
    std::optional<std::string> sink_error_;
};

// The easy handle leaves the multi handle before either is cleaned up, as curl requires. Both are
// gone before the members are destroyed, so the lists and tls_ outlast curl's use of them. The
// null tests cover a configure that failed early.
HttpTransfer::~HttpTransfer() {
    closing_ = true;
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    // Watches still left give up their descriptors without closing them: the sockets belong to
    // curl, and closing a number twice could hit a descriptor opened since.
    while (!watches_.empty())
        release(watches_.begin());
    timer_.cancel();
}

bool HttpTransfer::configure(const detail::DownloadSetup& setup, const PreviewLink& link,
                             const std::vector<IpAddress>& addresses, const std::string& accept) {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) return false;
    tls_ = setup.trust->get();
    if (!tls_) return false;
    allowed_ = addresses;
    url_ = link.text;

    // The host name, with and without its trailing dots, pinned to the checked addresses on the
    // port actually connected to: curl never looks the name up itself.
    const std::string port = std::to_string(setup.connect_port);
    // An address literal needs no lookup, so only a domain is pinned. With port 443 and one
    // address of each kind an entry reads "example.com:443:a,[b]"; a host written with a trailing
    // dot gets a second entry under that spelling.
    if (link.host_kind == HostKind::Domain) {
        std::string list;
        for (const IpAddress& a : addresses)
            list += (list.empty() ? "" : ",") + address_text(a, true);
        std::string bare = link.host;
        while (!bare.empty() && bare.back() == '.')
            bare.pop_back();
        if (!append(resolve_, bare + ":" + port + ":" + list)) return false;
        if (bare != link.host && !append(resolve_, link.host + ":" + port + ":" + list)) {
            return false;
        }
    }
    // The empty third field keeps the host and changes just the port, so the URL and the name
    // checked in the certificate stay as they are. The pinned entries above must use this same
    // port to match.
    if (setup.connect_port != HTTPS_PORT &&
        !append(connect_to_, link.url_host() + ":443::" + port)) {
        return false;
    }
    if (!append(headers_, "Accept: " + accept)) return false;

    bool ok = true;
    // One refused option makes configure return false, so no request goes out with a restriction
    // left unset. Redirects are off in curl, so a 3xx head comes back to the caller, where the new
    // target can be judged first.
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str()));
    set(curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L));
    // No proxy: neither configured nor from the environment.
    set(curl_easy_setopt(easy_, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*"));
    set(curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L));
    set(curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L));
    if (resolve_) set(curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_.get()));
    if (connect_to_) set(curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_.get()));
    set(curl_easy_setopt(easy_, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str()));
    set(curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_.get()));
    // Our roots only: no bundle file or folder of the system, the store replaced in on_ssl_ctx.
    set(curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(easy_, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2));
    set(curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &HttpTransfer::on_ssl_ctx));
    set(curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this));
    set(curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &HttpTransfer::on_open_socket));
    set(curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this));
    set(curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &HttpTransfer::on_prereq));
    set(curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this));
    set(curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header));
    set(curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this));
    set(curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_write));
    set(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this));
    if (curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpTransfer::on_socket) != CURLM_OK ||
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this) != CURLM_OK ||
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpTransfer::on_timer) != CURLM_OK ||
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this) != CURLM_OK) {
        return false;
    }
    return ok;
}

// Adding the handle makes curl ask for a timer through on_timer, and its expiry begins the work,
// so nothing is sent before the loop runs. A failed add is recorded as a finished transfer, so
// waiters end instead of hanging.
void HttpTransfer::start() {
    added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    if (!added_) {
        finished_ = true;
        result_ = CURLE_FAILED_INIT;
        changed_.notify_all();
    }
}

void HttpTransfer::set_sink(BodySink sink) {
    sink_ = std::move(sink);
    if (sink_ && paused_ && !finished_) {
        // Cleared before curl_easy_pause, which may call on_write right away with the held data.
        // For the same reason sink_ is assigned first.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        collect();
    }
}

void HttpTransfer::act(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    collect();
}

// Picks up the final result and wakes waiters even when nothing finished; they test their own
// condition again. result_ means something only once finished_ is true.
void HttpTransfer::collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
            finished_ = true;
            result_ = m->data.result;
        }
    }
    changed_.notify_all();
}

// Starts the waits curl currently wants, at most one per direction. A handler holds the transfer
// weakly, so a pending wait does not keep it alive, but shares the watch, whose flags a cancelled
// wait still touches.
void HttpTransfer::arm(const std::shared_ptr<Watch>& watch, curl_socket_t fd) {
    std::weak_ptr<HttpTransfer> self = weak_from_this();
    auto ready = [self, watch, fd](bool read) {
        return [self, watch, fd, read](std::error_code ec) {
            (read ? watch->reading : watch->writing) = false;
            // active is needed besides ec: a wait may already have succeeded when the watch was
            // released, and fd may by then name another socket.
            if (ec || !watch->active) return;
            auto t = self.lock();
            if (!t || t->closing_) return;
            t->act(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            // An asio wait fires once while curl only reports changes, so the wait is renewed
            // here. act may have removed the socket, hence the second look at active. A direction
            // curl no longer wants is not renewed.
            if (watch->active) t->arm(watch, fd);
        };
    };
    if ((watch->what & CURL_POLL_IN) != 0 && !watch->reading) {
        watch->reading = true;
        watch->sd.async_wait(asio::posix::descriptor_base::wait_read, ready(true));
    }
    if ((watch->what & CURL_POLL_OUT) != 0 && !watch->writing) {
        watch->writing = true;
        watch->sd.async_wait(asio::posix::descriptor_base::wait_write, ready(false));
    }
}

// active is cleared first, so handlers already queued do nothing.
void HttpTransfer::release(std::map<curl_socket_t, std::shared_ptr<Watch>>::iterator it) {
    it->second->active = false;
    // Gives the descriptor back to curl, which closes it; pending waits end as cancelled.
    (void)it->second->sd.release();
    watches_.erase(it);
}

int HttpTransfer::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* t = static_cast<HttpTransfer*>(self);
    auto it = t->watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it != t->watches_.end()) t->release(it);
        return 0;
    }
    if (it == t->watches_.end()) {
        try {
            it = t->watches_.emplace(fd, std::make_shared<Watch>(t->rt_.io_context(), fd)).first;
        } catch (const std::system_error&) {
            // An exception must not pass through curl's C code; -1 makes curl give up instead.
            return -1;
        }
    }
    it->second->what = what;
    if (!t->closing_) t->arm(it->second, fd);
    return 0;
}

// A new request replaces the pending timer, and a negative ms just cancels it.
int HttpTransfer::on_timer(CURLM*, long ms, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    t->timer_.cancel();
    if (ms < 0 || t->closing_) return 0;
    // curl's own scheduling (not one of our limits): real time on the io_context.
    t->timer_.expires_after(std::chrono::milliseconds(ms));
    // Even ms = 0 goes through the loop, because curl must not be entered again from inside one of
    // its callbacks.
    t->timer_.async_wait([weak = t->weak_from_this()](std::error_code ec) {
        if (ec) return;
        auto t = weak.lock();
        if (t && !t->closing_) t->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

// curl passes one whole header line per call, n bytes long, which is what feed expects. Returning
// anything but n would fail the transfer.
std::size_t HttpTransfer::on_header(char* data, std::size_t, std::size_t n, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    if (t->reader_.feed(std::string_view(data, n))) t->changed_.notify_all();
    return n;
}

std::size_t HttpTransfer::on_write(char* data, std::size_t, std::size_t n, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    if (!t->sink_) {
        // Nobody takes the body yet: curl keeps it until set_sink.
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    auto taken = t->sink_({reinterpret_cast<const std::uint8_t*>(data), n});
    if (!taken) {
        // Kept apart from curl's result, which would only say that writing failed; read_body
        // reports this text first.
        t->sink_error_ = std::move(taken.error());
        return 0;  // curl ends the transfer
    }
    return n;
}

curl_socket_t HttpTransfer::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<HttpTransfer*>(self);
    // A second line behind the pinning: only the addresses that were checked.
    const auto ip = from_sockaddr(&address->addr);
    if (!ip || std::find(t->allowed_.begin(), t->allowed_.end(), *ip) == t->allowed_.end()) {
        return CURL_SOCKET_BAD;
    }
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// curl calls this once the connection is up, TLS included, and before it sends the request. From
// then on the connect limit in image_http_client no longer applies.
int HttpTransfer::on_prereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<HttpTransfer*>(self);
    t->connected_ = true;
    t->changed_.notify_all();
    return CURL_PREREQFUNC_OK;
}

// Runs before the handshake. The set1 call takes its own reference to the store, so tls_ keeps its
// share and curl can free the context as usual.
CURLcode HttpTransfer::on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    X509_STORE* roots = SSL_CTX_get_cert_store(t->tls_->native());
    if (roots == nullptr) return CURLE_SSL_CERTPROBLEM;
    // Whatever curl loaded is replaced: the built-in roots (plus a test's CA) and nothing else.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
    return CURLE_OK;
}

// ---- waiting on a transfer ------------------------------------------------------------------

namespace {

// Ready when `done` holds for the transfer.
struct TransferBranch {
    using Output = runtime::Ready;
    std::shared_ptr<HttpTransfer> transfer;
    bool (*done)(const HttpTransfer&);
    void watch(runtime::WaitSet& ws) const { ws.watch(transfer->changed(), transfer); }
    bool ready() const { return done(*transfer); }
    Output take() { return {}; }
};

// The end counts too, or a failed connection would leave the wait for the head running until a
// deadline.
bool head_or_end(const HttpTransfer& t) {
    return t.head_complete() || t.finished();
}
bool ended(const HttpTransfer& t) {
    return t.finished();
}

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<HttpTransfer> transfer,
                           std::optional<runtime::Instant> deadline)
    : transfer_(std::move(transfer)), deadline_(deadline) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

const ResponseHead& HttpResponse::head() const {
    return transfer_->head();
}

asio::awaitable<Result<void>> HttpResponse::read_body(BodySink sink) {
    // Keeps the transfer alive through the wait, after which no member of the response is read.
    auto t = transfer_;
    runtime::Runtime& rt = t->runtime();
    // The sink may refer to the caller's frame: never called once this read has ended.
    struct DropSink {
        HttpTransfer& t;
        ~DropSink() { t.set_sink(nullptr); }
    } drop{*t};
    t->set_sink(std::move(sink));
    const bool limited = deadline_.has_value();
    const runtime::Instant until = deadline_.value_or(runtime::Instant{});
    auto r = co_await runtime::select(rt, runtime::fixed_order, TransferBranch{t, ended},
                                      runtime::when(limited, runtime::on_deadline(rt, until)));
    if (r.index() == 1) co_return err(download_text::kInterrupted);
    // The sink's own error goes before curl's result, since a refused write also makes result() a
    // failure.
    if (t->sink_error()) co_return err(*t->sink_error());
    if (t->result() != CURLE_OK) co_return err(download_text::kInterrupted);
    co_return Result<void>{};
}

// Returns once the final head is complete, with the body still to be read. The parameters are
// taken by value, so they stay valid across each co_await.
asio::awaitable<Result<HttpResponse>> image_http_client(ImageDownloader downloader,
                                                        PreviewLink link, std::string accept,
                                                        runtime::Instant stop_at) {
    runtime::Runtime& rt = downloader.runtime();
    const detail::DownloadSetup& setup = downloader.setup();
    if (link.host.empty()) co_return err(download_text::kNoHost);

    std::vector<IpAddress> addresses;
    switch (link.host_kind) {
        case HostKind::Ipv4:
            addresses.push_back(link.ipv4);
            break;
        case HostKind::Ipv6:
            addresses.push_back(link.ipv6);
            break;
        case HostKind::Domain: {
            auto lookup = runtime::spawn_blocking(
                rt, [resolve = setup.resolve, host = link.host] { return resolve(host); });
            auto found = co_await lookup.join();
            if (!found.ok() || !found->ok()) co_return err(download_text::kResolveFailed);
            addresses = std::move(found->value());
            break;
        }
    }
    // One address that is not allowed refuses the whole link, even next to allowed ones. The empty
    // list is tested apart, because all_of is true for it.
    if (addresses.empty() ||
        !std::all_of(addresses.begin(), addresses.end(), setup.address_allowed)) {
        co_return err(download_text::kNonpublicAddress);
    }

    // configure calls trust->get() on the runtime thread, so the build is done before. Its outcome
    // is not looked at here: configure fails on an empty result.
    if (!setup.trust->built()) {
        // The first download builds the trust, on the blocking pool like the lookup.
        auto build = runtime::spawn_blocking(rt, [trust = setup.trust] {
            trust->get();
            return true;
        });
        (void)co_await build.join();
    }
    auto transfer = std::make_shared<HttpTransfer>(rt);
    if (!transfer->configure(setup, link, addresses, accept)) {
        co_return err(download_text::kInitFailed);
    }
    // Both limits start after the lookup and the trust build, which therefore do not count against
    // them.
    const runtime::Instant connect_by = rt.now() + CONNECT_TIME_LIMIT;
    const runtime::Instant done_by = rt.now() + REQUEST_TIME_LIMIT;
    // A limit that ends at or after stop_at is not armed. If stop_at is 5 s away and the request
    // limit is 8 s, own_total is false and the response carries no deadline.
    const bool own_total = done_by < stop_at;
    transfer->start();
    for (;;) {
        auto r = co_await runtime::select(
            rt, runtime::fixed_order, TransferBranch{transfer, head_or_end},
            runtime::when(!transfer->connected() && connect_by < stop_at,
                          runtime::on_deadline(rt, connect_by)),
            runtime::when(own_total, runtime::on_deadline(rt, done_by)));
        if (r.index() == 0) break;
        // The connect deadline stays armed after on_prereq, as that alone does not end the select.
        // If it fires with the connection up, the next round leaves that branch out.
        if (r.index() == 1 && transfer->connected()) continue;
        co_return err(download_text::kFailed);
    }
    // The loop also ends on a transfer that finished without a full head, such as a refused
    // connection. With a full head, a failure is left for read_body to report.
    if (!transfer->head_complete()) co_return err(download_text::kFailed);
    // done_by goes along, so head and body share one limit.
    co_return HttpResponse(std::move(transfer),
                           own_total ? std::optional<runtime::Instant>(done_by) : std::nullopt);
}

}  // namespace lorvane::images
