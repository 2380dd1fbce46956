/*
 * Builds the TLS client settings and the per-connection SSL objects on OpenSSL. The built-in roots
 * and the certificates of an optional extra CA file go into one X509 store, the store into an
 * SSL_CTX, and that context into a TlsClientConfig which owns it. For each connection, a host
 * string is first turned into a TlsServerName and then, with the config, into an SSL object that
 * verifies the peer against that name or address. Failures while building a config come back as a
 * fixed prefix plus the system's or OpenSSL's reason.
 */
#include "lorvane/net/tls.hpp"
#include "lorvane/common/unique_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "lorvane/net/builtin_roots.hpp"

namespace lorvane::net {
namespace {

std::string errno_text(int code) {
    return std::system_category().message(code);
}

// The reason of the most recent OpenSSL error, and the error queue cleared.
std::string openssl_error_text() {
    // Peeking leaves the entry queued, so the whole queue is dropped in one place below; otherwise
    // an old error could be reported for a later, unrelated failure.
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code == 0) {
        text = "unknown error";
    } else if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
        text = reason;
    } else {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Adds one DER certificate to the store; the error text when it is not a usable anchor.
std::optional<std::string> add_der(X509_STORE* store, const std::uint8_t* der, std::size_t size) {
    // Leftovers of earlier calls must go first, or a failure here could be explained by their
    // text.
    ERR_clear_error();
    const unsigned char* p = der;
    // d2i_X509 moves p past what it parsed, which is how the next check finds extra bytes: a
    // 900-byte certificate in a 910-byte buffer leaves p 10 short of the end and is refused.
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (!cert) return openssl_error_text();
    if (p != der + size) return std::string("trailing data after certificate");
    // The store takes its own reference, so the unique_ptr still frees this one on return.
    if (X509_STORE_add_cert(store, cert.get()) != 1) return openssl_error_text();
    return std::nullopt;
}

bool is_dns_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Checks length and characters label by label, without any lookup. Underscores pass, and a hyphen
// passes except at either end of a label. Non-ASCII names fail, so an internationalized name must
// arrive in its xn-- form.
bool valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    // The <= matters for a trailing dot: for "a." the second round starts at 2, equal to the size,
    // finds an empty label and refuses the name. For "a.b" the rounds start at 0 and 2, and 4 ends
    // the loop.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!is_dns_label_char(c)) return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

Result<std::vector<DerCertificate>> load_extra_ca_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return err(std::string(kCaOpenFailed) + errno_text(errno));

    // The open descriptor is inspected, not the path, so the file checked is the one read even if
    // the path is replaced in between.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(std::string(kCaInspectFailed) + errno_text(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxExtraCaFileBytes) {
        return err(std::string(kCaNotRegularOrTooLarge));
    }

