// A value or an error: how fallible functions report expected failures.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lorvane {

// Marks a value as an error, so that Result can tell the two apart even when both have the same
// type: for Result<std::string> a plain string is the value and err("x") the error.
template <class E>
struct Err {
    E error;
};

// Decaying the type makes Err own its error: an lvalue string is copied in, not held by reference.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return {std::forward<E>(e)};
}

// String literals choose this overload, so the error owns its text rather than pointing at it.
inline Err<std::string> err(const char* e) {
    return {std::string(e)};
}

// Index 0 is the value and index 1 the error. Access goes by index because T and E may be the same
// type.
template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // The value built in place from `args`, without a move.
    template <class... A>
    explicit Result(std::in_place_t, A&&... args)
        : v_(std::in_place_index<0>, std::forward<A>(args)...) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Check ok() first: asking for the side that is not held throws std::bad_variant_access, here
    // and in error().
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// With no value to carry, std::monostate stands for success, so a default-constructed Result<void>
// is ok.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<std::monostate, E> v_;
};

}  // namespace lorvane
