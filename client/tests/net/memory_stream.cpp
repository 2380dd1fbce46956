/*
 * Plays both ends of a client connection in memory, so the network task can be tested without
 * sockets. A MemoryStream, held by the task, and a MemoryPeer, held by the test, share one Link
 * with the bytes, results and failures of that connection. Peer sends fill chunks that complete
 * the task's reads; the task's writes are decoded into frames for the peer. Nothing runs by
 * itself: many peer queries first call MemoryServer::run, which alternates between the task and
 * the responders until both are idle.
 */
#include "memory_stream.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

#include "lorvane/runtime/wait.hpp"
#include "support/server_messages.hpp"

namespace lorvane::net::testing {

// The state both ends of one connection share.
struct Link {
    explicit Link(ConnectionPlan p) : plan(std::move(p)) {}

    // Wakes the task: everything the task collects changes only together with a notify.
    void completed() { changed.notify_all(); }

    ConnectionPlan plan;
    runtime::WaitList changed;
    bool closed = false;

    std::string host;
    std::uint16_t port = 0;
    std::optional<TlsServerName> server_name;
    // Empty means still pending, for this and the other optional results; a failure is a value
    // too.
    std::optional<IoResult> connected;
    std::optional<IoResult> handshaken;

    // Server to client.
    std::deque<protocol::Bytes> chunks;
    bool end_of_stream = false;
    std::optional<StreamError> read_failure;
    bool reading = false;
    // Holds a finished read until take_read() collects it; its bytes are a view into read_buf, not
    // a copy.
    std::optional<ReadResult> read_result;
    protocol::Bytes read_buf;

    // Client to server.
    bool server_reads = true;
    std::optional<StreamError> write_failure;
    // A write the server never takes stays here in its own buffer type until the stream is
    // destroyed, with no result reported.
    std::optional<std::variant<std::vector<std::uint8_t>, SecretBuffer>> held_write;
    std::optional<IoResult> written;
    protocol::FrameDecoder decoder;
    // Frames waiting for read_frame() or a responder, which remove them; recorded keeps a copy of
    // each for frames().
    std::deque<protocol::Frame> unread;
    std::vector<protocol::Frame> recorded;

