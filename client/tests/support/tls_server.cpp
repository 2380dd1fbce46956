/*
 * Runs scripted TLS peers over real sockets, with one acceptor thread and one thread per accepted
 * connection. The acceptor takes the next queued script, or the default one, and hands it a
 * connection that lives exactly as long as the script's thread needs it. The sockets are
 * non-blocking, and the TLS calls retry through poll_for, which ends a wait on the deadline or on
 * the shared stop flag. A mutex guards the scripts, the thread list and the counters, and stop()
 * must join the acceptor before the script threads. A separate listener fills its own accept queue
 * so that a further connect stays pending.
 */
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "support/server_messages.hpp"

namespace lorvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// The message takes errno at the moment of the throw, so call this directly after the system call
// it judges.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("tls test server: ") + what + ": " +
                                 std::strerror(errno));
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Clamped at zero because poll takes a negative time-out as "wait for ever". Part milliseconds are
// cut off: 0.9 ms left gives 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits in slices so that a stop is noticed quickly; true when the event came, false on a stop,
// the deadline or a readable `wake` (-1 for none).
bool poll_for(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stop,
              int wake = -1) {
    for (;;) {
        if (stop.load()) return false;
        // Even with the deadline already past, one poll with a zero time-out runs, so an event
        // that is already there still counts.
        int ms = std::min(remaining_ms(deadline), 50);
        // poll ignores an entry with a negative descriptor and leaves its revents at 0, so a
        // `wake` of -1 needs no case of its own.
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        int r = ::poll(p, 2, ms);
        // Checked before the socket: when both are ready, the wake wins.
        if (r > 0 && (p[1].revents & POLLIN) != 0) return false;
        // This includes POLLERR and POLLHUP, which poll reports unasked. The caller's next socket
        // call then finds out what happened.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (r == 0 && Clock::now() >= deadline) return false;
    }
}

SSL_CTX* make_server_ctx(const CertAndKey& cert) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The memory BIO reads straight from the string without copying it, so `cert` must stay
    // unchanged until the BIO is freed.
    BIO* cbio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
    BIO_free(cbio);
    BIO* kbio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
    BIO_free(kbio);
    check(x != nullptr && key != nullptr, "certificate");
    check(SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1,
          "use certificate");
    // The context took its own references to the certificate and the key, so the local ones are
    // given back here.
    X509_free(x);
    EVP_PKEY_free(key);
    return ctx;
}

}  // namespace

// ---- ServerConnection ----

ServerConnection::ServerConnection(int fd, ssl_ctx_st* ctx, const std::atomic<bool>& stopping)
    : fd_(fd), ssl_(SSL_new(ctx)), stopping_(stopping) {
    // Non-blocking mode makes OpenSSL return WANT_READ or WANT_WRITE instead of blocking inside a
    // call, where neither the deadline nor a stop could be noticed.
    set_nonblocking(fd_);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // SSL_set_fd leaves the descriptor with the caller: SSL_free does not close it, which is why
    // the destructor does.
    SSL_set_fd(ssl_, fd_);
}

ServerConnection::~ServerConnection() {
    SSL_free(ssl_);
    // After reset() the descriptor number may already belong to another thread's socket, so it
    // must not be closed a second time.
    if (!closed_) ::close(fd_);
}

std::string ServerConnection::sni() const {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

bool ServerConnection::handshake(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        // SSL_get_error also looks at this thread's error queue. An old entry left there could
        // turn a plain WANT_READ into a fatal error.
        ERR_clear_error();
        int r = SSL_accept(ssl_);
        if (r == 1) return true;
        int e = SSL_get_error(ssl_, r);
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        // The wake descriptor is not passed on, so only the deadline or a stop cuts a handshake
        // short.
        if (events == 0 || !poll_for(fd_, events, deadline, stopping_)) return false;
    }
}

