// A text that lives only in wiping storage: passwords, invite codes, tickets and tokens carried
// inside request and message values.
//
// The characters are always in one heap block sized to the text, never inside the object (a
// short std::string keeps them inline, where a move copies them and nothing wipes the source),
// so moving a SecretString copies no character. The block is overwritten with zeros before it
// is released: on destruction, on assignment and on wipe().
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lorvane/common/secret_buffer.hpp"

namespace lorvane::protocol {

class SecretString {
public:
    SecretString() = default;
    SecretString(std::string_view text) : buf_(text.size()) { buf_.append(text); }
    SecretString(const char* text) : SecretString(std::string_view(text)) {}
    SecretString(const std::string& text) : SecretString(std::string_view(text)) {}
    // Takes the text and wipes the string it came from, inline characters included.
    SecretString(std::string&& text) : SecretString(std::string_view(text)) {
        lorvane::wipe_string(text);
    }
    SecretString(const SecretString& other) : SecretString(other.view()) {}
    // The moved-from value is left empty, holding no block.
    SecretString(SecretString&& other) noexcept = default;
    SecretString& operator=(const SecretString& other) {
        if (this != &other) *this = SecretString(other);
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept = default;
    ~SecretString() = default;

    std::string_view view() const { return buf_.view(); }
    std::size_t size() const { return buf_.size(); }
    // The bytes of the block it holds (0 when it holds none).
    std::size_t capacity() const { return buf_.capacity(); }
    bool empty() const { return buf_.empty(); }

    // Overwrites the text with zeros and empties (the zeroed block stays until destruction).
    void wipe() noexcept { buf_.clear(); }

    bool operator==(const SecretString& other) const { return view() == other.view(); }
    template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> &&
             !std::is_same_v<S, SecretString>) bool
    operator==(const S& other) const {
        return view() == std::string_view(other);
    }

private:
    SecretBuffer buf_{0};
};

}  // namespace lorvane::protocol