    // Completes the read in flight when something is there for it.
    void complete_read() {
        // Called both when a read starts and when the server adds something, so either may come
        // first.
        if (!reading || read_result) return;
        ReadResult r;
        // Queued bytes go before a failure, and a failure before the end of the stream, so data
        // sent before closing still arrives.
        if (!chunks.empty()) {
            protocol::Bytes& front = chunks.front();
            // One read takes from one chunk only: a chunk of kReadChunk + 10 bytes needs two
            // reads, the second giving 10, and two small chunks are never joined.
            std::size_t n = std::min(front.size(), kReadChunk);
            read_buf.assign(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
            if (front.empty()) chunks.pop_front();
            r.bytes = read_buf;
        } else if (read_failure) {
            r.error = read_failure;
        } else if (!end_of_stream) {
            // The read stays in flight until send_raw(), close_notify() or fail_reads() tries
            // again.
            return;
        }
        reading = false;
        read_result = r;
        completed();
    }

    void deliver(std::span<const std::uint8_t> bytes) {
        // A failing write leaves no trace in the frames: its bytes never reach the decoder.
        if (write_failure) {
            written = err(*write_failure);
        } else {
            // The decoder lives as long as the link, so a frame split over several writes comes
            // out with the write that completes it.
            auto frames = decoder.push(bytes);
            if (frames) {
                for (protocol::Frame& f : *frames) {
                    // Copied before the move below empties f.
                    recorded.push_back(f);
                    unread.push_back(std::move(f));
                }
            }
            written = IoResult{};
        }
        completed();
    }
};

namespace {

// Settles a connect or handshake within the call that starts it. Hang leaves the result empty and
// wakes nobody, so the task sees it as pending for good.
void answer(Link& link, const StepAnswer& a, std::optional<IoResult>& result) {
    if (a.kind == StepAnswer::Kind::Hang) return;
    if (a.kind == StepAnswer::Kind::Fail) {
        result = err(a.error);
    } else {
        result = IoResult{};
    }
    link.completed();
}

// These two overloads let write() treat plain and secret buffers alike.
std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& v) {
    return v;
}
std::span<const std::uint8_t> bytes_of(const SecretBuffer& b) {
    return b.bytes();
}

// The task's end of one connection.
class MemoryStream final : public ServerStream {
public:
    explicit MemoryStream(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    ~MemoryStream() override {
        // The peer also holds the link, so it can still see the closing and the recorded frames
        // after the stream is gone.
        link_->closed = true;
        link_->held_write.reset();
    }

    void start_connect(const std::string& host, std::uint16_t port) override {
        link_->host = host;
        link_->port = port;
        answer(*link_, link_->plan.connect, link_->connected);
    }
    std::optional<IoResult> connect_result() const override { return link_->connected; }

    IoResult set_no_delay() override {
        if (link_->plan.no_delay_error) return err(*link_->plan.no_delay_error);
        return {};
    }

    bool start_handshake(const TlsClientConfig&, const TlsServerName& name) override {
        // Without a planned session the handshake never starts: no server name is recorded and no
        // result appears.
        if (!link_->plan.tls_session) return false;
        link_->server_name = name;
        answer(*link_, link_->plan.handshake, link_->handshaken);
        return true;
    }
    std::optional<IoResult> handshake_result() const override { return link_->handshaken; }

    void ensure_read() override {
        // Repeated calls are harmless while a read is in flight or uncollected. Past this point
        // read_buf is reused, which ends the use of the bytes from the last take_read().
        if (link_->reading || link_->read_result) return;
        link_->read_buf.clear();
        link_->reading = true;
        link_->complete_read();
    }
    bool read_done() const override { return link_->read_result.has_value(); }
    ReadResult take_read() override {
        // Requires read_done(); an empty result must not be dereferenced.
        ReadResult r = *link_->read_result;
        link_->read_result.reset();
        return r;
    }

    void start_write(std::vector<std::uint8_t> bytes) override { write(std::move(bytes)); }
    void start_write(SecretBuffer bytes) override { write(std::move(bytes)); }
    std::optional<IoResult> write_result() const override { return link_->written; }
    void clear_write() override { link_->written.reset(); }

    void watch(runtime::WaitSet& ws) override { ws.watch(link_->changed, link_); }

private:
    template <class B>
    void write(B bytes) {
        // Drops the previous write's result, which would otherwise pass for this one's.
        link_->written.reset();
        if (!link_->server_reads) {
            link_->held_write.emplace(std::move(bytes));
            return;
        }
        link_->deliver(bytes_of(bytes));
    }

    std::shared_ptr<Link> link_;
};

}  // namespace

// ---- MemoryPeer ----

MemoryPeer::MemoryPeer(std::shared_ptr<Link> link, std::function<void()> run_client)
    : link_(std::move(link)), run_client_(std::move(run_client)) {}

bool MemoryPeer::handshake() {
    run_client_();
    // False for a handshake that is still pending as well as for one that failed.
    return link_->handshaken && link_->handshaken->ok();
}

// Gives nothing if the task goes idle without a frame waiting. With a responder set, running the
// client hands the frames to it first, so look in frames() instead.
std::optional<protocol::Frame> MemoryPeer::read_frame() {
    run_client_();
    if (link_->unread.empty()) return std::nullopt;
    protocol::Frame f = std::move(link_->unread.front());
    link_->unread.pop_front();
    return f;
}

// Does not run the client, so it shows only what has been delivered so far.
const std::vector<protocol::Frame>& MemoryPeer::frames() const {
    return link_->recorded;
}

bool MemoryPeer::closed() {
    run_client_();
    return link_->closed;
}

const std::string& MemoryPeer::host() const {
    return link_->host;
}

std::uint16_t MemoryPeer::port() const {
    return link_->port;
}

const std::optional<TlsServerName>& MemoryPeer::server_name() const {
    return link_->server_name;
}

bool MemoryPeer::send(const protocol::ServerMessage& message, std::uint32_t request_id) {
    return send_raw(test::server_frame(message, request_id));
}

bool MemoryPeer::send_raw(std::span<const std::uint8_t> bytes) {
    // False once the task has dropped its stream; otherwise the bytes are queued, and the task
    // handles them when it next runs.
    if (link_->closed) return false;
    link_->chunks.emplace_back(bytes.begin(), bytes.end());
    link_->complete_read();
    return true;
}

void MemoryPeer::close_notify() {
    link_->end_of_stream = true;
    link_->complete_read();
}

void MemoryPeer::fail_reads(std::string text) {
    link_->read_failure = StreamError{std::move(text), false};
    link_->complete_read();
}

void MemoryPeer::stop_reading() {
    // Affects writes started from now on. They hang even if fail_writes() was called, since the
    // failure is reported only on delivery.
    link_->server_reads = false;
}

void MemoryPeer::fail_writes(std::string text) {
    link_->write_failure = StreamError{std::move(text), false};
}

void MemoryPeer::respond(std::function<void(MemoryPeer&, const protocol::Frame&)> responder) {
    responder_ = std::move(responder);
}

std::size_t MemoryPeer::answer() {
    if (!responder_) return 0;
    std::size_t n = 0;
    while (!link_->unread.empty()) {
        // Taken off the queue before the call, because the responder may itself run the client and
        // change the queue.
        protocol::Frame f = std::move(link_->unread.front());
        link_->unread.pop_front();
        responder_(*this, f);
        ++n;
    }
    return n;
}

// ---- MemoryServer ----

StreamFactory MemoryServer::factory() {
    // Each connection uses up one plan in order, and later ones get a default plan. The server
    // must outlive the factory and its peers, which call back through this.
    return [this]() -> std::unique_ptr<ServerStream> {
        ConnectionPlan plan;
        if (!plans_.empty()) {
            plan = std::move(plans_.front());
            plans_.pop_front();
        }
        auto link = std::make_shared<Link>(std::move(plan));
        peers_.push_back(std::make_unique<MemoryPeer>(link, [this] { run(); }));
        return std::make_unique<MemoryStream>(std::move(link));
    };
}

MemoryPeer& MemoryServer::peer(std::size_t i) {
    // Runs first so that a connection the task is about to open counts. With one opened, peer(1)
    // throws, asking for 2.
    run();
    if (i >= peers_.size()) {
        throw std::logic_error("the network task has opened " + std::to_string(peers_.size()) +
                               " connections, not " + std::to_string(i + 1));
    }
    return *peers_[i];
}

MemoryPeer& MemoryServer::last() {
    run();
    if (peers_.empty()) throw std::logic_error("the network task has opened no connection");
    return *peers_.back();
}

void MemoryServer::run() {
    for (;;) {
        std::size_t n = rt_.run_until_idle();
        // By index, since a responder that runs the client can make the task open a connection and
        // grow peers_.
        for (std::size_t i = 0; i < peers_.size(); ++i)
            n += peers_[i]->answer();
        // Answers can wake the task and its writes can need answers, so only a round without
        // either ends the loop.
        if (n == 0) return;
    }
}

}  // namespace lorvane::net::testing
