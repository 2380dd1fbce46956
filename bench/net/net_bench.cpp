// Server-pushed RoomMessage frames over loopback TLS, received as NetEvents by the network task,
// against a plain OpenSSL read loop of the same bytes in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "lorvane/net/event_queue.hpp"
#include "lorvane/net/net_task.hpp"
#include "lorvane/net/tls.hpp"
#include "lorvane/runtime/task.hpp"
#include "support/server_messages.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace lorvane;
using Clock = std::chrono::steady_clock;
using protocol::ServerMessage;

// Sets both how many frames are encoded and how many room messages the consumer waits for, so the
// two must stay the same constant.
constexpr std::size_t kFrames = 100'000;

// Every frame the server pushes, encoded once.
const protocol::Bytes& stream_bytes() {
    // Built on the first call and shared afterwards. Initialising a local static is thread-safe,
    // so concurrent first callers still get one buffer.
    static const protocol::Bytes bytes = [] {
        protocol::Bytes all;
        for (std::size_t i = 0; i < kFrames; ++i) {
            protocol::MessageRecord record;
            record.message_id = 1000 + i;
            record.author = "bob";
            record.text =
                "the quick brown fox jumps over the lazy dog, message " + std::to_string(i);
            record.sent_at_ms = 1'700'000'000'000ULL + i;
            auto frame = test::server_frame(ServerMessage::RoomMessage{7, record}, 0);
            // Frames are laid end to end and their boundaries are not kept: the plain reader
            // counts bytes, the network task has to find the frames itself.
            all.insert(all.end(), frame.begin(), frame.end());
        }
        return all;
    }();
    return bytes;
}

void stream(test::ServerConnection& c) {
    const auto& bytes = stream_bytes();
    c.send_raw(bytes);
    c.wait_closed();
}

// The whole stream read with blocking SSL_read calls of 8192 bytes; seconds taken.
double plain_openssl_read(const std::string& ca_pem) {
    test::TlsTestServer server;
    // No sign-in here: after the handshake the server sends nothing but the stream, so counting
    // bytes from zero is enough to know when it is complete.
    server.add_script([](test::ServerConnection& c) {
        if (c.handshake()) stream(c);
    });
    test::TempDir dir;
    auto config = net::tls_client_config_from_path(dir.write("ca.pem", ca_pem));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SSL* ssl = net::new_client_ssl(**config, *net::make_tls_server_name("localhost"));
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) throw std::runtime_error("handshake failed");
    std::size_t want = stream_bytes().size();
    std::size_t got = 0;
    unsigned char buf[8192];
    // Starts after the handshake, so the wait for the first bytes is included but connecting is
    // not.
    auto start = Clock::now();
    while (got < want) {
        // One call returns data from at most one TLS record. A full record holds 16384 bytes, so
        // it takes two calls with this buffer.
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("read failed");
        got += static_cast<std::size_t>(n);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL does not close it and
    // the socket needs its own close.
    SSL_free(ssl);
    ::close(fd);
    return seconds;
}

// The same stream through net_task: seconds from the first pushed message to the last.
double through_net_task(const std::string& ca_pem) {
    test::TlsTestServer server;
    // Sign-in takes two exchanges in a fixed order, each reply carrying the id of its request; the
    // stream starts only after the second.
    server.add_script([](test::ServerConnection& c) {
        if (!c.handshake()) return;
        auto hello = c.read_frame();
        if (!hello) return;
        c.send(test::welcome(), hello->request_id);
        auto login = c.read_frame();
        if (!login) return;
        c.send(ServerMessage::Authenticated{"alice", {}, {}}, login->request_id);
        stream(c);
    });
    test::TempDir dir;
    runtime::Runtime rt;
    auto commands = runtime::make_queue<net::NetCommand>(rt, net::kCommandQueueCapacity);
    auto events = net::make_event_queue(rt);
    // The task takes the command receiver and the event sender; this function keeps the opposite
    // ends to drive it.
    auto task = runtime::spawn(
        rt, net::net_task(rt, std::move(commands.receiver), std::move(events.sender)));
    net::ConnectParams params;
    params.host = "localhost";
    params.username = "alice";
    params.password = protocol::SecretString(std::string("benchmark password"));
    params.ca_cert = dir.write("ca.pem", ca_pem);
    params.port = server.port();
    if (!commands.sender.try_send(net::NetCommand::Connect{std::move(params)})) {
        throw std::runtime_error("connect not queued");
    }
    Clock::time_point first{};
    std::size_t received = 0;
    // The coroutine reaches its captures through the closure, so the lambda needs a name that
    // outlives block_on; a temporary would leave them dangling.
    auto consume = [&]() -> asio::awaitable<void> {
        while (received < kFrames) {
            auto event = co_await events.receiver.receive();
            if (!event) co_return;
            auto* m = event->get_if<net::NetEvent::Message>();
            if (m == nullptr) {
                if (event->is<net::NetEvent::Progress>()) continue;
                throw std::runtime_error("unexpected event");
            }
            // Other server messages are passed over uncounted, which keeps sign-in out of the
            // measured time.
            if (!m->message.is<ServerMessage::RoomMessage>()) continue;
            // The post-increment is 0 for the first message alone. The clock starts once that one
            // has arrived, so the time spans 99,999 gaps between 100,000 messages.
            if (received++ == 0) first = Clock::now();
        }
    };
    runtime::block_on(rt, consume());
    double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    (void)commands.sender.try_send(net::NetCommand::Shutdown{});
    // Waits for the task to finish before the queues and runtime it uses are destroyed; the time
    // was taken earlier, so shutdown is not in it.
    runtime::block_on(rt, task.wait());
    return seconds;
}

void BM_PushedRoomMessages(benchmark::State& state) {
    const std::string& ca = test::test_pki().ca_pem;
    // Encodes the stream ahead of the loop, so the first iteration does not pay for it.
    stream_bytes();
    double net_seconds = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        plain_seconds += plain_openssl_read(ca);
        double s = through_net_task(ca);
        net_seconds += s;
        state.SetIterationTime(s);
    }
    double n = static_cast<double>(state.iterations());
    // Totals over all iterations: 3 runs taking 0.6 s together give 100,000 * 3 / 0.6 = 500,000
    // frames per second.
    double net_fps = kFrames * n / net_seconds;
    double plain_fps = kFrames * n / plain_seconds;
    state.counters["net_frames_per_s"] = net_fps;
    state.counters["openssl_frames_per_s"] = plain_fps;
    // Below 1 when the network task is slower: 500,000 against 1,000,000 gives 0.5.
    state.counters["net_vs_openssl"] = net_fps / plain_fps;
    state.counters["stream_MiB"] = static_cast<double>(stream_bytes().size()) / (1 << 20);
}
// Manual time reports just the seconds passed to SetIterationTime, leaving out the plain read,
// connecting and teardown.
BENCHMARK(BM_PushedRoomMessages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