std::vector<std::uint8_t> ServerConnection::read_some(std::size_t max,
                                                      std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::vector<std::uint8_t> buf(max);
    for (;;) {
        // SSL_read is tried before any wait because OpenSSL may already hold decrypted bytes,
        // which poll on the socket cannot see.
        ERR_clear_error();
        int r = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
        if (r > 0) {
            buf.resize(static_cast<std::size_t>(r));
            return buf;
        }
        int e = SSL_get_error(ssl_, r);
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        // Neither WANT_READ nor WANT_WRITE means that the stream is over or broken. Only this path
        // sets ended_; the empty result after poll_for leaves it alone, and ended() tells the two
        // apart.
        if (events == 0) {
            ended_ = true;
            return {};
        }
        if (!poll_for(fd_, events, deadline, stopping_, wake_fd_)) return {};
    }
}

std::optional<std::vector<std::uint8_t>> ServerConnection::read_exact(
    std::size_t n, std::chrono::milliseconds limit) {
    // One deadline covers all the chunks. When it passes, the bytes gathered so far are dropped,
    // so a caller cannot resume after nullopt. With n of 0 the result is an empty vector and the
    // socket is not touched.
    auto deadline = Clock::now() + limit;
    std::vector<std::uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // read_some allocates its whole limit: asking for all that is left would clear megabytes
        // for every 16 KiB record.
        auto chunk = read_some(std::min<std::size_t>(n - out.size(), 65536), left);
        if (chunk.empty()) return std::nullopt;
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

std::optional<protocol::Frame> ServerConnection::read_frame(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    // One chunk can complete several frames or none. The extra ones wait in decoded_ and later
    // calls return them without reading, whatever their limit; with none, the loop reads on. Bytes
    // a script takes through read_some or read_exact do not reach the decoder.
    while (decoded_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto chunk = read_some(65536, left);
        if (chunk.empty()) return std::nullopt;
        auto frames = decoder_.push(chunk);
        if (!frames) {
            ended_ = true;
            return std::nullopt;
        }
        for (auto& f : *frames)
            decoded_.push_back(std::move(f));
    }
    protocol::Frame frame = std::move(decoded_.front());
    decoded_.pop_front();
    // A frame is recorded when it is handed out, not when it is decoded, so frames() leaves out
    // those still waiting in decoded_.
    recorded_.push_back(frame);
    return frame;
}

bool ServerConnection::send(const protocol::ServerMessage& message, std::uint32_t request_id) {
    return send_raw(server_frame(message, request_id));
}

bool ServerConnection::send_raw(std::span<const std::uint8_t> bytes) {
    auto deadline = Clock::now() + 30s;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ERR_clear_error();
        // After WANT_READ or WANT_WRITE, OpenSSL expects the same write again. `done` moves only
        // on success, so the retry passes the same pointer and length.
        int r = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        int e = SSL_get_error(ssl_, r);
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0 || !poll_for(fd_, events, deadline, stopping_)) return false;
    }
    return true;
}

bool ServerConnection::send_trickle(std::span<const std::uint8_t> bytes, std::size_t chunk,
                                    std::chrono::milliseconds pause) {
    // With 10 bytes and a chunk of 4 this sends 4, 4 and 2 bytes with two pauses between them.
    // `chunk` must be above 0, or `at` would never advance.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        if (at != 0) std::this_thread::sleep_for(pause);
        if (!send_raw(bytes.subspan(at, std::min(chunk, bytes.size() - at)))) return false;
    }
    return true;
}

void ServerConnection::close_notify() {
    // The alert has to go out before the write side is shut down. Draining the client's bytes
    // afterwards matters too: closing a socket with unread data makes the kernel send a reset,
    // which the client would see instead of an orderly end.
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    wait_closed(5s);
}

void ServerConnection::close_abrupt() {
    ::shutdown(fd_, SHUT_WR);
    wait_closed(5s);
}

void ServerConnection::reset() {
    // Lingering switched on with a time of zero makes close() drop unsent data and send RST
    // instead of FIN.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor and wait_closed off the closed descriptor. A script must not send or
    // read after this.
    closed_ = true;
}

bool ServerConnection::wait_closed(std::chrono::milliseconds limit) {
    // Reads below TLS from here on, taking raw records off the socket, so no TLS read can follow
    // on this connection.
    if (closed_) return true;
    auto deadline = Clock::now() + limit;
    std::uint8_t buf[16384];
    for (;;) {
        if (!poll_for(fd_, POLLIN, deadline, stopping_)) return false;
        // Plain reads: the bytes are discarded, and a half-finished record does not matter.
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) return true;
        // EAGAIN and EINTR mean only that nothing was there to read this time. Other errors, such
        // as a reset by the client, count as closed.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
}

