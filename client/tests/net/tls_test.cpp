/*
 * Exercises how the client builds its TLS configuration and which server certificates a handshake
 * then accepts. The first tests compare the built-in roots, and the OpenSSL context they fill,
 * with the generated count. The ExtraCaFile tests write PEM text to a temporary directory and
 * check either the anchor count or the error text. The TrustHandshake tests load a test CA,
 * connect a blocking socket to a scripted loopback server and compare OpenSSL's verify result.
 * Server name parsing is tested alone and also supplies the name for each of those handshakes.
 */
#include "lorvane/net/tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lorvane/net/builtin_roots.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"

namespace lorvane::net {
namespace {

using lorvane::test::TempDir;
using lorvane::test::test_pki;
using lorvane::test::TlsTestServer;

// A PEM section whose body is valid base64 but not a certificate.
const std::string kCorruptCertificate =
    "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGUgYXQgYWxs\n-----END CERTIFICATE-----\n";

// Well-formed PEM that holds a private key and no certificate, for the sections a loader has to
// pass over.
std::string key_only() {
    return test_pki().good.key_pem;
}

TEST(BuiltinRoots, SortedParsableAuthoritiesOfTheGeneratedCount) {
    auto roots = builtin_roots();
    ASSERT_EQ(roots.size(), kBuiltinRootCount);
    EXPECT_TRUE(std::is_sorted(
        roots.begin(), roots.end(),
        [](const BuiltinRoot& a, const BuiltinRoot& b) { return a.file_name < b.file_name; }));
    for (const BuiltinRoot& root : roots) {
        auto der = root.der_bytes();
        // d2i_X509 moves p past the bytes it parsed, so p landing on the end shows that the entry
        // is one certificate with nothing after it.
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(cert, nullptr) << root.file_name;
        EXPECT_EQ(p, der.data() + der.size()) << root.file_name;
        // Exactly 1 means a v3 certificate with the CA basic constraint; OpenSSL gives other
        // nonzero values for weaker signs, such as a self-signed v1 certificate, and those fail
        // here.
        EXPECT_EQ(X509_check_ca(cert), 1) << root.file_name;
        X509_free(cert);
    }
}

TEST(TlsConfig, WithoutPathTrustsExactlyTheBuiltinRootsOverTls12And13) {
    auto config = build_tls_client_config(std::nullopt);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ((*config)->anchor_count(), kBuiltinRootCount);
    // The store is borrowed from the context and must not be freed. Counting its objects checks
    // the context itself, so a root added without being counted in anchor_count() would show.
    X509_STORE* store = SSL_CTX_get_cert_store((*config)->native());
    EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))),
              kBuiltinRootCount);
    EXPECT_EQ(SSL_CTX_get_min_proto_version((*config)->native()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version((*config)->native()), TLS1_3_VERSION);
}

TEST(LazyTlsConfig, BuildsOnFirstUseOnceAndSharesTheStore) {
    LazyTlsConfig lazy;
    EXPECT_FALSE(lazy.built());
    const TlsClientConfig* first = lazy.get().get();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(lazy.built());
    EXPECT_EQ(first->anchor_count(), kBuiltinRootCount);
    EXPECT_EQ(lazy.get().get(), first);

    // Users on several threads at once still get the one store.
    LazyTlsConfig shared;
    // Sized before the threads start: each thread writes only its own slot, and the slots are read
    // after the joins, so no lock is needed. Growing the vector meanwhile would invalidate the
    // captured references.
    std::vector<const TlsClientConfig*> seen(4, nullptr);
    std::vector<std::thread> users;
    for (auto& slot : seen)
        users.emplace_back([&shared, &slot] { slot = shared.get().get(); });
    for (auto& t : users)
        t.join();
    ASSERT_NE(seen[0], nullptr);
    for (const auto* s : seen)
        EXPECT_EQ(s, seen[0]);

    // After a failed build get() gives null while built() is still true, so built() tells that a
    // build was tried and not that it succeeded.
    LazyTlsConfig broken(std::filesystem::path("/nonexistent/ca.pem"));
    EXPECT_EQ(broken.get(), nullptr);
    EXPECT_TRUE(broken.built());
}

