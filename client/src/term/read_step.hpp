// The decision inside a synchronous terminal read, apart from the waiting: resolve held bytes,
// give up, or wait for input (and how long).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "lorvane/common/variant.hpp"
#include "lorvane/runtime/runtime.hpp"

namespace lorvane::term {

struct ReadStep : VariantAccess<ReadStep> {
    // Held input is due: unless a look without waiting finds more input, held bytes become
    // keys of their own and an unfinished paste is cut.
    struct Resolve {
        bool operator==(const Resolve&) const = default;
    };
    // The caller's time is up; held bytes stay with the decoder for the next reader.
    struct GiveUp {
        bool operator==(const GiveUp&) const = default;
    };
    // Wait for input at most this long (zero: take only what has arrived).
    struct Wait {
        runtime::Duration up_to{};
        bool operator==(const Wait&) const = default;
    };
    using Value = std::variant<Resolve, GiveUp, Wait>;

    Value value;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, ReadStep>>>
    ReadStep(V&& v) : value(std::forward<V>(v)) {}

    bool operator==(const ReadStep&) const = default;
};

// `deadline` is the caller's, `input_due` when held input is resolved (none held: nothing).
// Input is looked at once even when the caller's time is already up (`looked` says it was), so
// a read without time takes what has arrived.
ReadStep next_read_step(runtime::Instant now, runtime::Instant deadline,
                        std::optional<runtime::Instant> input_due, bool looked);

}  // namespace lorvane::term
