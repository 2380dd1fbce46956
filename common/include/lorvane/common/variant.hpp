// Helpers for the records that wrap one std::variant member named `value`.
#pragma once

#include <type_traits>
#include <variant>

namespace lorvane {

// A visitor made of several lambdas.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// What the one converting constructor of a record with alternatives accepts: anything its
// variant can be built from (never the record itself, which no alternative is built from).
//   template <AlternativeOf<Value> V>
//   Record(V&& v) : value(std::forward<V>(v)) {}
template <class V, class Value>
concept AlternativeOf = std::is_constructible_v<Value, V&&>;

// Mixed into a record whose `value` is a std::variant: `is<V>()` and `get_if<V>()`.
template <class Self>
struct VariantAccess {
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(self().value);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&self().value);
    }

    bool operator==(const VariantAccess&) const = default;

private:
    const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace lorvane
