// Certificates made at test time: two test CAs and leaves for the loopback test servers.
#pragma once

#include <filesystem>
#include <string>

namespace lorvane::test {

struct CertAndKey {
    std::string cert_pem;
    std::string key_pem;
};

// All names of the good leaves: DNS localhost, IP 127.0.0.1 and IP ::1.
struct TestPki {
    TestPki();

    std::string ca_pem;            // the CA the client is told to trust
    std::string second_ca_pem;     // a CA the client does not trust
    CertAndKey good;               // localhost, 127.0.0.1, ::1; signed by the CA
    CertAndKey expired;            // same names, expired yesterday
    CertAndKey not_yet_valid;      // same names, valid from tomorrow
    CertAndKey wrong_name;         // only wrong.invalid
    CertAndKey other_ca;           // good names, signed by the second CA
    CertAndKey subject_name_only;  // CN localhost and no alternative names
    std::string intermediate_pem;  // a CA signed by the CA
    CertAndKey intermediate_leaf;  // good names, signed by the intermediate
    // Public-looking web names for the HTTPS server: images.example.com, *.example.com,
    // media.giphy.com and *.giphy.com; signed by the CA.
    CertAndKey web;
};

// One PKI per test process (key generation is the slow part).
const TestPki& test_pki();

// A temporary directory removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file inside the directory and gives its path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

}  // namespace lorvane::test
