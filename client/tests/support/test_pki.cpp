/*
 * Makes a set of CAs and leaf certificates with OpenSSL and hands them out as PEM text. The
 * TestPki constructor calls make_cert() for each certificate, passing an issuer made earlier, and
 * pem() turns the result into text. The leaves differ in validity dates, names or issuer, so a
 * test can pick the one that should pass or fail verification. test_pki() builds the set on first
 * use and shares it; TempDir stands apart and owns a directory on disk.
 */
#include "support/test_pki.hpp"

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace lorvane::test {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

Pkey new_key() {
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context gives OpenSSL the issuer and subject certificates, from which values such as "hash"
// and "keyid:always" are computed. X509_add_ext() stores a copy, so the extension made here is
// freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

struct Issued {
    Cert cert;
    Pkey key;
};

// issuer == nullptr makes a self-signed CA.
Issued make_cert(const char* common_name, const Issued* issuer, const char* san,
                 long not_before_days, long not_after_days, long serial, bool is_ca = false) {
    Issued out{Cert(X509_new()), new_key()};
    X509* cert = out.cert.get();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Offsets are seconds from now: -1 day gives -86,400, a start in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert), not_before_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), not_after_days * 86400L);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    // The public key must be set before the extensions, because the subject key identifier is a
    // hash of it.
    X509_set_pubkey(cert, out.key.get());
    X509* signer = issuer ? issuer->cert.get() : cert;
    if (issuer == nullptr || is_ca) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert, signer, NID_subject_key_identifier, "hash");
        // Copied from the issuer's subject key identifier, so the issuer needs that extension;
        // "always" makes a missing one an error.
        add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
        if (san != nullptr) add_ext(cert, signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers every field and extension set above.
    EVP_PKEY* signing_key = issuer ? issuer->key.get() : out.key.get();
    // X509_sign() returns the signature's size, or 0 on failure.
    check(X509_sign(cert, signing_key, EVP_sha256()) > 0, "sign");
    return out;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied out before BIO_free().
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted and can be loaded without a
    // passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

CertAndKey pem(const Issued& issued) {
    return {cert_pem(issued.cert.get()), key_pem(issued.key.get())};
}

constexpr const char* kLoopbackNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

}  // namespace

// Issuers come before the certificates they sign. The CA keys live only in these locals and are
// gone when the constructor returns, so nothing more can be issued under these CAs.
TestPki::TestPki() {
    Issued ca = make_cert("Lorvane Test CA", nullptr, nullptr, -1, 3650, 1);
    Issued second = make_cert("Lorvane Other Test CA", nullptr, nullptr, -1, 3650, 2);
    ca_pem = cert_pem(ca.cert.get());
    second_ca_pem = cert_pem(second.cert.get());
    good = pem(make_cert("localhost", &ca, kLoopbackNames, -1, 365, 10));
    // Valid from 30 days ago until yesterday, so only the end date has passed.
    expired = pem(make_cert("localhost", &ca, kLoopbackNames, -30, -1, 11));
    wrong_name = pem(make_cert("wrong.invalid", &ca, "DNS:wrong.invalid", -1, 365, 12));
    other_ca = pem(make_cert("localhost", &second, kLoopbackNames, -1, 365, 13));
    subject_name_only = pem(make_cert("localhost", &ca, nullptr, -1, 365, 14));
    // The last argument gives it the CA extensions although it has an issuer; without them it
    // could not serve as a signer for the next leaf.
    Issued intermediate = make_cert("Lorvane Test Intermediate", &ca, nullptr, -1, 3650, 15, true);
    intermediate_pem = cert_pem(intermediate.cert.get());
    intermediate_leaf = pem(make_cert("localhost", &intermediate, kLoopbackNames, -1, 365, 16));
    web = pem(make_cert("images.example.com", &ca,
                        "DNS:images.example.com,DNS:*.example.com,DNS:media.giphy.com,"
                        "DNS:*.giphy.com",
                        -1, 365, 17));
    not_yet_valid = pem(make_cert("localhost", &ca, kLoopbackNames, 1, 365, 18));
}

const TestPki& test_pki() {
    // Initialisation of a local static is thread-safe, and if the constructor throws, the next
    // call tries again.
    static const TestPki pki;
    return pki;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lorvane-test-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so it needs a writable buffer that ends in a
    // null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    check(::mkdtemp(buf.data()) != nullptr, "mkdtemp");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, since an exception leaving a
    // destructor would end the process.
    std::filesystem::remove_all(path_, ec);
}

// Replaces an existing file of that name. A name with a subdirectory needs that directory to
// exist; otherwise the open fails and check() throws.
std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
    std::filesystem::path p = path_ / name;
    std::ofstream out(p, std::ios::binary);
    out << content;
    check(out.good(), "write temp file");
    return p;
}

}  // namespace lorvane::test
