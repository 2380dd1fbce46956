// A text that is overwritten with zeros when it is destroyed or replaced: passwords, invite
// codes, tickets and tokens carried inside request values.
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
    SecretString(std::string text) : text_(std::move(text)) {}
    SecretString(std::string_view text) : text_(text) {}
    SecretString(const char* text) : text_(text) {}
    SecretString(const SecretString& other) : text_(other.text_) {}
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            wipe();
            text_ = other.text_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    ~SecretString() { wipe(); }

    std::string_view view() const { return text_; }
    const std::string& str() const { return text_; }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

    // Overwrites the whole storage (also bytes past the end left by earlier content) and empties.
    void wipe() noexcept {
        text_.resize(text_.capacity());
        secure_wipe(text_.data(), text_.size());
        text_.clear();
    }

    bool operator==(const SecretString& other) const { return text_ == other.text_; }
    template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> &&
             !std::is_same_v<S, SecretString>) bool
    operator==(const S& other) const {
        return text_ == std::string_view(other);
    }

private:
    std::string text_;
};

}  // namespace lorvane::protocol