class ExtraCaFile : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so no test sees another's files.
    TempDir dir;
};

TEST_F(ExtraCaFile, MissingFileCannotBeOpened) {
    auto r = build_tls_client_config(dir.path() / "absent.pem");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not open extra CA certificate: No such file or directory");
}

TEST_F(ExtraCaFile, DirectoryIsRefusedAsNotARegularFile) {
    auto r = build_tls_client_config(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Extra CA certificate must be a regular file of at most 1 MiB");
}

TEST_F(ExtraCaFile, FifoIsRefusedAtOnceWithoutWaitingForAWriter) {
    // A plain blocking open for reading waits until a writer appears. None ever does here, so a
    // loader that opened the path that way would hang the test instead of failing it.
    auto fifo = dir.path() / "ca.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = build_tls_client_config(fifo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Extra CA certificate must be a regular file of at most 1 MiB");
}

TEST_F(ExtraCaFile, ExactlyOneMebibyteIsReadAndOneByteMoreIsRefused) {
    std::string content = test_pki().ca_pem;
    // With its newline each filler line is 64 bytes. It lies outside any PEM section, so it adds
    // size without adding an anchor.
    std::string line(63, '#');
    line += '\n';
    while (content.size() + line.size() <= kMaxExtraCaFileBytes)
        content += line;
    content += std::string(kMaxExtraCaFileBytes - content.size() - 1, '#') + "\n";
    ASSERT_EQ(content.size(), kMaxExtraCaFileBytes);
    auto ok = build_tls_client_config(dir.write("full.pem", content));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)->anchor_count(), kBuiltinRootCount + 1);

    // One byte past the limit; the certificate at the front is still good, so only the size can be
    // the cause of the refusal.
    auto over = build_tls_client_config(dir.write("over.pem", content + "#"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Extra CA certificate must be a regular file of at most 1 MiB");
}

TEST_F(ExtraCaFile, SectionsOtherThanCertificatesAreSkipped) {
    auto only_key = build_tls_client_config(dir.write("key.pem", key_only()));
    ASSERT_FALSE(only_key);
    EXPECT_EQ(only_key.error(), "Extra CA file contains no certificates");

    auto empty = build_tls_client_config(dir.write("empty.pem", ""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Extra CA file contains no certificates");

    // The key comes first, so the loader has to go on past a skipped section to find the
    // certificate.
    auto mixed = build_tls_client_config(dir.write("mixed.pem", key_only() + test_pki().ca_pem));
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ((*mixed)->anchor_count(), kBuiltinRootCount + 1);

    auto two = build_tls_client_config(
        dir.write("two.pem", test_pki().ca_pem + "some text\n" + test_pki().second_ca_pem));
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ((*two)->anchor_count(), kBuiltinRootCount + 2);
}

TEST_F(ExtraCaFile, MalformedSectionsCannotBeRead) {
    // Only the prefix is pinned, together with the rule that some detail follows it; the wording
    // of the detail is left open. These cases break the PEM framing or its base64, whereas
    // kCorruptCertificate decodes well and fails only as a certificate.
    const std::string prefix = "Could not read extra CA certificate: ";
    const std::string cases[] = {
        // no end marker
        "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n",
        // bad base64
        "-----BEGIN CERTIFICATE-----\n!!!!not base64!!!!\n-----END CERTIFICATE-----\n",
    };
    for (const auto& text : cases) {
        auto r = build_tls_client_config(dir.write("bad.pem", text));
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
        EXPECT_GT(r.error().size(), prefix.size()) << r.error();
    }
}

TEST_F(ExtraCaFile, ACorruptSecondCertificateFailsTheWholeConfiguration) {
    // The first certificate is good, so a loader that kept what it had read so far would return a
    // configuration with one extra anchor and fail this test.
    auto r = build_tls_client_config(dir.write("two.pem", test_pki().ca_pem + kCorruptCertificate));
    ASSERT_FALSE(r);
    const std::string prefix = "Invalid extra CA certificate: ";
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_GT(r.error().size(), prefix.size());
}

TEST_F(ExtraCaFile, LoadGivesTheDerOfEachCertificateInFileOrder) {
    // The second CA is written first, so index 1 must be the test CA; a loader that reversed or
    // sorted the entries would give the other subject below.
    auto certs =
        load_extra_ca_file(dir.write("two.pem", test_pki().second_ca_pem + test_pki().ca_pem));
    ASSERT_TRUE(certs) << certs.error();
    ASSERT_EQ(certs->size(), 2u);
    const unsigned char* p = (*certs)[1].data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>((*certs)[1].size()));
    ASSERT_NE(cert, nullptr);
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    EXPECT_STREQ(name, "/CN=Lorvane Test CA");
    X509_free(cert);
}

TEST(TlsServerName, AcceptsIpLiteralsAndDnsNamesOnly) {
    struct Case {
        const char* host;
        bool valid;
        bool is_ip;
        const char* name;
    };
    // The host is taken bare: brackets and a port are refused, not stripped. One trailing dot is
    // dropped from the resulting name, and an underscore is allowed.
    const Case cases[] = {
        {"::1", true, true, "::1"},
        {"192.168.1.10", true, true, "192.168.1.10"},
        {"localhost", true, false, "localhost"},
        {"chat.example.org", true, false, "chat.example.org"},
        {"chat.example.org.", true, false, "chat.example.org"},
        {"under_score.example", true, false, "under_score.example"},
        {"bad host", false, false, ""},
        {"", false, false, ""},
        {"a..b", false, false, ""},
        {"-lead.example", false, false, ""},
        {"[::1]", false, false, ""},
        {"host:6667", false, false, ""},
    };
    for (const Case& c : cases) {
        auto name = make_tls_server_name(c.host);
        ASSERT_EQ(name.has_value(), c.valid) << c.host;
        // A refused host has no value, so the dereferences below must not be reached.
        if (!c.valid) continue;
        EXPECT_EQ(name->is_ip, c.is_ip) << c.host;
        EXPECT_EQ(name->name, c.name) << c.host;
    }
    // A DNS label holds at most 63 bytes, so 64 is refused and 63 is accepted.
    EXPECT_FALSE(make_tls_server_name(std::string(64, 'a') + ".example"));
    EXPECT_TRUE(make_tls_server_name(std::string(63, 'a') + ".example"));
}

// A blocking handshake against the test server, for the trust rules alone.
struct HandshakeResult {
    bool ok = false;
    // OpenSSL's verify code, which tells why a handshake was refused and not just that it was.
    long verify = X509_V_OK;
    // The server name as the server received it; it stays empty when none was sent or the
    // handshake failed on the server's side.
    std::string sni;
};

HandshakeResult handshake(TlsTestServer& server, const std::string& host,
                          const SharedTlsConfig& cfg) {
    // Written by the server's script through a reference, so it must outlive the script and may be
    // read only after wait_finished() below.
    std::string sni;
    server.add_script([&sni](test::ServerConnection& c) {
        if (c.handshake(std::chrono::seconds(10))) {
            sni = c.sni();
            c.wait_closed(std::chrono::seconds(10));
        }
    });
    int fd = ::socket(server.host() == "::1" ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (server.host() == "::1") {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(server.port());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server.port());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    auto name = make_tls_server_name(host);
    EXPECT_TRUE(name);
    SSL* ssl = new_client_ssl(*cfg, *name);
    EXPECT_NE(ssl, nullptr);
    SSL_set_fd(ssl, fd);
    HandshakeResult r;
    // Only 1 means success; both 0 and negative values are failures.
    r.ok = SSL_connect(ssl) == 1;
    // Has to be read before SSL_free(), which releases the session that holds it.
    r.verify = SSL_get_verify_result(ssl);
    // A refused handshake leaves entries in this thread's OpenSSL error queue, where they could be
    // taken for errors of a later call in the next case.
    ERR_clear_error();
    // SSL_set_fd() does not hand over ownership of the descriptor, so it is closed separately
    // afterwards.
    SSL_free(ssl);
    ::close(fd);
    // Must come after the close: the script stays in wait_closed() until the client is gone, so
    // waiting earlier would hold up both sides until a time limit.
    server.wait_finished(1);
    r.sni = sni;
    return r;
}

class TrustHandshake : public ::testing::Test {
protected:
    SharedTlsConfig with_ca() {
        auto cfg = tls_client_config_from_path(dir.write("ca.pem", test_pki().ca_pem));
        // An ASSERT macro returns void and cannot be used in a function that returns a value,
        // hence EXPECT here.
        EXPECT_TRUE(cfg);
        return *cfg;
    }
    TempDir dir;
};

TEST_F(TrustHandshake, ChainToTheExtraCaIsAcceptedForEachLoopbackName) {
    auto cfg = with_ca();
    {
        TlsTestServer server;
        auto r = handshake(server, "localhost", cfg);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.sni, "localhost");
    }
    {
        TlsTestServer server;
        auto r = handshake(server, "127.0.0.1", cfg);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.sni, "") << "an IP literal is not sent as a server name";
    }
    // The skip leaves the test at once, so the IPv6 part stands last, after the checks that run on
    // any host.
    if (!TlsTestServer::ipv6_available()) GTEST_SKIP() << "no IPv6 loopback";
    TlsTestServer server6({.ipv6 = true});
    auto r = handshake(server6, "::1", cfg);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.sni, "");
}

