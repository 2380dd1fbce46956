// A byte buffer for secrets (passwords, invites, tickets and the frames that carry them).
//
// Its storage is allocated once with a fixed capacity and never reallocates, so no copy of
// the secret is left behind in freed memory; every byte that stops being part of the content
// (clear, erase, destruction) is overwritten with zeros first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <string.h>  // explicit_bzero

namespace lorvane {

inline void secure_wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// Overwrites every byte a string owns (its inline buffer or heap block, up to its capacity)
// with zeros and empties it; the storage stays.
inline void wipe_string(std::string& s) noexcept {
    s.resize(s.capacity());
    secure_wipe(s.data(), s.size());
    s.clear();
}

template <class Alloc = std::allocator<std::uint8_t>>
class BasicSecretBuffer {
public:
    using Traits = std::allocator_traits<Alloc>;

    explicit BasicSecretBuffer(std::size_t capacity, const Alloc& alloc = Alloc())
        : alloc_(alloc), capacity_(capacity) {
        if (capacity_ != 0) {
            data_ = Traits::allocate(alloc_, capacity_);
            std::memset(data_, 0, capacity_);
        }
    }

    BasicSecretBuffer(const BasicSecretBuffer&) = delete;
    BasicSecretBuffer& operator=(const BasicSecretBuffer&) = delete;

    BasicSecretBuffer(BasicSecretBuffer&& other) noexcept
        : alloc_(other.alloc_),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}

    BasicSecretBuffer& operator=(BasicSecretBuffer&& other) noexcept {
        if (this != &other) {
            release();
            alloc_ = other.alloc_;
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }

    ~BasicSecretBuffer() { release(); }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* data() const { return data_; }
    std::uint8_t* data() { return data_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

    // Appends; false (and nothing changed) when the bytes would not fit.
    bool append(std::span<const std::uint8_t> bytes) { return insert(size_, bytes); }
    bool append(std::string_view text) { return append(as_bytes(text)); }

    // Inserts at byte offset pos (clamped to the size); false when it would not fit.
    bool insert(std::size_t pos, std::span<const std::uint8_t> bytes) {
        if (bytes.size() > capacity_ - size_) return false;
        if (bytes.empty()) return true;
        if (pos > size_) pos = size_;
        std::memmove(data_ + pos + bytes.size(), data_ + pos, size_ - pos);
        if (!bytes.empty()) std::memcpy(data_ + pos, bytes.data(), bytes.size());
        size_ += bytes.size();
        return true;
    }
    bool insert(std::size_t pos, std::string_view text) { return insert(pos, as_bytes(text)); }

    // Removes count bytes at pos (both clamped) and wipes the vacated tail.
    void erase(std::size_t pos, std::size_t count) {
        if (pos >= size_) return;
        if (count > size_ - pos) count = size_ - pos;
        std::memmove(data_ + pos, data_ + pos + count, size_ - pos - count);
        secure_wipe(data_ + size_ - count, count);
        size_ -= count;
    }

    // Replaces the content; false (content cleared) when the new text does not fit.
    bool assign(std::string_view text) {
        clear();
        return append(text);
    }

    void clear() {
        secure_wipe(data_, size_);
        size_ = 0;
    }

private:
    static std::span<const std::uint8_t> as_bytes(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    void release() {
        if (data_ != nullptr) {
            secure_wipe(data_, capacity_);
            Traits::deallocate(alloc_, data_, capacity_);
            data_ = nullptr;
        }
        size_ = 0;
        capacity_ = 0;
    }

    Alloc alloc_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

using SecretBuffer = BasicSecretBuffer<>;

}  // namespace lorvane
