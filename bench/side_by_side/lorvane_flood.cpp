// The second client of the side-by-side benchmark: signs in to a chat server as one user and
// sends room messages into a room at a steady rate, so that another signed-in client receives
// them as pushes.
//
//   lorvane_flood HOST PORT CA_FILE USER PASSWORD ROOM COUNT RATE_PER_SECOND [PREFIX [LAST]]
//
// Each message's text is PREFIX and its number, but the last one's is LAST (when given), so the
// receiver's screen shows when the flood is through. Exits 0 once every message was written.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "lorvane/net/tls.hpp"
#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/message.hpp"
#include "lorvane/protocol/request.hpp"

namespace {

using namespace lorvane;
using protocol::ClientRequest;
using protocol::ServerMessage;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "lorvane_flood: %s\n", why.c_str());
    std::exit(1);
}

class Connection {
public:
    Connection(const std::string& host, std::uint16_t port, const std::string& ca) {
        auto config = net::tls_client_config_from_path(std::filesystem::path(ca));
        if (!config) fail(config.error());
        config_ = *config;
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) fail("host must be IPv4");
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto name = net::make_tls_server_name(host);
        if (!name) fail("server name");
        ssl_ = net::new_client_ssl(*config_, *name);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) fail("handshake");
    }
    ~Connection() {
        SSL_free(ssl_);
        ::close(fd_);
    }

    void send(const ClientRequest& request, std::uint32_t id) {
        auto frame = protocol::encode_request(request, id);
        if (!frame) fail(frame.error().message());
        auto bytes = protocol::encode_frame(*frame);
        if (!bytes) fail(bytes.error().message());
        if (SSL_write(ssl_, bytes->data(), static_cast<int>(bytes->size())) <= 0) fail("write");
    }

    // The reply to `id`; pushes and other replies before it are skipped.
    ServerMessage reply(std::uint32_t id) {
        for (;;) {
            while (frames_.empty()) {
                std::uint8_t buf[8192];
                int n = SSL_read(ssl_, buf, sizeof buf);
                if (n <= 0) fail("read");
                auto pushed = decoder_.push(protocol::ByteSpan(buf, static_cast<std::size_t>(n)));
                if (!pushed) fail(pushed.error().message());
                for (auto& f : *pushed)
                    frames_.push_back(std::move(f));
            }
            protocol::Frame frame = std::move(frames_.front());
            frames_.erase(frames_.begin());
            if (frame.request_id != id) continue;
            auto message = protocol::decode_server_message(frame);
            if (!message) fail(message.error().message());
            return std::move(*message);
        }
    }

    // Takes what the server pushed meanwhile, so that its writes never stall.
    void drain() {
        while (SSL_pending(ssl_) > 0 || readable()) {
            std::uint8_t buf[8192];
            if (SSL_read(ssl_, buf, sizeof buf) <= 0) return;
        }
    }

private:
    bool readable() const {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd_, &set);
        timeval zero{};
        return ::select(fd_ + 1, &set, nullptr, nullptr, &zero) > 0;
    }

    net::SharedTlsConfig config_;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    protocol::FrameDecoder decoder_;
    std::vector<protocol::Frame> frames_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(
            stderr,
            "usage: lorvane_flood HOST PORT CA USER PASSWORD ROOM COUNT RATE [PREFIX [LAST]]\n");
        return 2;
    }
    const std::string host = argv[1];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const std::string room = argv[6];
    const long count = std::atol(argv[7]);
    const double rate = std::atof(argv[8]);
    const std::string prefix = argc > 9 ? argv[9] : "flood line";
    const std::string last = argc > 10 ? argv[10] : prefix + " end";

    Connection c(host, port, argv[3]);
    std::uint32_t id = 1;
    c.send(ClientRequest::Hello{protocol::PROTOCOL_VERSION}, id);
    if (!c.reply(id).is<ServerMessage::Welcome>()) fail("no welcome");
    ++id;
    c.send(ClientRequest::Login{argv[4], protocol::SecretString(std::string(argv[5]))}, id);
    ServerMessage signed_in = c.reply(id);
    const auto* auth = signed_in.get_if<ServerMessage::Authenticated>();
    if (auth == nullptr) fail("sign-in refused");
    std::uint64_t room_id = 0;
    for (const auto& r : auth->rooms) {
        if (r.name == room) room_id = r.room_id;
    }
    if (room_id == 0) fail("not a member of " + room);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (long i = 1; i <= count; ++i) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>((i - 1) / rate));
        std::this_thread::sleep_until(due);
        std::string text = i == count ? last : prefix + " " + std::to_string(i);
        c.send(ClientRequest::SendRoomMessage{room_id, std::move(text)}, ++id);
        c.drain();
    }
    std::printf("sent %ld\n", count);
    return 0;
}