TEST_F(TrustHandshake, AnIntermediateInTheExtraCaFileIsTrustedOnItsOwn) {
    // The file holds the intermediate without its root. OpenSSL by default wants a chain to end in
    // a self-signed certificate, so this passes only if the configuration allows a partial chain.
    auto cfg = tls_client_config_from_path(dir.write("ca.pem", test_pki().intermediate_pem));
    ASSERT_TRUE(cfg);
    TlsTestServer server({.cert = test_pki().intermediate_leaf});
    auto r = handshake(server, "localhost", *cfg);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.verify, X509_V_OK);
}

TEST_F(TrustHandshake, UntrustedExpiredAndMisnamedCertificatesAreRefused) {
    auto cfg = with_ca();
    struct Case {
        const char* what;
        test::CertAndKey cert;
        std::string host;
        long verify;
    };
    // Each case has one fault and its own verify code, so a refusal for another reason fails the
    // test. The last case shows that a name in the subject alone does not count, although OpenSSL
    // can fall back to it.
    const Case cases[] = {
        {"other CA", test_pki().other_ca, "localhost",
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"expired", test_pki().expired, "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
        {"wrong name", test_pki().wrong_name, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
        {"wrong IP", test_pki().good, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"name only in the subject", test_pki().subject_name_only, "localhost",
         X509_V_ERR_HOSTNAME_MISMATCH},
    };
    for (const Case& c : cases) {
        TlsTestServer server({.cert = c.cert});
        auto r = handshake(server, c.host, cfg);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.verify, c.verify) << c.what;
    }
    // Without the extra CA the good certificate is not trusted either.
    auto builtin_only = tls_client_config_from_path(std::nullopt);
    ASSERT_TRUE(builtin_only);
    TlsTestServer server;
    EXPECT_FALSE(handshake(server, "localhost", *builtin_only).ok);
}

}  // namespace
}  // namespace lorvane::net
