// The real server stream against the scripted TLS server on loopback.
#include "tls_connection.hpp"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace lorvane::net {
namespace {

using namespace std::chrono_literals;

// Runs the stream's completions until `done` holds (real time, at most 10 s: the server runs
// on its own thread).
template <class Done>
bool pump_until(runtime::Runtime& rt, Done done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        rt.io_context().restart();
        rt.io_context().run_one_for(5ms);
    }
    return true;
}

TEST(TlsConnection, BytesOfAReadAreWipedBeforeTheNextRead) {
    const std::string ticket = "ticket-0123456789abcdef-secret";
    test::TlsTestServer server;
    server.add_script([&](test::ServerConnection& c) {
        if (!c.handshake()) return;
        c.send_raw(std::span(reinterpret_cast<const std::uint8_t*>(ticket.data()), ticket.size()));
        c.wait_closed();
    });
    test::TempDir dir;
    auto config = tls_client_config_from_path(dir.write("ca.pem", test::test_pki().ca_pem));
    ASSERT_TRUE(config) << config.error();

    runtime::Runtime rt;
    TlsConnection conn(rt);
    conn.start_connect("localhost", server.port());
    ASSERT_TRUE(pump_until(rt, [&] { return conn.connect_result().has_value(); }));
    ASSERT_TRUE(*conn.connect_result());
    ASSERT_TRUE(conn.start_handshake(**config, *make_tls_server_name("localhost")));
    ASSERT_TRUE(pump_until(rt, [&] { return conn.handshake_result().has_value(); }));
    ASSERT_TRUE(*conn.handshake_result()) << conn.handshake_result()->error().text;

    conn.ensure_read();
    ASSERT_TRUE(pump_until(rt, [&] { return conn.read_done(); }));
    ReadResult read = conn.take_read();
    ASSERT_FALSE(read.error) << read.error->text;
    ASSERT_EQ(std::string(read.bytes.begin(), read.bytes.end()), ticket);

    // The next read starts on a wiped buffer; the server sends nothing more, so nothing is
    // read into it while the test looks.
    const std::uint8_t* held = read.bytes.data();
    const std::size_t n = read.bytes.size();
    conn.ensure_read();
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(held[i], 0) << "byte " << i << " of the last read survived";
}

}  // namespace
}  // namespace lorvane::net
