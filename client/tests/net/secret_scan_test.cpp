// Tickets received from the server leave no copy in this process's memory once their events
// are dropped and the network task has ended: every readable mapping is searched for them.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <optional>
#include <vector>

#include "lorvane/net/messages.hpp"
#include "lorvane/net/tls.hpp"
#include "support/memory_search.hpp"
#include "support/net_driver.hpp"
#include "support/sign_in_server.hpp"
#include "support/tls_server.hpp"

namespace lorvane::net {
namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;
using test::ChildServer;
using test::describe;
using test::Masked;
using test::MemorySearch;
using test::random_secret;

// The scripted server; it learns the tickets in the clear only in its child process.
ChildServer ticket_server(const Masked& media, const Masked& attachment) {
    return ChildServer(
        [&](test::TlsTestServer& server) {
            server.add_script([&](test::ServerConnection& c) {
                if (!test::accept_sign_in(c)) return;
                c.send(ServerMessage::MediaTicket{test::unmasked(media), 4096}, 2);
                c.send(ServerMessage::AttachmentTicket{test::unmasked(attachment), 8192}, 3);
                c.wait_closed();
            });
        },
        1);
}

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
    const Masked tickets[] = {random_secret(12), random_secret(40)};
    ChildServer server = ticket_server(tickets[0], tickets[1]);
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
