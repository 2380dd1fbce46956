// Marks bytes that the code under test must not read: under AddressSanitizer any access to them
// ends the test with a report. Other builds cannot check, and tests skip themselves.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define LORVANE_TEST_UNREAD_BYTES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LORVANE_TEST_UNREAD_BYTES 1
#endif
#endif
#ifdef LORVANE_TEST_UNREAD_BYTES
#include <sanitizer/asan_interface.h>
#endif

namespace lorvane::testing {

class UnreadBytes {
public:
    // Bytes [begin, end) of the object; the marking may leave out a few bytes at either edge.
    UnreadBytes(const char* begin, const char* end)
        : begin_(begin), size_(end > begin ? static_cast<std::size_t>(end - begin) : 0) {
#ifdef LORVANE_TEST_UNREAD_BYTES
        ASAN_POISON_MEMORY_REGION(begin_, size_);
#endif
    }
    ~UnreadBytes() {
#ifdef LORVANE_TEST_UNREAD_BYTES
        ASAN_UNPOISON_MEMORY_REGION(begin_, size_);
#endif
    }
    UnreadBytes(const UnreadBytes&) = delete;
    UnreadBytes& operator=(const UnreadBytes&) = delete;

    static constexpr bool checked() {
#ifdef LORVANE_TEST_UNREAD_BYTES
        return true;
#else
        return false;
#endif
    }

private:
    [[maybe_unused]] const char* begin_;
    [[maybe_unused]] std::size_t size_;
};

}  // namespace lorvane::testing