    // Read at most one byte past the limit: a file that grew after fstat is still refused.
    std::string text;
    text.resize(kMaxExtraCaFileBytes + 1);
    std::size_t used = 0;
    // read may return less than asked, so the loop goes on until end of file or a full buffer; a
    // signal's interruption is simply retried.
    while (used < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(std::string(kCaReadFailed) + errno_text(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // The buffer has room for the limit plus one byte, so filling it proves the file is too large,
    // while a file of exactly the limit passes.
    if (used > kMaxExtraCaFileBytes) return err(std::string(kCaNotRegularOrTooLarge));
    text.resize(used);

    return parse_extra_ca_pem(text);
}

// Collects the DER bytes of the CERTIFICATE sections in file order. Whether those bytes form a
// valid certificate is not decided here but in add_der, when the store is built. The size check
// also keeps the cast to int below within range for callers that pass text directly.
Result<std::vector<DerCertificate>> parse_extra_ca_pem(std::string_view text) {
    if (text.size() > kMaxExtraCaFileBytes) return err(std::string(kCaNotRegularOrTooLarge));
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return err(std::string(kCaReadFailed) + openssl_error_text());

    std::vector<DerCertificate> certs;
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            unsigned long e = ERR_peek_last_error();
            // PEM_read_bio reports the end of input as an error too. Only "no start line" means
            // that; a damaged section gives another reason and fails the whole file, even after
            // good certificates.
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // no further section: the normal end
                break;
            }
            return err(std::string(kCaReadFailed) + openssl_error_text());
        }
        // Sections with other labels, such as a private key, are decoded and skipped. A file
        // holding nothing else ends in kCaNoCertificates.
        if (std::strcmp(name, "CERTIFICATE") == 0) {
            certs.emplace_back(data, data + len);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    if (certs.empty()) return err(std::string(kCaNoCertificates));
    return certs;
}

TlsClientConfig::~TlsClientConfig() {
    SSL_CTX_free(ctx_);
}

// All or nothing: a single certificate that cannot be added, built-in or extra, gives an error
// instead of a config with fewer anchors. The prefix tells the two apart, kTlsConfigureFailed for
// a built-in root and kCaInvalidCertificate for one from the user's file.
Result<std::unique_ptr<TlsClientConfig>> build_tls_client_config(
    const std::optional<std::filesystem::path>& extra_ca) {
    ERR_clear_error();
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) return err(std::string(kTlsConfigureFailed) + openssl_error_text());
    // Every certificate in the store is a trust anchor, as the extra CA file promises: an
    // intermediate given there is trusted without the root above it.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    std::size_t anchors = 0;
    for (const BuiltinRoot& root : builtin_roots()) {
        auto der = root.der_bytes();
        if (auto e = add_der(store.get(), der.data(), der.size())) {
            return err(std::string(kTlsConfigureFailed) + *e);
        }
        ++anchors;
    }

    if (extra_ca) {
        auto certs = load_extra_ca_file(*extra_ca);
        if (!certs) return err(std::move(certs).error());
        for (const DerCertificate& der : *certs) {
            if (auto e = add_der(store.get(), der.data(), der.size())) {
                return err(std::string(kCaInvalidCertificate) + *e);
            }
            ++anchors;
        }
    }

    // From here ctx is a raw pointer, so an error return has to free it by hand until the
    // TlsClientConfig at the end takes it over.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return err(std::string(kTlsConfigureFailed) + openssl_error_text());
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        SSL_CTX_free(ctx);
        return err(std::string(kTlsConfigureFailed) + openssl_error_text());
    }
    // Tickets and tokens arrive in the plaintext: OpenSSL wipes its copy once it is read.
    SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
    // Only our store: the system's default paths are never loaded.
    SSL_CTX_set_cert_store(ctx, store.release());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return std::unique_ptr<TlsClientConfig>(new TlsClientConfig(ctx, anchors));
}

Result<SharedTlsConfig> tls_client_config_from_path(
    const std::optional<std::filesystem::path>& extra_ca) {
    auto config = build_tls_client_config(extra_ca);
    if (!config) return err(std::move(config).error());
    return SharedTlsConfig(std::move(*config));
}

// The first caller builds while concurrent callers wait in call_once. A failed build is not
// repeated: config_ then stays as it was, the error text is dropped, and built_ is still set,
// since it tells that the attempt is over and not that it succeeded.
const SharedTlsConfig& LazyTlsConfig::get() {
    std::call_once(once_, [this] {
        auto config = tls_client_config_from_path(extra_ca_);
        if (config) config_ = std::move(*config);
        built_.store(true, std::memory_order_release);
    });
    return config_;
}

std::optional<TlsServerName> make_tls_server_name(std::string_view host) {
    std::string copy(host);
    unsigned char addr[16];
    if (::inet_pton(AF_INET, copy.c_str(), addr) == 1 ||
        ::inet_pton(AF_INET6, copy.c_str(), addr) == 1) {
        return TlsServerName{std::move(copy), true};
    }
    std::string_view name = host;
    // One final dot marks a fully qualified name and is dropped, so "example.org." is checked and
    // sent as "example.org". A lone "." becomes empty and is refused.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (!valid_dns_name(name)) return std::nullopt;
    return TlsServerName{std::string(name), false};
}

// The caller owns the returned object; null means that it could not be created or the name could
// not be set. The name has to be in place before the handshake, which is when the certificate is
// compared with it.
ssl_st* new_client_ssl(const TlsClientConfig& config, const TlsServerName& name) {
    SSL* ssl = SSL_new(config.native());
    if (ssl == nullptr) return nullptr;
    bool ok = true;
    if (name.is_ip) {
        // IP literals are never sent as SNI; the certificate must list the address.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.name.c_str()) == 1;
    } else {
        // Names count only in the certificate's alternative names, as in every current web
        // client: no fallback to the subject's common name, no partial-label wildcards.
        SSL_set_hostflags(
            ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set_tlsext_host_name(ssl, name.name.c_str()) == 1 &&
             SSL_set1_host(ssl, name.name.c_str()) == 1;
    }
    if (!ok) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    return ssl;
}

}  // namespace lorvane::net