void ServerConnection::stay_silent(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!stopping_.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
}

// ---- TlsTestServer ----

TlsTestServer::TlsTestServer() : TlsTestServer(Options{}) {}

TlsTestServer::TlsTestServer(Options options) : ipv6_(options.ipv6) {
    // A client that goes away mid-write must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = make_server_ctx(options.cert);
    listen_fd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listen_fd_ >= 0, "socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen so that accepted sockets inherit the size from the start of their TCP
    // handshake, when the window is negotiated.
    if (options.receive_buffer > 0) {
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                     sizeof options.receive_buffer);
    }
    if (ipv6_) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(options.port);
        check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin6_port);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(options.port);
        check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    check(::listen(listen_fd_, 16) == 0, "listen");
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    check(wake_fd_ >= 0, "eventfd");
    // Started last: accept_loop uses both descriptors and the context, and port_ needs no lock
    // because it is written before the thread exists.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
    // The threads use the context, the descriptors and stopping_, so they must all be joined
    // before anything is released.
    stop();
    ::close(listen_fd_);
    ::close(wake_fd_);
    SSL_CTX_free(ctx_);
}

bool TlsTestServer::ipv6_available() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // Creating the socket can succeed on a machine without a ::1 address; only the bind shows that
    // loopback can be used.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void TlsTestServer::add_script(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
}

void TlsTestServer::set_default_script(Script script) {
    std::lock_guard lock(mutex_);
    default_script_ = std::move(script);
}

std::size_t TlsTestServer::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool TlsTestServer::wait_finished(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return finished_ >= n; });
}

void TlsTestServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // The eventfd is never read, so once written it stays readable and the wake cannot be
        // missed.
        if (stopping_.load() || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        Script script;
        if (!scripts_.empty()) {
            script = std::move(scripts_.front());
            scripts_.pop_front();
        } else if (default_script_) {
            // Copied, not moved, because the default script may serve many connections.
            script = default_script_;
        } else {
            script = [](ServerConnection& c) {
                if (c.handshake()) c.wait_closed();
            };
        }
        ++accepted_;
        // The inner block destroys the connection, closing its socket, before finished_ is raised.
        // Whoever returns from wait_finished therefore finds the sockets of the counted
        // connections closed.
        threads_.emplace_back([this, fd, script = std::move(script)] {
            {
                ServerConnection conn(fd, ctx_, stopping_);
                script(conn);
            }
            std::lock_guard done(mutex_);
            ++finished_;
            changed_.notify_all();
        });
        changed_.notify_all();
    }
}

void TlsTestServer::stop() {
    // Only the first call does the work; a later one, such as the destructor's after an explicit
    // stop, returns at once. A script must not call this, as it would end up joining its own
    // thread.
    if (stopping_.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
    // With the acceptor gone, no thread can be added to threads_ any more.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // The joins happen without the lock, since each script thread takes mutex_ to count itself
        // finished and would otherwise wait for ever.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
}

// ---- FullBacklogListener ----

FullBacklogListener::FullBacklogListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listen_fd_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    check(::listen(listen_fd_, 0) == 0, "listen");
    // Connect without ever accepting until a connect stays pending: the queue is then full
    // and further SYNs are dropped.
    for (int i = 0; i < 16 && !full_; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        check(fd >= 0, "socket");
        // Each socket is kept open until the destructor, the pending one included.
        fillers_.push_back(fd);
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (r == 0) continue;
        if (errno != EINPROGRESS) break;
        pollfd p{fd, POLLOUT, 0};
        // No event within 200 ms means that the handshake is stuck, so the queue is full. An event
        // means that this connect was settled, and the next one is tried, up to 16.
        if (::poll(&p, 1, 200) == 0) full_ = true;
    }
}

FullBacklogListener::~FullBacklogListener() {
    for (int fd : fillers_)
        ::close(fd);
    ::close(listen_fd_);
}

}  // namespace lorvane::test
