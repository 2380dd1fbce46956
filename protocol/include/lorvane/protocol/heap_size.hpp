// An upper bound of the heap memory a message or request holds, for queues bounded in bytes
// (the network task's events). One walk over the value; nothing is allocated.
//
// Why it is an upper bound: every heap block the value owns is counted with its whole
// capacity (a vector's capacity, not its size; a string's capacity and terminator unless its
// characters sit inside the object; a SecretString's block), plus kBlockOverhead, which is more
// than the allocator adds to any block (glibc's malloc: an 8-byte header, the chunk rounded up
// to 16 bytes and at least 32, so at most n + 23 bytes for n requested), or, for a block large
// enough to be mapped on its own, kMappedBlockOverhead (such a block is rounded up to whole
// 4 KiB pages: at most n + 4118 bytes). Nothing is left out:
// each record's count binds every one of its members by name, so a member added later without
// being counted does not compile, and a message or request kind that owns heap memory
// (anything not trivially copyable) does not compile without its own count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lorvane/protocol/conversation.hpp"
#include "lorvane/protocol/message.hpp"
#include "lorvane/protocol/request.hpp"
#include "lorvane/protocol/secret_string.hpp"

namespace lorvane::protocol {

inline constexpr std::size_t kBlockOverhead = 32;
// Blocks from this size on may be mapped on their own (glibc's mapping threshold starts at
// 128 KiB and only rises), which rounds them up to whole pages.
inline constexpr std::size_t kMappedBlockFrom = 128 * 1024 - 32;
inline constexpr std::size_t kMappedBlockOverhead = 4096 + kBlockOverhead;

// One block of n requested bytes.
constexpr std::size_t heap_block(std::size_t n) {
    if (n == 0) return 0;
    return n + (n >= kMappedBlockFrom ? kMappedBlockOverhead : kBlockOverhead);
}

// A trivially copyable value owns no heap memory.
template <class T>
requires std::is_trivially_copyable_v<T>
constexpr std::size_t heap_bytes(const T&) {
    return 0;
}

inline std::size_t heap_bytes(const std::string& s) {
    const char* object = reinterpret_cast<const char*>(&s);
    const bool inline_chars = s.data() >= object && s.data() < object + sizeof s;
    return inline_chars ? 0 : heap_block(s.capacity() + 1);
}

inline std::size_t heap_bytes(const SecretString& s) {
    return heap_block(s.capacity());
}

template <class T, class A>
std::size_t heap_bytes(const std::vector<T, A>& v);
template <class T>
std::size_t heap_bytes(const std::optional<T>& o);

std::size_t heap_bytes(const ConversationKey& key);
std::size_t heap_bytes(const ServerMessage& message);
std::size_t heap_bytes(const ClientRequest& request);

// The members of one record, added up.
template <class... M>
std::size_t heap_bytes_of(const M&... members) {
    return (std::size_t{0} + ... + heap_bytes(members));
}

template <class T, class A>
std::size_t heap_bytes(const std::vector<T, A>& v) {
    std::size_t total = heap_block(v.capacity() * sizeof(T));
    for (const T& item : v)
        total += heap_bytes(item);
    return total;
}

template <class T>
std::size_t heap_bytes(const std::optional<T>& o) {
    return o ? heap_bytes(*o) : 0;
}

}  // namespace lorvane::protocol
