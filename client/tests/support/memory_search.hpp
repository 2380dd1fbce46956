// Finds secrets left in this process's memory: a test keeps its secret only masked, and the
// search reads every readable mapping for the unmasked bytes. With the address sanitizer, freed
// blocks stay untouched for a while, so a buffer freed without a wipe is found there.
//
// The scripted server that learns the secret in the clear runs in a child process, so every
// copy this process holds came through the client.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/tls_server.hpp"

namespace lorvane::test {

// A secret as the test keeps it: never in the clear.
struct Masked {
    std::array<std::uint8_t, 128> masked{};
    std::array<std::uint8_t, 128> mask{};
    std::size_t size = 0;

    std::uint8_t at(std::size_t i) const { return masked[i] ^ mask[i]; }
    bool matches(std::string_view text) const;
};

// `size` (at most 128) random letters and digits.
Masked random_secret(std::size_t size);

// The secret in the clear: for the child server only.
std::string unmasked(const Masked& m);

// Searches every readable mapping of this process, through /proc/self/mem (so memory the
// allocator holds as freed is read without tripping the address sanitizer), for a secret from
// its byte `from` on: the address sanitizer writes over the first 8 bytes of a block it holds
// as freed, so a copy freed at the start of its block is found only by what follows them. The
// unmasked search key lives in a mapping of its own that the search skips.
class MemorySearch {
public:
    explicit MemorySearch(const Masked& secret, std::size_t from = 0);
    ~MemorySearch();
    MemorySearch(const MemorySearch&) = delete;
    MemorySearch& operator=(const MemorySearch&) = delete;

    bool ready() const { return scratch_ != nullptr && fd_ >= 0 && size_ != 0; }

    // Where the secret was found: the address and the mapping's line.
    std::vector<std::string> find();

private:
    void search(std::uintptr_t begin, std::uintptr_t end, const std::string& mapping,
                std::vector<std::string>& hits);

    std::size_t size_;
    std::uint8_t* scratch_ = nullptr;
    int fd_ = -1;
};

// One hit a line, for a failure message.
std::string describe(const std::vector<std::string>& hits);

// A scripted TLS server in a child process: `setup` adds its scripts there, and the child ends
// once `connections` scripts have ended (or a minute has passed). Make test_pki() before.
class ChildServer {
public:
    ChildServer(const std::function<void(TlsTestServer&)>& setup, std::size_t connections);
    ~ChildServer();
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    // 0 when the child did not start.
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace lorvane::test
