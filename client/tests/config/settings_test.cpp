/*
 * Checks how server address text becomes a host and port, and how a client configuration becomes a
 * connection endpoint. One parameterised test body takes each table row, parses its text with the
 * row's default port, and compares either the resulting address or the refusal text. A separate
 * plain test covers the endpoint. The rows share only constant strings, so they can run in any
 * order.
 */
#include "lorvane/config/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lorvane::config {
namespace {

// Compared in full with the error of each refused row, so a bad port, a bad name and empty input
// must all give this same wording.
const std::string kError = "server must be a hostname or IP address with an optional nonzero port";

// Rows fill this aggregate by position, so reordering the fields means reordering every row.
struct AddressCase {
    std::string text;
    // Applies only when the text carries no port, and zero is not usable then: "host" with 0 is
    // refused, while "host:80" with 0 gives port 80.
    std::uint16_t default_port;
    std::optional<ServerAddress> expected;  // none: refused
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AddressCase; otherwise a failing row is printed as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << '"' << c.text << "\" default " << c.default_port;
}

class ParseServerAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ParseServerAddress, AcceptsOrRefusesWithTheOneText) {
    const AddressCase& c = GetParam();
    const auto result = parse_server_address(c.text, c.default_port);
    // The ASSERT in each branch leaves the test body on failure, so value() and error() below it
    // are read only in the matching state. The streamed operands are evaluated only when the
    // assertion fails.
    if (c.expected) {
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), *c.expected);
    } else {
        ASSERT_FALSE(result.ok()) << result.value().host << " " << result.value().port;
        EXPECT_EQ(result.error(), kError);
    }
}

// The longest label accepted: one more 'a' makes 64 and is refused. It must be defined before
// k253, which is built from it during initialisation.
const std::string k63(63, 'a');
// 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
const std::string k253 = k63 + "." + k63 + "." + k63 + "." + std::string(61, 'd');

INSTANTIATE_TEST_SUITE_P(
    Table, ParseServerAddress,
    testing::Values(
        // IPv6: a port needs brackets; without them the whole text is the address.
        AddressCase{"::1", 6667, ServerAddress{"::1", 6667}},
        AddressCase{"::1:7000", 6667, ServerAddress{"::1:7000", 6667}},
        AddressCase{"[::1]", 6667, ServerAddress{"::1", 6667}},
        AddressCase{"[::1]:7000", 6667, ServerAddress{"::1", 7000}},
        AddressCase{"[::1]:0", 6667, std::nullopt}, AddressCase{"[::1]:", 6667, std::nullopt},
        AddressCase{"[::1]x", 6667, std::nullopt}, AddressCase{"[::1", 6667, std::nullopt},
        AddressCase{"[127.0.0.1]:80", 6667, std::nullopt},
        AddressCase{"[example.com]:80", 6667, std::nullopt},
        AddressCase{"[fe80::1%eth0]:80", 6667, std::nullopt},
        AddressCase{"::ffff:1.2.3.4", 6667, ServerAddress{"::ffff:1.2.3.4", 6667}},
        AddressCase{"1:2:3:4:5:6:7:8", 6667, ServerAddress{"1:2:3:4:5:6:7:8", 6667}},
        AddressCase{"1:2:3:4:5:6:7::", 6667, ServerAddress{"1:2:3:4:5:6:7::", 6667}},
        AddressCase{"1:2:3:4:5:6:7:8::", 6667, std::nullopt},
        AddressCase{"1::2::3", 6667, std::nullopt},
        // IPv4 and names.
        AddressCase{"127.0.0.1:80", 6667, ServerAddress{"127.0.0.1", 80}},
        AddressCase{"01.2.3.4", 6667, ServerAddress{"01.2.3.4", 6667}},
        AddressCase{"999.1.1.1", 6667, ServerAddress{"999.1.1.1", 6667}},
        AddressCase{"123", 6667, ServerAddress{"123", 6667}},
        AddressCase{"alpha.beta:7000", 6667, ServerAddress{"alpha.beta", 7000}},
        AddressCase{"name.", 6667, ServerAddress{"name.", 6667}},
        AddressCase{"a_b.example", 6667, std::nullopt},
        AddressCase{"-a.example", 6667, std::nullopt},
        AddressCase{"a-.example", 6667, std::nullopt}, AddressCase{"a..b", 6667, std::nullopt},
        AddressCase{".", 6667, std::nullopt},
        AddressCase{k63 + ".com", 6667, ServerAddress{k63 + ".com", 6667}},
        AddressCase{k63 + "a.com", 6667, std::nullopt},
        AddressCase{k253, 6667, ServerAddress{k253, 6667}},
        AddressCase{k253 + ".", 6667, std::nullopt},
        // White space: trimmed around (any Unicode White_Space), refused inside.
        AddressCase{" \t example.com:80 \n", 6667, ServerAddress{"example.com", 80}},
        AddressCase{"\u00A0example.com\u3000", 6667, ServerAddress{"example.com", 6667}},
        AddressCase{"exa mple.com", 6667, std::nullopt},
        AddressCase{"example.com: 80", 6667, std::nullopt}, AddressCase{"", 6667, std::nullopt},
        AddressCase{" \u2028 ", 6667, std::nullopt},
        // Port numbers.
        AddressCase{"host:", 6667, std::nullopt}, AddressCase{"host:0", 6667, std::nullopt},
        AddressCase{"host:-1", 6667, std::nullopt}, AddressCase{"host:+", 6667, std::nullopt},
        AddressCase{"host:+80", 6667, ServerAddress{"host", 80}},
        AddressCase{"host:65535", 6667, ServerAddress{"host", 65535}},
        AddressCase{"host:65536", 6667, std::nullopt},
        AddressCase{"host:99999999999999999999", 6667, std::nullopt},
        AddressCase{"host:8a", 6667, std::nullopt}, AddressCase{"host", 0, std::nullopt},
        AddressCase{"host:80", 0, ServerAddress{"host", 80}}));

TEST(ServerEndpoint, CopiesHostCaAndPortFromTheSettings) {
    ClientConfig config;
    config.server = "alpha.beta";
    config.port = 7000;
    config.ca_cert = std::filesystem::path("/etc/extra-ca.pem");
    // The expected value lists host, CA path, then port. The outer parentheses keep the macro from
    // splitting the braced list at its commas.
    EXPECT_EQ(ServerEndpoint::from_config(config),
              (ServerEndpoint{"alpha.beta", std::filesystem::path("/etc/extra-ca.pem"), 7000}));
}

}  // namespace
}  // namespace lorvane::config
