// Tickets received from the server leave no copy in this process's memory once their events
// are dropped and the network task has ended: every readable mapping is searched for them.
//
// The scripted server runs in a child process, so every copy this process can hold came in
// over the connection; and the test knows the tickets only masked (XORed with random bytes),
// so it holds no copy of its own. The unmasked search key lives in a mapping the search skips.
#include <fcntl.h>
#include <string.h>  // memmem
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/net/messages.hpp"
#include "lorvane/net/tls.hpp"
#include "support/net_driver.hpp"
#include "support/sign_in_server.hpp"
#include "support/tls_server.hpp"

namespace lorvane::net {
namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;

// A secret as the test keeps it: never in the clear.
struct Masked {
    std::array<std::uint8_t, 64> masked{};
    std::array<std::uint8_t, 64> mask{};
    std::size_t size = 0;

    std::uint8_t at(std::size_t i) const { return masked[i] ^ mask[i]; }
    bool matches(std::string_view text) const {
        if (text.size() != size) return false;
        for (std::size_t i = 0; i < size; ++i) {
            if (static_cast<std::uint8_t>(text[i]) != at(i)) return false;
        }
        return true;
    }
};

Masked random_ticket(std::size_t size) {
    static constexpr std::string_view kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    Masked m;
    m.size = size;
    for (std::size_t i = 0; i < size; ++i) {
        m.mask[i] = static_cast<std::uint8_t>(random());
        m.masked[i] = static_cast<std::uint8_t>(kChars[random() % kChars.size()]) ^ m.mask[i];
    }
    return m;
}

std::string unmasked(const Masked& m) {
    std::string s(m.size, '\0');
    for (std::size_t i = 0; i < m.size; ++i)
        s[i] = static_cast<char>(m.at(i));
    return s;
}

// Searches every readable mapping of this process, through /proc/self/mem (so memory the
// allocator holds as freed is read without tripping the address sanitizer), for a secret.
class MemorySearch {
public:
    explicit MemorySearch(const Masked& secret) : size_(secret.size) {
        scratch_ = static_cast<std::uint8_t*>(
            ::mmap(nullptr, kScratch, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (scratch_ == MAP_FAILED) scratch_ = nullptr;
        if (scratch_ != nullptr) {
            for (std::size_t i = 0; i < size_; ++i)
                scratch_[i] = secret.at(i);
        }
        fd_ = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    }
    ~MemorySearch() {
        if (fd_ >= 0) ::close(fd_);
        if (scratch_ != nullptr) {
            explicit_bzero(scratch_, kScratch);
            ::munmap(scratch_, kScratch);
        }
    }
    MemorySearch(const MemorySearch&) = delete;
    MemorySearch& operator=(const MemorySearch&) = delete;

    bool ready() const { return scratch_ != nullptr && fd_ >= 0; }

    // Where the secret was found: the address and the mapping's line.
    std::vector<std::string> find() {
        std::vector<std::string> hits;
        std::ifstream maps("/proc/self/maps");
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(maps, line))
            lines.push_back(line);
        const auto skip_begin = reinterpret_cast<std::uintptr_t>(scratch_);
        const auto skip_end = skip_begin + kScratch;
        for (const std::string& l : lines) {
            std::uintptr_t begin = 0;
            std::uintptr_t end = 0;
            char perms[5] = {};
            if (std::sscanf(l.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &begin, &end, perms) != 3)
                continue;
            // The sanitizers' shadow reserves terabytes that hold no program data.
            if (perms[0] != 'r' || end - begin > kLargestScanned) continue;
            if (skip_begin < end && begin < skip_end) {
                search(begin, std::max(begin, skip_begin), l, hits);
                search(std::min(end, skip_end), end, l, hits);
            } else {
                search(begin, end, l, hits);
            }
        }
        return hits;
    }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    static constexpr std::size_t kScratch = kChunk + (64 << 10);
    static constexpr std::uintptr_t kLargestScanned = std::uintptr_t{1} << 40;

    void search(std::uintptr_t begin, std::uintptr_t end, const std::string& mapping,
                std::vector<std::string>& hits) {
        std::uint8_t* const key = scratch_;
        std::uint8_t* const buf = scratch_ + 4096;
        for (std::uintptr_t at = begin; at < end; at += kChunk) {
            // Each read overlaps the next by the key's length, so no match straddles two.
            const std::size_t want = std::min<std::uintptr_t>(kChunk + size_ - 1, end - at);
            const ssize_t got = ::pread(fd_, buf, want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(size_)) continue;
            const std::uint8_t* from = buf;
            const std::uint8_t* const stop = buf + got;
            while (const void* p =
                       memmem(from, static_cast<std::size_t>(stop - from), key, size_)) {
                const auto* found = static_cast<const std::uint8_t*>(p);
                char where[32];
                std::snprintf(where, sizeof where, "%" PRIxPTR " in ",
                              at + static_cast<std::uintptr_t>(found - buf));
                hits.push_back(where + mapping);
                from = found + 1;
            }
        }
    }

    std::size_t size_;
    std::uint8_t* scratch_ = nullptr;
    int fd_ = -1;
};

std::string describe(const std::vector<std::string>& hits) {
    std::ostringstream out;
    for (const std::string& h : hits)
        out << "\n  " << h;
    return out.str();
}

// The scripted server in a child process; it learns the tickets in the clear only there.
class ChildServer {
public:
    ChildServer(const Masked& media, const Masked& attachment) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            run(fds[1], media, attachment);
        }
        ::close(fds[1]);
        if (pid_ > 0 && ::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(fds[0]);
    }
    ~ChildServer() {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    [[noreturn]] static void run(int port_fd, const Masked& media, const Masked& attachment) {
        {
            test::TlsTestServer server;
            server.add_script([&](test::ServerConnection& c) {
                if (!test::accept_sign_in(c)) return;
                c.send(ServerMessage::MediaTicket{unmasked(media), 4096}, 2);
                c.send(ServerMessage::AttachmentTicket{unmasked(attachment), 8192}, 3);
                c.wait_closed();
            });
            const std::uint16_t port = server.port();
            if (::write(port_fd, &port, sizeof port) != sizeof port) ::_exit(1);
            ::close(port_fd);
            server.wait_finished(1, 60s);
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

TEST(ReceivedSecrets, TheTlsClientAsksOpenSslToWipeReceivedPlaintext) {
    auto config = build_tls_client_config(std::nullopt);
    ASSERT_TRUE(config) << config.error();
    EXPECT_NE(SSL_CTX_get_options((*config)->native()) & SSL_OP_CLEANSE_PLAINTEXT, 0u);
}

// The TLS connection's read buffer, the frame payloads, the decoded ticket and OpenSSL's own
// record buffers are all wiped: once the event is dropped and the task has ended, no copy of
// either ticket is left anywhere in the process's readable memory.
TEST(ReceivedSecrets, NoCopyOfAReceivedTicketSurvivesItsEventAndTheTask) {
    (void)test::test_pki();  // made once, before the fork
    // One ticket short enough for a std::string to keep inline, one on the heap.
    const Masked tickets[] = {random_ticket(12), random_ticket(40)};
    ChildServer server(tickets[0], tickets[1]);
    ASSERT_NE(server.port(), 0);

    std::optional<test::NetDriver> driver;
    driver.emplace();
    ASSERT_TRUE(driver->connect(server.port()));
    std::vector<NetEvent> kept;
    bool media_seen = false;
    bool attachment_seen = false;
    ASSERT_TRUE(driver->pump_until(
        [&] {
            while (auto e = driver->events().try_receive()) {
                if (const auto* m = e->get_if<NetEvent::Message>()) {
                    if (const auto* t = m->message.get_if<ServerMessage::MediaTicket>())
                        media_seen = tickets[0].matches(t->ticket.view());
                    if (const auto* t = m->message.get_if<ServerMessage::AttachmentTicket>())
                        attachment_seen = tickets[1].matches(t->ticket.view());
                }
                kept.push_back(std::move(*e));
            }
            return media_seen && attachment_seen;
        },
        30s));

    // While the events live, the search finds each ticket (in its SecretString at least).
    for (const Masked& ticket : tickets) {
        MemorySearch search(ticket);
        ASSERT_TRUE(search.ready());
        EXPECT_FALSE(search.find().empty()) << "the search must see a live ticket";
    }

    kept.clear();
    driver->events().close();
    ASSERT_TRUE(driver->pump_until([&] { return driver->task_finished(); }, 10s));
    driver.reset();

    for (const Masked& ticket : tickets) {
        SCOPED_TRACE(ticket.size);
        MemorySearch search(ticket);
        ASSERT_TRUE(search.ready());
        const auto hits = search.find();
        EXPECT_TRUE(hits.empty()) << "copies left:" << describe(hits);
    }
}

}  // namespace
}  // namespace lorvane::net
