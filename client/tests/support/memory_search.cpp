/*
 * Searches the running process's memory for a secret that the test holds only in masked form, and
 * runs a scripted server in a forked child. MemorySearch unmasks the key into a private mapping,
 * find() walks the process's mappings around that one, and search() reads each range in chunks.
 * The key and the read buffer share that mapping, so a search hits neither of them. Call find()
 * only when ready() is true, because search() relies on the key, the buffer and the descriptor.
 */
#include "support/memory_search.hpp"

#include <fcntl.h>
#include <string.h>  // memmem, explicit_bzero
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace lorvane::test {
namespace {

constexpr std::size_t kChunk = 1 << 20;
// The key sits in the first 4096 bytes and the read buffer takes the rest, which leaves 61440
// bytes beyond one chunk. A read needs at most 127 of them, the longest key's length less one.
constexpr std::size_t kScratch = kChunk + (64 << 10);
// The sanitizers' shadow reserves terabytes that hold no program data.
constexpr std::uintptr_t kLargestScanned = std::uintptr_t{1} << 40;

}  // namespace

bool Masked::matches(std::string_view text) const {
    if (text.size() != size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<std::uint8_t>(text[i]) != at(i)) return false;
    }
    return true;
}

Masked random_secret(std::size_t size) {
    static constexpr std::string_view kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    Masked m;
    m.size = std::min(size, m.masked.size());
    for (std::size_t i = 0; i < m.size; ++i) {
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

// A `from` at or past the end gives a key of size 0, and ready() is then false. With a 32-byte
// secret and `from` 8, the key is the last 24 bytes.
MemorySearch::MemorySearch(const Masked& secret, std::size_t from)
    : size_(secret.size - std::min(from, secret.size)) {
    scratch_ = static_cast<std::uint8_t*>(
        ::mmap(nullptr, kScratch, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (scratch_ == MAP_FAILED) scratch_ = nullptr;
    if (scratch_ != nullptr) {
        for (std::size_t i = 0; i < size_; ++i)
            scratch_[i] = secret.at(from + i);
    }
    fd_ = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
}

MemorySearch::~MemorySearch() {
    if (fd_ >= 0) ::close(fd_);
    if (scratch_ != nullptr) {
        explicit_bzero(scratch_, kScratch);
        ::munmap(scratch_, kScratch);
    }
}

std::vector<std::string> MemorySearch::find() {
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
        if (perms[0] != 'r' || end - begin > kLargestScanned) continue;
        // The scratch mapping may be listed joined to its neighbours, so both sides of it are
        // still searched. For a line from 0x100000 to 0x400000 with scratch_ at 0x200000, they are
        // 0x100000 to 0x200000 and 0x310000 to 0x400000.
        if (skip_begin < end && begin < skip_end) {
            search(begin, std::max(begin, skip_begin), l, hits);
            search(std::min(end, skip_end), end, l, hits);
        } else {
            search(begin, end, l, hits);
        }
    }
    return hits;
}

void MemorySearch::search(std::uintptr_t begin, std::uintptr_t end, const std::string& mapping,
                          std::vector<std::string>& hits) {
    std::uint8_t* const key = scratch_;
    std::uint8_t* const buf = scratch_ + 4096;
    // With a 24-byte key a full read takes 1048599 bytes, so the last match it can hold starts at
    // offset 1048575. A match at 1048576 is left to the next read, and no hit is listed twice.
    for (std::uintptr_t at = begin; at < end; at += kChunk) {
        // Each read overlaps the next by the key's length, so no match straddles two.
        const std::size_t want = std::min<std::uintptr_t>(kChunk + size_ - 1, end - at);
        const ssize_t got = ::pread(fd_, buf, want, static_cast<off_t>(at));
        // A failed read gives -1, so the comparison must be signed; unsigned, it would pass as a
        // huge length.
        if (got < static_cast<ssize_t>(size_)) continue;
        const std::uint8_t* from = buf;
        const std::uint8_t* const stop = buf + got;
        while (const void* p = memmem(from, static_cast<std::size_t>(stop - from), key, size_)) {
            const auto* found = static_cast<const std::uint8_t*>(p);
            char where[32];
            std::snprintf(where, sizeof where, "%" PRIxPTR " in ",
                          at + static_cast<std::uintptr_t>(found - buf));
            hits.push_back(where + mapping);
            from = found + 1;
        }
    }
}

std::string describe(const std::vector<std::string>& hits) {
    std::ostringstream out;
    for (const std::string& h : hits)
        out << "\n  " << h;
    return out.str();
}

ChildServer::ChildServer(const std::function<void(TlsTestServer&)>& setup,
                         std::size_t connections) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        {
            // The inner block destroys the server before _exit, which runs no destructors.
            TlsTestServer server;
            setup(server);
            const std::uint16_t port = server.port();
            if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
            ::close(fds[1]);
            server.wait_finished(connections, std::chrono::seconds(60));
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so a child that ends without sending a port gives
    // end of file here rather than a read that never returns.
    if (pid_ > 0 && ::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
}

// Blocks until the child has ended, so that it is not left behind as a zombie.
ChildServer::~ChildServer() {
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

}  // namespace lorvane::test
